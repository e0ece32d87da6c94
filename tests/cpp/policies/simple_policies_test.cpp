// Round robin, random and power of two choices.
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "core/policies/power_of_two.hpp"
#include "core/policies/random.hpp"
#include "core/policies/round_robin.hpp"
#include "test_worker.hpp"

namespace korvane::policies {
namespace {

using testing::as_test;
using testing::worker;
using testing::workers_with_health;

// Calls select_worker the given number of times with no text and keeps every result, nullopt
// included, so a whole sequence can be compared in one assertion.
std::vector<std::optional<std::size_t>> run(LoadBalancingPolicy& policy, const std::vector<WorkerHandle>& list,
                                            int times) {
  std::vector<std::optional<std::size_t>> out;
  for (int i = 0; i < times; ++i) out.push_back(policy.select_worker(list, std::nullopt));
  return out;
}

// Each case uses a fresh policy starting at counter 0; the sequences fit the counter indexing into
// the available workers only: with health true,false,true counters 0,1,2,3 pick available slots
// 0,1,0,1, which are positions 0,2,0,2.
TEST(RoundRobin, Sequences) {
  using Seq = std::vector<std::optional<std::size_t>>;
  struct Case {
    std::vector<bool> health;
    Seq expected;
  };
  const Case cases[] = {
      {{true, true, true}, {0, 1, 2, 0, 1}},
      {{true, false, true}, {0, 2, 0, 2}},
      {{false, true, false}, {1, 1, 1}},
      {{false, false}, {std::nullopt, std::nullopt}},
  };
  for (const Case& c : cases) {
    RoundRobinPolicy policy;
    std::vector<WorkerHandle> list;
    // Names come from the list size before each push, giving w0, w1 and so on.
    for (bool h : c.health) list.push_back(worker("w" + std::to_string(list.size()), 0, h));
    EXPECT_EQ(run(policy, list, static_cast<int>(c.expected.size())), c.expected);
  }
}

// After two picks the counter is 2; reset brings it back to 0, so the next pick is again the first
// available worker, position 1.
TEST(RoundRobin, ResetStartsAgainAtFirstAvailable) {
  RoundRobinPolicy policy;
  auto list = workers_with_health({false, true, true, true});
  EXPECT_EQ(run(policy, list, 2), (std::vector<std::optional<std::size_t>>{1, 2}));
  policy.reset();
  EXPECT_EQ(policy.counter(), 0u);
  EXPECT_EQ(policy.select_worker(list, std::nullopt), 1u);
}

// Four calls are made but only two found a worker, and the counter reads 2: calls that return
// nullopt, including one on an empty list, leave it unchanged.
TEST(RoundRobin, CounterStaysWhenNothingIsAvailable) {
  RoundRobinPolicy policy;
  auto full = workers_with_health({true, true, true});
  auto down = workers_with_health({false, false, false});
  EXPECT_EQ(policy.select_worker(full, std::nullopt), 0u);
  EXPECT_EQ(policy.select_worker(down, std::nullopt), std::nullopt);
  EXPECT_EQ(policy.select_worker(std::vector<WorkerHandle>{}, std::nullopt), std::nullopt);
  EXPECT_EQ(policy.select_worker(full, std::nullopt), 1u);
  EXPECT_EQ(policy.debug_string(), "RoundRobinPolicy { counter: 2 }");
}

// One counter serves every list: the first pick leaves it at 1, so the three-worker list gets
// position 1, and counter 2 on the two-worker list gives 2 mod 2 = 0.
TEST(RoundRobin, CounterContinuesAcrossLists) {
  RoundRobinPolicy policy;
  auto two = workers_with_health({true, true});
  auto three = workers_with_health({true, true, true});
  EXPECT_EQ(policy.select_worker(two, std::nullopt), 0u);
  EXPECT_EQ(policy.select_worker(three, std::nullopt), 1u);
  EXPECT_EQ(policy.select_worker(two, std::nullopt), 0u);
}

TEST(RoundRobin, ConcurrentSelectionsShareOutTheTurns) {
  RoundRobinPolicy policy;
  auto list = workers_with_health({true, true, true, true});
  constexpr int kThreads = 4;
  constexpr int kEach = 1000;
  // Each thread tallies into its own array, so no two threads write the same counts; the arrays
  // are summed only after every join.
  std::vector<std::array<int, 4>> counts(kThreads, std::array<int, 4>{});
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) ++counts[t][*policy.select_worker(list, std::nullopt)];
    });
  }
  for (auto& th : threads) th.join();
  std::array<int, 4> total{};
  for (const auto& c : counts)
    for (int i = 0; i < 4; ++i) total[i] += c[i];
  // Every selection drew its own counter value, so the turns are exactly even.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(total[i], kThreads * kEach / 4);
  // The final counter equals the 4000 selections made, one increment per successful pick.
  EXPECT_EQ(policy.counter(), std::uint64_t{kThreads * kEach});
}

