// Retrying failed outbound requests. A failure is classified from what happened:
// the kind of error and, when the peer answered, the HTTP status of its answer.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/log.hpp"
#include "core/result.hpp"

namespace korvane::transport::http2 {

inline constexpr std::string_view kRetryLogTarget = "korvane_actor::transport::http2::retry";

struct RetryConfig {
  std::chrono::nanoseconds initial_backoff = std::chrono::milliseconds(100);
  std::chrono::nanoseconds max_backoff = std::chrono::seconds(10);
  double backoff_multiplier = 2.0;
  // Retries after the first attempt.
  std::uint32_t max_retries = 3;
  bool jitter = true;
  // Timeouts and server errors are retried only for idempotent calls.
  bool idempotent_only = true;
};

enum class RetryableError { Connection, Timeout, ServerOverloaded, ServerError, ClientError, Unknown };

std::string_view to_string(RetryableError error) noexcept;

// The reason of the pool's ConnectionFailed refusal while a peer backs off after
// failures, with the reason of the last failed attempt (its real cause, which
// the caller would not see otherwise). Retrying at once would only be refused
// again, so it is not retried.
std::string backing_off_reason(std::string_view addr, std::string_view last_failure);

// The class of an HTTP status: 503 overloaded; 500, 502 and 504 server errors;
// 400, 401, 403 and 404 client errors; any other status Unknown.
RetryableError classify_status(std::uint16_t status) noexcept;

// The class of a failed request. With an HTTP status the status decides. Otherwise
// the error's kind: ConnectionFailed (but for the backing-off refusal),
// ConnectionClosed, IoError and a ProtocolError "Request failed: ..." (the
// connection broke while sending or awaiting the answer) are Connection;
// RequestTimeout is Timeout; everything else is Unknown. Texts never decide.
RetryableError classify_failure(const KorvaneError& error, std::optional<std::uint16_t> http_status = std::nullopt);

// Whether a failure of this class is retried for a call of this idempotency.
bool should_retry(RetryableError error, const RetryConfig& config, bool idempotent) noexcept;

// The delay before attempt `attempt` (at least 1): initial_backoff times
// multiplier^(attempt - 1), capped at max_backoff, times `jitter_factor` when
// jitter is on, truncated to whole milliseconds.
std::chrono::milliseconds retry_delay(const RetryConfig& config, std::uint32_t attempt, double jitter_factor) noexcept;

// 0.5 plus the wall clock's nanoseconds modulo 1000, in thousandths: 0.5 to 1.499.
double clock_jitter_factor() noexcept;

// One attempt's outcome: its result and, when it failed on the peer's answer,
// that answer's HTTP status. A final failure is never retried: the peer
// answered in full with the target's own error, so the target has run.
template <class T>
struct Attempt {
  Result<T> result;
  std::optional<std::uint16_t> http_status;
  bool final_answer = false;
};

// Sleeps on a timer: true when the whole delay passed, false when the caller's
// cancellation ended the wait first.
inline boost::asio::awaitable<bool> timer_sleep(std::chrono::milliseconds delay) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, delay);
  std::tuple<boost::system::error_code> waited =
      co_await timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
  co_return !std::get<0>(waited);
}

// Replaceable parts of the loop, for tests: the jitter factor and the sleep.
struct RetryHooks {
  std::function<double()> jitter_factor = clock_jitter_factor;
  std::function<boost::asio::awaitable<void>(std::chrono::milliseconds)> sleep =
      [](std::chrono::milliseconds delay) -> boost::asio::awaitable<void> { co_await timer_sleep(delay); };
};

namespace detail {
template <class T>
Attempt<T> as_attempt(Result<T> result) {
  return Attempt<T>{std::move(result), std::nullopt};
}
template <class T>
Attempt<T> as_attempt(Attempt<T> attempt) {
  return attempt;
}
template <class A>
struct AttemptValue;
template <class T>
struct AttemptValue<Result<T>> {
  using type = T;
};
template <class T>
struct AttemptValue<Attempt<T>> {
  using type = T;
};
template <class Aw>
struct AwaitedValue;
template <class X, class E>
struct AwaitedValue<boost::asio::awaitable<X, E>> {
  using type = X;
};
template <class Op>
using OpValue = typename AttemptValue<typename AwaitedValue<std::invoke_result_t<Op&>>::type>::type;

inline boost::asio::awaitable<bool> cancelled() {
  auto state = co_await boost::asio::this_coro::cancellation_state;
  co_return state.cancelled() != boost::asio::cancellation_type::none;
}
}  // namespace detail

// The retry loop around one call: attempts 0 to max_retries; before attempt n > 0
// it waits retry_delay(n); a final failure ends it at once. The caller sees the
// value, or the failure of the attempt that ended the loop, unchanged. When the
// caller's coroutine is cancelled during a delay, the loop ends with the last
// failure and nothing more is sent.
class RetryExecutor {
 public:
  // `op` starts the operation afresh on each call and yields Result<T> or Attempt<T>.
  // Everything is taken by value and lives in the loop's own frame.
  template <class Op>
  static boost::asio::awaitable<Result<detail::OpValue<Op>>> execute(RetryConfig config, bool idempotent, Op op,
                                                                     RetryHooks hooks = {}) {
    using T = detail::OpValue<Op>;
    std::optional<KorvaneError> last_failure;
    for (std::uint32_t attempt = 0;; ++attempt) {
      if (attempt != 0) {
        const double factor = config.jitter ? hooks.jitter_factor() : 1.0;
        const std::chrono::milliseconds delay = retry_delay(config, attempt, factor);
        KLOG_DEBUG(kRetryLogTarget, "Retrying after delay", {"attempt", attempt}, {"delay_ms", delay.count()});
        co_await hooks.sleep(delay);
        const bool stop = co_await detail::cancelled();
        if (stop) co_return Result<T>(std::move(*last_failure));
      }
      auto raw = co_await op();
      Attempt<T> outcome = detail::as_attempt(std::move(raw));
      if (outcome.result.ok()) co_return std::move(outcome.result);
      const RetryableError kind = classify_failure(outcome.result.error(), outcome.http_status);
      if (outcome.final_answer || attempt >= config.max_retries || !should_retry(kind, config, idempotent)) {
        co_return std::move(outcome.result);
      }
      KLOG_WARN(kRetryLogTarget, "Request failed, will retry", {"attempt", attempt + 1}, {"max", config.max_retries},
                {"error", outcome.result.error().display()}, {"error_type", to_string(kind)});
      last_failure = std::move(outcome.result).error();
    }
  }
};

}  // namespace korvane::transport::http2
