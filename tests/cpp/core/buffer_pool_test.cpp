#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>

#include "core/buffer_pool.hpp"

namespace korvane {
namespace {

constexpr std::size_t kMiB = 1 << 20;

Bytes filled(std::size_t size, std::uint8_t value) {
  Bytes b = take_buffer(size);
  b.insert(b.end(), size, value);
  return b;
}

TEST(BufferPoolTest, LargeBuffersAreReusedEmptyAndWritable) {
  // 8 MiB holds whole huge pages, which are advised free while pooled.
  for (const std::size_t size : {kMiB, 8 * kMiB}) {
    SCOPED_TRACE(size);
    Bytes first = filled(size, 1);
    const std::uint8_t* memory = first.data();
    recycle_buffer(std::move(first));
    Bytes again = take_buffer(size - 100);
    EXPECT_EQ(again.data(), memory);
    EXPECT_TRUE(again.empty());
    again.insert(again.end(), size, 2);
    EXPECT_TRUE(std::all_of(again.begin(), again.end(), [](std::uint8_t b) { return b == 2; }));
  }
}

TEST(BufferPoolTest, OnlyCloseFitsAreTaken) {
  Bytes large = filled(4 * kMiB, 1);
  const std::uint8_t* memory = large.data();
  recycle_buffer(std::move(large));
  const struct {
    std::size_t size;
    bool reused;
  } cases[] = {{kMiB, false}, {4 * kMiB + 1, false}, {4 * kMiB * 8 / 9 + 1, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    Bytes b = take_buffer(c.size);
    EXPECT_GE(b.capacity(), c.size);
    EXPECT_EQ(b.data() == memory, c.reused);
    if (b.data() == memory) recycle_buffer(std::move(b));
  }
}

TEST(BufferPoolTest, SmallBuffersAreLeftToTheAllocator) {
  const std::size_t before = pooled_buffer_bytes();
  recycle_buffer(Bytes(kPooledBufferMin - 1, 0));
  recycle_buffer(Bytes());
  EXPECT_EQ(pooled_buffer_bytes(), before);
}

TEST(BufferPoolTest, ThePoolStaysWithinItsBound) {
  const std::size_t count = kBufferPoolBytes / kMiB + 8;
  recycle_buffer(Bytes(3 * kMiB, 0));
  for (std::size_t i = 0; i < count; ++i) recycle_buffer(Bytes(kMiB, 0));
  EXPECT_LE(pooled_buffer_bytes(), kBufferPoolBytes);
  EXPECT_GE(pooled_buffer_bytes(), kBufferPoolBytes - kMiB);
  // Whatever was pooled before left first: every buffer left is one of these.
  while (pooled_buffer_bytes() > 0) {
    const std::size_t left = pooled_buffer_bytes();
    const Bytes b = take_buffer(kMiB);
    ASSERT_EQ(pooled_buffer_bytes(), left - kMiB);
  }
}

}  // namespace
}  // namespace korvane
