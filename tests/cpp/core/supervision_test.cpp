/*
 * Tests backoff delays, restart limits and the short duration text.
 */
#include <gtest/gtest.h>

#include "core/supervision.hpp"

namespace korvane {
namespace {

using namespace std::chrono_literals;

// With the defaults the delay starts at 100ms and doubles each attempt up to a 30s cap. Doubling
// 25600ms would give 51200ms, so attempts 9 and 10 show 30s. A multiplier of 1 keeps every attempt
// at 100ms.
TEST(BackoffTest, DefaultSequenceWithoutJitter) {
  BackoffStrategy b;
  b.jitter = 0;
  const Duration expected[] = {100ms, 200ms, 400ms, 800ms, 1600ms, 3200ms, 6400ms, 12800ms, 25600ms, 30s, 30s};
  for (std::uint32_t i = 0; i < std::size(expected); ++i) EXPECT_EQ(b.duration(i), expected[i]) << i;
  b.multiplier = 1;
  EXPECT_EQ(b.duration(7), 100ms);
}

// The second argument fixes the random draw. With jitter 0.2, a draw of 0 scales by 0.8 (80ms),
// 0.5 leaves the delay unchanged, and 0.75 gives 1.1 times the 30s cap, which is 33s. Unfixed
// draws for attempt 1 land in [160ms, 240ms).
TEST(BackoffTest, JitterVariesAfterTheCap) {
  BackoffStrategy b;  // jitter 0.2
  EXPECT_EQ(b.duration(0, 0.0), 80ms);
  EXPECT_EQ(b.duration(0, 0.5), 100ms);
  EXPECT_EQ(b.duration(20, 0.75), 33s);  // above max_backoff by design
  for (int i = 0; i < 200; ++i) {
    const auto d = b.duration(1);
    EXPECT_GE(d, 160ms);
    EXPECT_LT(d, 240ms);
  }
  // At draw 0 a jitter of 5 would make the factor negative, so the delay is clamped to zero.
  b.jitter = 5;  // variation larger than the delay itself never goes negative
  EXPECT_EQ(b.duration(0, 0.0), Duration::zero());
}

// Without a window every restart counts, whatever the spacing. The fourth exceeds the limit of 3,
// yet restarts() still counts it. A limit of 0 refuses the very first restart.
TEST(RestartLimiterTest, WithoutWindowCountsEveryRestart) {
  const auto t = RestartLimiter::Clock::now();
  RestartLimiter limiter(3, std::nullopt);
  EXPECT_TRUE(limiter.record(t));
  EXPECT_TRUE(limiter.record(t + 1h));
  EXPECT_TRUE(limiter.record(t + 2h));
  EXPECT_FALSE(limiter.record(t + 3h));
  EXPECT_EQ(limiter.restarts(), 4u);

  RestartLimiter none(0, std::nullopt);
  EXPECT_FALSE(none.record(t));
}

TEST(RestartLimiterTest, WindowCountsTheTrailingSpan) {
  const auto t = RestartLimiter::Clock::now();
  RestartLimiter limiter(2, 60s);
  EXPECT_TRUE(limiter.record(t));
  EXPECT_TRUE(limiter.record(t + 10s));
  EXPECT_FALSE(limiter.record(t + 20s));

  RestartLimiter spaced(2, 60s);
  // Restarts 61s apart never share a 60s window, so each one is allowed.
  for (int i = 0; i < 10; ++i) EXPECT_TRUE(spaced.record(t + i * 61s));
  EXPECT_EQ(spaced.restarts(), 10u);

  RestartLimiter edge(1, 60s);  // an entry exactly one window old still counts
  EXPECT_TRUE(edge.record(t));
  EXPECT_FALSE(edge.record(t + 60s));
}

// Values are shown with trailing zeros trimmed. 60s is not turned into minutes, 1001ms becomes
// 1.001s, and zero is 0ns.
TEST(FormatDurationTest, ShortDebugForm) {
  const std::pair<Duration, const char*> cases[] = {
      {60s, "60s"}, {1500ms, "1.5s"}, {250ms, "250ms"}, {1us, "1\xc2\xb5s"}, {999ns, "999ns"},
      {0ns, "0ns"}, {1001ms, "1.001s"}, {2500us, "2.5ms"},
  };
  for (const auto& [d, text] : cases) EXPECT_EQ(format_duration(d), text);
}

}  // namespace
}  // namespace korvane
