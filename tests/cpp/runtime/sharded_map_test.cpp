/*
 * Tests ShardedMap with string keys hashed by TextHash, looked up both by std::string and by
 * std::string_view. The cases cover insert returning the replaced value, try_insert refusing keys
 * that are present, read, remove returning the key and value, for_each with an early stop, and the
 * destruction of replaced values. A final case runs threads claiming, inserting, removing and
 * reading keys at once.
 */
#include "core/runtime/sharded_map.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace korvane::runtime {
namespace {

using Names = ShardedMap<std::string, int, TextHash>;

TEST(ShardedMap, InsertReplacesAndHandsBackTheOldValue) {
  Names map;
  EXPECT_EQ(map.insert("a", 1), std::nullopt);
  // The second insert replaces the value and hands back the old one, 1.
  EXPECT_EQ(map.insert("a", 2), 1);
  // try_insert leaves the present value 2 in place and reports false.
  EXPECT_FALSE(map.try_insert("a", 3));
  EXPECT_TRUE(map.try_insert("b", 4));
  EXPECT_EQ(map.get(std::string_view("a")), 2);
  EXPECT_TRUE(map.contains(std::string_view("b")));
  EXPECT_EQ(map.size(), 2u);

  auto ref = map.read(std::string_view("b"));
  ASSERT_TRUE(ref);
  // read's result tests as true when found and yields the value through a double dereference.
  EXPECT_EQ(**ref, 4);
  ref.reset();

  auto removed = map.remove(std::string_view("a"));
  ASSERT_TRUE(removed);
  EXPECT_EQ(removed->first, "a");
  EXPECT_EQ(removed->second, 2);
  EXPECT_EQ(map.remove(std::string_view("a")), std::nullopt);
  EXPECT_FALSE(map.read(std::string_view("a")));
}

TEST(ShardedMap, ForEachVisitsEveryEntryAndCanStopEarly) {
  Names map;
  for (int i = 0; i < 100; ++i) map.insert(std::to_string(i), i);
  int sum = 0;
  map.for_each([&](const std::string&, int v) { sum += v; });
  // 0 + 1 + … + 99 = 4950.
  EXPECT_EQ(sum, 4950);
  int visited = 0;
  // A callback returning bool stops the walk when it returns false; the fifth call returns false,
  // so visited ends at 5.
  map.for_each([&](const std::string&, int) { return ++visited < 5; });
  EXPECT_EQ(visited, 5);
  map.clear();
  EXPECT_EQ(map.size(), 0u);
}

TEST(ShardedMap, ValuesLeavingTheMapAreReleased) {
  ShardedMap<int, std::shared_ptr<int>> map;
  auto value = std::make_shared<int>(1);
  std::weak_ptr<int> watch = value;
  map.insert(1, std::move(value));
  map.insert(1, std::make_shared<int>(2));
  // Replacing the value destroyed the first shared_ptr, its only owner being the map.
  EXPECT_TRUE(watch.expired());
}

TEST(ShardedMap, ConcurrentClaimsOfOneKeyHaveExactlyOneWinner) {
  Names map;
  constexpr int kThreads = 8;
  constexpr int kKeys = 2000;
  std::atomic<int> wins{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int k = 0; k < kKeys; ++k) {
        // Each of the 2000 "key" names is claimed by exactly one of the 8 threads, so wins totals
        // 2000.
        if (map.try_insert("key" + std::to_string(k), t)) ++wins;
        map.insert("own" + std::to_string(t) + "/" + std::to_string(k), k);
        // Even k are removed again, leaving 1000 "own" keys per thread.
        if (k % 2 == 0) (void)map.remove("own" + std::to_string(t) + "/" + std::to_string(k));
        (void)map.get(std::string("key") + std::to_string(k / 2));
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(wins.load(), kKeys);
  // 2000 claimed keys + 8 × 2000 / 2 own keys = 10000.
  EXPECT_EQ(map.size(), static_cast<std::size_t>(kKeys + kThreads * kKeys / 2));
}

}  // namespace
}  // namespace korvane::runtime
