/*
 * Tests the runtime. It checks that there is one context per hardware thread and that tasks stay
 * on the context they were spawned on. It checks that block_on returns or rethrows and refuses to
 * run on a runtime thread, and that time-limited joins behave through TaskHandle. It also covers
 * the logging of a task's exception and the minimum length of a sleep. Tasks are started from the
 * plain test thread through `test::run` and `run_on`.
 */
#include "core/runtime/runtime.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>

#include "core/log_filter.hpp"
#include "core/runtime/latch.hpp"
#include "support/async.hpp"

namespace korvane::runtime {
namespace {

using namespace std::chrono_literals;
using test::run;

TEST(Runtime, OneContextPerCoreAndTasksStayWhereTheyWereSpawned) {
  auto& rt = Runtime::get();
  // hardware_concurrency may report 0, hence the floor of 1.
  EXPECT_EQ(rt.size(), std::max(1u, std::thread::hardware_concurrency()));
  // The test's own thread is not a runtime thread, so it has no index.
  EXPECT_EQ(Runtime::current_index(), std::nullopt);
  for (std::size_t i = 0; i < rt.size(); ++i) {
    auto seen = test::run_on(i, []() -> Task<std::pair<std::size_t, std::size_t>> {
      const auto before = *Runtime::current_index();
      co_await sleep_for(1ms);
      // Still the same thread after a suspension, and local placement keeps it.
      const auto after = *Runtime::current_index();
      // Spawns an empty child through local placement and awaits its completion from the runtime
      // thread.
      co_await boost::asio::co_spawn(Runtime::get().local_or_next_executor(),
                                     []() -> Task<void> { co_return; }(), boost::asio::use_awaitable);
      co_return std::pair{before, after};
    }());
    EXPECT_EQ(seen.first, i);
    EXPECT_EQ(seen.second, i);
  }
}

TEST(Runtime, BlockOnReturnsTheResultOrRethrows) {
  EXPECT_EQ(block_on([]() -> Task<int> { co_return 42; }()), 42);
  // The exception thrown inside the task reaches block_on's caller. The `co_return` after it makes
  // the lambda a coroutine.
  EXPECT_THROW(block_on([]() -> Task<void> {
                 throw std::runtime_error("boom");
                 co_return;
               }()),
               std::runtime_error);
  // On a runtime thread it would wait for itself.
  auto refused = run([]() -> Task<bool> {
    try {
      // On a runtime thread block_on throws logic_error instead of blocking, which the task
      // reports as true.
      block_on([]() -> Task<void> { co_return; }());
    } catch (const std::logic_error&) {
      co_return true;
    }
    co_return false;
  }());
  EXPECT_TRUE(refused);
}

TEST(Runtime, JoinWithATimeLimitLeavesASlowTaskRunning) {
  std::atomic<bool> finished{false};
  auto release = std::make_shared<detail::Latch>();
  auto handle = spawn([](std::shared_ptr<detail::Latch> release, std::atomic<bool>& finished) -> Task<void> {
    co_await detail::Latch::wait(release);
    finished = true;
  }(release, finished));
  // The task is still waiting on the unset latch, so 20 ms passes and join_for yields false
  // without ending it.
  EXPECT_FALSE(run(handle.join_for(20ms)));
  EXPECT_FALSE(handle.is_finished());
  release->set();
  EXPECT_TRUE(run(handle.join_for(10s)));
  EXPECT_TRUE(finished.load());
  // Already ended: at once.
  EXPECT_TRUE(run(handle.join_for(0ms)));
  // A default-constructed handle counts as finished, and joining it returns at once.
  EXPECT_TRUE(TaskHandle().is_finished());
  run(TaskHandle().join());
}

TEST(Runtime, ATaskEndingWithAnExceptionIsLoggedAndCountsAsEnded) {
  log::Filter filter;
  // Error level lets the task's failure log through the filter that is installed for the capture.
  filter.set_global(log::Level::Error);
  log::install(std::move(filter));
  testing::internal::CaptureStdout();
  auto handle = spawn([]() -> Task<void> {
    co_await sleep_for(1ms);
    throw std::runtime_error("task blew up");
  }());
  // A task that ended by throwing still counts as ended for join_for.
  EXPECT_TRUE(run(handle.join_for(10s)));
  const auto out = testing::internal::GetCapturedStdout();
  EXPECT_THAT(out, testing::HasSubstr("korvane_actor::runtime: Task ended with an exception"));
  EXPECT_THAT(out, testing::HasSubstr("error=\"task blew up\""));
}

TEST(Runtime, SleepWaitsAtLeastItsDuration) {
  const auto start = std::chrono::steady_clock::now();
  run(sleep_for(30ms));
  // Only the lower bound is checked; a loaded machine may wake later.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 30ms);
}

}  // namespace
}  // namespace korvane::runtime
