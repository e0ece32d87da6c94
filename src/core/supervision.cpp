/*
 * Computes jittered restart delays, decides whether a restart is allowed by count or sliding
 * window, and prints durations for debugging.
 */
#include "core/supervision.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "core/random.hpp"

namespace korvane {

Duration BackoffStrategy::duration(std::uint32_t attempt) const {
  return duration(attempt, jitter > 0 ? random_real(0.0, 1.0) : 0.0);
}

Duration BackoffStrategy::duration(std::uint32_t attempt, double u) const {
  using Seconds = std::chrono::duration<double>;
  const double base = Seconds(min_backoff).count() * std::pow(multiplier, static_cast<double>(attempt));
  const double capped = std::min(base, Seconds(max_backoff).count());
  double delay = capped;
  // With jitter 0.2 and a capped delay of 1s, u = 0 gives 0.8s, u = 0.5 gives 1s, and u near 1
  // gives nearly 1.2s.
  if (jitter > 0) delay = capped + jitter * capped * (2.0 * u - 1.0);
  // The negated test sends NaN to zero as well as any delay at or below zero.
  if (!(delay > 0)) return Duration::zero();
  return std::chrono::duration_cast<Duration>(Seconds(delay));
}

bool RestartLimiter::record(Clock::time_point now) {
  ++restarts_;
  // Without a window the count is lifetime: with max_restarts 3, the fourth call returns false and
  // so does every later one.
  if (!window_) return restarts_ <= max_restarts_;
  times_.push_back(now);
  while (!times_.empty() && now - times_.front() > *window_) times_.pop_front();
  return times_.size() <= max_restarts_;
}

std::string format_duration(Duration d) {
  const auto ns = d.count();
  auto scaled = [](long long value, long long unit, const char* suffix) {
    std::string digits = fmt::format("{}", value / unit);
    long long rest = value % unit;
    if (rest != 0) {
      // The fraction is padded to the unit's digit count and then trimmed: 1'500'000 ns in ms is 1
      // rest 500000, trimmed to 5, giving 1.5ms.
      std::string frac = fmt::format("{:0{}}", rest, static_cast<int>(std::log10(static_cast<double>(unit))));
      while (!frac.empty() && frac.back() == '0') frac.pop_back();
      digits += "." + frac;
    }
    return digits + suffix;
  };
  if (ns >= 1'000'000'000) return scaled(ns, 1'000'000'000, "s");
  if (ns >= 1'000'000) return scaled(ns, 1'000'000, "ms");
  if (ns >= 1'000) return scaled(ns, 1'000, "\xc2\xb5s");
  // Zero and negative durations fall through to here and print in nanoseconds.
  return fmt::format("{}ns", ns);
}

}  // namespace korvane
