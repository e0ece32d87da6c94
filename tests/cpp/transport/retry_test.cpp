/*
 * Tests the HTTP/2 retry policy in layers. classify_failure turns an error and the status seen, if
 * any, into a retry class. should_retry decides from that class and the call kind whether to try
 * again, and retry_delay computes the backoff. RetryExecutor::execute combines them into a loop
 * that runs an operation, sleeps through RetryHooks and runs it again. The hooks let tests fix the
 * jitter and record or time the sleeps, and a race against a short timer checks that giving up
 * ends a sleep at once.
 */
#include <chrono>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <gtest/gtest.h>

#include "core/transport/http2/retry.hpp"

namespace korvane::transport::http2 {
namespace {

namespace asio = boost::asio;
using std::chrono::milliseconds;

struct ClassCase {
  const char* what;
  KorvaneError error;
  std::optional<std::uint16_t> status;
  RetryableError expected;
};

TEST(RetryClassification, FollowsWhatHappenedNotTheText) {
  const std::string addr = "127.0.0.1:5030";
  // The expected classes depend on the error kind and on the status passed alongside it. An
  // io_error with status 503 counts as overloaded, and an invalid_response without a status is
  // Unknown. A pool that is backing off is Unknown even when its reason quotes a refusal, and 405
  // and 501 are Unknown rather than client or server errors.
  const ClassCase cases[] = {
      {"refused connect", RuntimeError::connection_failed(addr, "Connection refused (os error 111)"), {},
       RetryableError::Connection},
      {"pool connect timeout", RuntimeError::connection_failed(addr, "Connection timeout to " + addr), {},
       RetryableError::Connection},
      {"pool exhausted", RuntimeError::connection_failed(addr, "Connection pool exhausted for " + addr), {},
       RetryableError::Connection},
      {"pool backing off", RuntimeError::connection_failed(addr, backing_off_reason(addr, {})), {},
       RetryableError::Unknown},
      {"pool backing off after a refusal",
       RuntimeError::connection_failed(addr, backing_off_reason(addr, "Connection failed to " + addr + ": refused")),
       {}, RetryableError::Unknown},
      {"connection closed", RuntimeError::connection_closed("peer went away"), {}, RetryableError::Connection},
      {"body read failed", RuntimeError::io_error("stream reset"), {}, RetryableError::Connection},
      {"request failed", RuntimeError::protocol_error("Request failed: stream closed"), {},
       RetryableError::Connection},
      {"request not built", RuntimeError::protocol_error("Failed to build request: bad header, connection"), {},
       RetryableError::Unknown},
      {"request timeout", RuntimeError::request_timeout(30000), {}, RetryableError::Timeout},
      {"503", RuntimeError::invalid_response("status 503 Service Unavailable: "), 503,
       RetryableError::ServerOverloaded},
      {"500", RuntimeError::invalid_response("status 500 Internal Server Error: boom"), 500,
       RetryableError::ServerError},
      {"502", RuntimeError::invalid_response("status 502 Bad Gateway: "), 502, RetryableError::ServerError},
      {"504 with its timeout phrase", RuntimeError::invalid_response("status 504 Gateway Timeout: "), 504,
       RetryableError::ServerError},
      {"400", RuntimeError::invalid_response("status 400 Bad Request: "), 400, RetryableError::ClientError},
      {"401", RuntimeError::invalid_response("status 401 Unauthorized: "), 401, RetryableError::ClientError},
      {"403", RuntimeError::invalid_response("status 403 Forbidden: "), 403, RetryableError::ClientError},
      {"404", RuntimeError::invalid_response("status 404 Not Found: "), 404, RetryableError::ClientError},
      {"405", RuntimeError::invalid_response("status 405 Method Not Allowed: "), 405, RetryableError::Unknown},
      {"501", RuntimeError::invalid_response("status 501 Not Implemented: "), 501, RetryableError::Unknown},
      // A port holding 503 does not make a 404 an overload.
      {"404 to port 5030", RuntimeError::invalid_response("tell status 404 Not Found to " + addr + ": "), 404,
       RetryableError::ClientError},
      // A body mentioning a connection does not make a 500 a connection failure.
      {"500 mentioning a connection",
       RuntimeError::invalid_response("status 500 Internal Server Error: Connection failed to 10.0.0.1:80: refused"),
       500, RetryableError::ServerError},
      {"body read failed after a 503", RuntimeError::io_error("stream reset"), 503, RetryableError::ServerOverloaded},
      {"status not known", RuntimeError::invalid_response("status 503 Service Unavailable: "), {},
       RetryableError::Unknown},
      {"other text full of keywords", RuntimeError::other("connection refused, timed out, 503 service unavailable"),
       {}, RetryableError::Unknown},
      {"tls", RuntimeError::tls_error("connection reset"), {}, RetryableError::Unknown},
      {"actor error", ActorError(TimeoutError{"fetch", 1500}), {}, RetryableError::Unknown},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(classify_failure(c.error, c.status), c.expected) << c.what << ": " << c.error;
  }
}

TEST(RetryClassification, WhichClassesAreRetried) {
  // Under the default config, asks (the true third argument) also retry timeouts and server
  // errors. Tells retry only connection failures and overload.
  const RetryConfig config;
  struct Row {
    RetryableError error;
    bool ask;
    bool tell;
  };
  for (const Row& row : {Row{RetryableError::Connection, true, true}, Row{RetryableError::ServerOverloaded, true, true},
                         Row{RetryableError::Timeout, true, false}, Row{RetryableError::ServerError, true, false},
                         Row{RetryableError::ClientError, false, false}, Row{RetryableError::Unknown, false, false}}) {
    EXPECT_EQ(should_retry(row.error, config, true), row.ask) << to_string(row.error);
    EXPECT_EQ(should_retry(row.error, config, false), row.tell) << to_string(row.error);
  }
  // Clearing idempotent_only lets a tell retry what an ask would.
  RetryConfig any_call = config;
  any_call.idempotent_only = false;
  EXPECT_TRUE(should_retry(RetryableError::Timeout, any_call, false));
}

TEST(RetryDelay, DoublesFromTheInitialBackoffUpToTheCapWithJitter) {
  const RetryConfig config;
  // Each delay is 100 ms doubled per attempt, multiplied by the jitter factor and truncated to
  // whole milliseconds. For example, attempt 3 at 1.499 gives 400 × 1.499 = 599.6, which becomes
  // 599.
  EXPECT_EQ(retry_delay(config, 1, 1.0), milliseconds(100));
  EXPECT_EQ(retry_delay(config, 2, 1.0), milliseconds(200));
  EXPECT_EQ(retry_delay(config, 3, 1.0), milliseconds(400));
  EXPECT_EQ(retry_delay(config, 1, 0.5), milliseconds(50));
  EXPECT_EQ(retry_delay(config, 1, 1.499), milliseconds(149));
  EXPECT_EQ(retry_delay(config, 2, 1.499), milliseconds(299));
  EXPECT_EQ(retry_delay(config, 3, 1.499), milliseconds(599));
  // For attempt 9, 100 × 2^8 = 25600 ms is capped at 10000. A huge attempt number with factor 1.2
  // gives 12000, so the cap applies before jitter, and the doubling does not overflow.
  EXPECT_EQ(retry_delay(config, 9, 1.0), milliseconds(10000));
  EXPECT_EQ(retry_delay(config, 4000000000u, 1.2), milliseconds(12000));
  RetryConfig steady = config;
  steady.jitter = false;
  // With jitter off, the factor is ignored and the plain doubled delay is used.
  EXPECT_EQ(retry_delay(steady, 2, 0.5), milliseconds(200));
  // The clock-based factor always stays in the half-open range [0.5, 1.5).
  for (int i = 0; i < 100; ++i) {
    const double factor = clock_jitter_factor();
    EXPECT_GE(factor, 0.5);
    EXPECT_LT(factor, 1.5);
  }
}

template <class T>
Result<T> run(asio::io_context& io, asio::awaitable<Result<T>> task) {
  std::optional<Result<T>> out;
  auto body = [&out](asio::awaitable<Result<T>> t) -> asio::awaitable<void> { out.emplace(co_await std::move(t)); };
  asio::co_spawn(io, body(std::move(task)), asio::detached);
  io.run_for(std::chrono::seconds(10));
  if (!out) return RuntimeError::other("did not finish");
  return std::move(*out);
}

// Records the delays instead of sleeping; jitter fixed at 1.
struct Recorder {
  std::vector<milliseconds> delays;
  // A fixed factor of 1 makes each recorded delay the exact backoff. The sleep returns at once, so
  // no real time passes between attempts.
  RetryHooks hooks() {
    RetryHooks h;
    h.jitter_factor = [] { return 1.0; };
    // This lambda captures this, so the Recorder must outlive the executor's run. Each test keeps
    // it on the stack around run.
    h.sleep = [this](milliseconds d) -> asio::awaitable<void> {
      delays.push_back(d);
      co_return;
    };
    return h;
  }
};

// An operation failing with `errors[i]` at its attempt i, and succeeding with
// the attempt number after the last of them.
struct Script {
  std::vector<KorvaneError> errors;
  std::optional<std::uint16_t> status;
  int calls = 0;
  // Attempts are counted from 0, and every failure carries the same status. The success value is
  // errors.size(): two scripted errors give 2 on the third call.
  asio::awaitable<Attempt<int>> operator()() {
    const int n = calls++;
    if (n < static_cast<int>(errors.size())) co_return Attempt<int>{Result<int>(errors[n]), status};
    co_return Attempt<int>{Result<int>(n), std::nullopt};
  }
};

std::vector<KorvaneError> repeated(const KorvaneError& error, int times) {
  return std::vector<KorvaneError>(static_cast<std::size_t>(times), error);
}

TEST(RetryExecutor, ConnectionFailuresAreTriedFourTimesWithThreeDelays) {
  asio::io_context io;
  Recorder recorder;
  std::vector<KorvaneError> errors;
  // Each error gets a distinct message, so the test can tell which attempt's failure came back.
  for (int i = 0; i < 4; ++i) errors.push_back(RuntimeError::connection_failed("10.0.0.1:1", std::to_string(i)));
  Script script{errors, std::nullopt};
  // std::ref makes the executor count calls on this script rather than on a copy, which keeps
  // script.calls meaningful afterwards.
  auto result = run(io, RetryExecutor::execute(RetryConfig{}, false, std::ref(script), recorder.hooks()));
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), errors[3]);  // the last attempt's failure, unchanged
  EXPECT_EQ(script.calls, 4);
  // The default config allows three retries, giving four attempts and delays of 100, 200 and 400
  // ms.
  EXPECT_EQ(recorder.delays, (std::vector<milliseconds>{milliseconds(100), milliseconds(200), milliseconds(400)}));
}

