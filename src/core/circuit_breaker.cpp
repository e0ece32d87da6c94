/*
 * Implements the three-state breaker. can_execute is the only path from Open to HalfOpen, while
 * record_success and record_failure count consecutive outcomes and move the state once a threshold
 * is met. The state and its change time live under a shared mutex, but the two counters are
 * atomics updated outside it, so a count and the state it is checked against are read at different
 * moments. Every transition goes through change_state under the write lock, which stamps the time
 * and logs the move.
 */
#include "core/circuit_breaker.hpp"

#include <mutex>

#include "core/log.hpp"

namespace korvane {
namespace {

constexpr std::string_view kTarget = "korvane_actor::circuit_breaker";

}  // namespace

std::string_view to_string(CircuitState state) noexcept {
  switch (state) {
    case CircuitState::Closed: return "closed";
    case CircuitState::Open: return "open";
    case CircuitState::HalfOpen: return "half_open";
  }
  // Reached only for a value outside the three enumerators, which is then reported as closed.
  return "closed";
}

CircuitBreaker::CircuitBreaker(CircuitBreakerConfig config, Clock clock)
    : config_(config), clock_(std::move(clock)), last_state_change_(now()) {}

std::chrono::steady_clock::time_point CircuitBreaker::now() const {
  // An empty clock falls back to the steady clock. The constructor calls this while setting
  // last_state_change_, which works because clock_ is declared, and so initialised, before it.
  return clock_ ? clock_() : std::chrono::steady_clock::now();
}

CircuitState CircuitBreaker::state() const {
  std::shared_lock lock(mutex_);
  return state_;
}

void CircuitBreaker::check_and_update_state() {
  {
    std::shared_lock lock(mutex_);
    // The read-locked check comes first so that a closed breaker, or one still cooling off, never
    // takes the write lock.
    if (state_ != CircuitState::Open || now() - last_state_change_ < config_.open_timeout) return;
  }
  std::unique_lock lock(mutex_);
  // Checked again under the write lock: another caller may have moved the breaker
  // on (and a failure opened it afresh) in between.
  if (state_ != CircuitState::Open || now() - last_state_change_ < config_.open_timeout) return;
  change_state(CircuitState::HalfOpen);
}

bool CircuitBreaker::can_execute() {
  check_and_update_state();
  return state() != CircuitState::Open;
}

void CircuitBreaker::record_failure() {
  success_count_ = 0;
  // With failure_threshold 5, the fifth consecutive failure on a closed breaker sees 5 here and
  // opens it.
  const std::uint32_t failures = ++failure_count_;
  switch (state()) {
    case CircuitState::Closed:
      if (failures >= config_.failure_threshold) transition_to(CircuitState::Open);
      break;
    case CircuitState::HalfOpen: transition_to(CircuitState::Open); break;
    case CircuitState::Open: break;  // the open period is not extended
  }
}

void CircuitBreaker::record_success() {
  failure_count_ = 0;
  const std::uint32_t successes = ++success_count_;
  switch (state()) {
    case CircuitState::Closed: break;
    case CircuitState::HalfOpen:
      if (successes >= config_.success_threshold) transition_to(CircuitState::Closed);
      break;
    case CircuitState::Open: KLOG_WARN(kTarget, "Success recorded while circuit is open"); break;
  }
}

void CircuitBreaker::transition_to(CircuitState to) {
  std::unique_lock lock(mutex_);
  if (state_ != to) change_state(to);
}

void CircuitBreaker::change_state(CircuitState to) {
  const CircuitState from = state_;
  state_ = to;
  last_state_change_ = now();
  // Opening keeps the failure count, so failure_count() still shows the run that opened the
  // breaker; every other move starts the count again from 0.
  if (to != CircuitState::Open) failure_count_ = 0;
  success_count_ = 0;
  KLOG_INFO(kTarget, fmt::format("Circuit breaker state transition: {} -> {}", to_string(from), to_string(to)));
}

}  // namespace korvane
