#include "core/runtime/ring_queue.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace korvane::runtime {
namespace {

TEST(RingQueue, KeepsOrderAcrossWrapAroundAndGrowth) {
  RingQueue<std::string> q;
  EXPECT_TRUE(q.empty());
  int next_in = 0;
  int next_out = 0;
  // Interleaved pushes and pops move the head around the buffer while it grows.
  for (int round = 0; round < 50; ++round) {
    for (int i = 0; i < 3 + round % 5; ++i) q.push_back(std::to_string(next_in++));
    for (int i = 0; i < 2; ++i) {
      ASSERT_FALSE(q.empty());
      EXPECT_EQ(q.front(), std::to_string(next_out++));
      q.pop_front();
    }
  }
  EXPECT_EQ(q.size(), static_cast<std::size_t>(next_in - next_out));
  while (!q.empty()) {
    EXPECT_EQ(q.front(), std::to_string(next_out++));
    q.pop_front();
  }
  EXPECT_EQ(next_out, next_in);
}

TEST(RingQueue, DestroysWhatItStillHoldsAndMovesOwnership) {
  auto tracked = std::make_shared<int>(7);
  {
    RingQueue<std::shared_ptr<int>> q;
    for (int i = 0; i < 100; ++i) q.push_back(std::shared_ptr<int>(tracked));
    for (int i = 0; i < 30; ++i) q.pop_front();
    EXPECT_EQ(tracked.use_count(), 71);
    RingQueue<std::shared_ptr<int>> other(std::move(q));
    EXPECT_TRUE(q.empty());
    EXPECT_EQ(other.size(), 70u);
    // Drained after growing large: the buffer is given back, and it is
    // usable again afterwards.
    while (!other.empty()) other.pop_front();
    EXPECT_EQ(tracked.use_count(), 1);
    other.push_back(std::shared_ptr<int>(tracked));
    EXPECT_EQ(tracked.use_count(), 2);
  }
  EXPECT_EQ(tracked.use_count(), 1);
}

}  // namespace
}  // namespace korvane::runtime