TEST(RetryExecutor, StopsAtOnceOnAFailureThatIsNotRetried) {
  asio::io_context io;
  Recorder recorder;
  // A 404 classifies as ClientError, which is not retried even for an ask.
  Script script{repeated(RuntimeError::invalid_response("status 404 Not Found: "), 4), 404};
  auto result = run(io, RetryExecutor::execute(RetryConfig{}, true, std::ref(script), recorder.hooks()));
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(script.calls, 1);
  EXPECT_TRUE(recorder.delays.empty());
}

TEST(RetryExecutor, TimeoutsAreRetriedForAsksOnly) {
  for (bool idempotent : {true, false}) {
    asio::io_context io;
    Recorder recorder;
    // Two timeouts precede success. An ask reaches it on the third call with two delays, while a
    // tell stops after the first timeout.
    Script script{repeated(RuntimeError::request_timeout(30000), 2), std::nullopt};
    auto result = run(io, RetryExecutor::execute(RetryConfig{}, idempotent, std::ref(script), recorder.hooks()));
    if (idempotent) {
      ASSERT_TRUE(result.ok()) << result.error();
      EXPECT_EQ(result.value(), 2);
      EXPECT_EQ(script.calls, 3);
      EXPECT_EQ(recorder.delays.size(), 2u);
    } else {
      ASSERT_FALSE(result.ok());
      EXPECT_EQ(script.calls, 1);
    }
  }
}

