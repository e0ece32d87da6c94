/*
 * Drives actors through a supervised system to check when a failed or finished run is restarted,
 * how long each restart waits, and how the run finally stops. The SupervisionTest fixture builds
 * SpawnOptions with jitter fixed at 0. It spawns a factory or instance of a shared Probe, waits
 * for the task to end, and matches the captured log text against lines built from the actor's id.
 * The Probe's counters and its created_at timestamps, read under its mutex, show how many
 * instances were made and how far apart. Later cases cover receive errors, cancelling during a
 * held receive, and how the run loop chooses between queued envelopes and a cancelled token.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/log_capture.hpp"
#include "system/fixture.hpp"

namespace korvane::test {
namespace {

using namespace std::chrono_literals;

// Spawns under a factory with the given restart settings and waits for the
// task to end; returns the log output.
class SupervisionTest : public SystemTest {
 protected:
  // Jitter is fixed at 0, so each delay is exactly min_backoff times multiplier raised to the
  // number of restarts so far: with 4ms and 2.0 the restarts wait 4, 8 and then 16 ms. With no
  // window, the limit counts every restart.
  SpawnOptions options(RestartPolicy policy, std::uint32_t max_restarts, std::optional<Duration> window = {},
                       Duration min_backoff = 1ms, double multiplier = 1.0) {
    SpawnOptions o;
    o.restart_policy = policy;
    o.max_restarts = max_restarts;
    o.restart_window = window;
    o.backoff.jitter = 0;
    o.backoff.min_backoff = min_backoff;
    o.backoff.multiplier = multiplier;
    return o;
  }

  std::string run_to_end(system::ActorSource source, SpawnOptions o) {
    // The capture starts before spawn, so the spawn and every restart line land in the returned
    // text. The join gives the task 10 s, which only works if the policy or limit lets the run end
    // by itself.
    LogCapture logs;
    auto ref = spawn(std::move(source), std::nullopt, std::move(o));
    EXPECT_TRUE(ref.ok());
    id = ref->actor_id();
    EXPECT_TRUE(run(task_of(id).join_for(10s)));
    return logs.take();
  }

  // The expected restart line for the Probe's failing start; restarts is the running count printed
  // with it, starting at 1.
  std::string restarting(int restarts) {
    return " INFO korvane_actor::system::runtime: Restarting actor... actor_id=" + actor::to_string(id) +
           " reason=\"Failed: Runtime error: start failed\" restarts=" + std::to_string(restarts);
  }
  std::string stopped(const std::string& reason) {
    return "DEBUG korvane_actor::system::spawn: Actor stopped actor_id=" + actor::to_string(id) + " reason=" + reason;
  }

  // Shared by every instance the factory makes, so its counters span all restarts; a case that
  // needs fresh counts replaces it before the next spawn.
  std::shared_ptr<Probe> probe = std::make_shared<Probe>();
  actor::ActorId id;
};

TEST_F(SupervisionTest, OnFailureRestartsUpToTheLimitWithGrowingDelays) {
  // Every start fails, so only the limit of 3 ends the run: one first instance plus three restarts
  // gives created == 4.
  probe->failing_starts = 100;
  const auto out = run_to_end(factory_of(probe), options(RestartPolicy::OnFailure, 3, {}, 4ms, 2.0));
  EXPECT_EQ(probe->created.load(), 4);
  for (int r = 1; r <= 3; ++r) EXPECT_THAT(out, testing::HasSubstr(restarting(r)));
  EXPECT_EQ(count_of(out, "Restarting actor..."), 3u);
  EXPECT_THAT(out, testing::HasSubstr("ERROR korvane_actor::system::runtime: Max restarts (3) exceeded actor_id=" +
                                      actor::to_string(id)));
  EXPECT_THAT(out, testing::HasSubstr(stopped("\"Failed: Runtime error: start failed\"")));
  // Delays of 4, 8 and 16 ms before the restarts (jitter 0).
  const Duration expected[] = {4ms, 8ms, 16ms};
  // created_at is filled from the actor side, so it is read under the probe's mutex. Each gap is
  // only a lower bound, because scheduling can add time after the delay.
  std::lock_guard lock(probe->mu);
  ASSERT_EQ(probe->created_at.size(), 4u);
  for (std::size_t i = 0; i < 3; ++i) EXPECT_GE(probe->created_at[i + 1] - probe->created_at[i], expected[i]);
}

// The delays decided, not the gaps measured: a gap only bounds a delay from
// below. The default settings (those of a supervised Python actor) decide
// about 100, 200 and 400 ms, each within the 20 % jitter; without jitter,
// exactly those.
TEST(RestartDelayTest, DefaultSettingsDecideAbout100Then200Then400Ms) {
  const auto failed = actor::StopReason::failed("start failed");
  // settings is rebuilt inside this loop, so both the 0.2 round and the 0.0 round start from zero
  // restarts. With 0.2, the first delay must fall within 80 to 120 ms.
  for (const double jitter : {0.2, 0.0}) {
    system::Supervision settings;
    settings.policy = RestartPolicy::OnFailure;
    settings.max_restarts = 3;
    settings.backoff.jitter = jitter;
    for (const auto expected : {100ms, 200ms, 400ms}) {
      // Each call on the same settings counts one more restart, which is why three calls give
      // growing delays and the fourth gives none.
      const auto delay = system::restart_delay(settings, failed, "a");
      ASSERT_TRUE(delay) << expected.count();
      EXPECT_GE(*delay, expected * (1.0 - jitter)) << expected.count();
      EXPECT_LE(*delay, expected * (1.0 + jitter)) << expected.count();
    }
    EXPECT_FALSE(system::restart_delay(settings, failed, "a"));  // a fourth exceeds the limit
  }
  // A default-constructed Supervision gives no delay even for the first failure.
  system::Supervision never;
  EXPECT_FALSE(system::restart_delay(never, failed, "a"));
}

TEST_F(SupervisionTest, NeverAndAZeroLimitEndTheActorAtTheFirstFailure) {
  probe->failing_starts = 100;
  // One instance and neither a restart line nor a limit line: Never ends the run without
  // consulting the limit.
  auto out = run_to_end(factory_of(probe), SpawnOptions{});  // the default policy: Never
  EXPECT_EQ(probe->created.load(), 1);
  EXPECT_EQ(count_of(out, "Restarting actor..."), 0u);
  EXPECT_EQ(count_of(out, "Max restarts"), 0u);

  // A fresh probe, so created counts only the second actor's instances.
  probe = std::make_shared<Probe>();
  probe->failing_starts = 100;
  // Always with a limit of 0: the first failure already exceeds it, so the limit line is logged
  // and no second instance is made.
  out = run_to_end(factory_of(probe), options(RestartPolicy::Always, 0));
  EXPECT_EQ(probe->created.load(), 1);
  EXPECT_THAT(out, testing::HasSubstr("Max restarts (0) exceeded actor_id=" + actor::to_string(id)));
}

TEST_F(SupervisionTest, AlwaysRestartsAFailedStartWithTheSameContextButNotACancelledActor) {
  // Two failing starts, so the third instance is the one that runs and answers.
  probe->failing_starts = 2;
  LogCapture logs;
  auto ref = spawn(factory_of(probe), path_of("services/phoenix"), options(RestartPolicy::Always, 5));
  ASSERT_TRUE(ref.ok());
  id = ref->actor_id();
  // The reply carries the path from the context, so each restarted instance got the context the
  // actor was spawned with.
  auto named = ask(*ref, text("name"));  // answered by the third instance
  ASSERT_TRUE(named.ok());
  EXPECT_EQ(as_text(named->data()), "services/phoenix");
  EXPECT_EQ(probe->created.load(), 3);
  // end_task ends the run with SystemShutdown, which is not restarted even under Always, so
  // created stays at 3.
  end_task(id);
  EXPECT_EQ(probe->created.load(), 3);  // SystemShutdown is never restarted
  // stops is 1: the two instances whose start failed add nothing to it.
  EXPECT_EQ(probe->stops.load(), 1);
  const auto out = logs.take();
  EXPECT_THAT(out, testing::HasSubstr(restarting(1)));
  EXPECT_THAT(out, testing::HasSubstr(restarting(2)));
  EXPECT_THAT(out, testing::HasSubstr(stopped("SystemShutdown")));
  auto handle = system->registry()->get_handle(id);
  // stop_count counts every ended run, failed starts included (2 + 1 = 3); message_count counts
  // the one ask.
  EXPECT_EQ(handle->stats->stop_count.load(), 3u);
  EXPECT_EQ(handle->stats->message_count.load(), 1u);
}

TEST_F(SupervisionTest, RestartsWithinTheWindowCountAgainstTheLimit) {
  probe->failing_starts = 100;
  // Limit 2 within a 10 s window that holds every restart: the third failure exceeds it, leaving
  // three instances.
  const auto out = run_to_end(factory_of(probe), options(RestartPolicy::Always, 2, 10s));
  EXPECT_EQ(probe->created.load(), 3);
  EXPECT_EQ(count_of(out, "Restarting actor..."), 2u);
  EXPECT_THAT(out, testing::HasSubstr("ERROR korvane_actor::system::runtime: Max restarts (2) exceeded within "
                                      "window 10s actor_id=" +
                                      actor::to_string(id)));
}

TEST_F(SupervisionTest, RestartsFartherApartThanTheWindowNeverReachTheLimitWhileTheBackoffGrows) {
  // Every restart waits longer than the window, so each finds the window
  // empty; the delays still double with the total count.
  probe->failing_starts = 5;
  LogCapture logs;
  // Window 1 ms, first delay 2 ms, multiplier 2: the restarts wait at least 2, 4, 8, 16 and then
  // 32 ms, each longer than the window. So across five failing starts, limit 1 is never reached.
  auto ref = spawn(factory_of(probe), std::nullopt, options(RestartPolicy::OnFailure, 1, 1ms, 2ms, 2.0));
  ASSERT_TRUE(ref.ok());
  id = ref->actor_id();
  // The ask is answered only once the sixth instance has started, after five restarts.
  ASSERT_TRUE(ask(*ref, text("echo")).ok());  // the sixth instance runs
  EXPECT_EQ(probe->created.load(), 6);
  const auto out = logs.take();
  EXPECT_EQ(count_of(out, "Max restarts"), 0u);
  EXPECT_THAT(out, testing::HasSubstr(restarting(5)));
  {
    std::lock_guard lock(probe->mu);
    Duration delay = 2ms;
    // delay doubles per gap, following the total restart count rather than the count inside the
    // window.
    for (std::size_t i = 0; i + 1 < probe->created_at.size(); ++i, delay *= 2) {
      EXPECT_GE(probe->created_at[i + 1] - probe->created_at[i], delay) << i;
    }
  }
  // A stop is no failure: the actor stays stopped. Its window never fills,
  // so restarts would go on for ever, each a short delay after the last.
  const auto task = task_of(id);
  // Cancelling the handle's token stops the actor without a failure, so OnFailure must leave it
  // stopped.
  system->registry()->get_handle(id)->cancel_token.cancel();
  // Waits for either outcome, so an unwanted restart shows up at once instead of as a timeout; the
  // checks after it tell the two outcomes apart.
  ASSERT_TRUE(eventually([&] { return task.is_finished() || probe->created.load() > 6; }));
  EXPECT_EQ(probe->created.load(), 6) << "the stopped actor was made again";
  EXPECT_TRUE(task.is_finished());
  EXPECT_EQ(probe->stops.load(), 1);
}

TEST_F(SupervisionTest, AnActorSpawnedAsAnInstanceCannotBeCreatedAgain) {
  probe->failing_starts = 100;
  // instance_of hands over one ready object. The first restart is attempted and logged, but no
  // second instance can be made, so starts stays 1 and the task ends with a factory error.
  const auto out = run_to_end(instance_of(probe), options(RestartPolicy::Always, 5));
  EXPECT_EQ(probe->starts.load(), 1);
  EXPECT_THAT(out, testing::HasSubstr(restarting(1)));
  const std::string error = "Runtime error: Failed to spawn actor: Actor cannot be restarted (spawned as instance)";
  EXPECT_THAT(out, testing::HasSubstr("ERROR korvane_actor::system::runtime: Failed to create actor instance "
                                      "actor_id=" +
                                      actor::to_string(id) + " error=\"" + error + "\""));
  EXPECT_THAT(out, testing::HasSubstr(stopped("\"Failed: Factory error: " + error + "\"")));
}

TEST_F(SupervisionTest, AFactoryErrorEndsTheTask) {
  // The factory fails on its very first call, so the task ends before any instance exists,
  // whatever the policy.
  system::ActorFactory failing = []() -> Result<system::ActorPtr> { return RuntimeError::other("no actor today"); };
  const auto out = run_to_end(std::move(failing), options(RestartPolicy::Always, 5));
  EXPECT_THAT(out, testing::HasSubstr(stopped("\"Failed: Factory error: Runtime error: no actor today\"")));
}

// A run that ends on its own without failing (its mailbox has no sender left:
// here the context holds a sender of another mailbox) ends Normal, unless its
// on_stop fails: then the run has failed, for the task's end and for the
// restart policy alike.
TEST_F(SupervisionTest, AFailedOnStopTurnsANormalEndIntoAFailure) {
  struct Case {
    bool fail_stop;
    RestartPolicy policy;
    int instances;
    const char* reason;
  };
  const std::string stop_failed = "\"Failed: Runtime error: stop failed\"";
  // With OnFailure, limit 2 and a failing on_stop, there are 1 + 2 = 3 instances, each stopped.
  // Never keeps it at one, and a clean stop ends Normal with no restart.
  const Case cases[] = {
      {false, RestartPolicy::OnFailure, 1, "Normal"},
      {true, RestartPolicy::OnFailure, 3, stop_failed.c_str()},
      {true, RestartPolicy::Never, 1, stop_failed.c_str()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.fail_stop ? "on_stop fails, " : "on_stop succeeds, ") + c.reason);
    probe = std::make_shared<Probe>();
    probe->fail_stop = c.fail_stop;
    auto closed = actor::Mailbox::with_capacity(8);
    auto other = actor::Mailbox::with_capacity(8);
    ASSERT_TRUE(closed.ok() && other.ok());
    // Dropping the only sender of closed lets its receiver see the mailbox end, so each run ends
    // on its own right after starting.
    auto receiver = std::move(closed->second);
    { auto dropped = std::move(closed->first); }  // no sender left
    id = system->next_actor_id();
    // The context gets other's sender, not closed's, so the context does not keep closed open.
    actor::ActorContext ctx(id, system, system->cancel_token().child(), other->first, std::nullopt);
    // The run is built and looped here directly, not through spawn, so the loop reads from the
    // given receiver and its end is awaited with run.
    auto actor_run = system::ActorRun::make(factory_of(probe), std::move(ctx), std::move(receiver),
                                            std::make_shared<system::ActorStats>(), options(c.policy, 2));
    LogCapture logs;
    run(system::run_supervision_loop(std::move(actor_run)));
    const auto out = logs.take();
    EXPECT_EQ(probe->created.load(), c.instances);
    EXPECT_EQ(probe->stops.load(), c.instances);
    // One restart line per instance after the first, each carrying the on_stop failure as its
    // reason.
    EXPECT_EQ(count_of(out, "Restarting actor... actor_id=" + actor::to_string(id) + " reason=" + stop_failed),
              static_cast<std::size_t>(c.instances - 1));
    EXPECT_THAT(out, testing::HasSubstr(stopped(c.reason)));
  }
}

TEST_F(SystemTest, AReceiveErrorGoesToTheAskerAndTheActorKeepsRunning) {
  LogCapture logs;
  auto ref = spawn(instance_of(std::make_shared<Probe>()));
  ASSERT_TRUE(ref.ok());
  auto failed = ask(*ref, text("fail"));
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().display(), "Runtime error: receive failed");
  // The error answered only that ask; this echo shows the same instance still takes messages.
  auto next = ask(*ref, text("echo", "again"));
  ASSERT_TRUE(next.ok());
  EXPECT_EQ(as_text(next->data()), "again");
  EXPECT_THAT(logs.take(), testing::HasSubstr("WARN korvane_actor::system::runtime: Receive returned error (returned "
                                              "to caller) actor_id=" +
                                              actor::to_string(ref->actor_id()) +
                                              " error=\"Runtime error: receive failed\""));
}

TEST_F(SystemTest, CancellingDuringAReceiveLetsItAnswerThenStopsTheActor) {
  auto probe = std::make_shared<Probe>();
  probe->fail_stop = true;  // a failing on_stop leaves SystemShutdown standing
  LogCapture logs;
  auto ref = spawn(instance_of(probe));
  ASSERT_TRUE(ref.ok());
  std::optional<Result<Message>> answer;
  // The asker is its own task, so the cancel and the release can happen while its send is pending.
  // answer is written by reference and stays in scope until the join below.
  auto asker = runtime::spawn([](ActorRef ref, std::optional<Result<Message>>& answer) -> Task<void> {
    answer.emplace(co_await ref.send(text("hold")));
  }(*ref, answer));
  // received == 1 means the hold is inside receive, so the cancel below lands during it.
  ASSERT_TRUE(eventually([&] { return probe->received.load() == 1; }));
  // Cancelled while the receive is held, which goes on once released.
  {
    auto handle = system->registry()->get_handle(ref->actor_id());
    ASSERT_TRUE(handle);
    handle->cancel_token.cancel();
  }
  // The release comes after the cancel: the held receive finishes, and its "done" reply reaches
  // the asker before the actor stops.
  probe->release->set();
  end_task(ref->actor_id());
  ASSERT_TRUE(run(asker.join_for(10s)));
  ASSERT_TRUE(answer && answer->ok());
  EXPECT_EQ((*answer)->msg_type(), "done");
  EXPECT_EQ(probe->stops.load(), 1);
  const auto out = logs.take();
  EXPECT_THAT(out, testing::HasSubstr("WARN korvane_actor::system::runtime: Actor stop error actor_id=" +
                                      actor::to_string(ref->actor_id()) + " error=\"Runtime error: stop failed\""));
  EXPECT_THAT(out, testing::HasSubstr("Actor stopped actor_id=" + actor::to_string(ref->actor_id()) +
                                      " reason=SystemShutdown"));
}

// Starts only once its token is cancelled: by then envelopes are queued and
// the cancellation is ready at once.
class LateStarter final : public actor::Actor {
 public:
  // Holds a reference to the trial's counter, which must outlive the actor.
  explicit LateStarter(std::atomic<int>& handled) : handled_(handled) {}
  Task<Result<void>> on_start(ActorContext& ctx) override {
    co_await ctx.cancel_token().cancelled();
    co_return Result<void>();
  }
  Task<Result<Message>> receive(Message m, ActorContext&) override {
    // Counts each envelope actually taken, so it can be compared with the answers that came back.
    ++handled_;
    co_return std::move(m);
  }

 private:
  std::atomic<int>& handled_;
};

TEST_F(SystemTest, WithEnvelopesQueuedAndTheTokenCancelledTheLoopChoosesFairlyAndLosesNoTakenEnvelope) {
  // Across 24 trials both outcomes must appear at least once for the choice between cancellation
  // and queued envelopes to count as fair.
  constexpr int kTrials = 24;
  constexpr int kQueued = 6;
  int trials_handling_none = 0;
  int trials_handling_some = 0;
  for (int trial = 0; trial < kTrials; ++trial) {
    std::atomic<int> handled{0};
    auto ref = spawn(std::make_unique<LateStarter>(handled));
    ASSERT_TRUE(ref.ok());
    std::vector<std::optional<Result<Message>>> answers(kQueued);
    std::vector<runtime::TaskHandle> askers;
    // On the test's own context, so that every ask is queued before the test
    // cancels.
    for (auto& answer : answers) {
      askers.push_back(runtime::spawn(runtime::Runtime::get().executor(0),
                                      [](ActorRef ref, std::optional<Result<Message>>& answer) -> Task<void> {
                                        answer.emplace(co_await ref.send(text("ask")));
                                      }(*ref, answer)));
    }
    run(runtime::sleep_for(0ms));  // lets the askers above deliver first
    end_task(ref->actor_id());
    for (auto& a : askers) ASSERT_TRUE(run(a.join_for(10s)));
    int answered = 0;
    for (auto& answer : answers) {
      ASSERT_TRUE(answer);
      if (answer->ok()) {
        ++answered;
      } else {
        // An ask whose envelope was never taken gets this error instead of a reply.
        EXPECT_EQ(answer->error().display(), "Runtime error: Actor dropped");
      }
    }
    // Every envelope the actor took was answered.
    EXPECT_EQ(answered, handled.load());
    (handled.load() == 0 ? trials_handling_none : trials_handling_some)++;
  }
  // Both counts above zero: some trials handled envelopes before stopping, and some stopped first.
  EXPECT_GT(trials_handling_none, 0);
  EXPECT_GT(trials_handling_some, 0);
}

}  // namespace
}  // namespace korvane::test
