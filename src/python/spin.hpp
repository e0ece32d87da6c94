// Short busy waits. A thread that expects news within microseconds looks for it
// in a loop rather than going to sleep: waking a sleeping thread costs more
// than such a wait, all the more on a busy machine.
#pragma once

#include <chrono>

#include "core/runtime/cpu_relax.hpp"
#include "core/runtime/spin_window.hpp"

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

using runtime::SpinWindow;

}  // namespace korvane::python
