#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "core/runtime/runtime.hpp"
#include "core/transport/http2/pool.hpp"
#include "support/async.hpp"
#include "transport/pool_peer.hpp"
#include "transport/test_server.hpp"

namespace korvane::transport::http2 {
namespace {

using namespace std::chrono_literals;
using test::Reply;
using test::SeenRequest;
using test::TestServer;

// Time that moves only when the test moves it.
struct ManualClock {
  std::chrono::steady_clock::time_point base = std::chrono::steady_clock::now();
  std::shared_ptr<std::atomic<std::int64_t>> offset = std::make_shared<std::atomic<std::int64_t>>(0);
  ConnectionPool::Clock reader() const {
    return [base = base, offset = offset] { return base + std::chrono::nanoseconds(offset->load()); };
  }
  void advance(std::chrono::nanoseconds d) { offset->fetch_add(d.count()); }
};

Reply ok(const SeenRequest&) { return Reply{200, {}, "ok"}; }

// Which connection each lease gets: the pooled one while it passes the
// health tests (limits inclusive), a new one once it does not; cleanup then
// drops the worn one.
TEST(ConnectionPool, ReusesWhileHealthyAndReplacesWornConnections) {
  struct Case {
    const char* name;
    PoolConfig limits;
    std::chrono::seconds wait;
    bool reused;
  };
  PoolConfig base;
  PoolConfig three_requests = base;
  three_requests.max_requests_per_connection = 3;
  const Case cases[] = {
      {"idle exactly 60 s", base, 60s, true},
      {"idle 61 s", base, 61s, false},
      {"lifetime 301 s", [] { PoolConfig c; c.idle_timeout.reset(); return c; }(), 301s, false},
      {"three requests", three_requests, 0s, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestServer server(ok);
    ManualClock clock;
    auto pool = ConnectionPool::create({}, c.limits, clock.reader());
    auto lease = [&] { return test::run(pool->get_connection(server.addr())).value().connection(); };
    auto first = lease();
    EXPECT_EQ(lease(), first);
    EXPECT_EQ(lease(), first);
    clock.advance(c.wait);
    auto next = lease();
    EXPECT_EQ(next == first, c.reused);
    EXPECT_EQ(server.connections(), c.reused ? 1u : 2u);
    test::run(pool->cleanup());
    EXPECT_EQ(test::run(pool->host_state(server.addr()))->connections, 1u);
  }
}

// A worn connection gives its place up to its replacement at once: with one
// place per peer, the replacement is pooled and reused, not one connection
// per request until the next cleanup pass.
TEST(ConnectionPool, AReplacementTakesTheWornConnectionsPlace) {
  TestServer server(ok);
  PoolConfig limits;
  limits.max_requests_per_connection = 2;
  limits.max_connections_per_host = 1;
  auto pool = ConnectionPool::create({}, limits);
  std::vector<std::shared_ptr<PooledConnection>> leased;
  for (int i = 0; i < 4; ++i) leased.push_back(test::run(pool->get_connection(server.addr())).value().connection());
  EXPECT_EQ(leased[1], leased[0]);
  EXPECT_NE(leased[2], leased[0]);
  EXPECT_EQ(leased[3], leased[2]);
  EXPECT_EQ(server.connections(), 2u);
  EXPECT_EQ(test::run(pool->host_state(server.addr()))->connections, 1u);
}

// A connection near the end of its stream ids takes no new request once one
// more has gone out on it: that request is answered, the next goes on a new
// connection, and the next cleanup pass drops the spent one. "Near" keeps ids
// for every stream the peer allows and a spare of 1,024 beyond them, so that
// requests that took a stream as the ids ran short still find one: with the
// peer's 100 streams and 500 more ids left it is spent; with 1,100 more it
// still serves.
TEST(ConnectionPool, AConnectionRunningOutOfStreamIdsIsReplaced) {
  struct Case {
    std::int32_t ids_beyond_peer_streams;
    bool spent;
  };
  for (const Case c : {Case{500, true}, Case{1100, false}}) {
    SCOPED_TRACE(testing::Message() << c.ids_beyond_peer_streams << " ids left beyond the peer's streams");
    TestServer server(ok);
    auto pool = ConnectionPool::create({}, PoolConfig{});
    auto ask = [&](std::int32_t ids_left) {
      auto guard = test::run(pool->get_connection(server.addr()));
      EXPECT_TRUE(guard.ok());
      if (!guard.ok()) return std::pair{std::shared_ptr<PooledConnection>{}, std::string()};
      if (ids_left != 0) {
        EXPECT_EQ(guard.value().get().peer_streams(), 100u);
        guard.value().get().skip_stream_ids(std::numeric_limits<std::int32_t>::max() - 2 * ids_left);
      }
      auto exchange = guard.value().submit(test::pool_peer::request_for("/"));
      auto head = test::run(exchange.head());
      auto body = head.ok() ? test::run(exchange.body()) : Result<Bytes>(head.error());
      const std::string text = body.ok() ? std::string(as_text(body.value())) : body.error().display();
      return std::pair{guard.value().connection(), text};
    };
    const auto [first, answer] = ask(100 + c.ids_beyond_peer_streams);
    EXPECT_EQ(answer, "ok");
    ASSERT_TRUE(first);
    EXPECT_EQ(first->sender->is_closed(), c.spent);
    const auto [next, next_answer] = ask(0);
    EXPECT_EQ(next_answer, "ok");
    EXPECT_EQ(next != first, c.spent);
    EXPECT_EQ(server.connections(), c.spent ? 2u : 1u);
    test::run(pool->cleanup());
    EXPECT_EQ(test::run(pool->host_state(server.addr()))->connections, 1u);
  }
}

// A connection opened beside the kept ones (the kept ones had no stream free)
// takes the place of a kept connection that leaves, rather than leaving in
// turn once idle and having a new one made in its place.
TEST(ConnectionPool, AConnectionOpenedBesideTheKeptOnesTakesTheFreedPlace) {
  TestServer server(ok);
  server.limit_streams(1);
  PoolConfig limits;
  limits.max_requests_per_connection = 2;
  limits.max_connections_per_host = 1;
  auto pool = ConnectionPool::create({}, limits);
  auto lease = [&] { return test::run(pool->get_connection(server.addr())).value(); };
  std::optional<ConnectionGuard> kept = lease();
  const auto beside = lease().connection();  // the kept one had no stream free
  ASSERT_NE(beside, kept->connection());
  kept.reset();
  lease();  // the kept connection's second and last request
  test::run(pool->cleanup());
  // The worn connection is gone and the other one kept in its place.
  EXPECT_EQ(test::run(pool->host_state(server.addr()))->connections, 1u);
  EXPECT_TRUE(test::wait_until([&] { return test::run(pool->host_state(server.addr()))->open == 1; }));
  EXPECT_EQ(lease().connection(), beside);
  EXPECT_EQ(server.connections(), 2u);
}

// The kept connections and those opened beside them (the kept ones had no
// stream free) after a cleanup pass: a new connection is kept only while the
// peer has fewer than max_connections_per_host kept; those beside take every
// place the kept ones leave; and one beside them that is idle leaves while a
// kept one has a stream free, and stays while none has.
TEST(ConnectionPool, ACleanupPassFillsTheKeptPlacesAndDropsIdleConnectionsBeside) {
  struct Case {
    const char* name;
    std::size_t limit;
    // Replies held at first, and then, 200 s later, more of them.
    std::size_t first, later;
    // Those still held at the pass (the first ones), the rest let go.
    std::size_t still_held;
    std::size_t kept, open;
  };
  const Case cases[] = {
      {"one beside an idle kept one leaves", 1, 2, 0, 0, 1, 1},
      {"one beside a kept one with no stream free stays", 1, 2, 0, 1, 1, 2},
      {"two beside take the places of two kept ones too old", 2, 2, 2, 0, 2, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestServer server(test::pool_peer::held_slow_or_pong);
    server.limit_streams(1);
    ManualClock clock;
    PoolConfig limits;
    limits.max_connections_per_host = c.limit;
    limits.idle_timeout.reset();
    auto pool = ConnectionPool::create({}, limits, clock.reader());
    std::deque<Exchange> held;
    for (std::size_t i = 0; i < c.first; ++i) test::pool_peer::hold(held, pool, server.addr(), 0);
    if (c.later != 0) clock.advance(200s);
    for (std::size_t i = 0; i < c.later; ++i) test::pool_peer::hold(held, pool, server.addr(), 0);
    // Every connection holds one reply; the first ones made are kept.
    ASSERT_EQ(server.connections(), c.first + c.later);
    EXPECT_EQ(test::run(pool->host_state(server.addr()))->connections, c.limit);
    // The first ones made are too old by now, the later ones not.
    if (c.later != 0) clock.advance(150s);
    while (held.size() > c.still_held) held.pop_back();
    ASSERT_TRUE(test::wait_until([&] { return server.resets() == c.first + c.later - c.still_held; }));
    test::run(pool->cleanup());
    EXPECT_EQ(test::run(pool->host_state(server.addr()))->connections, c.kept);
    EXPECT_TRUE(test::wait_until([&] {
      auto state = test::run(pool->host_state(server.addr()));
      return state->open == c.open && state->retired == 0;
    })) << test::run(pool->host_state(server.addr()))->open << " open";
    EXPECT_TRUE(test::wait_until([&] { return server.open_connections() == c.open; }));
  }
}

// A context that sends while the pooled connections are leased gets one of its
// own, up to the per-peer limit; a connection no lease holds serves any
// context, and a leased one is shared once the limit is reached.
TEST(ConnectionPool, BusyConnectionsGiveEachSendingContextItsOwn) {
  if (runtime::Runtime::get().size() < 3) GTEST_SKIP() << "needs three runtime contexts";
  struct Case {
    const char* name;
    std::size_t limit;
    bool first_held;
    std::size_t connections;
  };
  const Case cases[] = {
      {"first held: a second context opens its own", 10, true, 2},
      {"first given back: it is reused", 10, false, 1},
      {"first held at the limit: it is shared", 1, true, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestServer server(ok);
    PoolConfig limits;
    limits.max_connections_per_host = c.limit;
    auto pool = ConnectionPool::create({}, limits);
    auto lease_on = [&](std::size_t context) {
      auto& rt = runtime::Runtime::get();
      return runtime::block_on(pool->get_connection(server.addr()), rt.executor(context)).value();
    };
    std::optional<ConnectionGuard> first = lease_on(0);
    EXPECT_EQ(first->connection()->home, std::optional<std::size_t>(0));
    if (!c.first_held) first.reset();
    auto second = lease_on(1);
    EXPECT_EQ(server.connections(), c.connections);
    EXPECT_EQ(test::run(pool->host_state(server.addr()))->connections, c.connections);
    // The context that has a connection keeps to it.
    if (c.connections == 2) {
      EXPECT_EQ(second.connection()->home, std::optional<std::size_t>(1));
      EXPECT_EQ(lease_on(1).connection(), second.connection());
      ASSERT_TRUE(first);
      EXPECT_EQ(lease_on(0).connection(), first->connection());
    }
  }
}

// Requests that find no connection share the attempt under way instead of
// each opening one.
TEST(ConnectionPool, ConcurrentFirstRequestsShareOneConnectionAttempt) {
  TestServer server(ok);
  auto pool = ConnectionPool::create({});
  std::atomic<int> leased{0};
  std::atomic<int> failed{0};
  for (int i = 0; i < 64; ++i) {
    runtime::spawn(runtime::Runtime::get().executor(static_cast<std::size_t>(i)),
                   [](std::shared_ptr<ConnectionPool> pool, SocketAddr addr, std::atomic<int>& leased,
                      std::atomic<int>& failed) -> runtime::Task<void> {
                     auto guard = co_await pool->get_connection(addr);
                     ++(guard.ok() ? leased : failed);
                   }(pool, server.addr(), leased, failed));
  }
  ASSERT_TRUE(test::wait_until([&] { return leased + failed == 64; }));
  EXPECT_EQ(failed.load(), 0);
  EXPECT_LE(server.connections(), 10u);
  EXPECT_LE(test::run(pool->host_state(server.addr()))->connections, 10u);
}

// A lease takes one of its connection's streams from the moment the pool
// picks the connection, and the stream comes back exactly once however its
// request ends: answered, never handed over, abandoned, timed out, or cut by
// the connection's end (also one handed over after that end).
TEST(ConnectionPool, LeasesGiveTheirStreamBackOnceOnEveryPath) {
  auto script = [](const SeenRequest& r) {
    if (r.path == "/silent") return Reply{200, {}, "", false, true};
    if (r.path == "/held") return Reply{200, {{"x-response-type", "stream"}}, "a", true};
    return Reply{200, {}, "ok"};
  };
  auto request = [](std::string path, std::optional<std::chrono::nanoseconds> head_timeout = {}) {
    ClientRequest r;
    r.authority = "test";
    r.path = std::move(path);
    r.body = Bytes{};
    r.body_mode = BodyMode::StreamIfMarked;
    r.head_timeout = head_timeout;
    return r;
  };
  struct Lease {
    ConnectionPool& pool;
    std::optional<TestServer>& server;
    ConnectionGuard guard;
    ClientConnection& conn;
  };
  struct Case {
    const char* name;
    std::function<void(Lease&)> path;
  };
  const Case cases[] = {
      {"answered",
       [&](Lease& l) {
         auto exchange = l.guard.submit(request("/ok"));
         ASSERT_TRUE(test::run(exchange.head()).ok());
         EXPECT_EQ(std::string(as_text(test::run(exchange.body()).value())), "ok");
       }},
      {"never handed over", [](Lease&) {}},
      {"abandoned while its head is awaited",
       [&](Lease& l) {
         auto exchange = l.guard.submit(request("/silent"));
         ASSERT_TRUE(test::wait_until([&] { return l.server->requests() == 1; }));
       }},
      {"timed out",
       [&](Lease& l) {
         auto exchange = l.guard.submit(request("/silent", 20ms));
         auto head = test::run(exchange.head());
         ASSERT_FALSE(head.ok());
         EXPECT_TRUE(head.error().is(RuntimeErrorKind::RequestTimeout)) << head.error().display();
         EXPECT_TRUE(test::wait_until([&] { return l.conn.streams_taken() == 0; }));
       }},
      {"cut by the connection's end",
       [&](Lease& l) {
         auto late = test::run(l.pool.get_connection(l.server->addr())).value();
         ASSERT_EQ(&late.get(), &l.conn);
         auto held = l.guard.submit(request("/held"));
         ASSERT_TRUE(test::run(held.head()).ok());
         EXPECT_EQ(l.conn.streams_taken(), 2u);
         l.server.reset();
         ASSERT_TRUE(test::wait_until([&] { return l.conn.is_closed(); }));
         EXPECT_TRUE(test::wait_until([&] { return l.conn.streams_taken() == 1; }));
         auto refused = late.submit(request("/ok"));
         EXPECT_FALSE(test::run(refused.head()).ok());
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<TestServer> server(std::in_place, script);
    auto pool = ConnectionPool::create({});
    std::shared_ptr<PooledConnection> conn;
    {
      auto guard = test::run(pool->get_connection(server->addr())).value();
      conn = guard.connection();
      EXPECT_EQ(conn->sender->streams_taken(), 1u);
      Lease lease{*pool, server, std::move(guard), *conn->sender};
      c.path(lease);
    }
    EXPECT_TRUE(test::wait_until([&] { return conn->sender->streams_taken() == 0; }))
        << conn->sender->streams_taken() << " streams still taken";
  }
}

// A peer that allows no stream at all cannot serve a request: connecting to
// it fails at once, as a failed attempt, rather than leaving the request
// waiting for a stream that never comes.
TEST(ConnectionPool, APeerThatAllowsNoStreamsFailsTheAttempt) {
  TestServer server(ok);
  server.limit_streams(0);
  auto pool = ConnectionPool::create({});
  auto refused = test::run(pool->get_connection(server.addr()));
  ASSERT_FALSE(refused.ok());
  const std::string addr = korvane::to_string(server.addr());
  EXPECT_EQ(refused.error().display(), "Runtime error: Connection failed to " + addr +
                                           ": HTTP/2 handshake failed with " + addr +
                                           ": the peer allows no concurrent streams");
  EXPECT_EQ(test::run(pool->host_state(server.addr()))->consecutive_failures, 1u);
}

TEST(ConnectionPool, BackoffWindowsAndExhaustedPermits) {
  const SocketAddr dead = test::closed_port();
  const std::string addr = korvane::to_string(dead);
  ManualClock clock;
  auto pool = ConnectionPool::create({}, PoolConfig{}, clock.reader());
  // Window after n failures: 100 ms x 2^min(n, 6).
  for (std::uint32_t failures = 1; failures <= 7; ++failures) {
    SCOPED_TRACE(failures);
    auto refused = test::run(pool->get_connection(dead));
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(test::run(pool->host_state(dead))->consecutive_failures, failures);
    const auto window = 100ms * (1 << std::min<std::uint32_t>(failures, 6));
    clock.advance(window - 1ms);
    auto backing_off = test::run(pool->get_connection(dead));
    ASSERT_FALSE(backing_off.ok());
    // The refusal carries the cause of the failure that opened the window.
    EXPECT_EQ(backing_off.error().display(), "Runtime error: Connection failed to " + addr + ": Connection to " +
                                                 addr + " is backing off due to recent errors (last failure: " +
                                                 refused.error().runtime().text(1) + ")");
    EXPECT_TRUE(refused.error().runtime().text(1).starts_with("Connection failed to " + addr + ": "));
    clock.advance(1ms);
  }
  // The peer comes back: a success resets the count, so that when it goes
  // again the window starts over at 200 ms, not at 6.4 s.
  clock.advance(6400ms);
  std::shared_ptr<PooledConnection> served;
  {
    TestServer restarted(ok, std::nullopt, TestServer::Mode::Http2, dead.port());
    auto lease = test::run(pool->get_connection(dead));
    ASSERT_TRUE(lease.ok()) << lease.error().display();
    served = lease.value().connection();
    EXPECT_EQ(test::run(pool->host_state(dead))->consecutive_failures, 0u);
    EXPECT_TRUE(test::run(pool->host_state(dead))->has_failed);  // the last failure's time stays
  }
  ASSERT_TRUE(test::wait_until([&] { return served->sender->is_closed(); }));
  ASSERT_FALSE(test::run(pool->get_connection(dead)).ok());
  EXPECT_EQ(test::run(pool->host_state(dead))->consecutive_failures, 1u);
  clock.advance(199ms);
  auto refused = test::run(pool->get_connection(dead));
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().display().find("is backing off"), std::string::npos);
  clock.advance(1ms);
  refused = test::run(pool->get_connection(dead));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().display().find("is backing off"), std::string::npos) << refused.error().display();
  EXPECT_EQ(test::run(pool->host_state(dead))->consecutive_failures, 2u);
  PoolConfig none;
  none.max_connections_per_host = 0;
  auto empty = ConnectionPool::create({}, none);
  auto exhausted = test::run(empty->get_connection(dead));
  ASSERT_FALSE(exhausted.ok());
  EXPECT_EQ(exhausted.error().display(),
            "Runtime error: Connection failed to " + addr + ": Connection pool exhausted for " + addr);
}

}  // namespace
}  // namespace korvane::transport::http2
