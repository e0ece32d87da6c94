// How a request waiting for a stream of its peer is woken, and what it does
// then: a stream coming back, a connection closing, and a waiter that gives up
// each hand the turn to the right request, and requests that come later never
// take a stream before the waiters. Several cases hold a runtime context busy
// so that a woken waiter cannot look at the pool before the test has seen
// what happens meanwhile.
#include <atomic>
#include <chrono>
#include <deque>
#include <future>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <gtest/gtest.h>

#include "core/runtime/runtime.hpp"
#include "core/transport/http2/pool.hpp"
#include "core/transport/http2/stream.hpp"
#include "support/async.hpp"
#include "transport/pool_peer.hpp"
#include "transport/test_server.hpp"

namespace korvane::transport::http2::pool_wake {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test::Reply;
using test::SeenRequest;
using test::TestServer;
using test::pool_peer::ask_within;
using test::pool_peer::Ended;
using test::pool_peer::held_slow_or_pong;

// The test server runs on context 1; the connections the tests open live
// there too (they are opened from it). Waiters run on context 0, which a test
// may hold busy.
constexpr std::size_t kServing = 1;
constexpr std::size_t kWaiting = 0;

// A pool that keeps one connection per peer (and opens one more beside it),
// against a peer that takes one stream per connection: two requests at once
// fill it.
std::shared_ptr<ConnectionPool> one_and_one(std::optional<ConnectionPool::Clock> clock = {}) {
  PoolConfig limits;
  limits.max_connections_per_host = 1;
  limits.connect_timeout = 30s;
  return ConnectionPool::create({}, limits, clock.value_or(ConnectionPool::Clock{}));
}

std::shared_ptr<PooledConnection> hold(std::deque<Exchange>& held, const std::shared_ptr<ConnectionPool>& pool,
                                       SocketAddr addr) {
  return test::pool_peer::hold(held, pool, addr, kServing);
}

// A request under way on a context of the runtime; its outcome once it ends.
class Pending {
 public:
  Pending(std::size_t context, runtime::Task<Ended> task) : state_(std::make_shared<State>()) {
    runtime::spawn(runtime::Runtime::get().executor(context),
                   [](runtime::Task<Ended> task, std::shared_ptr<State> state) -> runtime::Task<void> {
                     auto ended = co_await std::move(task);
                     state->ended.set_value(std::move(ended));
                   }(std::move(task), state_));
    done_ = state_->ended.get_future().share();
  }
  bool ended() const { return done_.wait_for(0s) == std::future_status::ready; }
  // The outcome; waits for it (at most a minute).
  const Ended& get() const {
    EXPECT_EQ(done_.wait_for(60s), std::future_status::ready) << "the request never ended";
    return done_.get();
  }

 private:
  struct State {
    std::promise<Ended> ended;
  };
  std::shared_ptr<State> state_;
  std::shared_future<Ended> done_;
};

// Keeps a runtime context busy until released (or gone): nothing else runs
// there meanwhile, so a task of that context woken now looks only later.
// Made `queued`, it takes its turn behind what the context has queued so far,
// and entered() waits for it.
class BusyContext {
 public:
  enum class Start { Now, Queued };
  explicit BusyContext(std::size_t context, Start start = Start::Now)
      : release_(std::make_shared<std::promise<void>>()) {
    auto entered = std::make_shared<std::promise<void>>();
    entered_ = entered->get_future().share();
    boost::asio::post(runtime::Runtime::get().executor(context),
                      [entered, released = release_->get_future().share()] {
                        entered->set_value();
                        released.wait();
                      });
    if (start == Start::Now) this->entered();
  }
  void entered() { entered_.wait(); }
  BusyContext(const BusyContext&) = delete;
  BusyContext& operator=(const BusyContext&) = delete;
  ~BusyContext() { release(); }
  void release() {
    if (!released_) release_->set_value();
    released_ = true;
  }

