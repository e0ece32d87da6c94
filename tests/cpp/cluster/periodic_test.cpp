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
