#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/circuit_breaker.hpp"

namespace korvane {
namespace {

using std::chrono::seconds;

// A monotonic clock the test moves by hand.
struct ManualClock {
  std::chrono::steady_clock::time_point now{std::chrono::hours(1)};
  CircuitBreaker::Clock reader() {
    return [this] { return now; };
  }
};

void fail(CircuitBreaker& breaker, int times) {
  for (int i = 0; i < times; ++i) breaker.record_failure();
}

TEST(CircuitBreaker, OpensAfterFiveFailuresHalfOpensAfterThirtySecondsClosesAfterTwoSuccesses) {
  ManualClock clock;
  CircuitBreaker breaker({}, clock.reader());
  EXPECT_EQ(breaker.state(), CircuitState::Closed);
  EXPECT_TRUE(breaker.can_execute());

  // A success in between resets the count of consecutive failures.
  fail(breaker, 4);
  breaker.record_success();
  fail(breaker, 4);
  EXPECT_EQ(breaker.state(), CircuitState::Closed);
  breaker.record_failure();
  EXPECT_EQ(breaker.state(), CircuitState::Open);
  EXPECT_FALSE(breaker.can_execute());

  clock.now += seconds(29);
  EXPECT_FALSE(breaker.can_execute());
  // A failure while open does not extend the open period.
  breaker.record_failure();
  clock.now += seconds(1);
  EXPECT_EQ(breaker.state(), CircuitState::Open);  // nobody asked yet
  EXPECT_TRUE(breaker.can_execute());
  EXPECT_EQ(breaker.state(), CircuitState::HalfOpen);
  EXPECT_EQ(breaker.failure_count(), 0u);

  breaker.record_success();
  EXPECT_EQ(breaker.state(), CircuitState::HalfOpen);
  breaker.record_success();
  EXPECT_EQ(breaker.state(), CircuitState::Closed);
  EXPECT_TRUE(breaker.can_execute());
}

TEST(CircuitBreaker, AFailureWhileHalfOpenReopensForANewPeriod) {
  ManualClock clock;
  CircuitBreaker breaker({}, clock.reader());
  fail(breaker, 5);
  clock.now += seconds(30);
  ASSERT_TRUE(breaker.can_execute());

  // Success, failure, success: reopened by the failure, not closed.
  breaker.record_success();
  breaker.record_failure();
  EXPECT_EQ(breaker.state(), CircuitState::Open);
  breaker.record_success();
  EXPECT_EQ(breaker.state(), CircuitState::Open);

  clock.now += seconds(29);
  EXPECT_FALSE(breaker.can_execute());
  clock.now += seconds(1);
  EXPECT_TRUE(breaker.can_execute());
  EXPECT_EQ(breaker.state(), CircuitState::HalfOpen);
}

TEST(CircuitBreaker, ASuccessWhileOpenResetsTheFailuresOnly) {
  ManualClock clock;
  CircuitBreaker breaker({}, clock.reader());
  fail(breaker, 6);
  EXPECT_EQ(breaker.failure_count(), 6u);
  breaker.record_success();
  EXPECT_EQ(breaker.state(), CircuitState::Open);
  EXPECT_EQ(breaker.failure_count(), 0u);
  EXPECT_FALSE(breaker.can_execute());
}

TEST(CircuitBreaker, FollowsItsConfiguration) {
  ManualClock clock;
  CircuitBreakerConfig config;
  config.failure_threshold = 1;
  config.success_threshold = 1;
  config.open_timeout = std::chrono::milliseconds(10);
  CircuitBreaker breaker(config, clock.reader());
  breaker.record_failure();
  EXPECT_FALSE(breaker.can_execute());
  clock.now += std::chrono::milliseconds(10);
  EXPECT_TRUE(breaker.can_execute());
  breaker.record_success();
  EXPECT_EQ(breaker.state(), CircuitState::Closed);
  EXPECT_EQ(to_string(CircuitState::HalfOpen), "half_open");
  EXPECT_EQ(to_string(CircuitState::Open), "open");
  EXPECT_EQ(to_string(CircuitState::Closed), "closed");
}

// Sequences of events and where they leave the breaker. F: a failure, S: a
// success, W: 30 s pass and a caller asks whether it may send. Every state
// change starts both counts afresh, so successes seen while open (calls that
// began before it opened) do not count towards closing it: half-open needs two
// successes of its own.
TEST(CircuitBreaker, EventSequences) {
  struct Case {
    const char* events;
    CircuitState state;
    std::uint32_t failures;
    std::uint32_t successes;
  };
  const Case cases[] = {
      {"", CircuitState::Closed, 0, 0},
      {"SSSFFFF", CircuitState::Closed, 4, 0},
      {"FFFFSFFFF", CircuitState::Closed, 4, 0},
      {"SSSFFFFF", CircuitState::Open, 5, 0},
      {"FFFFFS", CircuitState::Open, 0, 1},
      {"FFFFFSW", CircuitState::HalfOpen, 0, 0},
      {"FFFFFSWS", CircuitState::HalfOpen, 0, 1},
      {"FFFFFSSWS", CircuitState::HalfOpen, 0, 1},
      {"FFFFFSWSS", CircuitState::Closed, 0, 0},
      {"FFFFFWSS", CircuitState::Closed, 0, 0},
      {"FFFFFWSSS", CircuitState::Closed, 0, 1},
      {"FFFFFWSF", CircuitState::Open, 1, 0},
      {"FFFFFWSFWS", CircuitState::HalfOpen, 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.events);
    ManualClock clock;
    CircuitBreaker breaker({}, clock.reader());
    for (const char* e = c.events; *e != '\0'; ++e) {
      switch (*e) {
        case 'F': breaker.record_failure(); break;
        case 'S': breaker.record_success(); break;
        case 'W':
          clock.now += seconds(30);
          EXPECT_TRUE(breaker.can_execute());
          break;
      }
    }
    EXPECT_EQ(to_string(breaker.state()), to_string(c.state));
    EXPECT_EQ(breaker.failure_count(), c.failures);
    EXPECT_EQ(breaker.success_count(), c.successes);
  }
}

TEST(CircuitBreaker, ConcurrentCallersAgreeOnOneState) {
  CircuitBreaker breaker;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&breaker] {
      for (int i = 0; i < 1000; ++i) {
        breaker.record_failure();
        (void)breaker.can_execute();
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(breaker.state(), CircuitState::Open);
  EXPECT_FALSE(breaker.can_execute());
}

}  // namespace
}  // namespace korvane
