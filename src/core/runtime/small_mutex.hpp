// A mutex of four bytes for locks that many small objects carry (a latch per
// actor, a mailbox, a one-shot reply). Taking a free lock costs one atomic
// exchange. A thread that finds it held looks again for a short while, since
// these locks guard a few moves of a queue and are let go within nanoseconds;
// only then does it sleep until the holder lets it go. Sleeping at once would
// make every collision between a mailbox's senders and its receiver cost two
// system calls.
#pragma once

#include <atomic>
#include <cstdint>

#include "core/runtime/cpu_relax.hpp"

namespace korvane::runtime {

class SmallMutex {
 public:
  SmallMutex() = default;
  SmallMutex(const SmallMutex&) = delete;
  SmallMutex& operator=(const SmallMutex&) = delete;

  void lock() noexcept {
    std::uint32_t seen = kFree;
    if (state_.compare_exchange_strong(seen, kHeld, std::memory_order_acquire, std::memory_order_relaxed)) return;
    // Look again while the holder works; stop once others already sleep.
    for (int i = 0; i < kSpins && seen != kWanted; ++i) {
      cpu_relax();
      seen = state_.load(std::memory_order_relaxed);
      if (seen == kFree &&
          state_.compare_exchange_strong(seen, kHeld, std::memory_order_acquire, std::memory_order_relaxed)) {
        return;
      }
    }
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
  // A few microseconds of looking at most before sleeping.
  static constexpr int kSpins = 64;

  std::atomic<std::uint32_t> state_{kFree};
};

}  // namespace korvane::runtime
