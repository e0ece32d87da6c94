/*
 * Checks termination notices between local actors. system->watch records a watcher and target
 * pair; notify_watchers on the registry's lifecycle then sends each recorded watcher one message
 * carrying the target's id record and the stop reason bytes, and later calls find nothing to send.
 * The WatchTest fixture spawns Probe instances and calls notify_watchers directly with a chosen
 * reason, so targets never actually stop. It then compares the messages each watcher took and the
 * captured log lines. Cases cover duplicate watches, unwatching, a full watcher mailbox, a watcher
 * whose task ended, an unknown watcher, log_termination text and refusing a non-local target.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/log_capture.hpp"
#include "system/fixture.hpp"

namespace korvane::test {
namespace {

using namespace std::chrono_literals;

class WatchTest : public SystemTest {
 protected:
  // An actor with its own probe.
  struct Spawned {
    ActorRef ref;
    std::shared_ptr<Probe> probe;
  };
  // nullopt leaves mailbox_capacity unset; a capacity of 1 lets a single queued envelope fill the
  // mailbox.
  Spawned spawn_probe(std::optional<std::size_t> capacity = std::nullopt) {
    auto probe = std::make_shared<Probe>();
    SpawnOptions options;
    options.mailbox_capacity = capacity;
    auto ref = spawn(instance_of(probe), std::nullopt, options);
    EXPECT_TRUE(ref.ok());
    return {*ref, probe};
  }

  // Sends the notices for target as if it had stopped with reason; target's own task keeps
  // running.
  void notify(actor::ActorId target, StopReason reason) {
    auto& registry = *system->registry();
    run(registry.lifecycle().notify_watchers(registry, target, std::move(reason)));
  }

  // The expected notice payload: the id's record encoding followed by the reason bytes exactly as
  // given.
  static Bytes notice_bytes(actor::ActorId id, std::initializer_list<std::uint8_t> reason) {
    RecordWriter w;
    id.write_record(w);
    Bytes bytes = std::move(w).take();
    bytes.insert(bytes.end(), reason);
    return bytes;
  }
};

TEST_F(WatchTest, AWatcherGetsOneNoticeOfTheStoppedActorsIdAndReason) {
  auto watcher = spawn_probe();
  auto target = spawn_probe();
  LogCapture logs;
  ASSERT_TRUE(run(system->watch(watcher.ref.actor_id(), target.ref.actor_id())).ok());
  // Watching the same pair twice still succeeds, and the log later shows watcher_count=1.
  ASSERT_TRUE(run(system->watch(watcher.ref.actor_id(), target.ref.actor_id())).ok());  // recorded once
  notify(target.ref.actor_id(), StopReason::killed());
  ASSERT_TRUE(eventually([&] { return watcher.probe->received.load() == 1; }));
  notify(target.ref.actor_id(), StopReason::killed());  // consumed: nobody is told again
  ASSERT_TRUE(ask(watcher.ref, text("echo")).ok());      // everything before it was handled

  // Two messages: the one notice and the echo; the second notify added nothing.
  const auto messages = watcher.probe->taken();
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0].msg_type,
            "(korvane_actor::actor::traits::ActorId, korvane_actor::actor::traits::StopReason)");
  // The length checks pin the exact type string and payload size: 20 bytes is the 16-byte id
  // record plus the 4 reason bytes.
  EXPECT_EQ(messages[0].msg_type.size(), 81u);
  EXPECT_EQ(messages[0].data, notice_bytes(target.ref.actor_id(), {2, 0, 0, 0}));
  EXPECT_EQ(messages[0].data.size(), 20u);

  const auto out = logs.take();
  const auto w = actor::to_string(watcher.ref.actor_id());
  const auto t = actor::to_string(target.ref.actor_id());
  EXPECT_THAT(out, testing::HasSubstr("DEBUG korvane_actor::watch: Watch registered watcher=" + w + " target=" + t));
  EXPECT_EQ(count_of(out, "Notifying watchers of actor termination"), 1u);
  EXPECT_THAT(out, testing::HasSubstr(" INFO korvane_actor::watch: Notifying watchers of actor termination actor_id=" +
                                      t + " reason=Killed watcher_count=1"));
}

TEST_F(WatchTest, AFailedReasonCarriesItsText) {
  auto watcher = spawn_probe();
  auto target = spawn_probe();
  ASSERT_TRUE(run(system->watch(watcher.ref.actor_id(), target.ref.actor_id())).ok());
  notify(target.ref.actor_id(), StopReason::failed("boom"));
  ASSERT_TRUE(eventually([&] { return watcher.probe->received.load() == 1; }));
  const auto messages = watcher.probe->taken();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].data,
            notice_bytes(target.ref.actor_id(), {1, 0, 0, 0, 4, 0, 0, 0, 0, 0, 0, 0, 'b', 'o', 'o', 'm'}));
  // 32 bytes: the 16-byte id record and the 16 listed reason bytes.
  EXPECT_EQ(messages[0].data.size(), 28u + 4u);
}

TEST_F(WatchTest, AnUnwatchedActorSendsNothing) {
  auto watcher = spawn_probe();
  auto target = spawn_probe();
  LogCapture logs;
  ASSERT_TRUE(run(system->watch(watcher.ref.actor_id(), target.ref.actor_id())).ok());
  run(system->unwatch(watcher.ref.actor_id(), target.ref.actor_id()));
  // Unwatching ids that were never paired returns without error and still logs a removal, which is
  // why two removal lines are expected.
  run(system->unwatch(actor::ActorId::generate(), actor::ActorId::generate()));  // unknown pairs succeed too
  notify(target.ref.actor_id(), StopReason::killed());
  ASSERT_TRUE(ask(watcher.ref, text("echo")).ok());
  // received is 1 for the echo alone.
  EXPECT_EQ(watcher.probe->received.load(), 1);
  const auto out = logs.take();
  EXPECT_EQ(count_of(out, "Notifying watchers"), 0u);
  EXPECT_EQ(count_of(out, "DEBUG korvane_actor::watch: Watch removed"), 2u);
}

TEST_F(WatchTest, AWatcherWithAFullMailboxLosesItsNoticeAndTheOthersGetTheirs) {
  // The full watcher is held in a receive until the notices are out, its
  // one-envelope mailbox taken.
  auto full = spawn_probe(1);
  auto fine = spawn_probe();
  auto target = spawn_probe();
  // hold parks the actor inside receive; filler then takes the one mailbox slot, leaving no room
  // for the notice.
  ASSERT_TRUE(run(full.ref.send_oneway(text("hold"))).ok());
  ASSERT_TRUE(eventually([&] { return full.probe->received.load() == 1; }));
  ASSERT_TRUE(run(full.ref.send_oneway(text("filler"))).ok());
  for (auto* w : {&full, &fine}) ASSERT_TRUE(run(system->watch(w->ref.actor_id(), target.ref.actor_id())).ok());

  LogCapture logs;
  notify(target.ref.actor_id(), StopReason::killed());
  // fine gets its notice while full is still blocked, so the failed send to full did not wait for
  // room.
  ASSERT_TRUE(eventually([&] { return fine.probe->received.load() == 1; }));
  full.probe->release->set();
  ASSERT_TRUE(ask(full.ref, text("echo")).ok());
  const auto out = logs.take();
  EXPECT_THAT(out, testing::HasSubstr("WARN korvane_actor::watch: Failed to send termination message to watcher "
                                      "watcher=" +
                                      actor::to_string(full.ref.actor_id()) + " error=\"no available capacity\""));
  EXPECT_THAT(out, testing::HasSubstr("watcher_count=2"));
  // The full watcher saw its own two messages and the ask, no notice.
  const auto seen = full.probe->taken();
  ASSERT_EQ(seen.size(), 3u);
  // Notice types begin with '(', so none of the three taken messages is a notice.
  for (const auto& m : seen) EXPECT_NE(m.msg_type.front(), '(');
}

TEST_F(WatchTest, ANoticeToAWatcherWhoseTaskEndedIsLostAndOneToAnUnknownWatcherSkipped) {
  auto ended = spawn_probe();
  auto target = spawn_probe();
  ASSERT_TRUE(run(system->watch(ended.ref.actor_id(), target.ref.actor_id())).ok());
  // A generated id with no actor behind it is still accepted as a watcher.
  ASSERT_TRUE(run(system->watch(actor::ActorId::generate(), target.ref.actor_id())).ok());
  // Ending ended's task closes its mailbox before the notice is sent.
  end_task(ended.ref.actor_id());
  LogCapture logs;
  notify(target.ref.actor_id(), StopReason::system_shutdown());
  const auto out = logs.take();
  EXPECT_THAT(out, testing::HasSubstr("watcher=" + actor::to_string(ended.ref.actor_id()) +
                                      " error=\"channel closed\""));
  // Only the ended watcher logs a send failure; the unknown one is skipped without a warning.
  EXPECT_EQ(count_of(out, "Failed to send termination message"), 1u);
}

TEST(ActorLifecycleTest, TerminationEventsNameThePathWhenThereIsOne) {
  const auto id = *actor::ActorId::parse("0123456789abcdef0123456789abcdef");
  LogCapture logs;
  // log_termination is static and writes one INFO line; passing a path switches it to the named
  // form.
  system::ActorLifecycle::log_termination(id, path_of("services/echo"), StopReason::killed());
  system::ActorLifecycle::log_termination(id, std::nullopt, StopReason::failed("it broke"));
  const auto out = logs.take();
  EXPECT_THAT(out, testing::HasSubstr(" INFO korvane_actor::watch: Named actor terminated "
                                      "actor_id=0123456789abcdef0123456789abcdef path=services/echo reason=Killed"));
  EXPECT_THAT(out, testing::HasSubstr(" INFO korvane_actor::watch: Actor terminated "
                                      "actor_id=0123456789abcdef0123456789abcdef reason=\"Failed: it broke\""));
}

TEST_F(WatchTest, OnlyLocalActorsCanBeWatched) {
  auto watcher = spawn_probe();
  const auto elsewhere = *actor::ActorId::parse("0123456789abcdef0123456789abcdef");
  // The parsed id is not one of this system's actors, so watch fails instead of recording the
  // pair.
  auto watched = run(system->watch(watcher.ref.actor_id(), elsewhere));
  ASSERT_FALSE(watched.ok());
  EXPECT_EQ(watched.error().display(),
            "Runtime error: Cannot watch remote actor: 0123456789abcdef0123456789abcdef (watching remote actors not "
            "yet supported)");
}

}  // namespace
}  // namespace korvane::test
