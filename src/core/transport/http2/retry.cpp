/*
 * Classifies failed outbound requests and computes the waits between retries. classify_failure
 * maps an HTTP status or a runtime error kind to a RetryableError. should_retry decides from that
 * class, the call's idempotency and the config. retry_delay and clock_jitter_factor give the
 * exponential backoff that the header's RetryExecutor sleeps before each new attempt.
 */
#include "core/transport/http2/retry.hpp"

#include <cmath>
#include <limits>

#include <fmt/format.h>

namespace korvane::transport::http2 {
namespace {

constexpr std::string_view kRequestFailedPrefix = "Request failed: ";

// The value is truncated to whole milliseconds before any arithmetic, so 1500 microseconds counts
// as 1.
double whole_millis(std::chrono::nanoseconds d) {
  return static_cast<double>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

bool is_backing_off(const RuntimeError& error) {
  // The refusal text is rebuilt with text(0) as the address and no last failure, then used as a
  // prefix. Both forms of backing_off_reason therefore match, because the "(last failure: ...)"
  // form only extends the shorter one.
  return std::string_view(error.text(1)).starts_with(backing_off_reason(error.text(0), {}));
}

}  // namespace

std::string_view to_string(RetryableError error) noexcept {
  switch (error) {
    case RetryableError::Connection: return "Connection";
    case RetryableError::Timeout: return "Timeout";
    case RetryableError::ServerOverloaded: return "ServerOverloaded";
    case RetryableError::ServerError: return "ServerError";
    case RetryableError::ClientError: return "ClientError";
    case RetryableError::Unknown: return "Unknown";
  }
  // Reached only for a value outside the enumerators.
  return "Unknown";
}

std::string backing_off_reason(std::string_view addr, std::string_view last_failure) {
  if (last_failure.empty()) return fmt::format("Connection to {} is backing off due to recent errors", addr);
  return fmt::format("Connection to {} is backing off due to recent errors (last failure: {})", addr, last_failure);
}

RetryableError classify_status(std::uint16_t status) noexcept {
  switch (status) {
    case 503: return RetryableError::ServerOverloaded;
    case 500:
    case 502:
    case 504: return RetryableError::ServerError;
    case 400:
    case 401:
    case 403:
    case 404: return RetryableError::ClientError;
    default: return RetryableError::Unknown;
  }
}

RetryableError classify_failure(const KorvaneError& error, std::optional<std::uint16_t> http_status) {
  // A status, when given, decides alone, whatever the error's kind.
  if (http_status) return classify_status(*http_status);
  if (!error.is_runtime()) return RetryableError::Unknown;
  const RuntimeError& e = error.runtime();
  switch (e.kind()) {
    case RuntimeErrorKind::ConnectionFailed:
      // Treating the backing-off refusal as Unknown makes should_retry return false, so the pool
      // is not asked again at once.
      return is_backing_off(e) ? RetryableError::Unknown : RetryableError::Connection;
    case RuntimeErrorKind::ConnectionClosed:
    case RuntimeErrorKind::IoError: return RetryableError::Connection;
    case RuntimeErrorKind::ProtocolError:
      // Only a protocol error whose first text starts with "Request failed: " is treated as a
      // broken connection.
      return std::string_view(e.text(0)).starts_with(kRequestFailedPrefix) ? RetryableError::Connection
                                                                            : RetryableError::Unknown;
    case RuntimeErrorKind::RequestTimeout: return RetryableError::Timeout;
    default: return RetryableError::Unknown;
  }
}

bool should_retry(RetryableError error, const RetryConfig& config, bool idempotent) noexcept {
  switch (error) {
    case RetryableError::Connection:
    case RetryableError::ServerOverloaded: return true;
    case RetryableError::Timeout:
    // With the defaults (idempotent_only true), a timeout is retried only for an idempotent call.
    case RetryableError::ServerError: return idempotent || !config.idempotent_only;
    case RetryableError::ClientError:
    case RetryableError::Unknown: return false;
  }
  return false;
}

std::chrono::milliseconds retry_delay(const RetryConfig& config, std::uint32_t attempt, double jitter_factor) noexcept {
  // Attempt n uses exponent n - 1, and attempt 0 is treated like attempt 1. The clamp keeps the
  // cast in range. With the defaults, attempt 3 gives 100 × 2² = 400 ms, and attempt 9 gives 25600
  // ms, capped to 10000.
  const int exponent = attempt == 0 ? 0 : static_cast<int>(std::min<std::uint32_t>(attempt - 1, 4096));
  double delay = whole_millis(config.initial_backoff) * std::pow(config.backoff_multiplier, exponent);
  delay = std::min(delay, whole_millis(config.max_backoff));
  if (config.jitter) delay *= jitter_factor;
  // This catches zero, negative and NaN delays alike.
  if (!(delay > 0)) return std::chrono::milliseconds(0);
  constexpr auto kMax = std::numeric_limits<std::chrono::milliseconds::rep>::max();
  // This clamps before the cast, so a huge product saturates instead of overflowing.
  if (delay >= static_cast<double>(kMax)) return std::chrono::milliseconds(kMax);
  return std::chrono::milliseconds(static_cast<std::chrono::milliseconds::rep>(delay));
}

double clock_jitter_factor() noexcept {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
  if (nanos < 0) return 0.5;
  // For example, a clock reading ending in ...250 ns gives 0.75, so a 400 ms delay becomes 300 ms.
  return 0.5 + static_cast<double>(nanos % 1000) / 1000.0;
}

}  // namespace korvane::transport::http2
