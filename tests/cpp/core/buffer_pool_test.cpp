#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <thread>
#include <vector>

#include "core/buffer_pool.hpp"
#include "core/runtime/heap_release.hpp"
#include "core/runtime/runtime.hpp"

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

TEST(BufferPoolTest, AGrowingBufferKeepsItsBytesAndFindsItsStepsInThePool) {
  // A body collected piece by piece: the bytes come out in order, large steps
  // are powers of two, and a second body of the same size reuses the buffers
  // the first one grew through.
  const auto collect = [](std::vector<std::size_t>& capacities) {
    Bytes body;
    std::uint8_t next = 0;
    const std::size_t pieces[] = {1000, 16384, 300000, 16384, 2 * kMiB + 5};
    for (const std::size_t piece : pieces) {
      Bytes more(piece);
      for (auto& b : more) b = next++;
      append_growing(body, more);
      capacities.push_back(body.capacity());
    }
    return body;
  };
  std::vector<std::size_t> first;
  const Bytes body = collect(first);
  ASSERT_EQ(body.size(), 1000u + 16384 + 300000 + 16384 + 2 * kMiB + 5);
  for (std::size_t i = 0; i < body.size(); ++i) ASSERT_EQ(body[i], static_cast<std::uint8_t>(i)) << i;
  for (std::size_t capacity : first) {
    if (capacity >= kPooledBufferMin) {
      EXPECT_TRUE(std::has_single_bit(capacity)) << capacity;
    }
  }
  const std::size_t pooled = pooled_buffer_bytes();
  EXPECT_GE(pooled, 512 * 1024u);  // the steps it left behind
  std::vector<std::size_t> second;
  const Bytes again = collect(second);
  EXPECT_EQ(again, body);
  EXPECT_EQ(second, first);
  EXPECT_EQ(pooled_buffer_bytes(), pooled);  // took the same steps back and left them again
}

TEST(BufferPoolTest, ABodyGrowsTowardsItsDeclaredLengthAsItsBytesArrive) {
  // 16 KiB pieces of bodies declared 64 MiB and a little more: the buffer
  // stays within sixteen times what has arrived (a pooled buffer may be an
  // eighth larger than asked), ends at the declared length, and is never
  // moved whole again for its last bytes: the bytes moved as it grows come
  // to a seventh of the body.
  for (const std::size_t declared : {64 * kMiB, 64 * kMiB + 40}) {
    SCOPED_TRACE(declared);
    Bytes body;
    std::size_t moved = 0;
    const Bytes piece(16384, 7);
    while (body.size() < declared) {
      const std::uint8_t* before = body.data();
      const std::size_t had = body.size();
      append_growing(body, ByteView(piece).first(std::min(piece.size(), declared - body.size())), declared);
      if (body.data() != before) moved += had;
      ASSERT_LE(body.capacity(), std::max(16 * body.size(), kPooledBufferMin) * 9 / 8) << body.size();
      if (body.size() > declared / 2) {
        ASSERT_GE(body.capacity(), declared) << body.size();
      }
    }
    EXPECT_EQ(body.size(), declared);
    EXPECT_LE(body.capacity(), declared * 9 / 8);
    EXPECT_LE(moved, declared / 7);
  }
  // A declaration the bytes already pass is no limit.
  Bytes over;
  append_growing(over, Bytes(1000), 10);
  EXPECT_EQ(over.size(), 1000u);
}

std::chrono::nanoseconds process_cpu() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

// Pooled buffers are resident memory: a process that has gone quiet after
// some work holds none of them.
TEST(BufferPoolTest, ThePoolLetsGoOfItsBuffersOnceTheProcessIsQuiet) {
  (void)runtime::Runtime::get();
  recycle_buffer(filled(8 * kMiB, 1));
  ASSERT_GE(pooled_buffer_bytes(), 8 * kMiB);
  // Work enough to be worth a release once it has stopped.
  const auto cpu_before = process_cpu();
  std::uint64_t sum = 0;
  while (process_cpu() - cpu_before < std::chrono::milliseconds(100)) {
    for (std::uint64_t i = 0; i < 100000; ++i) sum += i * i;
  }
  EXPECT_NE(sum, 0u);
  const auto deadline = std::chrono::steady_clock::now() + 10 * runtime::kHeapReleasePeriod;
  while (pooled_buffer_bytes() != 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(pooled_buffer_bytes(), 0u);
}

}  // namespace
}  // namespace korvane