 private:
  std::shared_ptr<std::promise<void>> release_;
  std::shared_future<void> entered_;
  bool released_ = false;
};

ConnectionPool::HostState state_of(const std::shared_ptr<ConnectionPool>& pool, SocketAddr addr) {
  auto state = test::run_on(kServing, pool->host_state(addr));
  EXPECT_TRUE(state);
  return state.value_or(ConnectionPool::HostState{});
}

// A peer that takes one stream per connection, a pool that keeps one
// connection to it and opens one beside it, and both streams taken by
// requests the peer has not answered (and has seen): the next request waits.
struct EveryStreamHeld {
  TestServer server{held_slow_or_pong};
  std::shared_ptr<ConnectionPool> pool = one_and_one();
  std::deque<Exchange> held;
  EveryStreamHeld() {
    server.limit_streams(1);
    test::pool_peer::occupy(held, pool, server.addr(), kServing);
    test::pool_peer::occupy(held, pool, server.addr(), kServing);
    EXPECT_TRUE(test::wait_until([&] { return server.seen().size() == 2; }));
  }
  std::size_t waiting() const { return state_of(pool, server.addr()).waiting; }
  Pending ask(std::size_t context, std::string path, std::chrono::milliseconds limit) const {
    return Pending(context, ask_within(pool, server.addr(), std::move(path), limit));
  }
};

// Every stream held and no room for a connection: the request that waits is
// served by the first stream that comes back, with nothing else happening.
TEST(PoolWakes, AStreamComingBackServesTheRequestWaitingForIt) {
  EveryStreamHeld peer;
  ASSERT_EQ(state_of(peer.pool, peer.server.addr()).open, 2u);
  auto waiting = peer.ask(kWaiting, "/ok", 20s);
  ASSERT_TRUE(test::wait_until([&] { return peer.waiting() == 1; }));
  peer.held.pop_front();
  const auto& ended = waiting.get();
  EXPECT_TRUE(ended.ok) << ended.text;
  EXPECT_EQ(ended.text, "pong");
  EXPECT_EQ(peer.server.connections(), 2u);
}

// A request made while a waiter has been woken for a stream, but has not yet
// taken it, queues behind that waiter: neither the path that needs no lock
// nor the one that decides under the table's lock takes the stream first.
TEST(PoolWakes, ARequestMadeWhileAWaiterIsWokenQueuesBehindIt) {
  EveryStreamHeld peer;
  auto first = peer.ask(kWaiting, "/first", 20s);
  ASSERT_TRUE(test::wait_until([&] { return peer.waiting() == 1; }));
  std::optional<Pending> later;
  {
    BusyContext busy(kWaiting);
    // The stream comes back and wakes the first request, which cannot look yet.
    peer.held.pop_front();
    ASSERT_TRUE(test::wait_until([&] { return peer.server.resets() == 1; }));
    // Made on the context of the connections, where the stream is its own.
    later.emplace(peer.ask(kServing, "/later", 20s));
    // Queued behind it, or (wrongly) served in its place.
    EXPECT_TRUE(test::wait_until([&] { return later->ended() || peer.waiting() == 2; }));
    EXPECT_FALSE(later->ended()) << "a later request took the stream: " << later->get().text;
  }
  EXPECT_TRUE(first.get().ok) << first.get().text;
  EXPECT_TRUE(later->get().ok) << later->get().text;
  // The peer got them in that order.
  std::vector<std::string> paths;
  for (const auto& seen : peer.server.seen()) paths.push_back(seen.path);
  EXPECT_EQ(paths, (std::vector<std::string>{"/silent", "/silent", "/first", "/later"}));
}

// A waiter woken for a stream once its time has run out gives the stream up
// to the next waiter instead of keeping the turn, and sends nothing.
TEST(PoolWakes, AWaiterWokenAfterItsTimeHandsItsTurnOnAndSendsNothing) {
  EveryStreamHeld peer;
  auto late = peer.ask(kWaiting, "/late", 300ms);
  ASSERT_TRUE(test::wait_until([&] { return peer.waiting() == 1; }));
  auto next = peer.ask(kServing, "/ok", 30s);
  ASSERT_TRUE(test::wait_until([&] { return peer.waiting() == 2; }));
  {
    BusyContext busy(kWaiting);
    // Its time runs out while its context is busy; only then does its stream come.
    std::this_thread::sleep_for(400ms);
    peer.held.pop_front();
    ASSERT_TRUE(test::wait_until([&] { return peer.server.resets() == 1; }));
  }
  EXPECT_EQ(late.get().text, "Runtime error: Request timeout after 300ms");
  const auto& served = next.get();
  EXPECT_TRUE(served.ok) << served.text;
  for (const auto& seen : peer.server.seen()) EXPECT_NE(seen.path, "/late");
  EXPECT_EQ(peer.waiting(), 0u);
}

// Time that moves only when the test moves it.
struct ManualClock {
  Clock::time_point base = Clock::now();
  std::shared_ptr<std::atomic<std::int64_t>> offset = std::make_shared<std::atomic<std::int64_t>>(0);
  ConnectionPool::Clock reader() const {
    return [base = base, offset = offset] { return base + std::chrono::nanoseconds(offset->load()); };
  }
  void advance(std::chrono::nanoseconds d) { offset->fetch_add(d.count()); }
};

// A peer that takes one stream per connection, a pool that keeps one
// connection to it and opens one beside it, its clock moved only by the test,
// and both streams taken by requests the peer does not answer.
struct BothStreamsTakenOnAFrozenClock {
  TestServer server{held_slow_or_pong};
  ManualClock clock;
  std::shared_ptr<ConnectionPool> pool = one_and_one(clock.reader());
  std::deque<Exchange> unanswered;
  std::vector<std::shared_ptr<PooledConnection>> made;
  BothStreamsTakenOnAFrozenClock() {
    server.limit_streams(1);
    for (int i = 0; i < 2; ++i) made.push_back(test::pool_peer::occupy(unanswered, pool, server.addr(), kServing));
  }
};

// A peer has at most twice max_connections_per_host connections open or being
// made; every way one of them ends gives its place back, so that the peer gets
// a connection again, round after round.
TEST(PoolWakes, EveryConnectionOrAttemptThatEndsGivesItsPlaceBack) {
  {
    SCOPED_TRACE("connections that close once worn out");
    TestServer server(held_slow_or_pong);
    server.limit_streams(1);
    ManualClock clock;
    auto pool = one_and_one(clock.reader());
    for (int round = 0; round < 3; ++round) {
      SCOPED_TRACE(round);
      std::deque<Exchange> held;
      hold(held, pool, server.addr());
      hold(held, pool, server.addr());
      held.clear();
      ASSERT_TRUE(test::wait_until([&] { return server.resets() == 2u * (round + 1); }));
      // Both too old: the next request drops them, and connects once they have closed.
      clock.advance(301s);
      auto next = test::run_on(kWaiting, ask_within(pool, server.addr(), "/ok", 20s));
      EXPECT_TRUE(next.ok) << next.text;
    }
    EXPECT_EQ(server.connections(), 7u);
    EXPECT_LE(server.peak_connections(), 3u);
  }
  {
    SCOPED_TRACE("attempts that fail");
    const SocketAddr dead = test::closed_port();
    ManualClock clock;
    auto pool = one_and_one(clock.reader());
    for (int attempt = 0; attempt < 3; ++attempt) {
      EXPECT_FALSE(test::run_on(kWaiting, ask_within(pool, dead, "/ok", 20s)).ok);
      clock.advance(10s);  // past the back-off
    }
    TestServer back(held_slow_or_pong, std::nullopt, TestServer::Mode::Http2, dead.port());
    auto next = test::run_on(kWaiting, ask_within(pool, dead, "/ok", 20s));
    EXPECT_TRUE(next.ok) << next.text;
  }
  {
    SCOPED_TRACE("attempts their callers give up");
    using namespace boost::asio::experimental::awaitable_operators;
    TestServer server(held_slow_or_pong);
    server.pause();
    auto pool = one_and_one();
    for (int attempt = 0; attempt < 3; ++attempt) {
      const auto index = test::run_on(kWaiting, [](std::shared_ptr<ConnectionPool> pool,
                                                   SocketAddr addr) -> runtime::Task<std::size_t> {
        boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, 50ms);
        auto raced = co_await (pool->get_connection(addr) ||
                               timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable)));
        co_return raced.index();
      }(pool, server.addr()));
      EXPECT_EQ(index, 1u);
      ASSERT_TRUE(test::wait_until([&] { return state_of(pool, server.addr()).open == 0; }));
    }
    server.resume();
    auto next = test::run_on(kWaiting, ask_within(pool, server.addr(), "/ok", 20s));
    EXPECT_TRUE(next.ok) << next.text;
  }
}

