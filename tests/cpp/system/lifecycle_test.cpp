#include <gtest/gtest.h>

#include "core/system/lifecycle.hpp"
#include "core/system/operations.hpp"
#include "core/system/spawn_builder.hpp"
#include "fixture.hpp"
#include "naming_double.hpp"
#include "support/log_capture.hpp"

namespace korvane::test {
namespace {

using namespace std::chrono_literals;

// What holds a SlowActor, for as long as its test wants: a receive of "block"
// sets `blocking` and waits for `release`; with `stop_release`, on_stop waits
// for that (each 20 s at most).
struct Holds {
  std::shared_ptr<std::atomic<bool>> blocking = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<runtime::detail::Latch> release = std::make_shared<runtime::detail::Latch>();
  std::shared_ptr<runtime::detail::Latch> stop_release;
};

// Sleeps in on_stop, unless held there, and is held in receive for "block".
class SlowActor final : public actor::Actor {
 public:
  explicit SlowActor(std::chrono::milliseconds stop_delay, Holds holds = {})
      : stop_delay_(stop_delay), holds_(std::move(holds)) {}
  Task<Result<Message>> receive(Message message, ActorContext&) override {
    if (message.msg_type() == "block") {
      holds_.blocking->store(true);
      (void)co_await runtime::detail::Latch::wait_for(holds_.release, 20s);
    }
    co_return std::move(message);
  }
  Task<Result<void>> on_stop(ActorContext&) override {
    if (holds_.stop_release) {
      (void)co_await runtime::detail::Latch::wait_for(holds_.stop_release, 20s);
    } else {
      co_await runtime::sleep_for(stop_delay_);
    }
    co_return Result<void>();
  }

 private:
  std::chrono::milliseconds stop_delay_;
  Holds holds_;
};

// A node with the naming double in its cluster slot and its system actor.
class LifecycleTest : public SystemTest {
 protected:
  void SetUp() override {
    naming = std::make_shared<NamingDouble>(system->node_id(), system->addr());
    naming->add_member(member_at(system->node_id(), "127.0.0.1:0"));
    *run(system->cluster()->write()) = naming;
    ASSERT_TRUE(run(system::start_system_actor(*system)).ok());
  }

  Result<ActorRef> spawn_named(std::string_view path, std::shared_ptr<Probe> probe) {
    return run(system::spawning(*system).path(path_of(path)).spawn_factory(factory_of(std::move(probe))));
  }
  Result<ActorRef> spawn_anonymous(std::shared_ptr<Probe> probe) {
    return run(system::spawning(*system).spawn(instance_of(std::move(probe))));
  }
  bool has_call(const std::string& call) {
    const auto calls = naming->calls();
    return std::find(calls.begin(), calls.end(), call) != calls.end();
  }

  std::shared_ptr<NamingDouble> naming;
};

TEST_F(LifecycleTest, FreshNodeListsOnlyItsSystemActor) {
  EXPECT_EQ(system::local_actor_names(*system), std::vector<std::string>{"system/core"});
  auto core = run(system::system_actor(*system));
  ASSERT_TRUE(core.ok()) << core.error().display();
  EXPECT_TRUE(core->is_local());
  auto pong = ask(*core, text("x", R"({"type":"Ping"})"));
  ASSERT_TRUE(pong.ok());
  EXPECT_NE(std::string(as_text(pong->data())).find("\"Pong\""), std::string::npos);
  EXPECT_TRUE(run(system::get_named_instances_detailed(*system, path_of("nobody/here"))).empty());
  EXPECT_EQ(run(system::members(*system)).size(), 1u);
}

TEST_F(LifecycleTest, StopByBareNameKillsAndNotifiesWatchers) {
  auto target_probe = std::make_shared<Probe>();
  auto watcher_probe = std::make_shared<Probe>();
  auto target = spawn_named("actors/worker", target_probe);
  auto watcher = spawn_anonymous(watcher_probe);
  ASSERT_TRUE(target.ok() && watcher.ok());
  ASSERT_TRUE(run(system->watch(watcher->actor_id(), target->actor_id())).ok());
  ASSERT_TRUE(run(system->watch(watcher->actor_id(), target->actor_id())).ok());

  LogCapture log;
  ASSERT_TRUE(run(system::stop(*system, "worker")).ok());
  const std::string out = log.take();
  EXPECT_NE(out.find("Named actor terminated"), std::string::npos);
  EXPECT_NE(out.find("Actor stopped gracefully actor=actors/worker path=actors/worker"), std::string::npos) << out;

  EXPECT_FALSE(system->registry()->has_name("actors/worker"));
  EXPECT_FALSE(system->registry()->get_actor_name_by_path("actors/worker").has_value());
  EXPECT_TRUE(has_call("broadcast_named_actor_failed actors/worker Killed"));
  EXPECT_TRUE(has_call("unregister_named_actor actors/worker"));

  // Exactly one notice: the stopped actor's 16 id bytes and Killed. It was
  // queued before the stop returned, so it is handled before the echo.
  ASSERT_TRUE(ask(*watcher, text("echo")).ok());
  const auto messages = watcher_probe->taken();
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0].msg_type, actor::kTerminationNoticeType);
  RecordWriter id_bytes;
  target->actor_id().write_record(id_bytes);
  Bytes expected = id_bytes.data();
  expected.insert(expected.end(), {2, 0, 0, 0});
  EXPECT_EQ(messages[0].data, expected);

