// Gives the memory that the C allocator keeps after large bodies are freed
// back to the system.
//
// Left alone, glibc keeps freed memory: it raises its mmap threshold after
// each large free, so that later buffers of up to 32 MiB come from its heaps,
// and it returns free memory in the middle of a heap, or at the top of a
// thread's heap below its trim threshold, only when asked. A node that once
// held many large bodies then stays at its peak size for good.
//
// start_heap_release() fixes both thresholds (so they stop growing) and starts
// one background thread that, after each quiet period that followed some
// activity, asks the allocator to return every free page (malloc_trim). A busy
// process is left alone: the memory it frees is likely reused soon, and
// returning it would only cost page faults.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>

namespace korvane::runtime {

// Allocations of this size and more get pages of their own, returned when
// freed (glibc's own upper bound for its moving threshold).
inline constexpr std::size_t kOwnPagesAllocation = std::size_t{32} << 20;
// Free memory at the top of a heap beyond this is returned at once.
inline constexpr std::size_t kHeapTopKept = std::size_t{2} << 20;
// How often the thread looks.
inline constexpr std::chrono::milliseconds kHeapReleasePeriod{1000};

// Once per process (later calls do nothing); the runtime calls it when it
// starts. The thread runs for the life of the process.
void start_heap_release();

// Adds work the thread does before each release, such as letting go of
// memory kept for reuse; it runs on that thread, with no lock of ours held.
void on_heap_release(std::function<void()> hook);

}  // namespace korvane::runtime