// Requests that wait while the peer's back-off window is open, when its last
// connection goes: each one woken learns that nothing is left to wait for and
// hands its turn on, so that every waiter fails at once with the back-off's
// refusal rather than at its limit.
TEST(PoolWakes, WaitersLearnInTurnThatNothingIsLeftToWaitFor) {
  std::optional<TestServer> server(std::in_place, held_slow_or_pong);
  server->limit_streams(1);
  const SocketAddr addr = server->addr();
  // Frozen: the back-off window, once open, stays open.
  ManualClock clock;
  PoolConfig limits;
  limits.max_connections_per_host = 1;
  limits.connect_timeout = 300ms;
  auto pool = ConnectionPool::create({}, limits, clock.reader());
  std::deque<Exchange> held;
  hold(held, pool, addr);
  // An attempt for a second connection fails: the peer takes no new one.
  server->pause();
  EXPECT_NE(test::run_on(kWaiting, ask_within(pool, addr, "/ok", 20s)).text.find("timed out after 300ms"),
            std::string::npos);
  // The peer still answers on the connection it has (a reply dropped here
  // says nothing of it; an answer does), so that requests now wait for its
  // stream rather than fail.
  held.clear();
  ASSERT_TRUE(test::wait_until([&] { return server->resets() == 1; }));
  EXPECT_EQ(test::run_on(kWaiting, ask_within(pool, addr, "/ok", 20s)).text, "pong");
  hold(held, pool, addr);
  std::vector<std::unique_ptr<Pending>> waiting;
  for (int i = 0; i < 5; ++i) {
    waiting.push_back(std::make_unique<Pending>(kWaiting, ask_within(pool, addr, "/ok", 20s)));
    ASSERT_TRUE(test::wait_until([&] { return state_of(pool, addr).waiting == static_cast<std::size_t>(i + 1); }));
  }
  // The peer goes: its connection closes, and with it the last place to wait for.
  server.reset();
  for (auto& w : waiting) {
    const auto& ended = w->get();
    EXPECT_NE(ended.text.find("is backing off due to recent errors"), std::string::npos) << ended.text;
    EXPECT_LT(ended.took, 15s);
  }
}

