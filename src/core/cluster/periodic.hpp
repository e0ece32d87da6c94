// The clock of a periodic background loop. The first tick is due at once; each
// later tick one period after the one before, counted from the start, so
// passes that run long do not shift the schedule: the ticks missed meanwhile
// come at once afterwards, one per missed period. The loop runs its pass
// between two waits, so passes never overlap.
#pragma once

#include <chrono>

#include "core/runtime/cancellation.hpp"
#include "core/runtime/task.hpp"

namespace korvane::cluster {

class Ticker {
 public:
  using Clock = std::chrono::steady_clock;

  explicit Ticker(Clock::duration period, Clock::time_point first = Clock::now())
      : period_(period), next_(first) {}

  // Waits for the next tick: true when it came, false when the token was
  // cancelled first (or already is).
  runtime::Task<bool> tick(const runtime::CancellationToken& token);

 private:
  Clock::duration period_;
  Clock::time_point next_;
};

}  // namespace korvane::cluster
