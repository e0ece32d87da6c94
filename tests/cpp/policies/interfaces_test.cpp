// What every policy shares: the available-worker filter, positions in the
// caller's list, the default operations and pair selection.
#include <functional>

#include <gtest/gtest.h>

#include "core/policies/cache_aware.hpp"
#include "core/policies/consistent_hash.hpp"
#include "core/policies/power_of_two.hpp"
#include "core/policies/random.hpp"
#include "core/policies/round_robin.hpp"
#include "test_worker.hpp"

namespace korvane::policies {
namespace {

using testing::as_test;
using testing::worker;
using testing::workers_with_health;

// NamedFactory pairs the name a policy must report with a factory that builds a fresh instance, so
// each parameterized test starts with no state left by another; PrintTo makes gtest show that name
// when a case fails.
struct NamedFactory {
  std::string name;
  std::function<PolicyHandle()> make;
  friend void PrintTo(const NamedFactory& f, std::ostream* os) { *os << f.name; }
};

// Lists the five policies under test; cache_aware is built through its create function with
// eviction_interval_secs set to 0, and its result is unwrapped with value().
std::vector<NamedFactory> all_policies() {
  return {
      {"round_robin", [] { return std::make_shared<RoundRobinPolicy>(); }},
      {"random", [] { return std::make_shared<RandomPolicy>(); }},
      {"power_of_two", [] { return std::make_shared<PowerOfTwoPolicy>(); }},
      {"consistent_hash", [] { return std::make_shared<ConsistentHashPolicy>(); }},
      {"cache_aware",
       [] { return CacheAwarePolicy::create(CacheAwareConfig{.eviction_interval_secs = 0}).value(); }},
  };
}

class EveryPolicy : public ::testing::TestWithParam<NamedFactory> {};

// The registered name doubles as the test-name suffix, so a policy's name() must match it exactly.
TEST_P(EveryPolicy, NameMatches) { EXPECT_EQ(GetParam().make()->name(), GetParam().name); }

// An empty list and a list with no healthy worker both give nullopt, with or without text; a pair
// needs an available worker in each list, so one empty list is enough to give nullopt.
TEST_P(EveryPolicy, NothingAvailableGivesNothing) {
  auto policy = GetParam().make();
  std::vector<WorkerHandle> none;
  EXPECT_EQ(policy->select_worker(none, std::nullopt), std::nullopt);
  EXPECT_EQ(policy->select_worker(none, "some text"), std::nullopt);

  auto unhealthy = workers_with_health({false, false, false});
  EXPECT_EQ(policy->select_worker(unhealthy, "text"), std::nullopt);
  EXPECT_EQ(policy->select_worker_pair(unhealthy, unhealthy, std::nullopt), std::nullopt);
  EXPECT_EQ(policy->select_worker_pair(none, workers_with_health({true}), std::nullopt), std::nullopt);
}

// Only position 2 is healthy, so every policy must return the index into the caller's list rather
// than into the filtered set of available workers, where it would be 0; the pair's second index
// likewise refers to the second list.
TEST_P(EveryPolicy, PositionIsInTheGivenList) {
  auto policy = GetParam().make();
  auto list = workers_with_health({false, false, true, false});
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(policy->select_worker(list, "text"), 2u);
    EXPECT_EQ(policy->select_worker_with_headers(list, std::nullopt, nullptr), 2u);
  }
  auto pair = policy->select_worker_pair(list, workers_with_health({false, true}), "text");
  ASSERT_TRUE(pair);
  EXPECT_EQ(pair->first, 2u);
  EXPECT_EQ(pair->second, 1u);
}

// A healthy worker whose breaker is open counts as unavailable, leaving position 1 as the only
// choice; the zero count on worker 2 shows health is tested first and the breaker query is skipped
// when a worker is unhealthy.
TEST_P(EveryPolicy, OpenCircuitBreakerMakesAWorkerUnavailable) {
  auto policy = GetParam().make();
  auto list = workers_with_health({true, true, false});
  as_test(list[0]).breaker_open = true;
  for (int i = 0; i < 4; ++i) EXPECT_EQ(policy->select_worker(list, std::nullopt), 1u);
  // The breaker is never asked about an unhealthy worker.
  EXPECT_EQ(as_test(list[2]).breaker_asked.load(), 0);
}

// Worker 0 is preloaded to 3 and four selections follow: unchanged load and processed counts show
// that selecting only reads these counters.
TEST_P(EveryPolicy, SelectionChangesNoCounter) {
  auto policy = GetParam().make();
  auto list = workers_with_health({true, true});
  as_test(list[0]).set_load(3);
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(policy->select_worker(list, "x"));
  EXPECT_EQ(list[0]->load(), 3u);
  EXPECT_EQ(list[1]->load(), 0u);
  EXPECT_EQ(list[0]->processed() + list[1]->processed(), 0u);
}

// The generator turns each factory's name into the test suffix, giving names such as
// NameMatches/round_robin.
INSTANTIATE_TEST_SUITE_P(Policies, EveryPolicy, ::testing::ValuesIn(all_policies()),
                         [](const auto& info) { return info.param.name; });

TEST(PolicyDefaults, SelectWorkerIsSelectWithoutHeaders) {
  // Consistent hash reads headers: without them the text decides.
  ConsistentHashPolicy policy;
  std::vector<WorkerHandle> list{worker("a"), worker("b"), worker("c"), worker("d")};
  for (std::string text : {"alpha", "beta", "gamma", "delta", "epsilon"}) {
    EXPECT_EQ(policy.select_worker(list, text), policy.select_worker_with_headers(list, text, nullptr));
  }
  // Although consistent hash can read headers, it reports needs_headers() as false.
  EXPECT_FALSE(policy.needs_headers());
}

// The failed pair call still uses a counter value: the next single pick returns 1, not 0, and the
// later pair draws counter 2 for the first list and 3 mod 3 = 0 for the second.
TEST(PolicyDefaults, PairWithEmptySecondListStillAdvancesRoundRobin) {
  RoundRobinPolicy policy;
  auto three = workers_with_health({true, true, true});
  std::vector<WorkerHandle> none;
  EXPECT_EQ(policy.select_worker_pair(three, none, std::nullopt), std::nullopt);
  EXPECT_EQ(policy.select_worker(three, std::nullopt), 1u);

  auto pair = policy.select_worker_pair(three, three, std::nullopt);
  ASSERT_TRUE(pair);
  EXPECT_EQ(*pair, std::make_pair(std::size_t{2}, std::size_t{0}));
}

// A Worker that overrides just these nine members inherits model_id() returning "default" and
// circuit_breaker_allows() returning true.
TEST(WorkerDefaults, ModelIdAndBreaker) {
  struct Minimal : Worker {
    std::string debug_string() const override { return "Minimal"; }
    std::string_view url() const override { return "m"; }
    bool is_healthy() const override { return true; }
    void set_healthy(bool) override {}
    std::uint64_t load() const override { return 0; }
    void increment_load() override {}
    void decrement_load() override {}
    void increment_processed() override {}
    std::uint64_t processed() const override { return 0; }
  } minimal;
  EXPECT_EQ(minimal.model_id(), "default");
  EXPECT_TRUE(minimal.circuit_breaker_allows());
}

}  // namespace
}  // namespace korvane::policies
