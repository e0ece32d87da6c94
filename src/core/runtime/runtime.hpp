// The process-wide task runtime: one single-threaded io_context per core, created
// on first use and kept for the life of the process.
//
// A hand-off between threads costs a wake-up of the target thread, so a task
// stays on the context it was spawned on, and callers that talk to one actor
// a lot do best on that actor's context. Placement is explicit: spawn on a
// chosen executor, or let the runtime pick the next one round robin.
#pragma once

#include <chrono>
#include <cstddef>
#include <exception>
#include <future>
#include <optional>
#include <stdexcept>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "core/runtime/task.hpp"
#include "core/runtime/task_handle.hpp"

namespace korvane::runtime {

class Runtime {
 public:
  // The one runtime of the process; its threads start on the first call.
  static Runtime& get();

  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // Number of contexts (and threads), one per core.
  std::size_t size() const noexcept;
  // The executor of context index % size().
  Executor executor(std::size_t index) const;
  // The next context, round robin: spreads independent tasks over the cores.
  Executor next_executor() noexcept;
  // The index of local_or_next_executor's context.
  std::size_t local_or_next_index() noexcept;
  // The context of the calling runtime thread; the next one round robin when
  // called from any other thread.
  Executor local_or_next_executor() noexcept;

  // Index of the runtime context run by the calling thread, if it is one.
  static std::optional<std::size_t> current_index() noexcept;

 private:
  Runtime();
  struct Impl;
  Impl* impl_;
};

// Logs a task's escaped exception; used by every spawn so that no failure of a
// detached task goes unnoticed.
void log_task_exception(std::exception_ptr error) noexcept;

// Starts the task on the executor and returns a handle on its end. Dropping the
// handle detaches the task. An exception escaping the task is logged and counts
// as the task's end.
TaskHandle spawn(const Executor& executor, Task<void> task);
// The same, setting the caller's latch when the task ends: the caller may keep
// it in an allocation it shares with other state.
TaskHandle spawn(const Executor& executor, Task<void> task, std::shared_ptr<detail::Latch> ended);
// The same on the next context, round robin.
TaskHandle spawn(Task<void> task);

// Suspends the calling task for the duration.
Task<void> sleep_for(std::chrono::steady_clock::duration duration);

// Runs the task on the runtime and blocks the calling thread until it ends;
// returns its result or rethrows its exception. For plain threads only (tests,
// the Python binding's synchronous entry points): a runtime thread blocking on
// itself would never finish, so calling it there throws std::logic_error.
namespace detail {
template <class T>
Task<void> fulfil(Task<T> task, std::promise<T>& promise) {
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(task);
      promise.set_value();
    } else {
      promise.set_value(co_await std::move(task));
    }
  } catch (...) {
    promise.set_exception(std::current_exception());
  }
}
}  // namespace detail

template <class T>
T block_on(Task<T> task, const Executor& executor) {
  if (Runtime::current_index()) throw std::logic_error("block_on called on a runtime thread");
  std::promise<T> promise;
  auto done = promise.get_future();
  boost::asio::co_spawn(executor, detail::fulfil(std::move(task), promise), boost::asio::detached);
  return done.get();
}

template <class T>
T block_on(Task<T> task) {
  return block_on(std::move(task), Runtime::get().next_executor());
}

}  // namespace korvane::runtime
