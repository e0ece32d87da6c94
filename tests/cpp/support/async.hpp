// Running coroutines from a test's plain thread.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "core/runtime/runtime.hpp"

namespace korvane::test {

using namespace std::chrono_literals;

// Runs the task on the given runtime context and waits for it. A task that
// has not ended after the limit aborts the test binary: returning would leave
// it running against the test's freed stack.
template <class T>
T run_on(std::size_t context, runtime::Task<T> task, std::chrono::seconds limit = 30s) {
  std::promise<T> promise;
  auto done = promise.get_future();
  boost::asio::co_spawn(runtime::Runtime::get().executor(context),
                        runtime::detail::fulfil(std::move(task), promise), boost::asio::detached);
  if (done.wait_for(limit) != std::future_status::ready) {
    std::fprintf(stderr, "test task did not finish in time\n");
    std::abort();
  }
  return done.get();
}

template <class T>
T run(runtime::Task<T> task, std::chrono::seconds limit = 30s) {
  return run_on(0, std::move(task), limit);
}

// Waits for every task to end, all within one limit: one hop to the runtime
// for the lot, where a wait per task would pay a thread hand-off per task on
// a loaded machine. False when the time ran out first.
inline runtime::Task<bool> join_all(std::vector<runtime::TaskHandle> tasks, std::chrono::steady_clock::duration limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  for (auto& task : tasks) {
    const auto left = std::max(until - std::chrono::steady_clock::now(), std::chrono::steady_clock::duration::zero());
    if (!co_await task.join_for(left)) co_return false;
  }
  co_return true;
}

// Polls until the condition holds or the time is up; true when it held.
template <class F>
bool eventually(F condition, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return condition();
}

}  // namespace korvane::test
