#include "executor.hpp"

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cxxabi.h>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>

#include "core/log.hpp"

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

// A worker that runs out of jobs looks again for a short while before it
// sleeps, unless another idle worker does so already: the next job of a busy
// actor usually follows within microseconds, and waking a sleeping thread
// costs far more than that. The worker that just finished a job is the one
// that looks, so the next job finds a warm thread.
constexpr auto kIdleSpin = std::chrono::microseconds(50);

inline void cpu_relax() noexcept {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

std::unique_ptr<PythonExecutor::Job> take(Queue& queue) {
  std::unique_lock lock(queue.mu);
  if (queue.jobs.empty() && !queue.spinning) {
    queue.spinning = true;
    lock.unlock();
    const auto until = std::chrono::steady_clock::now() + kIdleSpin;
    unsigned rounds = 0;
    while (queue.queued.load(std::memory_order_acquire) == 0) {
      cpu_relax();
      if ((++rounds & 15) == 0 && std::chrono::steady_clock::now() >= until) break;
    }
    lock.lock();
    queue.spinning = false;
  }
  if (queue.jobs.empty()) {
    ++queue.sleeping;
    queue.ready.wait(lock, [&] { return !queue.jobs.empty(); });
    --queue.sleeping;
  }
  auto job = std::move(queue.jobs.front());
  queue.jobs.pop_front();
  queue.queued.fetch_sub(1, std::memory_order_relaxed);
  // Jobs left behind that no spinning worker will take: pass the wake on.
  const bool wake = !queue.jobs.empty() && !queue.spinning && queue.sleeping > 0;
  lock.unlock();
  if (wake) queue.ready.notify_one();
  return job;
}

void worker(std::shared_ptr<Queue> queue, std::size_t index) {
  WorkerExit exit{*queue};
  KLOG_DEBUG(kTarget, fmt::format("Python executor thread {} started", index),
             {"thread", fmt::format("python-executor-{}", index)});
  for (;;) {
    std::unique_ptr<PythonExecutor::Job> job = take(*queue);
    try {
      job->run();
    } catch (abi::__forced_unwind&) {
      // The interpreter ends this thread: let the unwinding through.
      throw;
    } catch (const std::exception& e) {
      // A fault inside the job ends its thread; its caller sees TaskCancelled.
      KLOG_ERROR(kTarget, fmt::format("Python executor thread {} ended by a failed job", index),
                 {"error", std::string(e.what())});
      return;
    } catch (...) {
      KLOG_ERROR(kTarget, fmt::format("Python executor thread {} ended by a failed job", index));
      return;
    }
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
    // A spinning worker takes the first queued job; any further one needs a
    // sleeping worker woken.
    wake = queue_->sleeping > 0 && (!queue_->spinning || queue_->jobs.size() > 1);
  }
  if (wake) queue_->ready.notify_one();
  return true;
}

}  // namespace korvane::python
