// A hint to the processor that the thread is in a busy wait: it eases the
// pipeline and leaves the core's shared resources to a sibling thread.
#pragma once

namespace korvane::runtime {

inline void cpu_relax() noexcept {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

}  // namespace korvane::runtime
