// A mutex of four bytes for locks that many small objects carry (a latch per
// actor, for one). Taking a free lock costs one atomic exchange; a thread that
// finds it held sleeps until the holder lets it go.
#pragma once

#include <atomic>
#include <cstdint>

namespace korvane::runtime {

class SmallMutex {
 public:
  SmallMutex() = default;
  SmallMutex(const SmallMutex&) = delete;
  SmallMutex& operator=(const SmallMutex&) = delete;

  void lock() noexcept {
    std::uint32_t seen = kFree;
    if (state_.compare_exchange_strong(seen, kHeld, std::memory_order_acquire, std::memory_order_relaxed)) return;
    // Mark the lock as wanted, then sleep until a release finds it free.
    if (seen != kWanted) seen = state_.exchange(kWanted, std::memory_order_acquire);
    while (seen != kFree) {
      state_.wait(kWanted, std::memory_order_relaxed);
      seen = state_.exchange(kWanted, std::memory_order_acquire);
    }
  }

  void unlock() noexcept {
    if (state_.exchange(kFree, std::memory_order_release) == kWanted) state_.notify_one();
  }

 private:
  static constexpr std::uint32_t kFree = 0;
  static constexpr std::uint32_t kHeld = 1;
  // Held, and others may be waiting for it.
  static constexpr std::uint32_t kWanted = 2;

  std::atomic<std::uint32_t> state_{kFree};
};

}  // namespace korvane::runtime
