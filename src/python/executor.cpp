#include "executor.hpp"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <chrono>
#include <condition_variable>
#include <cxxabi.h>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>

#include "core/log.hpp"
#include "gil.hpp"
#include "spin.hpp"

namespace korvane::python {

constexpr std::string_view kTarget = "_core::python_executor";

// The job channel: unbounded, many senders, many receivers (the workers).
struct PythonExecutor::Queue {
  std::mutex mu;
  std::condition_variable ready;
  std::deque<std::unique_ptr<Job>> jobs;
  std::size_t workers = 0;
  // Workers blocked on `ready`: a submit wakes one only when no spinning
  // worker is there to take its job.
  std::size_t sleeping = 0;
  // At most one idle worker looks for work before it sleeps; the others sleep
  // at once, so that an idle pool burns one core at most, and only briefly.
  bool spinning = false;
  // When the spinning worker last looked, in steady-clock nanoseconds. On a
  // busy machine the spinning thread can lose its core for a whole time
  // slice: a submit that finds the beat stale wakes a sleeping worker too.
  std::atomic<std::int64_t> spin_beat{0};
  // How long an idle worker looks for work before it sleeps (see take).
  SpinWindow idle_spin{std::chrono::microseconds(50), std::chrono::microseconds(250)};
  // Jobs queued, readable without the lock by workers looking for work.
  std::atomic<std::size_t> queued{0};
};

namespace {

using Queue = PythonExecutor::Queue;

// Counts the worker out however its thread ends, thread-exit unwinding
// included. Jobs still queued when the last worker goes are dropped.
struct WorkerExit {
  Queue& queue;
  ~WorkerExit() {
    std::deque<std::unique_ptr<PythonExecutor::Job>> orphaned;
    std::lock_guard lock(queue.mu);
    if (--queue.workers == 0) orphaned.swap(queue.jobs);
  }
};

// A worker that runs out of jobs looks again for a while before it sleeps,
// unless another idle worker does so already. The next job of an actor that
// Python code keeps busy follows after a round trip through the event loop,
// tens of microseconds on a busy machine, and waking a sleeping thread (then
// taking the interpreter lock) costs more than that. The worker that just
// finished a job is the one that looks, so the next job finds a warm thread.
// How long it looks adapts (Queue::idle_spin), so that jobs spaced wider apart
// (a request from another node every millisecond) cost no core.

// How old the spinning worker's beat may be before a submit stops counting on
// it; it beats every few microseconds while it runs.
constexpr auto kStaleBeat = std::chrono::microseconds(20);

std::int64_t ns_of(std::chrono::steady_clock::time_point t) noexcept {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

std::int64_t now_ns() noexcept { return ns_of(std::chrono::steady_clock::now()); }

enum class Look { Skipped, Found, Missed };

// With the queue's lock held (and held again on return): unless a job is
// queued or another worker spins already, looks for one for up to `window` as
// the spinning worker.
Look spin_for(Queue& queue, std::unique_lock<std::mutex>& lock, std::chrono::nanoseconds window) {
  if (!queue.jobs.empty() || queue.spinning) return Look::Skipped;
  queue.spinning = true;
  const auto start = std::chrono::steady_clock::now();
  queue.spin_beat.store(ns_of(start), std::memory_order_relaxed);
  lock.unlock();
  spin_until([&queue] { return queue.queued.load(std::memory_order_acquire) != 0; }, start + window,
             [&queue](std::chrono::steady_clock::time_point now) {
               queue.spin_beat.store(ns_of(now), std::memory_order_relaxed);
             });
  // A job that just came is pushed with the lock held: wait for the submitter
  // to let go without sleeping on the lock, which would make its unlock a
  // system call to wake this thread. A holder that is itself held up (its
  // core taken away) is waited for asleep.
  for (int looks = 0; looks < 1024 && !lock.try_lock(); ++looks) cpu_relax();
  if (!lock.owns_lock()) lock.lock();
  queue.spinning = false;
  return queue.jobs.empty() ? Look::Missed : Look::Found;
}

// With the queue's lock held and a job queued: takes the first job.
std::unique_ptr<PythonExecutor::Job> pop(Queue& queue, std::unique_lock<std::mutex>& lock) {
  auto job = std::move(queue.jobs.front());
  queue.jobs.pop_front();
  queue.queued.fetch_sub(1, std::memory_order_relaxed);
  // Jobs left behind that no spinning worker will take: pass the wake on.
  const bool wake = !queue.jobs.empty() && !queue.spinning && queue.sleeping > 0;
  lock.unlock();
  if (wake) queue.ready.notify_one();
  return job;
}

// The next job, waiting for it as long as it takes.
std::unique_ptr<PythonExecutor::Job> take(Queue& queue) {
  std::unique_lock lock(queue.mu);
  const Look look = spin_for(queue, lock, queue.idle_spin.get());
  if (look != Look::Skipped) queue.idle_spin.found(look == Look::Found);
  if (queue.jobs.empty()) {
    ++queue.sleeping;
    queue.ready.wait(lock, [&] { return !queue.jobs.empty(); });
    --queue.sleeping;
  }
  return pop(queue, lock);
}

// The next job if one comes within the window; null otherwise.
std::unique_ptr<PythonExecutor::Job> take_within(Queue& queue, std::chrono::nanoseconds window) {
  std::unique_lock lock(queue.mu);
  spin_for(queue, lock, window);
  if (queue.jobs.empty()) return nullptr;
  return pop(queue, lock);
}

// A worker that has just run a job holding the interpreter lock, and had run
// another one just before it, keeps the lock while it looks for the next job
// for this long: when an actor works through a backlog, its jobs follow each
// other within microseconds, and handing the lock back and forth between them
// (each time a sleep and a wake-up of a thread) would cost more than the jobs.
// The event loop's thread waits meanwhile, as long as this at most.
constexpr auto kKeepLock = std::chrono::microseconds(15);

void worker(std::shared_ptr<Queue> queue, std::size_t index) {
  WorkerExit exit{*queue};
  KLOG_DEBUG(kTarget, fmt::format("Python executor thread {} started", index),
             {"thread", fmt::format("python-executor-{}", index)});
  // Destroyed first, however the thread ends.
  KeptLock lock;
  auto last_end = std::chrono::steady_clock::time_point{};
  for (;;) {
    std::unique_ptr<PythonExecutor::Job> job;
    if (lock.held()) {
      job = take_within(*queue, kKeepLock);
      if (!job || !job->holds_lock()) lock.release();
    }
    if (!job) job = take(*queue);
    const bool back_to_back = std::chrono::steady_clock::now() - last_end < kKeepLock;
    // Without the lock (the interpreter is shutting down) the job's own
    // sections find it so.
    if (job->holds_lock()) lock.acquire();
    try {
      job->run();
    } catch (abi::__forced_unwind&) {
      // The interpreter ends this thread, whose job gave the lock up inside
      // Python code: let the unwinding through, without the lock.
      lock.abandon();
      throw;
    } catch (const std::exception& e) {
      // A fault inside the job ends its thread; its caller sees TaskCancelled.
      lock.release();
      KLOG_ERROR(kTarget, fmt::format("Python executor thread {} ended by a failed job", index),
                 {"error", std::string(e.what())});
      return;
    } catch (...) {
      lock.release();
      KLOG_ERROR(kTarget, fmt::format("Python executor thread {} ended by a failed job", index));
      return;
    }
    job.reset();
    last_end = std::chrono::steady_clock::now();
    if (lock.held() && !(back_to_back && KeptLock::may_keep())) lock.release();
  }
}

}  // namespace

const char* debug_form(ExecutorError error) noexcept {
  return error == ExecutorError::ChannelClosed ? "ChannelClosed" : "TaskCancelled";
}

PythonExecutor::PythonExecutor(std::size_t threads) : queue_(std::make_shared<Queue>()) {
  for (std::size_t i = 0; i < threads; ++i) {
    {
      std::lock_guard lock(queue_->mu);
      ++queue_->workers;
    }
    try {
      std::thread thread(worker, queue_, i);
      const std::string os_name = fmt::format("python-exec-{}", i);
      pthread_setname_np(thread.native_handle(), os_name.c_str());
      thread.detach();
    } catch (const std::system_error&) {
      std::lock_guard lock(queue_->mu);
      --queue_->workers;
      throw std::runtime_error("Failed to spawn Python executor thread");
    }
  }
  KLOG_INFO(kTarget, fmt::format("Python executor initialized with {} threads", threads));
}

PythonExecutor& PythonExecutor::global() {
  // Kept for the life of the process: never destroyed, so no exit path waits
  // for a worker. A failed start leaves nothing behind, and the next call
  // tries again.
  static std::atomic<PythonExecutor*> instance{nullptr};
  static std::mutex mu;
  if (auto* made = instance.load(std::memory_order_acquire)) return *made;
  std::lock_guard lock(mu);
  if (instance.load(std::memory_order_relaxed) == nullptr) {
    instance.store(new PythonExecutor(4), std::memory_order_release);
  }
  return *instance.load(std::memory_order_relaxed);
}

bool PythonExecutor::submit(std::unique_ptr<Job> job) {
  bool wake = false;
  {
    std::lock_guard lock(queue_->mu);
    if (queue_->workers == 0) return false;
    queue_->jobs.push_back(std::move(job));
    queue_->queued.fetch_add(1, std::memory_order_release);
    // A spinning worker takes the first queued job, unless it seems to have
    // lost its core; any further job needs a sleeping worker woken.
    if (queue_->sleeping > 0) {
      wake = !queue_->spinning || queue_->jobs.size() > 1 ||
             now_ns() - queue_->spin_beat.load(std::memory_order_relaxed) >
                 std::chrono::nanoseconds(kStaleBeat).count();
    }
  }
  if (wake) queue_->ready.notify_one();
  return true;
}

}  // namespace korvane::python