TEST(Random, OneAvailableAlwaysChosen) {
  RandomPolicy policy;
  auto list = workers_with_health({false, false, true});
  for (int i = 0; i < 50; ++i) EXPECT_EQ(policy.select_worker(list, std::nullopt), 2u);
}

// Over 500 draws the unhealthy position 1 must never appear and each of 0, 2 and 3 must; missing
// one of the three by chance has probability about (2/3)^500.
TEST(Random, ReachesEveryAvailableWorkerOnly) {
  RandomPolicy policy;
  auto list = workers_with_health({true, false, true, true});
  std::set<std::size_t> seen;
  for (int i = 0; i < 500; ++i) seen.insert(*policy.select_worker(list, std::nullopt));
  EXPECT_EQ(seen, (std::set<std::size_t>{0, 2, 3}));
}

TEST(PowerOfTwo, OneAvailableAlwaysChosen) {
  PowerOfTwoPolicy policy;
  auto list = workers_with_health({false, true});
  for (int i = 0; i < 20; ++i) EXPECT_EQ(policy.select_worker(list, std::nullopt), 1u);
}

// With loads 5 and 2, b wins all 50 picks, so the test requires both workers to be compared every
// time; at equal loads both positions must show up, so ties go neither way for certain.
TEST(PowerOfTwo, LowerLoadWinsEqualLoadsEitherWay) {
  PowerOfTwoPolicy policy;
  std::vector<WorkerHandle> list{worker("a", 5), worker("b", 2)};
  for (int i = 0; i < 50; ++i) EXPECT_EQ(policy.select_worker(list, std::nullopt), 1u);

  std::vector<WorkerHandle> equal{worker("a", 3), worker("b", 3)};
  std::set<std::size_t> seen;
  for (int i = 0; i < 200; ++i) seen.insert(*policy.select_worker(equal, std::nullopt));
  EXPECT_EQ(seen, (std::set<std::size_t>{0, 1}));
}

// Each update_loads call replaces the previous map: in step 3 a merge would still hold a=0 and b=9
// and pick 0, but the expected 1 comes from own loads 5 and 1; step 5 shows cached loads are
// signed.
TEST(PowerOfTwo, CachedLoadsOverrideOwnLoads) {
  PowerOfTwoPolicy policy;
  std::vector<WorkerHandle> list{worker("a", 5), worker("b", 1)};
  struct Step {
    LoadMap cache;
    std::size_t expected;
  };
  const Step steps[] = {
      {{{"b", 9}}, 0},              // cached b=9 beats nothing: a's own 5 is lower
      {{{"a", 0}}, 0},              // a cached at 0, b's own 1
      {{{"c", 0}}, 1},              // unknown url: both own loads
      {{}, 1},                      // empty map: own loads again
      {{{"a", -1}, {"b", 0}}, 0},   // a negative cached load wins
  };
  for (const Step& step : steps) {
    policy.update_loads(step.cache);
    for (int i = 0; i < 30; ++i) EXPECT_EQ(policy.select_worker(list, std::nullopt), step.expected);
  }
}

// A load of 2^63 read as a signed value is negative, so this worker looks lighter than one at 0
// and wins every pick.
TEST(PowerOfTwo, HugeOwnLoadReadsAsNegative) {
  PowerOfTwoPolicy policy;
  auto big = worker("big", std::uint64_t{1} << 63);
  EXPECT_LT(policy.get_worker_load(*big), 0);
  std::vector<WorkerHandle> list{worker("a", 0), big};
  for (int i = 0; i < 20; ++i) EXPECT_EQ(policy.select_worker(list, std::nullopt), 1u);
}

// reset leaves the load cache in place: the cached 7 still overrides the worker's own load of 1.
TEST(PowerOfTwo, ResetKeepsTheCache) {
  PowerOfTwoPolicy policy;
  policy.update_loads({{"a", 7}});
  policy.reset();
  EXPECT_EQ(policy.get_worker_load(*worker("a", 1)), 7);
}

}  // namespace
}  // namespace korvane::policies
