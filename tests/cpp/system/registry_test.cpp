/*
 * Exercises ActorRegistry directly and through the SystemTest fixture: finding a sender by a
 * registered name or by either text form of an id, replacing a handle registered twice, what
 * removals and name claims return, and keeping a copied-out handle usable while the table is
 * written. Entry pairs a registered handle with the receiver of its mailbox, and leads_to checks
 * where a sender goes by pushing a probe into it and reading it back from a given receiver. The
 * spawn-based tests also check counts across many spawns and the JSON form of an actor's stats.
 */
#include "core/system/registry.hpp"

#include <gtest/gtest.h>

#include "system/fixture.hpp"

namespace korvane::test {
namespace {

using namespace std::chrono_literals;
using actor::ActorId;
using system::ActorRegistry;
using system::LocalActorHandle;

// The receiver is kept so the handle's sender stays connected and tests can read what reaches it.
struct Entry {
  LocalActorHandle handle;
  actor::MailboxReceiver mailbox;
};

Entry entry(ActorId id, runtime::TaskHandle task = {}) {
  // A capacity of 4 leaves room for the probe; value() assumes the mailbox is created. The handle
  // has null metadata and named_path, as an anonymous actor's does.
  auto [tx, rx] = std::move(actor::Mailbox::with_capacity(4).value());
  LocalActorHandle handle{.actor_id = id,
                          .sender = std::move(tx),
                          .join_handle = std::move(task),
                          .cancel_token = {},
                          .stats = std::make_shared<system::ActorStats>(),
                          .metadata = nullptr,
                          .named_path = nullptr};
  return Entry{std::move(handle), std::move(rx)};
}

// Whether the sender leads into the given mailbox.
bool leads_to(const actor::MailboxSender& sender, const actor::MailboxReceiver& mailbox) {
  // try_send gives a truthy result when the envelope was not taken, and that case counts as not
  // leading to this mailbox.
  actor::Envelope envelope{text("probe"), actor::Responder()};
  if (sender.try_send(std::move(envelope))) return false;
  auto taken = run(mailbox.recv(runtime::CancellationToken()));
  // Index 0 holds a received envelope; any other alternative, such as Closed, counts as not
  // leading here.
  return taken.index() == 0 && std::get<0>(taken).message.msg_type() == "probe";
}

TEST(ActorRegistryTest, FindsASenderByNameElseByAnyFormOfTheId) {
  ActorRegistry registry;
  const auto id = *ActorId::parse("6ba7b8109dad11d180b400c04fd430c8");
  auto e = entry(id);
  registry.register_actor(id, std::move(e.handle));
  // The name is the id's own 32-character text, so the first lookup succeeds through the name
  // table.
  registry.register_name(actor::to_string(id), id);

  auto by_name = registry.find_actor_sender("6ba7b8109dad11d180b400c04fd430c8");
  ASSERT_TRUE(by_name);
  EXPECT_TRUE(leads_to(*by_name, e.mailbox));
  // The hyphenated form is no registered name; it is found only by parsing it as an id.
  auto by_uuid = registry.find_actor_sender("6ba7b810-9dad-11d1-80b4-00c04fd430c8");
  ASSERT_TRUE(by_uuid);
  EXPECT_TRUE(leads_to(*by_uuid, e.mailbox));
  EXPECT_FALSE(registry.find_actor_sender("nobody"));

  // A name still listed whose handle is gone: only the id parse can find it.
  registry.register_name("services/gone", *ActorId::parse("00000000000000000000000000000001"));
  EXPECT_FALSE(registry.find_actor_sender("services/gone"));
  // Once the handle is removed, the id's text leads nowhere by either route.
  ASSERT_TRUE(registry.remove_handle(id));
  EXPECT_FALSE(registry.find_actor_sender("6ba7b8109dad11d180b400c04fd430c8"));
  EXPECT_FALSE(registry.local_actor_ref_by_name(actor::to_string(id)));
}

TEST(ActorRegistryTest, ASecondHandleUnderOneIdReplacesTheFirstWhoseTaskKeepsRunning) {
  ActorRegistry registry;
  const auto id = ActorId::generate();
  runtime::CancellationToken release;
  // The task waits on this token, so it keeps running until the test cancels it.
  auto task = runtime::spawn(release.cancelled());
  auto first = entry(id, task);
  auto second = entry(id);
  registry.register_actor(id, std::move(first.handle));
  registry.register_actor(id, std::move(second.handle));
  registry.register_name("services/twice", id);
  auto ref = registry.local_actor_ref_by_name("services/twice");
  ASSERT_TRUE(ref);
  EXPECT_EQ(ref->actor_id(), id);
  // The first handle was released: its mailbox has no sender left, and its
  // task was detached, not ended.
  const auto rest = run(first.mailbox.recv(runtime::CancellationToken()));
  EXPECT_TRUE(std::holds_alternative<runtime::Closed>(rest));
  EXPECT_FALSE(task.is_finished());
  release.cancel();
  // The join succeeding after cancel shows the detached task was still live and then ended.
  EXPECT_TRUE(run(task.join_for(10s)));
}

TEST(ActorRegistryTest, RemovalsHandBackWhatTheyRemovedAndIgnoreUnknownKeys) {
  ActorRegistry registry;
  // Unknown keys give an empty result rather than an error.
  EXPECT_FALSE(registry.remove_by_name("services/none"));
  EXPECT_FALSE(registry.remove_handle(ActorId::generate()));
  const auto id = ActorId::generate();
  registry.register_name("services/one", id);
  registry.register_named_path("services/one", "services/one");
  EXPECT_TRUE(registry.claim_name("services/two", id));
  // A name already held by another id is refused, and the mapping stays as it was (checked next).
  EXPECT_FALSE(registry.claim_name("services/one", ActorId::generate()));
  EXPECT_EQ(registry.get_actor_id("services/one"), id);
  EXPECT_EQ(registry.get_actor_name_by_path("services/one"), "services/one");
  auto removed = registry.remove_by_name("services/one");
  ASSERT_TRUE(removed);
  EXPECT_EQ(removed->first, "services/one");
  EXPECT_EQ(removed->second, id);
  EXPECT_FALSE(registry.has_name("services/one"));
  // Removing one name of an id leaves its other names in place.
  EXPECT_TRUE(registry.has_name("services/two"));
}

TEST(ActorRegistryTest, AHandleInHandLocksNothing) {
  ActorRegistry registry;
  std::vector<Entry> entries;
  for (int i = 1; i <= 64; ++i) entries.push_back(entry(ActorId(static_cast<u128>(i))));
  registry.register_actor(ActorId(1), std::move(entries[0].handle));
  const auto held = registry.get_handle(ActorId(1));
  ASSERT_TRUE(held);
  // Writes to every shard of the table, the held handle's own included, from
  // the thread that holds it.
  for (int i = 2; i <= 64; ++i) registry.register_actor(ActorId(static_cast<u128>(i)), std::move(entries[i - 1].handle));
  // The copy held since get_handle still routes to entries[0].mailbox after its entry is removed.
  ASSERT_TRUE(registry.remove_handle(ActorId(1)));
  EXPECT_EQ(held->actor_id, ActorId(1));
  EXPECT_TRUE(leads_to(held->sender, entries[0].mailbox));
  EXPECT_FALSE(registry.get_handle(ActorId(1)));
  // 63 is the 64 registered minus the one removed.
  EXPECT_EQ(registry.local_actors().size(), 63u);
}

TEST_F(SystemTest, AHandleInHandLetsSpawnsOnEveryContextRegister) {
  auto first = spawn(instance_of(std::make_shared<Probe>()));
  ASSERT_TRUE(first.ok());
  const auto held = system->registry()->get_handle(first->actor_id());
  ASSERT_TRUE(held);
  for (int i = 0; i < 64; ++i) ASSERT_TRUE(spawn(instance_of(std::make_shared<Probe>())).ok());
  // 65 is the first actor plus the 64 later spawns.
  EXPECT_EQ(system->registry()->local_actors().size(), 65u);
  EXPECT_TRUE(ask(*first, text("echo")).ok());
}

TEST_F(SystemTest, StatsCountMessagesAndWriteTheirKeysInAscendingOrder) {
  auto ref = spawn(instance_of(std::make_shared<Probe>()));
  ASSERT_TRUE(ref.ok());
  auto stats = system->registry()->get_handle(ref->actor_id())->stats;
  EXPECT_EQ(stats->to_json().dump(), R"({"message_count":0,"start_count":0,"stop_count":0})");
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(ask(*ref, text("echo")).ok());
  // Three echoes take message_count from 0 to 3, while both other counts stay 0.
  EXPECT_EQ(stats->to_json().dump(), R"({"message_count":3,"start_count":0,"stop_count":0})");
}

}  // namespace
}  // namespace korvane::test