TEST(RetryExecutor, AnOverloadedPeerIsRetriedForTells) {
  asio::io_context io;
  Recorder recorder;
  // The status 503 passed with the error marks the peer as overloaded, which tells do retry.
  Script script{repeated(RuntimeError::invalid_response("tell status 503 Service Unavailable to x: "), 1), 503};
  auto result = run(io, RetryExecutor::execute(RetryConfig{}, false, std::ref(script), recorder.hooks()));
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_EQ(script.calls, 2);
}

TEST(RetryExecutor, TakesOperationsWithoutAStatusAndWithoutAValue) {
  asio::io_context io;
  Recorder recorder;
  int calls = 0;
  // This operation returns a plain Result<void> with no status, and execute accepts it as is.
  auto op = [&calls]() -> asio::awaitable<Result<void>> {
    if (++calls == 1) co_return RuntimeError::connection_closed("gone");
    co_return Result<void>();
  };
  auto result = run(io, RetryExecutor::execute(RetryConfig{}, false, op, recorder.hooks()));
  EXPECT_TRUE(result.ok());
  EXPECT_EQ(calls, 2);
}

// What became of a call whose caller gave up 30 ms into the retry loop's
// first delay, a delay far longer than the test runs: only the caller giving
// up can end it, however late the machine runs the timers.
struct GiveUpOutcome {
  // The caller went on, and whether the loop had ended first.
  bool caller_went_on = false;
  bool retry_finished = false;
  // The context ran out of work: nothing was left waiting.
  bool nothing_left = false;
  int calls = 0;
};

