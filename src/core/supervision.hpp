// Restart supervision settings: when an ended actor starts again, after what
// delay, and how many times.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>

namespace korvane {

using Duration = std::chrono::nanoseconds;

// Which stop reasons are eligible for a restart: Always after Normal and
// Failed, OnFailure after Failed, Never after nothing.
enum class RestartPolicy { Always, OnFailure, Never };

// Delay before restart number attempt + 1: min_backoff * multiplier^attempt,
// capped at max_backoff, then varied by up to jitter of itself either way.
struct BackoffStrategy {
  double jitter = 0.2;
  double multiplier = 2.0;
  Duration min_backoff = std::chrono::milliseconds(100);
  Duration max_backoff = std::chrono::seconds(30);

  // Draws the variation from the thread's generator.
  Duration duration(std::uint32_t attempt) const;
  // The same with the uniform draw u from [0, 1) given.
  Duration duration(std::uint32_t attempt, double u) const;
};

// Counts decided restarts and tells whether one more is allowed.
class RestartLimiter {
 public:
  using Clock = std::chrono::steady_clock;

  RestartLimiter(std::uint32_t max_restarts, std::optional<Duration> window)
      : max_restarts_(max_restarts), window_(window) {}

  // Records a restart decided at `now` and returns whether it is allowed:
  // without a window while the total count is at most max_restarts; with a
  // window while the restarts of the trailing window (an entry exactly that old
  // stays) number at most max_restarts.
  bool record(Clock::time_point now);
  std::uint32_t restarts() const noexcept { return restarts_; }

 private:
  std::uint32_t max_restarts_;
  std::optional<Duration> window_;
  std::uint32_t restarts_ = 0;
  std::deque<Clock::time_point> times_;
};

// Short debug form of a duration: the number in the largest of s, ms, µs and
// ns in which it is at least 1, trailing zero decimals removed ("60s", "1.5s",
// "250ms").
std::string format_duration(Duration d);

struct SpawnOptions {
  std::optional<std::size_t> mailbox_capacity;
  std::optional<Duration> restart_window;
  BackoffStrategy backoff;
  std::uint32_t max_restarts = 0;
  RestartPolicy restart_policy = RestartPolicy::Never;
  std::map<std::string, std::string> metadata;

  // Replaces the whole metadata map.
  SpawnOptions& with_metadata(std::map<std::string, std::string> m) {
    metadata = std::move(m);
    return *this;
  }
};

}  // namespace korvane
