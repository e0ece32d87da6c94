// The cache-aware policy: cache hits and misses, the imbalance test, model
// groups, worker management and the eviction thread.
#include <chrono>
#include <cstring>
#include <limits>
#include <thread>

#include <gtest/gtest.h>

#include "core/policies/cache_aware.hpp"
#include "test_worker.hpp"

namespace korvane::policies {
namespace {

using testing::as_test;
using testing::worker;

CacheAwareConfig no_thread() { return CacheAwareConfig{.eviction_interval_secs = 0}; }

// A clock that moves one millisecond at every reading, so that every
// insertion and refresh has its own time.
TreeClock ticking_clock() {
  auto now = std::make_shared<u128>(0);
  return [now] { return ++*now; };
}

std::shared_ptr<CacheAwarePolicy> make(CacheAwareConfig config = no_thread()) {
  return CacheAwarePolicy::create(config, ticking_clock()).value();
}

using Counts = std::map<std::string, std::size_t>;
Counts used(const CacheAwarePolicy& policy, std::string_view model) {
  auto sizes = policy.used_size_per_tenant(model);
  return Counts(sizes.begin(), sizes.end());
}

TEST(CacheAwareConfigDefaults, Values) {
  CacheAwareConfig config;
  EXPECT_EQ(config.cache_threshold, 0.5F);
  EXPECT_EQ(config.balance_abs_threshold, 32u);
  std::uint32_t bits = 0;
  std::memcpy(&bits, &config.balance_rel_threshold, sizeof bits);
  EXPECT_EQ(bits, 0x3F800347u);
  EXPECT_EQ(config.eviction_interval_secs, 60u);
  EXPECT_EQ(config.max_tree_size, 100000u);
}

TEST(CacheAware, ImbalanceTest) {
  struct Case {
    std::uint64_t a;
    std::uint64_t b;
    bool imbalanced;
  };
  const Case cases[] = {
      {100, 10, true},
      {40, 0, true},
      {33, 1, false},  // spread 32 is not more than 32
      {10, 100, true},
      {0, 0, false},
  };
  for (const Case& c : cases) {
    auto policy = make();
    std::vector<WorkerHandle> list{worker("a", c.a), worker("b", c.b)};
    // Teach the cache that this text belongs to the more loaded worker.
    const std::size_t busy = c.a >= c.b ? 0 : 1;
    auto saved_a = c.a, saved_b = c.b;
    as_test(list[0]).set_load(0);
    as_test(list[1]).set_load(0);
    as_test(list[1 - busy]).set_load(1);
    ASSERT_EQ(policy->select_worker(list, "a long shared prompt"), busy);
    as_test(list[0]).set_load(saved_a);
    as_test(list[1]).set_load(saved_b);

    const std::size_t expected = c.imbalanced ? 1 - busy : busy;
    EXPECT_EQ(policy->select_worker(list, "a long shared prompt"), expected) << c.a << " vs " << c.b;
  }
}

TEST(CacheAware, ImbalancedSelectionRecordsTheTextForTheLeastLoaded) {
  auto policy = make();
  std::vector<WorkerHandle> list{worker("busy", 100), worker("idle", 10), worker("down", 0, false)};
  EXPECT_EQ(policy->select_worker(list, "hello"), 1u);
  EXPECT_EQ(used(*policy, "default"), (Counts{{"idle", 5}}));
  // Without a text nothing is recorded, and no tree is made.
  auto other = make();
  EXPECT_EQ(other->select_worker(list, std::nullopt), 1u);
  EXPECT_TRUE(used(*other, "default").empty());
}

TEST(CacheAware, SameTextGoesBackToTheSameWorker) {
  auto policy = make();
  std::vector<WorkerHandle> list{worker("w0"), worker("w1"), worker("w2")};
  policy->init_workers(list);
  const std::string prompt(300, 'p');
  auto first = policy->select_worker(list, prompt);
  ASSERT_TRUE(first);
  // Loads change, but stay balanced: the cache decides.
  as_test(list[*first]).set_load(5);
  EXPECT_EQ(policy->select_worker(list, prompt), first);
  EXPECT_EQ(policy->select_worker(list, prompt + " and more"), first);
}

TEST(CacheAware, MissGoesToLeastLoadedAndRecordsEmptyText) {
  auto policy = make();
  std::vector<WorkerHandle> list{worker("w0", 3), worker("w1", 1), worker("w2", 1)};
  EXPECT_EQ(policy->select_worker(list, std::nullopt), 1u);
  EXPECT_EQ(used(*policy, "default"), (Counts{{"w1", 0}}));
}

TEST(CacheAware, HalfMatchIsAMissAboveHalfAHit) {
  auto policy = make();
  std::vector<WorkerHandle> list{worker("w0", 0), worker("w1", 1)};
  EXPECT_EQ(policy->select_worker(list, "abcd"), 0u);
  as_test(list[0]).set_load(2);
  // "abxy" matches "ab" of "abcd": 2/4 = 0.5 is not above the threshold.
  EXPECT_EQ(policy->select_worker(list, "abxy"), 1u);
  // "abcz" matches 3/4: a hit for w0 although it is busier.
  EXPECT_EQ(policy->select_worker(list, "abcz"), 0u);
}

TEST(CacheAware, LowerThresholdMakesHits) {
  auto policy = make(CacheAwareConfig{.cache_threshold = 0.3F, .eviction_interval_secs = 0});
  std::vector<WorkerHandle> list{worker("w0", 0), worker("w1", 1)};
  EXPECT_EQ(policy->select_worker(list, "abcd"), 0u);
  as_test(list[0]).set_load(2);
  EXPECT_EQ(policy->select_worker(list, "abxy"), 0u);
}

TEST(CacheAware, ModelGroups) {
  auto policy = make();
  std::vector<WorkerHandle> list{worker("u", 0, true, "unknown"), worker("e", 0, true, ""),
                                 worker("m", 0, true, "llama")};
  policy->init_workers(list);
  EXPECT_EQ(used(*policy, "default"), (Counts{{"e", 0}, {"u", 0}}));
  EXPECT_EQ(used(*policy, "llama"), (Counts{{"m", 0}}));
  EXPECT_TRUE(used(*policy, "unknown").empty());

  // Misses go to the group whose tree holds the fewest characters (the first
  // group on a tie), there to the least loaded worker.
  EXPECT_EQ(policy->select_worker(list, "abc"), 0u);
  EXPECT_EQ(used(*policy, "default"), (Counts{{"e", 0}, {"u", 3}}));
  EXPECT_EQ(policy->select_worker(list, "zzz"), 2u);
  EXPECT_EQ(used(*policy, "llama"), (Counts{{"m", 3}}));
  as_test(list[0]).set_load(1);
  EXPECT_EQ(policy->select_worker(list, "xyz1"), 1u);
  EXPECT_EQ(used(*policy, "default"), (Counts{{"e", 4}, {"u", 3}}));
  // A hit in one group's tree decides, whatever the other groups hold.
  EXPECT_EQ(policy->select_worker(list, "zzzz"), 2u);
  EXPECT_EQ(policy->select_worker(list, "abcd"), 0u);
}

TEST(CacheAware, InterleavedAndManyModelGroups) {
  auto policy = make();
  std::vector<WorkerHandle> list{worker("a", 0, true, "m1"), worker("b", 0, true, "m2"), worker("c", 0, true, "m1"),
                                 worker("d", 0, true, ""), worker("e", 0, true, "m2")};
  policy->init_workers(list);
  EXPECT_EQ(used(*policy, "m1"), (Counts{{"a", 0}, {"c", 0}}));
  EXPECT_EQ(used(*policy, "m2"), (Counts{{"b", 0}, {"e", 0}}));
  EXPECT_EQ(used(*policy, "default"), (Counts{{"d", 0}}));
  // Misses: the smallest tree, the first group on a tie (m1, then m2, then
  // default), its least loaded worker.
  as_test(list[0]).set_load(2);
  EXPECT_EQ(policy->select_worker(list, "one"), 2u);
  EXPECT_EQ(policy->select_worker(list, "two"), 1u);
  EXPECT_EQ(policy->select_worker(list, "six"), 3u);
  EXPECT_EQ(policy->select_worker(list, "one!"), 2u);
  EXPECT_EQ(policy->select_worker(list, "two!"), 1u);

  // One model per worker: every worker is a group of its own, and each miss
  // goes to the first group whose tree is still empty.
  auto fresh = make();
  std::vector<WorkerHandle> many;
  for (int i = 0; i < 3000; ++i) many.push_back(worker("w" + std::to_string(i), 0, true, "m" + std::to_string(i)));
  fresh->init_workers(many);
  EXPECT_EQ(used(*fresh, "m2999"), (Counts{{"w2999", 0}}));
  for (std::size_t i = 0; i < 5; ++i) EXPECT_EQ(fresh->select_worker(many, std::to_string(i) + " text"), i);
  EXPECT_EQ(fresh->select_worker(many, "3 text"), 3u);
}

TEST(CacheAware, AddWorkerKeepsTheModelIdAsItIs) {
  auto policy = make();
  policy->add_worker_by_url("http://a", "");
  policy->add_worker_by_url("http://b", "unknown");
  EXPECT_EQ(used(*policy, ""), (Counts{{"http://a", 0}}));
  EXPECT_EQ(used(*policy, "unknown"), (Counts{{"http://b", 0}}));
  EXPECT_TRUE(used(*policy, "default").empty());
}

TEST(CacheAware, RemoveWorkerForgetsItEverywhere) {
  auto policy = make();
  std::vector<WorkerHandle> list{worker("w0", 0), worker("w1", 1)};
  EXPECT_EQ(policy->select_worker(list, "shared prompt"), 0u);
  policy->add_worker_by_url("w0", "other");
  policy->remove_worker_by_url("w0");
  EXPECT_TRUE(used(*policy, "other").empty());
  EXPECT_EQ(used(*policy, "default").count("w0"), 0u);
  // The text is no longer known to belong to w0: a miss, to the least loaded.
  as_test(list[0]).set_load(2);
  EXPECT_EQ(policy->select_worker(list, "shared prompt"), 1u);
}

TEST(CacheAware, NothingAvailableCreatesNoTree) {
  auto policy = make();
  std::vector<WorkerHandle> list{worker("w0", 0, false)};
  EXPECT_EQ(policy->select_worker(list, "text"), std::nullopt);
  EXPECT_EQ(policy->debug_string().find("models: []") != std::string::npos, true);
}

TEST(CacheAware, EvictCacheOnDemand) {
  auto policy = make();
  EXPECT_FALSE(policy->has_eviction_thread());
  std::vector<WorkerHandle> list{worker("w0", 0)};
  policy->select_worker(list, "0123456789");
  policy->evict_cache(4);
  EXPECT_EQ(used(*policy, "default"), (Counts{{"w0", 0}}));
}

TEST(CacheAwareThread, EvictsPeriodically) {
  auto policy = CacheAwarePolicy::create(CacheAwareConfig{.eviction_interval_secs = 1, .max_tree_size = 3}).value();
  EXPECT_TRUE(policy->has_eviction_thread());
  std::vector<WorkerHandle> list{worker("w0", 0)};
  policy->select_worker(list, "0123456789");
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (used(*policy, "default").at("w0") != 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(used(*policy, "default").at("w0"), 0u);
}

TEST(CacheAwareThread, StopsWhenThePolicyIsReleased) {
  // Intervals far longer than the test: releasing must not wait them out.
  for (std::uint64_t interval : {std::uint64_t{3600}, std::numeric_limits<std::uint64_t>::max()}) {
    auto policy = CacheAwarePolicy::create(CacheAwareConfig{.eviction_interval_secs = interval}).value();
    EXPECT_TRUE(policy->has_eviction_thread());
    std::vector<WorkerHandle> list{worker("w0", 0)};
    policy->select_worker(list, "text");
    const auto start = std::chrono::steady_clock::now();
    policy.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  }
}

TEST(CacheAwareThread, ConcurrentSelectionsAndEvictions) {
  auto policy = make();
  std::vector<WorkerHandle> list{worker("w0"), worker("w1"), worker("w2")};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 300; ++i) {
        auto pos = policy->select_worker(list, "prompt " + std::to_string((i * 7 + t) % 20));
        ASSERT_TRUE(pos);
        if (i % 50 == 0) policy->evict_cache(10);
        if (i % 97 == 0) policy->remove_worker_by_url("w1");
      }
    });
  }
  for (auto& th : threads) th.join();
}

}  // namespace
}  // namespace korvane::policies