// A request whose caller gives up on it, waiting for a stream; its outcome,
// or "given up".
runtime::Task<Ended> ask_unless_given_up(std::shared_ptr<ConnectionPool> pool, SocketAddr addr, std::string path,
                                         std::chrono::milliseconds limit, runtime::CancellationToken give_up) {
  using namespace boost::asio::experimental::awaitable_operators;
  auto raced = co_await (ask_within(std::move(pool), addr, std::move(path), limit) || give_up.cancelled());
  if (raced.index() == 1) co_return Ended{false, "given up", {}};
  co_return std::move(std::get<0>(raced));
}

// A waiter failed by a failed attempt whose caller gives up on it before it
// has looked (its wait already cut, its failure set meanwhile) leaves as a
// failed waiter: it takes nothing from the count of waiters woken, so that a
// request made while another waiter is woken for a stream still queues
// behind that one.
TEST(PoolWakes, AFailedWaiterGivenUpLeavesTheWokenWaitersTurnAlone) {
  TestServer server(held_slow_or_pong);
  server.limit_streams(1);
  ManualClock clock;  // frozen: the back-off, once open, stays open
  auto pool = one_and_one(clock.reader());
  const SocketAddr addr = server.addr();
  // The kept connection's stream waits for an answer that never comes.
  auto unanswered = test::pool_peer::send_on(kServing, pool, addr, "/silent");
  ASSERT_TRUE(unanswered.exchange);
  ASSERT_TRUE(test::wait_until([&] { return server.requests() == 1; }));
  // The peer takes no new connection: the next request's attempt hangs.
  server.pause();
  Pending attempt(kServing, ask_within(pool, addr, "/ok", 20s));
  ASSERT_TRUE(test::wait_until([&] { return server.connections() == 2; }));
  auto woken = std::make_unique<Pending>(kWaiting, ask_within(pool, addr, "/woken", 20s));
  ASSERT_TRUE(test::wait_until([&] { return state_of(pool, addr).waiting == 1; }));
  runtime::CancellationToken give_up;
  Pending failed(kWaiting, ask_unless_given_up(pool, addr, "/failed", 20s, give_up));
  ASSERT_TRUE(test::wait_until([&] { return state_of(pool, addr).waiting == 2; }));
  std::optional<Pending> later;
  {
    BusyContext first(kWaiting);
    // Its caller gives up: that runs first once the context is free, and cuts
    // the wait; then the context is held again before the wait has ended.
    give_up.cancel();
    BusyContext second(kWaiting, BusyContext::Start::Queued);
    first.release();
    second.entered();
    // Queued behind the end of that wait: a third hold, then the wake of the
    // first waiter, for the stream its unanswered request gives back.
    BusyContext third(kWaiting, BusyContext::Start::Queued);
    unanswered.exchange.reset();
    ASSERT_TRUE(test::wait_until([&] { return server.resets() == 1; }));
    // The attempt fails with the peer silent meanwhile: the waiter given up
    // is failed too, before its wait has ended.
    server.refuse_parked();
    EXPECT_NE(attempt.get().text.find("HTTP/2 handshake failed"), std::string::npos) << attempt.get().text;
    second.release();
    third.entered();
    // The waiter given up has left; the first waiter, woken, has not looked
    // yet. A request made now queues behind it, or (wrongly) takes its stream.
    later.emplace(kServing, ask_within(pool, addr, "/later", 20s));
    EXPECT_TRUE(test::wait_until([&] { return later->ended() || state_of(pool, addr).waiting == 2; }));
    EXPECT_FALSE(later->ended()) << "a later request took the stream: " << later->get().text;
  }
  EXPECT_EQ(failed.get().text, "given up");
  EXPECT_EQ(woken->get().text, "pong");
  EXPECT_EQ(later->get().text, "pong");
  std::vector<std::string> paths;
  for (const auto& seen : server.seen()) paths.push_back(seen.path);
  EXPECT_EQ(paths, (std::vector<std::string>{"/silent", "/woken", "/later"}));
}