  // Unknown names succeed without effect.
  ASSERT_TRUE(run(system::stop(*system, "worker")).ok());
  ASSERT_TRUE(run(system::stop(*system, "no/such")).ok());
}

TEST_F(LifecycleTest, StopWaitsForASlowStopAndLeavesAStuckActorRunning) {
  auto slow = run(system::spawning(*system).path(path_of("svc/slow")).spawn(std::make_unique<SlowActor>(300ms)));
  ASSERT_TRUE(slow.ok());
  const auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(run(system::stop(*system, "svc/slow")).ok());
  EXPECT_GE(std::chrono::steady_clock::now() - started, 300ms);

  Holds holds;
  auto stuck = run(system::spawning(*system).spawn(std::make_unique<SlowActor>(0ms, holds)));
  ASSERT_TRUE(stuck.ok());
  ASSERT_TRUE(run(stuck->send_oneway(text("block"))).ok());
  ASSERT_TRUE(eventually([&] { return holds.blocking->load(); }));
  auto removed = system->registry()->remove_handle(stuck->actor_id());
  ASSERT_TRUE(removed.has_value());
  const auto task = removed->second.join_handle;
  system->registry()->remove_by_name(actor::to_string(stuck->actor_id()));

  LogCapture log;
  run(system::stop_local_actor(*system, "stuck", std::move(removed->second), actor::StopReason::killed(), 100ms));
  const std::string out = log.take();
  EXPECT_NE(out.find("WARN korvane_actor::system::lifecycle: Actor didn't stop gracefully within timeout actor=stuck"),
            std::string::npos)
      << out;
  EXPECT_FALSE(task.is_finished());
  EXPECT_TRUE(has_call("unregister_actor " + actor::to_string(stuck->actor_id())));
  holds.release->set();
  EXPECT_TRUE(run(task.join_for(5s)));
}

