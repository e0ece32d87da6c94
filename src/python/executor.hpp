// The pool of plain threads that runs the Python work of actors (their own
// methods, the encoding of their results, the draining of generators) away
// from the task runtime. One pool serves the whole process.
//
// A job is an opaque closure; it takes the interpreter lock itself when it
// needs it. Jobs are taken first in, first out by whichever thread is free.
// Submitting never waits; the caller awaits the job's result on a one-shot
// channel without blocking its runtime thread. A job that is running or queued
// is never cancelled: when its caller stops waiting, its result is dropped.
//
// The threads are named "python-executor-{i}" in the log; the OS name, which
// Linux limits to 15 characters, is "python-exec-{i}".
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "core/runtime/oneshot.hpp"
#include "core/runtime/task.hpp"

namespace korvane::python {

enum class ExecutorError {
  // No worker thread is left to take the job.
  ChannelClosed,
  // The job ended without sending its result.
  TaskCancelled,
};

// "ChannelClosed" or "TaskCancelled".
const char* debug_form(ExecutorError error) noexcept;

// A job's result, or why there is none.
template <class R>
using Executed = std::variant<R, ExecutorError>;

class PythonExecutor {
 public:
  // A closure called at most once, on one of the pool's threads.
  class Job {
   public:
    virtual ~Job() = default;
    virtual void run() = 0;
    // Whether the whole job runs holding the interpreter lock: the worker then
    // takes the lock for it, and may keep it for a job that follows at once.
    virtual bool holds_lock() const noexcept { return false; }
  };

  // The process-wide pool of four threads, started by the first call.
  static PythonExecutor& global();

  // Starts `threads` workers; throws std::runtime_error("Failed to spawn
  // Python executor thread") when one cannot be started.
  explicit PythonExecutor(std::size_t threads);
  PythonExecutor(const PythonExecutor&) = delete;
  PythonExecutor& operator=(const PythonExecutor&) = delete;

  // Queues the job; false, dropping it, when no worker is left.
  bool submit(std::unique_ptr<Job> job);

  // Runs f() on a worker and completes with its value. `holds_lock`: f runs
  // holding the interpreter lock from start to end (see Job::holds_lock).
  template <class F>
  runtime::Task<Executed<std::invoke_result_t<F&>>> execute(F f, bool holds_lock = false);

  struct Queue;

 private:
  std::shared_ptr<Queue> queue_;
};

namespace detail {
template <class F, class R>
class ReplyingJob final : public PythonExecutor::Job {
 public:
  ReplyingJob(F f, runtime::OneshotSender<R> reply, bool holds_lock)
      : f_(std::move(f)), reply_(std::move(reply)), holds_lock_(holds_lock) {}
  void run() override { std::move(reply_).send(f_()); }
  bool holds_lock() const noexcept override { return holds_lock_; }

 private:
  F f_;
  runtime::OneshotSender<R> reply_;
  bool holds_lock_;
};
}  // namespace detail

template <class F>
runtime::Task<Executed<std::invoke_result_t<F&>>> PythonExecutor::execute(F f, bool holds_lock) {
  using R = std::invoke_result_t<F&>;
  auto channel = runtime::oneshot<R>();
  auto job = std::make_unique<detail::ReplyingJob<F, R>>(std::move(f), std::move(channel.first), holds_lock);
  if (!submit(std::move(job))) co_return ExecutorError::ChannelClosed;
  auto value = co_await channel.second.recv();
  if (!value) co_return ExecutorError::TaskCancelled;
  co_return std::move(*value);
}

}  // namespace korvane::python
