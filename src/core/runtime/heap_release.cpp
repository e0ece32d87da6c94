#include "core/runtime/heap_release.hpp"

#include <pthread.h>
#include <time.h>

#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#ifdef __GLIBC__
#include <malloc.h>
#endif

namespace korvane::runtime {
namespace {

// Activity that makes a quiet period worth a release: less than this of CPU
// since the last release means there is little new to give back.
constexpr std::chrono::milliseconds kActivityWorthReleasing{20};

std::chrono::nanoseconds process_cpu() noexcept {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

// A period is quiet when the process used less than a quarter of one core.
bool quiet_period(std::chrono::nanoseconds cpu_used, std::chrono::nanoseconds elapsed) noexcept {
  return cpu_used * 4 < elapsed;
}

std::mutex hooks_mutex;
// Never destroyed: the thread may run them while the process exits.
std::vector<std::function<void()>>& hooks() {
  static auto* const instance = new std::vector<std::function<void()>>;
  return *instance;
}

void run_hooks() {
  std::vector<std::function<void()>> now;
  {
    std::lock_guard lock(hooks_mutex);
    now = hooks();
  }
  for (auto& hook : now) hook();
}

[[noreturn]] void release_loop() {
  pthread_setname_np(pthread_self(), "korvane-heap");
  using Clock = std::chrono::steady_clock;
  auto cpu_at_release = process_cpu();
  auto cpu_before = cpu_at_release;
  auto before = Clock::now();
  for (;;) {
    std::this_thread::sleep_for(kHeapReleasePeriod);
    auto cpu_now = process_cpu();
    auto now = Clock::now();
    if (quiet_period(cpu_now - cpu_before, now - before) && cpu_now - cpu_at_release >= kActivityWorthReleasing) {
      run_hooks();
#ifdef __GLIBC__
      malloc_trim(0);
#endif
      // The release's own work counts as neither activity nor the next period.
      cpu_now = process_cpu();
      now = Clock::now();
      cpu_at_release = cpu_now;
    }
    cpu_before = cpu_now;
    before = now;
  }
}

}  // namespace

void start_heap_release() {
  static std::once_flag once;
  std::call_once(once, [] {
#ifdef __GLIBC__
    mallopt(M_MMAP_THRESHOLD, static_cast<int>(kOwnPagesAllocation));
    mallopt(M_TRIM_THRESHOLD, static_cast<int>(kHeapTopKept));
#endif
    std::thread(release_loop).detach();
  });
}

void on_heap_release(std::function<void()> hook) {
  std::lock_guard lock(hooks_mutex);
  hooks().push_back(std::move(hook));
}

}  // namespace korvane::runtime