// The stop of an actor frees its name at once and cleans up after its on_stop;
// an actor spawned under the name in between holds it, and keeps it through
// that clean-up: the name is taken exactly while an actor holds it. The stop
// is awaited by a task of its own, or given up by its caller after 100 ms:
// either way the old actor's clean-up runs, and its watcher hears of its end.
// Nothing of the old actor's end reaches the backend: the new actor's
// registration replaced its instance, announced with details (the actor's
// id) or without.
TEST_F(LifecycleTest, AnActorSpawnedUnderTheNameOfOneStillStoppingKeepsTheName) {
  for (const bool give_up : {false, true}) {
    for (const bool detailed : {false, true}) {
      SCOPED_TRACE(std::string(give_up ? "stop given up" : "stop awaited") + (detailed ? ", in detail" : ""));
      Holds holds;
      holds.stop_release = std::make_shared<runtime::detail::Latch>();
      auto old =
          run(system::spawning(*system).path(path_of("svc/again")).spawn(std::make_unique<SlowActor>(0ms, holds)));
      auto watcher_probe = std::make_shared<Probe>();
      auto watcher = spawn_anonymous(watcher_probe);
      ASSERT_TRUE(old.ok() && watcher.ok());
      ASSERT_TRUE(run(system->watch(watcher->actor_id(), old->actor_id())).ok());
      const auto calls_before = naming->calls().size();

      runtime::TaskHandle stopping;
      if (give_up) {
        const bool gave_up = run([](ActorSystem& s) -> Task<bool> {
          using namespace boost::asio::experimental::awaitable_operators;
          const auto first = co_await (system::stop(s, "svc/again") || runtime::sleep_for(100ms));
          co_return first.index() == 1;
        }(*system));
        ASSERT_TRUE(gave_up);
      } else {
        stopping = runtime::spawn(runtime::Runtime::get().executor(1),
                                  [](ActorSystem& s) -> Task<void> { (void)co_await system::stop(s, "svc/again"); }(
                                      *system));
      }
      ASSERT_TRUE(eventually([&] { return !system->registry()->has_name("svc/again"); }));
      auto builder = system::spawning(*system).path(path_of("svc/again"));
      if (detailed) (void)std::move(builder).metadata({{"k", "v"}});
      auto fresh = run(std::move(builder).spawn_factory(factory_of(std::make_shared<Probe>())));
      ASSERT_TRUE(fresh.ok()) << fresh.error().display();
      // The old actor is still in its on_stop: its clean-up comes after the spawn.
      EXPECT_EQ(watcher_probe->received.load(), 0);
      holds.stop_release->set();
      ASSERT_TRUE(eventually([&] { return watcher_probe->received.load() == 1; }));
      if (!give_up) {
        ASSERT_TRUE(run(stopping.join_for(10s)));
      }

      // What went to the backend of the path's instances, after the spawn.
      std::vector<std::string> reported;
      const auto calls = naming->calls();
      for (auto call = calls.begin() + calls_before; call != calls.end(); ++call) {
        if (call->rfind("broadcast_named_actor_failed svc/again", 0) == 0 ||
            call->rfind("unregister_named_actor svc/again", 0) == 0) {
          reported.push_back(*call);
        }
      }
      EXPECT_TRUE(reported.empty()) << reported.front();
      auto resolved = run(system->resolve_named(path_of("svc/again"), std::nullopt));
      ASSERT_TRUE(resolved.ok()) << resolved.error().display();
      EXPECT_EQ(resolved->actor_id(), fresh->actor_id());
      EXPECT_TRUE(ask(*resolved, text("echo")).ok());
      auto refused = spawn_named("svc/again", std::make_shared<Probe>());
      ASSERT_FALSE(refused.ok());
      EXPECT_EQ(refused.error().display(), "Runtime error: Actor already exists: svc/again");

      // The holder's own stop takes the name away, and it is free again.
      ASSERT_TRUE(run(system::stop(*system, "svc/again")).ok());
      const std::string named = detailed ? " " + actor::to_string(fresh->actor_id()) : "";
      EXPECT_TRUE(has_call("broadcast_named_actor_failed svc/again Killed" + named));
      EXPECT_TRUE(has_call("unregister_named_actor svc/again" + named));
      EXPECT_FALSE(system->registry()->get_actor_name_by_path("svc/again").has_value());
      auto next = spawn_named("svc/again", std::make_shared<Probe>());
      EXPECT_TRUE(next.ok());
      ASSERT_TRUE(run(system::stop(*system, "svc/again")).ok());
      ASSERT_TRUE(run(system::stop(*system, actor::to_string(watcher->actor_id()))).ok());
    }
  }
}

