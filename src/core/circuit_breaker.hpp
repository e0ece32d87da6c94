// Stops a remote reference from sending to a peer that keeps failing. Closed
// lets requests through; enough consecutive failures open it; once open long
// enough it lets requests through again half-open, where enough consecutive
// successes close it and any failure opens it again.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <shared_mutex>
#include <string_view>

namespace korvane {

struct CircuitBreakerConfig {
  // Time in Open before requests are let through again.
  std::chrono::nanoseconds open_timeout = std::chrono::seconds(30);
  // Consecutive failures that open a closed breaker.
  std::uint32_t failure_threshold = 5;
  // Consecutive successes that close a half-open breaker.
  std::uint32_t success_threshold = 2;
};

enum class CircuitState { Closed, Open, HalfOpen };

// "closed", "open" or "half_open".
std::string_view to_string(CircuitState state) noexcept;

class CircuitBreaker {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  // Closed, both counts 0. `clock` reads monotonic time; the steady clock by default.
  explicit CircuitBreaker(CircuitBreakerConfig config = {}, Clock clock = {});

  CircuitBreaker(const CircuitBreaker&) = delete;
  CircuitBreaker& operator=(const CircuitBreaker&) = delete;

  // Whether a request may be sent now. Moves an open breaker whose open period is
  // over to HalfOpen; only this moves an open breaker on.
  bool can_execute();
  void record_success();
  void record_failure();

  // The current state, without moving an open breaker on.
  CircuitState state() const;
  std::uint32_t failure_count() const noexcept { return failure_count_.load(); }
  std::uint32_t success_count() const noexcept { return success_count_.load(); }

 private:
  void check_and_update_state();
  // Moves from any other state to `to`; nothing when already there.
  void transition_to(CircuitState to);
  // The change itself; the caller holds the write lock.
  void change_state(CircuitState to);
  std::chrono::steady_clock::time_point now() const;

  CircuitBreakerConfig config_;
  Clock clock_;
  // Guards state_ and last_state_change_.
  mutable std::shared_mutex mutex_;
  CircuitState state_ = CircuitState::Closed;
  std::chrono::steady_clock::time_point last_state_change_;
  std::atomic<std::uint32_t> failure_count_{0};
  std::atomic<std::uint32_t> success_count_{0};
};

}  // namespace korvane
