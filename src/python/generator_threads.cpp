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

namespace korvane::python {

constexpr std::string_view kTarget = "_core::python_executor";

// How long a thread waits for another generator before it ends.
constexpr auto kIdleLife = std::chrono::seconds(5);

using Job = PythonExecutor::Job;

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

void thread_body(std::shared_ptr<GeneratorThreads::State> state, std::unique_ptr<Job> job, std::size_t index) {
  IdleThread self;
  for (;;) {
    run_one(*job, index);
    job.reset();
    std::unique_lock lock(state->mu);
    state->idle.push_back(&self);
    if (!self.wake.wait_for(lock, kIdleLife, [&] { return self.job != nullptr; })) {
      state->idle.erase(std::find(state->idle.begin(), state->idle.end(), &self));
      return;
    }
    job = std::move(self.job);
  }
}

}  // namespace

GeneratorThreads::GeneratorThreads() : state_(std::make_shared<State>()) {}

GeneratorThreads& GeneratorThreads::global() {
  static auto* pool = new GeneratorThreads();
  return *pool;
}

bool GeneratorThreads::run(std::unique_ptr<Job> job) {
  std::size_t index = 0;
  {
    std::lock_guard lock(state_->mu);
    if (!state_->idle.empty()) {
      IdleThread* idle = state_->idle.back();
      state_->idle.pop_back();
      idle->job = std::move(job);
      // Under the lock: an idle thread ends only after it has looked again.
      idle->wake.notify_one();
      return true;
    }
    index = state_->started++;
  }
  try {
    std::thread thread(thread_body, state_, std::move(job), index);
    const std::string os_name = fmt::format("python-gen-{}", index);
    pthread_setname_np(thread.native_handle(), os_name.c_str());
    thread.detach();
  } catch (const std::system_error&) {
    KLOG_ERROR(kTarget, "Failed to spawn Python generator thread");
    return false;
  }
  return true;
}

}  // namespace korvane::python
