/*
 * Checks spawning through the SystemTest fixture: a second actor under an existing path is
 * refused, even when sixteen spawns race from different executors, and the first actor keeps
 * answering. It also checks what an anonymous or named actor is registered under and sees as its
 * name, where mailbox capacity comes from, and what a failed on_start leaves behind in asks, stats
 * and logs. AnnouncingSystemTest stores a NamingDouble in the cluster slot and checks which spawns
 * are announced and in what form.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "system/fixture.hpp"
#include "system/naming_double.hpp"
#include "support/log_capture.hpp"

namespace korvane::test {
namespace {

using namespace std::chrono_literals;

TEST_F(SystemTest, ADuplicateNamedSpawnIsRefusedAndTheFirstActorStillAnswers) {
  auto first_probe = std::make_shared<Probe>();
  auto second_probe = std::make_shared<Probe>();
  auto first = spawn(instance_of(first_probe), path_of("services/echo"));
  ASSERT_TRUE(first.ok());

  auto second = spawn(instance_of(second_probe), path_of("services/echo"));
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().display(), "Runtime error: Actor already exists: services/echo");

  // Nothing of the refused spawn stays registered; its task ends.
  EXPECT_EQ(system->registry()->local_actors().size(), 1u);
  EXPECT_EQ(system->registry()->get_actor_id("services/echo"), first->actor_id());
  // The refused actor is still started and then stopped once each; eventually polls because both
  // happen on its own task.
  EXPECT_TRUE(eventually([&] { return second_probe->starts.load() == 1 && second_probe->stops.load() == 1; }));

  auto echoed = ask(*first, text("echo", "still here"));
  ASSERT_TRUE(echoed.ok());
  EXPECT_EQ(as_text(echoed->data()), "still here");
  auto by_name = system->local_actor_ref_by_name("services/echo");
  ASSERT_TRUE(by_name);
  EXPECT_EQ(by_name->actor_id(), first->actor_id());
  EXPECT_TRUE(ask(*by_name, text("echo")).ok());
  // No message ever reached the refused actor.
  EXPECT_EQ(second_probe->received.load(), 0);
}

TEST_F(SystemTest, ConcurrentSpawnsUnderOneNameLetExactlyOneWin) {
  constexpr int kSpawns = 16;
  std::atomic<int> won{0};
  std::atomic<int> refused{0};
  std::vector<runtime::TaskHandle> spawners;
  for (int i = 0; i < kSpawns; ++i) {
    spawners.push_back(runtime::spawn(
        runtime::Runtime::get().executor(i), [](std::shared_ptr<ActorSystem> sys, std::atomic<int>& won,
                                                std::atomic<int>& refused) -> Task<void> {
          auto probe = std::make_shared<Probe>();
          auto path = path_of("services/race");
          auto spawned = co_await sys->spawn_internal(instance_of(probe), std::move(path), SpawnOptions{});
          if (spawned.ok()) {
            ++won;
          } else if (spawned.error().is(RuntimeErrorKind::ActorAlreadyExists)) {
            ++refused;
          }
        }(system, won, refused)));
  }
  // Every spawner is joined before the counters are read.
  for (auto& s : spawners) ASSERT_TRUE(run(s.join_for(10s)));
  EXPECT_EQ(won.load(), 1);
  EXPECT_EQ(refused.load(), kSpawns - 1);
  EXPECT_EQ(system->registry()->local_actors().size(), 1u);
}

TEST_F(SystemTest, AnAnonymousActorIsRegisteredUnderItsIdAndSeesNoName) {
  auto probe = std::make_shared<Probe>();
  auto ref = spawn(instance_of(probe));
  ASSERT_TRUE(ref.ok());
  const auto id_text = actor::to_string(ref->actor_id());
  // The registered name is the id's 32-character hex text with no hyphens.
  EXPECT_EQ(id_text.size(), 32u);
  EXPECT_EQ(system->registry()->get_actor_id(id_text), ref->actor_id());
  EXPECT_EQ(system->registry()->named_paths().size(), 0u);
  auto named = ask(*ref, text("name"));
  ASSERT_TRUE(named.ok());
  // An actor with no path answers "name" with "-".
  EXPECT_EQ(as_text(named->data()), "-");

  auto handle = system->registry()->get_handle(ref->actor_id());
  ASSERT_TRUE(handle);
  EXPECT_FALSE(handle->named_path);
  EXPECT_FALSE(handle->metadata);
  EXPECT_LT(handle->context_index, runtime::Runtime::get().size());
}

TEST_F(SystemTest, ANamedActorIsRegisteredUnderItsPathAndSeesItsName) {
  auto probe = std::make_shared<Probe>();
  SpawnOptions options;
  options.metadata = {{"role", "echo"}};
  // Leading and trailing slashes are dropped: "/services/echo/" is registered as "services/echo".
  auto ref = spawn(instance_of(probe), path_of("/services/echo/"), options);
  ASSERT_TRUE(ref.ok());
  auto& registry = *system->registry();
  EXPECT_EQ(registry.get_actor_id("services/echo"), ref->actor_id());
  EXPECT_EQ(registry.get_actor_name_by_path("services/echo"), "services/echo");
  auto handle = registry.get_handle(ref->actor_id());
  ASSERT_TRUE(handle);
  ASSERT_TRUE(handle->named_path && handle->metadata);
  EXPECT_EQ(*handle->named_path, path_of("services/echo"));
  EXPECT_EQ(*handle->metadata, options.metadata);
  handle.reset();
  auto named = ask(*ref, text("name"));
  ASSERT_TRUE(named.ok());
  EXPECT_EQ(as_text(named->data()), "services/echo");
  // Found by its path text, not by the bare last segment.
  EXPECT_TRUE(system->local_actor_ref_by_name("services/echo"));
  EXPECT_FALSE(system->local_actor_ref_by_name("echo"));
}

TEST_F(SystemTest, MailboxCapacityComesFromTheOptionsElseTheNodeDefault) {
  // An actor that never gets to take an envelope: its on_start waits.
  class Stuck final : public actor::Actor {
   public:
    Task<Result<void>> on_start(ActorContext& ctx) override {
      co_await ctx.cancel_token().cancelled();
      co_return Result<void>();
    }
    Task<Result<Message>> receive(Message m, ActorContext&) override { co_return std::move(m); }
  };
  auto fill = [&](std::optional<std::size_t> capacity) {
    SpawnOptions options;
    options.mailbox_capacity = capacity;
    auto ref = spawn(std::make_unique<Stuck>(), std::nullopt, options);
    EXPECT_TRUE(ref.ok());
    auto handle = system->registry()->get_handle(ref->actor_id());
    std::size_t held = 0;
    // Counts accepted envelopes until try_send refuses one, so held equals the capacity.
    for (;;) {
      actor::Envelope envelope{text("x"), actor::Responder()};
      if (handle->sender.try_send(std::move(envelope))) break;
      ++held;
    }
    return held;
  };
  EXPECT_EQ(fill(8), 8u);
  // With no capacity in the options, the node default gives 256.
  EXPECT_EQ(fill(std::nullopt), 256u);

  auto refused = spawn(std::make_unique<Stuck>(), std::nullopt, [] {
    SpawnOptions o;
    o.mailbox_capacity = 0;
    return o;
  }());
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(refused.error().is(RuntimeErrorKind::InvalidConfig));
  // A capacity of 0 is refused before registration; the 2 are the two Stuck actors from fill.
  EXPECT_EQ(system->registry()->local_actors().size(), 2u);
}

TEST_F(SystemTest, AFailedOnStartEndsTheActorAndLaterAsksFindTheMailboxClosed) {
  LogCapture logs;
  auto probe = std::make_shared<Probe>();
  // The first on_start fails.
  probe->failing_starts = 1;
  auto ref = spawn(instance_of(probe), path_of("services/broken"));
  ASSERT_TRUE(ref.ok());  // the spawn itself succeeds
  // Waits for the actor's task to end after the failed start.
  ASSERT_TRUE(run(task_of(ref->actor_id()).join_for(10s)));
  auto asked = ask(*ref, text("echo"));
  ASSERT_FALSE(asked.ok());
  EXPECT_EQ(asked.error().display(), "Runtime error: Actor mailbox closed");
  auto told = run(ref->send_oneway(text("echo")));
  ASSERT_FALSE(told.ok());
  EXPECT_EQ(told.error().display(), "Runtime error: Actor mailbox closed");
  // The entries stay until the actor is stopped.
  EXPECT_TRUE(system->registry()->get_handle(ref->actor_id()));
  EXPECT_EQ(probe->stops.load(), 0);  // on_stop is not called after a failed start

  const auto out = logs.take();
  EXPECT_THAT(out, testing::HasSubstr("ERROR korvane_actor::system::runtime: Actor start error actor_id=" +
                                      actor::to_string(ref->actor_id()) +
                                      " error=\"Runtime error: start failed\""));
  EXPECT_THAT(out, testing::HasSubstr("DEBUG korvane_actor::system::spawn: Actor stopped actor_id=" +
                                      actor::to_string(ref->actor_id()) +
                                      " reason=\"Failed: Runtime error: start failed\""));
  auto handle = system->registry()->get_handle(ref->actor_id());
  // stop_count is 1 even though on_stop was not called.
  EXPECT_EQ(handle->stats->stop_count.load(), 1u);
}

class AnnouncingSystemTest : public SystemTest {
 protected:
  void SetUp() override {
    // Puts the double in the fixture system's cluster slot so later spawns announce to it.
    naming = std::make_shared<NamingDouble>(system->node_id(), system->addr());
    auto slot = run(system->cluster()->write());
    *slot = naming;
  }
  std::shared_ptr<NamingDouble> naming;
};

TEST_F(AnnouncingSystemTest, NamedActorsAreAnnouncedWithOrWithoutMetadataAndIdsNever) {
  auto plain = spawn(instance_of(std::make_shared<Probe>()), path_of("services/plain"));
  ASSERT_TRUE(plain.ok());
  SpawnOptions options;
  options.metadata = {{"role", "worker"}};
  auto detailed = spawn(instance_of(std::make_shared<Probe>()), path_of("services/detailed"), options);
  ASSERT_TRUE(detailed.ok());
  auto anonymous = spawn(instance_of(std::make_shared<Probe>()));
  ASSERT_TRUE(anonymous.ok());
  auto duplicate = spawn(instance_of(std::make_shared<Probe>()), path_of("services/plain"));
  ASSERT_FALSE(duplicate.ok());
  // Only the two accepted named spawns are recorded: the one without metadata uses
  // register_named_actor and the one with metadata uses the full form. The anonymous and the
  // refused spawns add nothing.
  EXPECT_THAT(naming->calls(), testing::ElementsAre("register_named_actor services/plain",
                                                    "register_named_actor_full services/detailed role=worker"));
}

TEST_F(SystemTest, ASpawnWithoutNamingBackendSucceedsAndAnnouncesNothing) {
  // With no backend the announcement is skipped and the spawn still succeeds.
  auto ref = spawn(instance_of(std::make_shared<Probe>()), path_of("services/alone"));
  ASSERT_TRUE(ref.ok());
  EXPECT_TRUE(ask(*ref, text("echo")).ok());
}

}  // namespace
}  // namespace korvane::test
