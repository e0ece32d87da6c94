// How long a thread looks for news before it sleeps, adapting between two
// bounds: twice as long after a look that found what it looked for (or would
// have, had it looked a little longer), half as long after one that did not,
// so that news spaced wider apart costs no core.
#pragma once

#include <algorithm>
#include <chrono>

namespace korvane::runtime {

class SpinWindow {
 public:
  // Starts at `start`, the longest look unless given.
  SpinWindow(std::chrono::nanoseconds min, std::chrono::nanoseconds max) : SpinWindow(min, max, max) {}
  SpinWindow(std::chrono::nanoseconds min, std::chrono::nanoseconds max, std::chrono::nanoseconds start)
      : min_(min), max_(max), now_(start) {}

  std::chrono::nanoseconds get() const noexcept { return now_; }
  void found(bool found) noexcept { now_ = found ? std::min(now_ * 2, max_) : std::max(now_ / 2, min_); }

 private:
  std::chrono::nanoseconds min_;
  std::chrono::nanoseconds max_;
  std::chrono::nanoseconds now_;
};

}  // namespace korvane::runtime