// When an attempt to connect fails, a peer that answered meanwhile (a held
// reply counts when its connection ends, whatever ended it) is not taken for
// silent: its waiters keep their turns while a connection of its is still
// open, and are served once a stream of it comes back; with no connection
// left, each learns so at once from the back-off instead of waiting out its
// limit.
TEST(PoolWakes, AnAttemptThatFailsAfterThePeerAnsweredLeavesNoWaiterStranded) {
  struct Case {
    const char* name;
    std::size_t limit;
    bool one_left;
  };
  const Case cases[] = {
      {"a connection of the peer's still open", 2, true},
      {"the peer's last connection closed", 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestServer server(held_slow_or_pong);
    server.limit_streams(1);
    ManualClock clock;  // frozen: the back-off, once open, stays open
    PoolConfig limits;
    limits.max_connections_per_host = c.limit;
    limits.connect_timeout = 30s;
    auto pool = ConnectionPool::create({}, limits, clock.reader());
    const SocketAddr addr = server.addr();
    std::deque<Exchange> held;
    const auto closing = hold(held, pool, addr);
    if (c.one_left) hold(held, pool, addr);
    ASSERT_TRUE(closing);
    // The peer takes no new connection: the next request's attempt hangs,
    // and the requests after it wait.
    server.pause();
    Pending attempt(kWaiting, ask_within(pool, addr, "/ok", 20s));
    ASSERT_TRUE(test::wait_until([&] { return server.connections() == held.size() + 1; }));
    std::vector<std::unique_ptr<Pending>> waiting;
    for (std::size_t i = 0; i < 2; ++i) {
      waiting.push_back(std::make_unique<Pending>(kWaiting, ask_within(pool, addr, "/ok", 20s)));
      ASSERT_TRUE(test::wait_until([&] { return state_of(pool, addr).waiting == i + 1; }));
    }
    // A connection ends, with a reply the peer had answered on it.
    closing->sender->close();
    ASSERT_TRUE(test::wait_until([&] { return state_of(pool, addr).open == held.size(); }));
    // Then the attempt fails.
    server.refuse_parked();
    EXPECT_NE(attempt.get().text.find("HTTP/2 handshake failed"), std::string::npos) << attempt.get().text;
    if (c.one_left) {
      EXPECT_EQ(state_of(pool, addr).waiting, 2u);
      held.pop_back();
      for (auto& w : waiting) EXPECT_EQ(w->get().text, "pong");
    } else {
      for (auto& w : waiting) {
        EXPECT_NE(w->get().text.find("is backing off due to recent errors"), std::string::npos) << w->get().text;
        EXPECT_LT(w->get().took, 10s);
      }
    }
  }
}

// A cleanup pass that drops connections still carrying streams (too old
// here) frees their places: a request waiting at the bound is woken and
// connects, while the requests under way on them go on. Of the two, one
// leaves (as many as the pool keeps may be open outside its lists); the other
// is held over.
TEST(PoolWakes, ACleanupPassThatFreesPlacesWakesAWaiter) {
  BothStreamsTakenOnAFrozenClock peer;
  auto& [server, clock, pool, held, made] = peer;
  auto waiting = Pending(kWaiting, ask_within(pool, server.addr(), "/ok", 20s));
  ASSERT_TRUE(test::wait_until([&] { return state_of(pool, server.addr()).waiting == 1; }));
  clock.advance(301s);
  test::run_on(kServing, pool->cleanup());
  const auto& ended = waiting.get();
  EXPECT_EQ(ended.text, "pong");
  EXPECT_LT(ended.took, 10s);
  const auto state = state_of(pool, server.addr());
  EXPECT_EQ(state.open, 2u);
  EXPECT_EQ(state.retired, 1u);
  EXPECT_EQ(state.held_over, 1u);
  EXPECT_EQ(server.open_connections(), 3u);
}

// Waits (on the caller's thread, at most 10 s) until `looks` has reached `n`.
void wait_for_looks(const std::atomic<int>& looks, int n) {
  EXPECT_TRUE(test::wait_until([&] { return looks.load() >= n; }, 10s)) << looks.load() << " looks";
}

// Connections worn out by their first request, each carrying a request the
// peer has not answered on the one stream it allows: the first leaves the
// lists, the next ones are held over (one connection may be open outside the
// lists), and the peer is at its bound. A request waits; once the request on
// the connection that left is given up, the stream coming back wakes the
// waiter, which finds nothing yet and waits again; only then (a hook holds
// the close back) does that connection close, which wakes it once more: a
// connection held over leaves in its turn, and a new connection serves it.
TEST(PoolWakes, AConnectionOutsideTheListsClosingLetsAHeldOverOneLeave) {
  TestServer server(held_slow_or_pong);
  server.limit_streams(1);
  PoolConfig limits;
  limits.max_connections_per_host = 1;
  limits.max_requests_per_connection = 1;
  limits.connect_timeout = 30s;
  auto pool = ConnectionPool::create({}, limits);
  std::atomic<int> looks{0};
  std::atomic<bool> hold_close{false};
  ConnectionPool::Hooks hooks;
  hooks.looked = [&] { ++looks; };
  hooks.closing = [&] {
    if (hold_close.exchange(false)) wait_for_looks(looks, 2);
  };
  pool->set_hooks(hooks);
  std::deque<Exchange> unanswered;
  for (int i = 0; i < 3; ++i) {
    auto sent = test::pool_peer::send_on(kServing, pool, server.addr(), "/silent");
    ASSERT_TRUE(sent.exchange);
    unanswered.push_back(std::move(*sent.exchange));
  }
  looks = 0;
  auto waiting = Pending(kWaiting, ask_within(pool, server.addr(), "/ok", 10s));
  ASSERT_TRUE(test::wait_until([&] { return state_of(pool, server.addr()).waiting == 1; }));
  auto state = state_of(pool, server.addr());
  EXPECT_EQ(state.retired, 1u);
  EXPECT_EQ(state.held_over, 2u);
  EXPECT_EQ(looks.load(), 1);
  hold_close = true;
  unanswered.pop_front();
  const auto& ended = waiting.get();
  EXPECT_EQ(ended.text, "pong");
  // The scenario: the waiter looked between the stream and the close.
  EXPECT_FALSE(hold_close.load());
  EXPECT_GE(looks.load(), 3);
  EXPECT_EQ(server.connections(), 4u);
  state = state_of(pool, server.addr());
  EXPECT_EQ(state.retired, 1u);
  EXPECT_EQ(state.held_over, 1u);
}

// A connection past its limits whose last stream comes back while a cleanup
// pass is deciding to hold it over (after the pass counted its streams, before
// it marked it; a hook gives the stream back there): the stream's own look
// found it not held over yet, so the pass looks again and lets it go at once,
// rather than keep it held over, empty, until a later pass.
TEST(PoolWakes, AConnectionWhoseLastStreamComesBackAsItIsHeldOverLeaves) {
  BothStreamsTakenOnAFrozenClock peer;
  auto& [server, clock, pool, unanswered, made] = peer;
  ASSERT_NE(made[0], made[1]);
  // Both too old: one leaves the lists carrying its stream, the other is held
  // over; the first pass settles that.
  clock.advance(301s);
  test::run_on(kWaiting, pool->cleanup());
  auto state = state_of(pool, server.addr());
  ASSERT_EQ(state.retired, 1u);
  ASSERT_EQ(state.held_over, 1u);
  std::atomic<bool> armed{true};
  ConnectionPool::Hooks hooks;
  hooks.holding_over = [&] {
    if (!armed.exchange(false)) return;
    // The connection held over (the later one: the earlier, first in the
    // lists, left) gives its stream back, and its hook has run (the
    // connection's context has gone past it), before the pass marks it.
    unanswered.pop_back();
    EXPECT_TRUE(test::wait_until([&] { return made[1]->sender->streams_taken() == 0; }, 10s));
    test::run_on(kServing, []() -> runtime::Task<void> { co_return; }());
  };
  pool->set_hooks(hooks);
  test::run_on(kWaiting, pool->cleanup());
  EXPECT_FALSE(armed.load());
  state = state_of(pool, server.addr());
  EXPECT_EQ(state.held_over, 0u);
  EXPECT_EQ(state.connections + state.extra, 0u);
  // It closes: only the one that left carrying its request stays open.
  made.clear();
  EXPECT_TRUE(test::wait_until([&] { return server.open_connections() == 1; })) << server.open_connections();
}

// Requests under way on every stream at the bound, answered with streamed
// replies that are then held: once they have begun, the connections carry
// nothing but held replies and no longer count against the bound, and the
// request that waited meanwhile is woken to open a connection of its own,
// rather than wait for a stream that never comes back. The peer's context is
// held busy until the request waits, so that the replies begin only then.
TEST(PoolWakes, ConnectionsFilledWithHeldRepliesWakeARequestWaitingAtTheBound) {
  TestServer server(held_slow_or_pong);
  server.limit_streams(1);
  auto pool = one_and_one();
  const SocketAddr addr = server.addr();
  std::deque<Exchange> held;
  for (int i = 0; i < 2; ++i) {
    auto sent = test::pool_peer::send_on(kServing, pool, addr, "/held-late");
    ASSERT_TRUE(sent.exchange);
    held.push_back(std::move(*sent.exchange));
  }
  ASSERT_TRUE(test::wait_until([&] { return server.seen().size() == 2; }));
  auto state_here = [&] { return test::run_on(kWaiting, pool->host_state(addr)).value(); };
  std::optional<Pending> waiting;
  {
    BusyContext busy(kServing);
    waiting.emplace(kWaiting, ask_within(pool, addr, "/ok", 5s));
    ASSERT_TRUE(test::wait_until([&] { return state_here().waiting == 1; }));
    EXPECT_EQ(state_here().all_held, 0u);
  }
  const auto& ended = waiting->get();
  EXPECT_EQ(ended.text, "pong");
  EXPECT_LT(ended.took, 4s);
  const auto state = state_here();
  EXPECT_EQ(state.all_held, 2u);
  EXPECT_EQ(state.open, 3u);
  EXPECT_EQ(server.connections(), 3u);
}

// Connections that take no new request (their stream ids nearly used up)
// leave the lists whatever else is open outside them, still carrying their
// held replies, and the peer is served on a new connection, up to three open
// in all: with three open and none taking requests, a request is refused at
// once; once one of them has closed, a new connection serves again.
TEST(PoolWakes, ConnectionsThatTakeNoRequestLeaveWithinTheBound) {
  TestServer server(held_slow_or_pong);
  PoolConfig limits;
  limits.max_connections_per_host = 1;
  limits.connect_timeout = 30s;
  auto pool = ConnectionPool::create({}, limits);
  std::deque<Exchange> held;
  for (int i = 0; i < 3; ++i) {
    auto conn = hold(held, pool, server.addr());
    ASSERT_TRUE(conn);
    conn->sender->skip_stream_ids(std::numeric_limits<std::int32_t>::max() - 200);
    EXPECT_EQ(test::run_on(kWaiting, ask_within(pool, server.addr(), "/ok", 5s)).text, "pong");
    EXPECT_TRUE(conn->sender->is_closed());
  }
  const auto refused = test::run_on(kWaiting, ask_within(pool, server.addr(), "/ok", 5s));
  const std::string addr_text = korvane::to_string(server.addr());
  EXPECT_EQ(refused.text, "Runtime error: Connection failed to " + addr_text + ": Connection pool exhausted for " +
                              addr_text);
  EXPECT_EQ(server.connections(), 3u);
  EXPECT_EQ(state_of(pool, server.addr()).retired, 3u);
  held.pop_front();
  ASSERT_TRUE(test::wait_until([&] { return state_of(pool, server.addr()).retired == 2; }));
  EXPECT_EQ(test::run_on(kWaiting, ask_within(pool, server.addr(), "/ok", 5s)).text, "pong");
  EXPECT_EQ(server.connections(), 4u);
}

// At the bound no attempt can start to tell whether a peer still answers: its
// connections are pinged while requests wait, again and again. A peer that
// answers keeps its waiters, each served in turn or ending at its own limit;
// one that stops sending anything back (a stopped process) fails them after
// the connect timeout, as a failed attempt does below the bound, and the
// back-off then refuses the next request at once while the peer still says
// nothing.
TEST(PoolWakes, AtTheBoundAPeerThatAnswersNoPingFailsItsWaiters) {
  for (bool stopped : {false, true}) {
    SCOPED_TRACE(stopped ? "the peer stops" : "the peer answers");
    TestServer server(held_slow_or_pong);
    server.limit_streams(1);
    ManualClock clock;  // frozen: the back-off, once open, stays open
    PoolConfig limits;
    limits.max_connections_per_host = 1;
    limits.connect_timeout = 300ms;
    auto pool = ConnectionPool::create({}, limits, clock.reader());
    const SocketAddr addr = server.addr();
    const std::string addr_text = korvane::to_string(addr);
    std::deque<Exchange> held;
    // Sent from the waiting context: the connections live there, apart from
    // the peer's context, which stops.
    test::pool_peer::occupy(held, pool, addr, kWaiting);
    test::pool_peer::occupy(held, pool, addr, kWaiting);
    ASSERT_EQ(test::run_on(kWaiting, pool->host_state(addr))->open, 2u);
    std::vector<std::unique_ptr<Pending>> waiting;
    for (int i = 0; i < 3; ++i) {
      waiting.push_back(std::make_unique<Pending>(kWaiting, ask_within(pool, addr, "/ok", 4s)));
    }
    // The peer answered a first round of pings (one per connection), since a
    // second came.
    ASSERT_TRUE(test::wait_until([&] { return server.pings() >= 4; }, 3s)) << server.pings() << " pings";
    const auto stopped_at = Clock::now();
    std::optional<BusyContext> stop;
    if (stopped) stop.emplace(kServing);
    for (auto& w : waiting) {
      const auto& ended = w->get();
      if (stopped) {
        EXPECT_EQ(ended.text, "Runtime error: Connection failed to " + addr_text + ": no answer from " + addr_text +
                                  " to a ping within 300ms");
        EXPECT_LT(Clock::now() - stopped_at, 2s);
      } else {
        EXPECT_EQ(ended.text, "Runtime error: Request timeout after 4000ms");
      }
    }
    if (stopped) {
      const auto refused = test::run_on(kWaiting, ask_within(pool, addr, "/ok", 3s));
      EXPECT_NE(refused.text.find("is backing off due to recent errors (last failure: no answer from"),
                std::string::npos)
          << refused.text;
      EXPECT_LT(refused.took, 1s);
    } else {
      // Nobody waits any more: the pings stop.
      EXPECT_TRUE(test::wait_until([&] { return !test::run_on(kWaiting, pool->host_state(addr))->probing; }));
    }
  }
}

// A peer that answers requests but no ping (a relay in front of it drops
// them) shows that it is alive by the replies it ends to requests sent after
// a ping: asks through it that wait at the bound are all served in turn, none
// failed as silent, while its connections were pinged.
TEST(PoolWakes, AtTheBoundRepliesToRequestsSentAfterThePingShowThePeerAlive) {
  TestServer server(held_slow_or_pong);
  server.limit_streams(2);
  server.drop_pings();
  PoolConfig limits;
  limits.max_connections_per_host = 1;
  limits.connect_timeout = 300ms;
  auto pool = ConnectionPool::create({}, limits);
  constexpr std::size_t kAsks = 300;
  std::vector<std::unique_ptr<Pending>> asks;
  for (std::size_t i = 0; i < kAsks; ++i) {
    asks.push_back(std::make_unique<Pending>(i % 2, ask_within(pool, server.addr(), "/slow", 30s)));
  }
  std::size_t answered = 0;
  std::string failure;
  for (const auto& ask : asks) {
    if (ask->get().ok) {
      ++answered;
    } else {
      failure = ask->get().text;
    }
  }
  EXPECT_EQ(answered, kAsks) << failure;
  // The scenario: asks waited at the bound while its connections were pinged.
  EXPECT_GT(state_of(pool, server.addr()).peak_waiting, 100u);
  EXPECT_GT(server.pings(), 0u);
}

}  // namespace
}  // namespace korvane::transport::http2::pool_wake