// A spawn under a name whose last holder is being cleaned up waits for that
// clean-up: its announcement goes to the backend after the old actor's
// removal, not before it.
TEST_F(LifecycleTest, ASpawnOfTheNameWaitsForTheCleanUpUnderWay) {
  auto old = spawn_named("svc/turn", std::make_shared<Probe>());
  ASSERT_TRUE(old.ok());
  auto held = std::make_shared<runtime::detail::Latch>();
  naming->hold_failures(held);
  auto stopping = runtime::spawn(runtime::Runtime::get().executor(1),
                                 [](ActorSystem& s) -> Task<void> { (void)co_await system::stop(s, "svc/turn"); }(
                                     *system));
  ASSERT_TRUE(eventually([&] { return has_call("broadcast_named_actor_failed svc/turn Killed"); }));
  std::optional<Result<ActorRef>> fresh;
  auto spawning = runtime::spawn(runtime::Runtime::get().executor(2), [](ActorSystem& s, auto& out) -> Task<void> {
    auto made = co_await system::spawning(s).path(path_of("svc/turn")).spawn_factory(
        factory_of(std::make_shared<Probe>()));
    out.emplace(std::move(made));
  }(*system, fresh));
  const auto registrations = [&] {
    const auto calls = naming->calls();
    return std::count(calls.begin(), calls.end(), "register_named_actor svc/turn");
  };
  ASSERT_EQ(registrations(), 1);  // the old actor's
  EXPECT_FALSE(eventually([&] { return registrations() == 2; }, 300ms));
  naming->hold_failures(nullptr);
  held->set();
  ASSERT_TRUE(run(stopping.join_for(10s)));
  ASSERT_TRUE(run(spawning.join_for(10s)));
  ASSERT_TRUE(fresh && fresh->ok());

  const auto calls = naming->calls();
  const auto last = [&](const std::string& call) {
    return calls.rend() - std::find(calls.rbegin(), calls.rend(), call);
  };
  EXPECT_LT(last("unregister_named_actor svc/turn"), last("register_named_actor svc/turn"));
  auto resolved = run(system->resolve_named(path_of("svc/turn"), std::nullopt));
  ASSERT_TRUE(resolved.ok()) << resolved.error().display();
  EXPECT_EQ(resolved->actor_id(), (*fresh)->actor_id());
}

// A stop and a spawn of one name from two threads, round after round: the
// stopped actor's clean-up either runs whole before the spawn claims the name,
// or finds the new holder and leaves it alone; either way the backend hears
// the old actor's removal before the new registration, and the new actor holds
// the name and its path. The holder's task has ended already (its on_start
// failed), so its stop reaches the clean-up a few microseconds after freeing
// the name, while the spawner, already retrying, makes its claim. Failure
// reports take a millisecond, as a backend's do: a spawn that could claim the
// name during the clean-up would be announced before the removal.
TEST_F(LifecycleTest, AStopAndASpawnOfOneNameRacingLeaveTheNameToTheSpawn) {
  constexpr int kMinRounds = 100;
  constexpr int kMaxRounds = 1000;
  const auto extra_until = std::chrono::steady_clock::now() + 2s;
  const std::string name = "svc/race";
  naming->delay_failures(1ms);
  const auto failing = [] {
    auto probe = std::make_shared<Probe>();
    probe->failing_starts = 1 << 30;  // every start fails
    return probe;
  };
  auto holder = spawn_named(name, failing());
  ASSERT_TRUE(holder.ok());
  int rounds = 0;
  for (; rounds < kMinRounds || (rounds < kMaxRounds && std::chrono::steady_clock::now() < extra_until);
       ++rounds) {
    ASSERT_TRUE(run(task_of(holder->actor_id()).join_for(10s))) << "round " << rounds;
    const auto calls_before = naming->calls().size();
    std::atomic<bool> retrying{false};
    std::optional<Result<ActorRef>> fresh;
    auto spawner = runtime::spawn(
        runtime::Runtime::get().executor(2),
        [](ActorSystem& s, std::string name, std::atomic<bool>& retrying, std::shared_ptr<Probe> probe,
           std::optional<Result<ActorRef>>& out) -> Task<void> {
          const auto until = std::chrono::steady_clock::now() + 5s;
          while (std::chrono::steady_clock::now() < until) {
            auto made = co_await system::spawning(s).path(path_of(name)).spawn_factory(factory_of(probe));
            if (made.ok() || !made.error().is(RuntimeErrorKind::ActorAlreadyExists)) {
              out.emplace(std::move(made));
              co_return;
            }
            retrying.store(true);
          }
        }(*system, name, retrying, failing(), fresh));
    auto stopper = runtime::spawn(
        runtime::Runtime::get().executor(1),
        [](ActorSystem& s, std::string name, std::atomic<bool>& retrying) -> Task<void> {
          const auto until = std::chrono::steady_clock::now() + 5s;
          while (!retrying.load() && std::chrono::steady_clock::now() < until) co_await runtime::sleep_for(0ms);
          (void)co_await system::stop(s, name);
        }(*system, name, retrying));
    ASSERT_TRUE(run(join_all({spawner, stopper}, 10s))) << "round " << rounds;
    ASSERT_TRUE(fresh && fresh->ok()) << "round " << rounds;

    // The last of each call in this round; a clean-up that found the name
    // claimed again made none.
    const auto calls = naming->calls();
    const auto last = [&](const std::string& call) {
      const auto found = std::find(calls.rbegin(), calls.rend() - calls_before, call);
      return calls.rend() - found;
    };
    ASSERT_LT(last("unregister_named_actor " + name), last("register_named_actor " + name)) << "round " << rounds;
    ASSERT_EQ(system->registry()->get_actor_id(name), (*fresh)->actor_id()) << "round " << rounds;
    ASSERT_EQ(system->registry()->get_actor_name_by_path(name), name) << "round " << rounds;
    holder = std::move(*fresh);
  }
  EXPECT_GE(rounds, kMinRounds);
}

