#include "generator_threads.hpp"

#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cxxabi.h>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "core/log.hpp"
#include "gil.hpp"

namespace korvane::python {

constexpr std::string_view kTarget = "_core::python_executor";

// How long a thread waits for another generator before it ends.
constexpr auto kIdleLife = std::chrono::seconds(5);

using Job = GeneratorThreads::Job;

namespace {

// An idle thread, on its own stack: the job handed to it.
struct IdleThread {
  std::condition_variable wake;
  std::unique_ptr<Job> job;
};

}  // namespace

struct GeneratorThreads::State {
  std::mutex mu;
  // The most recently idle last: it is the next one given a job.
  std::vector<IdleThread*> idle;
  std::size_t started = 0;
  std::chrono::milliseconds idle_life = kIdleLife;
  std::size_t failing_starts = 0;
};

namespace {

void run_one(Job& job, std::size_t index) {
  try {
    job.run();
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (const std::exception& e) {
    KLOG_ERROR(kTarget, fmt::format("Generator thread {} had a failed job", index), {"error", std::string(e.what())});
  } catch (...) {
    KLOG_ERROR(kTarget, fmt::format("Generator thread {} had a failed job", index));
  }
}

// Idle until the pool hands the thread a job; null once the thread has had
// nothing to do for its idle life.
std::unique_ptr<Job> next_job(GeneratorThreads::State& state, IdleThread& self) {
  std::unique_lock lock(state.mu);
  state.idle.push_back(&self);
  if (!self.wake.wait_for(lock, state.idle_life, [&] { return self.job != nullptr; })) {
    state.idle.erase(std::find(state.idle.begin(), state.idle.end(), &self));
    return nullptr;
  }
  return std::move(self.job);
}

// Takes over the first job, which its starter still owned while the thread
// was being started.
void thread_body(std::shared_ptr<GeneratorThreads::State> state, Job* first, PyThreadState* python_state,
                 std::size_t index) {
  std::unique_ptr<Job> job(first);
  adopt_thread_state(python_state);
  IdleThread self;
  while (job) {
    run_one(*job, index);
    job.reset();
    job = next_job(*state, self);
  }
  // The thread ends: so does its thread state, and with it what the
  // generators it ran kept in thread-local values.
  end_thread_state();
}

}  // namespace

GeneratorThreads::GeneratorThreads() : state_(std::make_shared<State>()) {}

GeneratorThreads& GeneratorThreads::global() {
  static auto* pool = new GeneratorThreads();
  return *pool;
}

void GeneratorThreads::run(std::unique_ptr<Job> job) {
  std::size_t index = 0;
  bool fail = false;
  {
    std::lock_guard lock(state_->mu);
    if (state_->failing_starts > 0) {
      --state_->failing_starts;
      fail = true;
    } else if (!state_->idle.empty()) {
      IdleThread* idle = state_->idle.back();
      state_->idle.pop_back();
      idle->job = std::move(job);
      // Under the lock: an idle thread ends only after it has looked again.
      idle->wake.notify_one();
      return;
    }
    index = state_->started++;
  }
  // Made holding the interpreter lock, which this thread may take: no native
  // lock is held here.
  PyThreadState* python_state = new_thread_state();
  try {
    if (fail) throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    std::thread thread(thread_body, state_, job.get(), python_state, index);
    (void)job.release();
    const std::string os_name = fmt::format("python-gen-{}", index);
    pthread_setname_np(thread.native_handle(), os_name.c_str());
    thread.detach();
  } catch (const std::system_error& e) {
    discard_thread_state(python_state);
    KLOG_ERROR(kTarget, "Failed to spawn Python generator thread", {"error", std::string(e.what())});
    job->refused(e.what());
  }
}

void GeneratorThreads::set_idle_life(std::chrono::milliseconds life) {
  std::lock_guard lock(state_->mu);
  state_->idle_life = life;
}

void GeneratorThreads::fail_next_starts(std::size_t count) {
  std::lock_guard lock(state_->mu);
  state_->failing_starts = count;
}

}  // namespace korvane::python
