// Short busy waits. A thread that expects news within microseconds looks for it
// in a loop rather than going to sleep: waking a sleeping thread costs more
// than such a wait, all the more on a busy machine.
#pragma once

#include <algorithm>
#include <chrono>

#include "core/runtime/cpu_relax.hpp"

namespace korvane::python {

using runtime::cpu_relax;

// Looks at `ready()` until it holds or `until` has passed, reading the clock
// every 64 looks and handing each reading to `beat`; true when it held.
template <class Ready, class Beat>
bool spin_until(Ready&& ready, std::chrono::steady_clock::time_point until, Beat&& beat) {
  unsigned rounds = 0;
  while (!ready()) {
    cpu_relax();
    if ((++rounds & 63) != 0) continue;
    const auto now = std::chrono::steady_clock::now();
    if (now >= until) return false;
    beat(now);
  }
  return true;
}

template <class Ready>
bool spin_until(Ready&& ready, std::chrono::steady_clock::time_point until) {
  return spin_until(ready, until, [](std::chrono::steady_clock::time_point) {});
}

// How long to spin, adapting between two bounds: twice as long after a spin
// that found what it looked for, half as long after one that did not, so that
// news spaced wider apart costs no core.
class SpinWindow {
 public:
  SpinWindow(std::chrono::nanoseconds min, std::chrono::nanoseconds max) : min_(min), max_(max), now_(max) {}

  std::chrono::nanoseconds get() const noexcept { return now_; }
  void found(bool found) noexcept { now_ = found ? std::min(now_ * 2, max_) : std::max(now_ / 2, min_); }

 private:
  std::chrono::nanoseconds min_;
  std::chrono::nanoseconds max_;
  std::chrono::nanoseconds now_;
};

}  // namespace korvane::python
