#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "core/cluster/periodic.hpp"
#include "core/runtime/runtime.hpp"
#include "support/async.hpp"

namespace korvane::cluster {
namespace {

using namespace std::chrono_literals;
using namespace boost::asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;

// On the clock: no tick comes before its time, one period after the one
// before counted from the start, whether the passes between are shorter than
// a period or longer than several. (A loaded machine makes ticks late, never
// early; how soon due ticks come is checked below without the clock.)
TEST(TickerTest, NoTickComesBeforeItsTimeCountedFromTheStart) {
  const auto start = Clock::now();
  const auto ticks = test::run([](Clock::time_point start) -> runtime::Task<std::vector<Clock::time_point>> {
    runtime::CancellationToken token;
    Ticker ticker(20ms, start);
    std::vector<Clock::time_point> at;
    for (int i = 0; i < 10; ++i) {
      EXPECT_TRUE(co_await ticker.tick(token));
      at.push_back(Clock::now());
      const auto pass = i == 1 ? 110ms : 5ms;  // five ticks fall due during the long pass
      co_await runtime::sleep_for(pass);
    }
    co_return at;
  }(start));
  for (std::size_t i = 0; i < ticks.size(); ++i) EXPECT_GE(ticks[i] - start, i * 20ms) << i;
}

// A tick asked for shortly before its time waits for it: asked 1 to 30 ms
// early (inside and past a few milliseconds of slack a loop might allow),
// the tick comes no sooner than it is due, for a first tick and for the next
// one of a schedule. "Not before" is a lower bound: a loaded machine can only
// make a tick later. Every round records whether it asked early; most must
// have, or the test did not see what it checks.
TEST(TickerTest, ATickAskedForEarlyComesNoSoonerThanItIsDue) {
  struct Round {
    Clock::time_point due;
    Clock::time_point asked;
    Clock::time_point came;
  };
  const auto rounds = test::run([]() -> runtime::Task<std::vector<Round>> {
    runtime::CancellationToken token;
    std::vector<Round> rounds;
    for (int repeat = 0; repeat < 4; ++repeat) {
      for (const auto early : {1ms, 3ms, 5ms, 7ms, 9ms, 12ms, 20ms, 30ms}) {
        // The first tick, due `early` from now.
        Round first;
        first.due = Clock::now() + early;
        Ticker ticker(early, first.due);
        first.asked = Clock::now();
        EXPECT_TRUE(co_await ticker.tick(token));
        first.came = Clock::now();
        rounds.push_back(first);
        // The next one, one period after the first was due.
        Round next;
        next.due = first.due + early;
        next.asked = Clock::now();
        EXPECT_TRUE(co_await ticker.tick(token));
        next.came = Clock::now();
        rounds.push_back(next);
      }
    }
    co_return rounds;
  }());
  std::size_t asked_early = 0;
  for (std::size_t i = 0; i < rounds.size(); ++i) {
    const Round& r = rounds[i];
    if (r.asked < r.due) ++asked_early;
    // Nanoseconds after its time the tick came: never below zero.
    EXPECT_GE(std::chrono::nanoseconds(r.came - r.due).count(), 0) << "round " << i;
  }
  EXPECT_GE(asked_early, rounds.size() / 2);
}

// Without the clock: with an hour-long period, a tick that comes at all
// before the test's generous limit came without waiting. The first tick is
// due at once; ticks whose time has passed, however many, come at once, one
// per period missed, on the schedule counted from the start (a pass does not
// shift it); the next one waits.
TEST(TickerTest, DueTicksComeAtOnceOnePerPeriodAndTheNextWaits) {
  test::run([]() -> runtime::Task<void> {
    runtime::CancellationToken token;
    const auto at_once = [&](Ticker& ticker) -> runtime::Task<bool> {
      auto raced = co_await (ticker.tick(token) || runtime::sleep_for(10s));
      co_return raced.index() == 0 && std::get<0>(raced);
    };
    const auto waits = [&](Ticker& ticker) -> runtime::Task<bool> {
      auto raced = co_await (ticker.tick(token) || runtime::sleep_for(10ms));
      co_return raced.index() == 1;
    };
    Ticker fresh(1h);
    EXPECT_TRUE(co_await at_once(fresh));
    EXPECT_TRUE(co_await waits(fresh));
    // Five and a half periods ago: the ticks of then and of each period since.
    Ticker late(1h, Clock::now() - 5h - 30min);
    for (int i = 0; i < 6; ++i) EXPECT_TRUE(co_await at_once(late)) << i;
    EXPECT_TRUE(co_await waits(late));
  }());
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