TEST_F(LifecycleTest, ShutdownStopsEverythingReportsAndLeaves) {
  auto named = spawn_named("svc/echo", std::make_shared<Probe>());
  auto anonymous = spawn_anonymous(std::make_shared<Probe>());
  ASSERT_TRUE(named.ok() && anonymous.ok());
  const auto created_before = system->actors_created();

  LogCapture log;
  ASSERT_TRUE(run(system::shutdown(*system)).ok());
  const std::string out = log.take();
  const auto begin = out.find("Shutting down actor system");
  const auto end = out.find("Actor system shutdown complete");
  ASSERT_NE(begin, std::string::npos);
  ASSERT_NE(end, std::string::npos);
  EXPECT_LT(begin, end);

  EXPECT_EQ(system->registry()->local_actors().size(), 0u);
  EXPECT_EQ(system->registry()->actor_names().size(), 0u);
  EXPECT_EQ(system->registry()->named_paths().size(), 0u);
  EXPECT_TRUE(has_call("broadcast_named_actor_failed system/core SystemShutdown"));
  EXPECT_TRUE(has_call("broadcast_named_actor_failed svc/echo SystemShutdown"));
  EXPECT_TRUE(has_call("unregister_named_actor svc/echo"));
  EXPECT_TRUE(has_call("unregister_actor " + actor::to_string(anonymous->actor_id())));
  EXPECT_EQ(naming->calls().back(), "leave");
  EXPECT_EQ(run(named->send(text("echo"))).error().display(), "Runtime error: Actor mailbox closed");

  // Created and stopped count since the node started, not the current figure.
  EXPECT_EQ(system->actors_created(), created_before);
  EXPECT_EQ(system->actors_stopped(), 3u);

  // Nothing marks the node as shut down: calls still run, a second shutdown
  // runs the whole sequence again.
  EXPECT_TRUE(spawn_anonymous(std::make_shared<Probe>()).ok());
  EXPECT_EQ(system->actors_created(), created_before + 1);
  ASSERT_TRUE(run(system::shutdown(*system)).ok());
  const auto calls = naming->calls();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "leave"), 2);
  EXPECT_EQ(system->registry()->local_actors().size(), 0u);
}

