#include "core/runtime/runtime.hpp"

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "core/log.hpp"
#include "core/runtime/heap_release.hpp"
#include "core/runtime/spin_window.hpp"

namespace korvane::runtime {
namespace {

constexpr std::string_view kTarget = "korvane_actor::runtime";
// How long an idle runtime thread keeps looking for work before it sleeps: it
// starts at the shortest look, which grows while work keeps coming soon after
// the thread has gone to sleep (see serve).
constexpr auto kShortestLook = std::chrono::microseconds(50);
constexpr auto kLongestLook = std::chrono::microseconds(200);

thread_local std::optional<std::size_t> t_index;

std::string describe(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

}  // namespace

struct Runtime::Impl {
  using Guard = boost::asio::executor_work_guard<boost::asio::io_context::executor_type>;

  std::vector<std::unique_ptr<boost::asio::io_context>> contexts;
  std::vector<Guard> guards;
  std::atomic<std::size_t> cursor{0};

  explicit Impl(std::size_t n) {
    contexts.reserve(n);
    guards.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
      // One thread per context: the hint lets Asio skip work meant for many.
      contexts.push_back(std::make_unique<boost::asio::io_context>(1));
      guards.emplace_back(contexts.back()->get_executor());
    }
    for (std::size_t i = 0; i < n; ++i) {
      std::thread([this, i] { run(i); }).detach();
    }
  }

  void run(std::size_t i) {
    t_index = i;
    const auto name = fmt::format("korvane-rt-{}", i);
    pthread_setname_np(pthread_self(), name.c_str());
    auto& context = *contexts[i];
    // Handlers should not throw; one that does is logged and the thread goes on.
    for (;;) {
      try {
        serve(context);
      } catch (...) {
        KLOG_ERROR(kTarget, "Runtime handler failed", {"error", describe(std::current_exception())});
      }
    }
  }

  // Runs the context for ever. A thread that runs out of work looks again for a
  // short while before it sleeps: the answer to a hand-off to another thread
  // usually comes back within microseconds, and waking a sleeping thread costs
  // far more than that. Where work comes in a steady beat a little slower
  // than that (a peer that sends its next batch once the last is answered),
  // the look grows until it spans the beat; once the thread sleeps long, it
  // shrinks again. While it looks, it yields its core to any other runnable
  // thread, so that on a busy machine looking costs the threads with work
  // nothing.
  static void serve(boost::asio::io_context& context) {
    using Clock = std::chrono::steady_clock;
    SpinWindow look(kShortestLook, kLongestLook, kShortestLook);
    for (;;) {
      if (context.poll() > 0) continue;
      const auto until = Clock::now() + look.get();
      bool found = false;
      while (!found && Clock::now() < until) {
        found = context.poll_one() > 0;
        if (!found) sched_yield();
      }
      if (found) continue;
      // Work that came within the longest look of the thread going to sleep
      // would have been found by a longer look.
      const auto slept = Clock::now();
      context.run_one();
      look.found(Clock::now() - slept < kLongestLook);
    }
  }
};

Runtime::Runtime() {
  start_heap_release();
  const auto cores = std::max(1u, std::thread::hardware_concurrency());
  impl_ = new Impl(cores);
}

Runtime& Runtime::get() {
  // Never destroyed: runtime threads may run until the very end of the process.
  static Runtime* const runtime = new Runtime();
  return *runtime;
}

std::size_t Runtime::size() const noexcept { return impl_->contexts.size(); }

Executor Runtime::executor(std::size_t index) const {
  return impl_->contexts[index % impl_->contexts.size()]->get_executor();
}

Executor Runtime::next_executor() noexcept {
  return executor(impl_->cursor.fetch_add(1, std::memory_order_relaxed));
}

std::size_t Runtime::local_or_next_index() noexcept {
  if (t_index) return *t_index;
  return impl_->cursor.fetch_add(1, std::memory_order_relaxed) % impl_->contexts.size();
}

Executor Runtime::local_or_next_executor() noexcept { return executor(local_or_next_index()); }

std::optional<std::size_t> Runtime::current_index() noexcept { return t_index; }

void log_task_exception(std::exception_ptr error) noexcept {
  if (!error) return;
  KLOG_ERROR(kTarget, "Task ended with an exception", {"error", describe(error)});
}

TaskHandle spawn(const Executor& executor, Task<void> task) {
  return spawn(executor, std::move(task), std::make_shared<detail::Latch>());
}

TaskHandle spawn(const Executor& executor, Task<void> task, std::shared_ptr<detail::Latch> ended) {
  boost::asio::co_spawn(executor, std::move(task), [ended](std::exception_ptr error) {
    log_task_exception(error);
    ended->set();
  });
  return TaskHandle(std::move(ended));
}

TaskHandle spawn(Task<void> task) { return spawn(Runtime::get().next_executor(), std::move(task)); }

Task<void> sleep_for(std::chrono::steady_clock::duration duration) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, duration);
  co_await timer.async_wait(boost::asio::use_awaitable);
}

}  // namespace korvane::runtime