// Races execute against a 30 ms timer with the || operator. When the timer wins, the operator
// cancels the retry branch, so the hooks' sleep has to end on cancellation. The 10-minute backoff
// ensures only that cancellation can end the loop within the 10-second run.
GiveUpOutcome give_up_during_the_first_delay(RetryHooks hooks) {
  using namespace asio::experimental::awaitable_operators;
  asio::io_context io;
  GiveUpOutcome outcome;
  auto op = [&outcome]() -> asio::awaitable<Result<int>> {
    ++outcome.calls;
    co_return RuntimeError::connection_closed("gone");
  };
  RetryConfig slow;
  // Both values are set so the cap cannot shorten the 10-minute delay.
  slow.initial_backoff = std::chrono::minutes(10);
  slow.max_backoff = std::chrono::minutes(10);
  auto give_up = [&io]() -> asio::awaitable<void> {
    asio::steady_timer timer(io, milliseconds(30));
    co_await timer.async_wait(asio::use_awaitable);
  };
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    auto first = co_await (RetryExecutor::execute(slow, true, op, std::move(hooks)) || give_up());
    outcome.caller_went_on = true;
    // Index 0 of the variant means execute finished before the timer.
    outcome.retry_finished = first.index() == 0;
  }, asio::detached);
  io.run_for(std::chrono::seconds(10));
  // stopped() is true here only if run_for returned because no work was left, that is, no timer
  // was still pending.
  outcome.nothing_left = io.stopped();
  return outcome;
}

TEST(RetryExecutor, SleepsOnTheTimerAndStopsWhenTheCallerGivesUp) {
  RetryHooks hooks;
  hooks.jitter_factor = [] { return 1.0; };
  std::vector<bool> slept_through;  // how each sleep on the real timer ended
  hooks.sleep = [&slept_through](milliseconds delay) -> asio::awaitable<void> {
    // timer_sleep returns true when the whole delay elapsed and false when it was cut short.
    const bool whole = co_await timer_sleep(delay);
    slept_through.push_back(whole);
  };
  // The sleep ended because the caller gave up, and nothing was left waiting:
  // the context ran out of work, and nothing was sent after the first attempt.
  const GiveUpOutcome gave_up = give_up_during_the_first_delay(hooks);
  // There was exactly one sleep, and it was interrupted.
  EXPECT_EQ(slept_through, std::vector<bool>{false});
  EXPECT_TRUE(gave_up.caller_went_on);
  EXPECT_TRUE(gave_up.nothing_left);
  EXPECT_FALSE(gave_up.retry_finished);
  EXPECT_EQ(gave_up.calls, 1);

  int calls = 0;
  auto op = [&calls]() -> asio::awaitable<Result<int>> {
    ++calls;
    co_return RuntimeError::connection_closed("gone");
  };
  // Uninterrupted, the real timer waits the whole 100 ms before the second attempt.
  asio::io_context io;
  RetryConfig once;
  // A single retry means two calls with one 100 ms wait between them.
  once.max_retries = 1;
  slept_through.clear();
  const auto before = std::chrono::steady_clock::now();
  auto result = run(io, RetryExecutor::execute(once, true, op, hooks));
  EXPECT_FALSE(result.ok());
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(slept_through, std::vector<bool>{true});
  EXPECT_GE(std::chrono::steady_clock::now() - before, milliseconds(100));
}

// The loop as the client runs it, with the hooks it is given by default: the
// caller giving up ends the real sleep at once, not ten minutes later.
TEST(RetryExecutor, TheDefaultSleepStopsWhenTheCallerGivesUp) {
  // The default hooks use the clock jitter, so the first delay is 5 to 15 minutes. That is still
  // far past the 10-second run, so only giving up can end it.
  const GiveUpOutcome gave_up = give_up_during_the_first_delay(RetryHooks{});
  EXPECT_TRUE(gave_up.caller_went_on);
  EXPECT_TRUE(gave_up.nothing_left);
  EXPECT_FALSE(gave_up.retry_finished);
  EXPECT_EQ(gave_up.calls, 1);
}

}  // namespace
}  // namespace korvane::transport::http2
