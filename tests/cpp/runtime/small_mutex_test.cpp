#include "core/runtime/small_mutex.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>
#include <vector>

namespace korvane::runtime {
namespace {

TEST(SmallMutex, ExcludesAndWakesContendingThreads) {
  SmallMutex mu;
  long counter = 0;  // plain: only the lock keeps the increments whole
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 20'000; ++i) {
        std::lock_guard lock(mu);
        ++counter;
        if (i % 1000 == 0) std::this_thread::yield();  // holds it across a yield: others must sleep
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(counter, 8 * 20'000);
  static_assert(sizeof(SmallMutex) == 4);
}

}  // namespace
}  // namespace korvane::runtime