// A shutdown given up by its caller while a named actor's on_stop runs still
// ends that actor's stop once on_stop returns, as a stop given up does: its
// path goes, the backend hears of its end, its watcher's notice goes out.
TEST_F(LifecycleTest, AShutdownGivenUpStillEndsTheStopUnderWay) {
  Holds holds;
  holds.stop_release = std::make_shared<runtime::detail::Latch>();
  auto slow = run(system::spawning(*system).path(path_of("svc/slow")).spawn(std::make_unique<SlowActor>(0ms, holds)));
  auto watcher = spawn_anonymous(std::make_shared<Probe>());
  ASSERT_TRUE(slow.ok() && watcher.ok());
  ASSERT_TRUE(run(system->watch(watcher->actor_id(), slow->actor_id())).ok());

  auto give_up = std::make_shared<runtime::detail::Latch>();
  std::optional<std::size_t> first;
  auto shutting = runtime::spawn(
      runtime::Runtime::get().executor(1),
      [](ActorSystem& s, std::shared_ptr<runtime::detail::Latch> give_up, auto& first) -> Task<void> {
        using namespace boost::asio::experimental::awaitable_operators;
        const auto done = co_await (system::shutdown(s) || runtime::detail::Latch::wait_for(give_up, 20s));
        first = done.index();
      }(*system, give_up, first));
  // The shutdown frees the name just before it stops the actor.
  ASSERT_TRUE(eventually([&] { return !system->registry()->has_name("svc/slow"); }));
  give_up->set();
  ASSERT_TRUE(run(shutting.join_for(10s)));
  ASSERT_EQ(first, 1u) << "the shutdown was not given up";
  EXPECT_EQ(system->registry()->get_actor_name_by_path("svc/slow"), "svc/slow");  // still in on_stop

  const std::string notifying = "Notifying watchers of actor termination actor_id=" +
                                actor::to_string(slow->actor_id()) + " reason=SystemShutdown watcher_count=1";
  bool notified = false;
  std::string out;
  {
    LogTail log;
    holds.stop_release->set();
    notified = log.wait_for(notifying);
    out = log.output();
  }
  EXPECT_TRUE(notified) << out;
  EXPECT_TRUE(has_call("broadcast_named_actor_failed svc/slow SystemShutdown"));
  EXPECT_TRUE(has_call("unregister_named_actor svc/slow"));
  EXPECT_FALSE(system->registry()->get_actor_name_by_path("svc/slow").has_value());
}

TEST_F(LifecycleTest, ShutdownReturnsTheErrorOfLeave) {
  naming->fail_leave(RuntimeError::other("cannot leave"));
  auto result = run(system::shutdown(*system));
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().display(), "Runtime error: cannot leave");
  EXPECT_EQ(system->registry()->local_actors().size(), 0u);
}

// A stop and a shutdown that outlive every other owner of the system: the
// system lives until they end.
TEST_F(SystemTest, StopAndShutdownKeepTheSystemAliveWhileTheyWait) {
  using Operation = Task<Result<void>> (*)(system::ActorSystem&);
  const Operation operations[] = {
      [](system::ActorSystem& s) { return system::stop(s, "svc/slow"); },
      [](system::ActorSystem& s) { return system::shutdown(s); },
  };
  for (const Operation operation : operations) {
    Holds holds;
    holds.stop_release = std::make_shared<runtime::detail::Latch>();
    auto slow = run(system::spawning(*system).path(path_of("svc/slow")).spawn(std::make_unique<SlowActor>(0ms, holds)));
    ASSERT_TRUE(slow.ok());
    const std::weak_ptr<system::ActorSystem> weak = system;
    auto stopping = runtime::spawn(runtime::Runtime::get().executor(1),
                                   [](Task<Result<void>> op) -> Task<void> { EXPECT_TRUE((co_await std::move(op)).ok()); }(
                                       operation(*system)));
    // Once the actor is out of the tables only the actor itself and the
    // operation hold the system.
    ASSERT_TRUE(eventually([&] { return !system->registry()->has_name("svc/slow"); }));
    system.reset();
    EXPECT_FALSE(stopping.is_finished());
    holds.stop_release->set();
    EXPECT_TRUE(run(stopping.join_for(10s)));
    EXPECT_TRUE(eventually([&] { return weak.expired(); }));
    system = system::ActorSystem::local();
  }
}

TEST_F(LifecycleTest, BuilderPassesOptionsAndMetadataOn) {
  auto builder = system::spawning(*system).path(path_of("svc/meta")).metadata({{"a", "1"}}).metadata({{"b", "2"}});
  builder.options().mailbox_capacity = 8;
  auto ref = run(std::move(builder).spawn_factory(factory_of(std::make_shared<Probe>())));
  ASSERT_TRUE(ref.ok());
  EXPECT_TRUE(has_call("register_named_actor_full svc/meta b=2"));
  auto handle = system->registry()->get_handle(ref->actor_id());
  ASSERT_TRUE(handle);
  ASSERT_TRUE(handle->metadata);
  EXPECT_EQ(*handle->metadata, (std::map<std::string, std::string>{{"b", "2"}}));

  auto second = run(system::spawning(*system).path(path_of("svc/meta")).spawn(instance_of(std::make_shared<Probe>())));
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().display(), "Runtime error: Actor already exists: svc/meta");
  EXPECT_TRUE(ask(*ref, text("echo")).ok());
}

}  // namespace
}  // namespace korvane::test
