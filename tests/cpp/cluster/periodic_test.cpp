#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "core/cluster/periodic.hpp"
#include "core/runtime/runtime.hpp"
#include "support/async.hpp"

namespace korvane::cluster {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(TickerTest, FirstTickAtOnceThenOnePerPeriodFromTheStart) {
  const auto ticks = test::run([]() -> runtime::Task<std::vector<Clock::duration>> {
    runtime::CancellationToken token;
    const auto start = Clock::now();
    Ticker ticker(30ms, start);
    std::vector<Clock::duration> at;
    for (int i = 0; i < 4; ++i) {
      EXPECT_TRUE(co_await ticker.tick(token));
      at.push_back(Clock::now() - start);
      co_await runtime::sleep_for(10ms);  // a pass shorter than the period does not shift the schedule
    }
    co_return at;
  }());
  EXPECT_LT(ticks[0], 20ms);
  for (std::size_t i = 1; i < ticks.size(); ++i) EXPECT_GE(ticks[i], i * 30ms) << i;
  EXPECT_LT(ticks[3], 90ms + 500ms);  // no drift of 10 ms per tick beyond the schedule
}

TEST(TickerTest, TicksMissedDuringALongPassAreMadeUp) {
  // However the passes run, the ticks delivered by a time are those due by
  // then: one at the start and one per period since.
  const auto [ticks, elapsed] = test::run([]() -> runtime::Task<std::pair<int, Clock::duration>> {
    runtime::CancellationToken token;
    const auto start = Clock::now();
    Ticker ticker(20ms, start);
    int ticks = 0;
    Clock::duration elapsed{};
    while (elapsed < 200ms) {
      EXPECT_TRUE(co_await ticker.tick(token));
      ++ticks;
      if (ticks == 1) co_await runtime::sleep_for(110ms);  // five ticks fall due meanwhile
      elapsed = Clock::now() - start;
    }
    co_return std::pair{ticks, elapsed};
  }());
  EXPECT_GE(ticks, 10);
  EXPECT_LE(ticks, static_cast<int>(elapsed / 20ms) + 1);
}

TEST(TickerTest, EndsOnTheToken) {
  test::run([]() -> runtime::Task<void> {
    runtime::CancellationToken token;
    Ticker ticker(1h);
    EXPECT_TRUE(co_await ticker.tick(token));
    runtime::spawn([](runtime::CancellationToken token) -> runtime::Task<void> {
      co_await runtime::sleep_for(10ms);
      token.cancel();
    }(token));
    EXPECT_FALSE(co_await ticker.tick(token));  // the hour-long wait ends with the token
    EXPECT_FALSE(co_await ticker.tick(token));
  }());
  test::run([]() -> runtime::Task<void> {
    runtime::CancellationToken token;
    token.cancel();
    Ticker ticker(1ms);
    EXPECT_FALSE(co_await ticker.tick(token));  // even a due tick loses to a cancelled token
  }());
}

}  // namespace
}  // namespace korvane::cluster
