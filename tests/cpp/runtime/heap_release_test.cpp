#include "core/runtime/heap_release.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "core/runtime/runtime.hpp"

namespace korvane::runtime {
namespace {

using namespace std::chrono_literals;

// This process's resident memory, in KiB.
long resident_kib() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  }
  return -1;
}

// Blocks below the size that gets pages of its own, freed while small blocks
// between them stay in use: the allocator keeps such memory in the middle of
// its heap. Once the process has been quiet for a moment it is returned.
TEST(HeapRelease, FreedMemoryInTheMiddleOfAHeapReturnsOnceTheProcessIsQuiet) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers' allocators keep memory their own way";
#endif
  (void)Runtime::get();
  constexpr int kBlocks = 128;
  constexpr std::size_t kBlock = std::size_t{1} << 20;
  static_assert(kBlock < kOwnPagesAllocation);
  const long before = resident_kib();
  std::vector<void*> pinned;
  long held = 0;
  std::promise<void> freed;
  std::promise<void> measured;
  // On a thread of its own that lives on, as a runtime thread does, so that its
  // arena's heaps hold the blocks (a thread's end may tidy them up).
  std::thread owner([&] {
    // A large block freed: left alone, glibc would now serve blocks up to its
    // size from its heaps.
    void* volatile large = std::malloc(std::size_t{8} << 20);
    std::free(large);
    std::vector<void*> blocks;
    for (int i = 0; i < kBlocks; ++i) {
      blocks.push_back(std::malloc(kBlock));
      std::memset(blocks.back(), 1, kBlock);
      pinned.push_back(std::malloc(64));
    }
    held = resident_kib() - before;
    for (void* block : blocks) std::free(block);
    freed.set_value();
    measured.get_future().wait();
  });
  freed.get_future().wait();
  EXPECT_GT(held, kBlocks * 1024 / 2) << "the blocks were not resident";

  const auto deadline = std::chrono::steady_clock::now() + 10 * kHeapReleasePeriod;
  long now = resident_kib();
  while (now - before > kBlocks * 1024 / 4 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
    now = resident_kib();
  }
  EXPECT_LE(now - before, kBlocks * 1024 / 4) << "still " << now - before << " KiB above " << before << " KiB";
  measured.set_value();
  owner.join();
  for (void* p : pinned) std::free(p);
}

}  // namespace
}  // namespace korvane::runtime
