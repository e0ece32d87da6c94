// Requests that find no stream free on a peer's connections: how long they
// wait, how many connections they open, and in which order they are served.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/runtime/runtime.hpp"
#include "core/transport/http2/client.hpp"
#include "core/transport/http2/stream.hpp"
#include "core/transport/http2/tls.hpp"
#include "support/async.hpp"
#include "transport/pool_peer.hpp"
#include "transport/test_server.hpp"

namespace korvane::transport::http2::pool_wait {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test::Reply;
using test::SeenRequest;
using test::TestServer;
using test::pool_peer::Ended;
using test::pool_peer::held_slow_or_pong;

Http2Config config_with(std::chrono::milliseconds request_timeout, std::size_t connections) {
  Http2Config config;
  config.connect_timeout = 5s;
  config.request_timeout = request_timeout;
  config.max_connections_per_host = connections;
  return config;
}

// The ask's outcome and how long it took from when it was made.
Ended ask_timed(const std::shared_ptr<Http2Client>& client, SocketAddr addr, std::string path) {
  const auto start = Clock::now();
  auto reply = test::run(client->ask_once(addr, std::move(path), "t", {}));
  Ended ended{reply.ok(), reply.ok() ? std::string(as_text(reply.value())) : reply.error().display()};
  ended.took = Clock::now() - start;
  return ended;
}

// A request that finds every stream the peer allows taken and no room for a
// connection, or whose connection never finishes its handshake, fails when
// its time limit (counted from when it was made) runs out, and says which
// limit that was; the peer gets no connection beyond the pool's limits.
TEST(PoolWaits, ARequestThatWaitsFailsAtItsTimeNotLater) {
  constexpr auto kLimit = 400ms;
  const std::string timed_out = "Runtime error: Request timeout after 400ms";
  {
    SCOPED_TRACE("every stream taken: one pooled connection and one of its own, one stream each");
    TestServer server(held_slow_or_pong);
    server.limit_streams(1);
    auto client = Http2Client::create(config_with(kLimit, 1));
    std::deque<Exchange> held;
    for (int i = 0; i < 2; ++i) ASSERT_TRUE(test::pool_peer::occupy(held, client->pool(), server.addr(), 0));
    const auto waited = ask_timed(client, server.addr(), "/ok");
    EXPECT_FALSE(waited.ok) << waited.text;
    EXPECT_EQ(waited.text, timed_out);
    EXPECT_GE(waited.took, kLimit);
    EXPECT_LT(waited.took, kLimit + 2s);
    EXPECT_EQ(server.peak_connections(), 2u);
    // Once the held replies go, the pooled connection serves again, and the
    // request that gave up left nothing behind in the pool.
    held.clear();
    ASSERT_TRUE(test::wait_until([&] { return server.resets() == 2; }));
    for (int i = 0; i < 3; ++i) {
      const auto again = ask_timed(client, server.addr(), "/ok");
      EXPECT_TRUE(again.ok) << again.text;
    }
    EXPECT_EQ(server.connections(), 2u);
  }
  {
    SCOPED_TRACE("handed over late: the head's limit is what is left of the request's");
    TestServer server(held_slow_or_pong);
    server.limit_streams(1);
    constexpr auto kLong = 4s;
    auto client = Http2Client::create(config_with(kLong, 1));
    std::deque<Exchange> held;
    for (int i = 0; i < 2; ++i) ASSERT_TRUE(test::pool_peer::occupy(held, client->pool(), server.addr(), 0));
    auto silent = std::async(std::launch::async, [&] { return ask_timed(client, server.addr(), "/silent"); });
    ASSERT_TRUE(test::wait_until([&] { return test::run(client->pool()->host_state(server.addr()))->waiting == 1; }));
    // Most of its time goes by in the queue; then a stream comes back.
    std::this_thread::sleep_for(3s);
    held.pop_front();
    const auto waited = silent.get();
    EXPECT_EQ(waited.text, "Runtime error: Request timeout after 4000ms");
    EXPECT_GE(waited.took, kLong);
    // Counted from the hand-over, it would have lasted 3 s more.
    EXPECT_LT(waited.took, kLong + 1500ms);
    // The two that took the streams, and the request that waited.
    std::size_t sent = 0;
    for (const auto& seen : server.seen()) sent += seen.path == "/silent" ? 1 : 0;
    EXPECT_EQ(sent, 3u) << "the request never got its stream";
  }
  {
    SCOPED_TRACE("the handshake never comes");
    TestServer server(held_slow_or_pong);
    server.pause();
    auto client = Http2Client::create(config_with(kLimit, 10));
    const auto waited = ask_timed(client, server.addr(), "/ok");
    EXPECT_EQ(waited.text, timed_out);
    EXPECT_LT(waited.took, kLimit + 2s);
    // The attempt goes on without it and serves the next request.
    server.resume();
    const auto again = ask_timed(client, server.addr(), "/ok");
    EXPECT_TRUE(again.ok) << again.text;
    EXPECT_EQ(server.connections(), 1u);
  }
}

// Many asks to a peer that answers each after a while, made from every
// runtime context in turn, each made once the one before it has queued: the
// peer never has more connections open than the pool's bound, every ask ends
// within its time limit, and the asks are served in about the order they were
// made, whichever context made them. Every stream is taken by a request the
// peer does not answer while they are made, so that the whole burst queues
// whatever the machine's load.
TEST(PoolWaits, ABurstToASlowPeerStaysWithinTheLimitsAndEndsInOrder) {
  constexpr std::size_t kAsks = 300;
  constexpr std::size_t kConnections = 2;
  constexpr std::uint32_t kStreams = 4;
  constexpr auto kLimit = 30s;
  TestServer server(held_slow_or_pong);
  server.limit_streams(kStreams);
  auto client = Http2Client::create(config_with(kLimit, kConnections));
  // The kept connections and those beside them, every stream taken by a
  // request the peer does not answer.
  std::deque<Exchange> held;
  for (std::size_t i = 0; i < 2 * kConnections * kStreams; ++i) {
    ASSERT_TRUE(test::pool_peer::occupy(held, client->pool(), server.addr(), i % 2));
  }
  auto waiting = [&] { return test::run(client->pool()->host_state(server.addr()))->waiting; };
  struct Shared {
    std::mutex mu;
    std::vector<std::size_t> order;  // asks, by the order they were made, in the order they ended
    std::vector<Ended> ended = std::vector<Ended>(kAsks);
  };
  auto shared = std::make_shared<Shared>();
  auto& rt = runtime::Runtime::get();
  for (std::size_t i = 0; i < kAsks; ++i) {
    runtime::spawn(rt.executor(i % rt.size()),
                   [](std::shared_ptr<Http2Client> client, SocketAddr addr, std::shared_ptr<Shared> shared,
                      std::size_t i) -> runtime::Task<void> {
                     const auto start = Clock::now();
                     auto reply = co_await client->ask_once(addr, "/slow", "t", {});
                     Ended ended{reply.ok(), reply.ok() ? std::string(as_text(reply.value())) : reply.error().display(),
                                 Clock::now() - start};
                     std::lock_guard lock(shared->mu);
                     shared->ended[i] = std::move(ended);
                     shared->order.push_back(i);
                   }(client, server.addr(), shared, i));
    ASSERT_TRUE(test::wait_until([&] { return waiting() == i + 1; }, 30s)) << "ask " << i << " did not queue";
  }
  // The whole burst queued; now the streams come back.
  EXPECT_EQ(test::run(client->pool()->host_state(server.addr()))->peak_waiting, kAsks);
  held.clear();
  ASSERT_TRUE(test::wait_until(
      [&] {
        std::lock_guard lock(shared->mu);
        return shared->order.size() == kAsks;
      },
      60s));
  std::lock_guard lock(shared->mu);
  std::size_t answered = 0;
  for (std::size_t i = 0; i < kAsks; ++i) {
    const auto& e = shared->ended[i];
    if (e.ok) {
      ++answered;
      EXPECT_EQ(e.text, "pong");
    } else {
      EXPECT_EQ(e.text, "Runtime error: Request timeout after 30000ms") << i;
    }
    EXPECT_LT(e.took, kLimit + 2s) << i;
  }
  EXPECT_GT(answered, 0u);
  // A connection the client has closed may stay open at the peer for a
  // moment beside the one that takes its place.
  EXPECT_LE(server.peak_connections(), 2 * kConnections + 1) << server.connections() << " in all";
  // Served in turn: an ask sees few asks made after it end before it (about
  // those in flight beside it). Served newest first, by connection, or by
  // whichever request wins the race for each stream, asks see a large share
  // of the later ones end first.
  std::vector<std::size_t> position(kAsks);
  for (std::size_t p = 0; p < kAsks; ++p) position[shared->order[p]] = p;
  std::vector<std::size_t> later_before(kAsks, 0);
  for (std::size_t i = 0; i < kAsks; ++i) {
    for (std::size_t j = i + 1; j < kAsks; ++j) later_before[i] += position[j] < position[i] ? 1 : 0;
  }
  std::sort(later_before.begin(), later_before.end());
  // Stragglers held up by their threads' scheduling aside, nine asks in ten.
  const std::size_t ninetieth = later_before[kAsks * 9 / 10];
  EXPECT_LE(ninetieth, kAsks / 3) << "one ask in ten waited behind " << ninetieth << " later ones or more";
}

// Streamed replies held unread take streams, and the asks beside them find
// the others; a connection whose every stream carries a held reply counts
// against no bound, so that however many replies are held, asks are answered
// at once (on a connection opened beside those), and the peer has a
// connection for each of its streams' worth of held replies beside at most
// twice max_connections_per_host others. Replies asked for all at once get
// every stream there is too: each connection made lets the next request in
// line make another, and one filled with held replies lets a request that
// waits make another. Once the replies go, the connections go back to the
// kept ones.
TEST(PoolWaits, HeldStreamedRepliesNeverLeaveAPeerUnserved) {
  constexpr std::size_t kConnections = 2;
  struct Case {
    const char* name;
    std::uint32_t streams;
    std::size_t held;
    bool at_once;
  };
  const Case cases[] = {
      {"six held of eight streams", 2, 6, false},
      {"every stream held", 2, 8, false},
      {"three times every stream held", 2, 24, false},
      {"three times every stream held, asked for at once", 2, 24, true},
      {"one stream per connection, three times every stream held at once", 1, 12, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestServer server(held_slow_or_pong);
    server.limit_streams(c.streams);
    auto client = Http2Client::create(config_with(2s, kConnections));
    std::vector<actor::Message> held;
    if (c.at_once) {
      struct Shared {
        std::mutex mu;
        std::vector<Result<actor::Message>> replies;
      };
      auto shared = std::make_shared<Shared>();
      auto& rt = runtime::Runtime::get();
      for (std::size_t i = 0; i < c.held; ++i) {
        runtime::spawn(rt.executor(i % rt.size()),
                       [](std::shared_ptr<Http2Client> client, SocketAddr addr,
                          std::shared_ptr<Shared> shared) -> runtime::Task<void> {
                         auto reply = co_await client->send_message(addr, "/held", "t", {});
                         std::lock_guard lock(shared->mu);
                         shared->replies.push_back(std::move(reply));
                       }(client, server.addr(), shared));
      }
      ASSERT_TRUE(test::wait_until([&] {
        std::lock_guard lock(shared->mu);
        return shared->replies.size() == c.held;
      }));
      std::lock_guard lock(shared->mu);
      for (auto& reply : shared->replies) {
        EXPECT_TRUE(reply.ok()) << reply.error().display();
        if (reply.ok()) held.push_back(std::move(reply).value());
      }
    } else {
      for (std::size_t i = 0; i < c.held; ++i) {
        auto reply = test::run(client->send_message(server.addr(), "/held", "t", {}));
        ASSERT_TRUE(reply.ok()) << i << ": " << reply.error().display();
        held.push_back(std::move(reply).value());
      }
    }
    for (int i = 0; i < 20; ++i) {
      const auto asked = ask_timed(client, server.addr(), "/ok");
      EXPECT_EQ(asked.text, "pong") << i;
      EXPECT_LT(asked.took, 1s) << i;
    }
    const std::size_t for_held = c.held / c.streams;
    const auto state = test::run(client->pool()->host_state(server.addr())).value();
    // The scenario: connections full of held replies, left out of the bound.
    if (c.at_once) {
      EXPECT_GE(state.all_held + 2 * kConnections, for_held);
    } else {
      EXPECT_EQ(state.all_held, for_held);
    }
    EXPECT_LE(state.open - state.all_held, 2 * kConnections);
    EXPECT_LE(server.peak_connections(), for_held + 2 * kConnections + 1);
    held.pop_back();
    EXPECT_EQ(ask_timed(client, server.addr(), "/ok").text, "pong");
    held.clear();
    ASSERT_TRUE(test::wait_until([&] { return server.resets() == c.held; })) << server.resets() << " resets";
    // Dropped, they no longer count as held.
    EXPECT_TRUE(test::wait_until([&] { return test::run(client->pool()->host_state(server.addr()))->all_held == 0; }));
    test::run(client->pool()->cleanup());
    EXPECT_TRUE(test::wait_until([&] { return server.open_connections() <= kConnections; }))
        << server.open_connections() << " connections open";
  }
}

// A peer that answers nothing (a stopped process): requests that no open
// stream can serve fail once the attempt to connect to it fails, with that
// attempt's reason, well before their own limit; a request made after that
// is refused by the back-off. Streams the client itself gives up on meanwhile
// are no answer, replies it drops whose heads came before included. A peer
// that still answers keeps its waiters: they are served in turn although the
// attempt failed.
TEST(PoolWaits, WhenAnAttemptFailsOnlyAPeerThatAnswersNothingFailsTheWaiters) {
  constexpr auto kLimit = 6s;
  constexpr std::size_t kAsks = 20;
  enum class Peer { Silent, SilentStreamsGivenUp, SilentRepliesDropped, Answering };
  const std::pair<Peer, const char*> peers[] = {
      {Peer::Silent, "the peer is silent"},
      {Peer::SilentStreamsGivenUp, "the peer is silent, and the client gives up its streams meanwhile"},
      {Peer::SilentRepliesDropped, "the peer is silent, and the client drops the replies it held meanwhile"},
      {Peer::Answering, "the peer answers"},
  };
  for (bool tls : {false, true}) {
    for (const auto& [peer, name] : peers) {
      if (tls && peer == Peer::SilentRepliesDropped) continue;
      SCOPED_TRACE(std::string(tls ? "tls, " : "plain, ") + name);
      auto config = config_with(std::chrono::duration_cast<std::chrono::milliseconds>(kLimit), 1);
      config.connect_timeout = 1s;
      if (tls) config.tls = TlsConfig::from_passphrase("pool wait test").value();
      TestServer server(held_slow_or_pong, config.tls);
      server.limit_streams(2);
      auto client = Http2Client::create(config);
      const std::string addr = korvane::to_string(server.addr());
      // The connection kept is there first; then the peer takes no new one.
      ASSERT_EQ(ask_timed(client, server.addr(), "/ok").text, "pong");
      // Replies held on both its streams, whose heads came before the peer fell silent.
      std::vector<actor::Message> held;
      for (int i = 0; peer == Peer::SilentRepliesDropped && i < 2; ++i) {
        auto reply = test::run(client->send_message(server.addr(), "/held", "t", {}));
        ASSERT_TRUE(reply.ok()) << reply.error().display();
        held.push_back(std::move(reply).value());
      }
      server.pause();
      // Silent: both its streams wait for answers that never come (given up
      // after 300 ms in the second case: the streams come back unanswered, and
      // two of the asks take them, in vain).
      std::vector<std::future<Ended>> in_flight;
      std::vector<Exchange> given_up;
      if (peer == Peer::Silent) {
        for (int i = 0; i < 2; ++i) {
          in_flight.push_back(std::async(std::launch::async, [&] { return ask_timed(client, server.addr(), "/silent"); }));
        }
      } else if (peer == Peer::SilentStreamsGivenUp) {
        for (int i = 0; i < 2; ++i) {
          auto guard = test::run(client->pool()->get_connection(server.addr()));
          ASSERT_TRUE(guard.ok()) << guard.error().display();
          ClientRequest request;
          request.authority = addr;
          request.path = "/silent";
          request.body = Bytes{};
          request.head_timeout = 300ms;
          given_up.push_back(guard.value().submit(std::move(request)));
        }
      }
      if (peer != Peer::Answering) {
        ASSERT_TRUE(test::wait_until([&] { return server.requests() == 3; }));
      }
      std::vector<std::future<Ended>> asks;
      const char* path = peer == Peer::Answering ? "/slower" : peer == Peer::Silent ? "/ok" : "/silent";
      // Answered two at a time, 100 ms each, the asks to a peer that answers
      // last past the failed attempt (1 s): some still wait when it fails.
      const std::size_t count = peer == Peer::Answering ? 2 * kAsks : kAsks;
      for (std::size_t i = 0; i < count; ++i) {
        asks.push_back(std::async(std::launch::async, [&] { return ask_timed(client, server.addr(), path); }));
      }
      if (peer == Peer::SilentRepliesDropped) {
        // Dropped while the attempt runs: two of the asks take their streams, in vain.
        ASSERT_TRUE(test::wait_until([&] { return server.connections() == 2; }));
        held.clear();
      }
      const std::string attempt_failed =
          tls ? "Runtime error: Connection failed to " + addr + ": Runtime error: TLS error: handshake timed out after 1000ms"
              : "Runtime error: Connection failed to " + addr + ": HTTP/2 handshake failed with " + addr +
                    ": timed out after 1000ms";
      const std::string timed_out = "Runtime error: Request timeout after 6000ms";
      std::size_t failed = 0;
      std::size_t stuck = 0;
      for (auto& ask : asks) {
        const auto ended = ask.get();
        if (peer == Peer::Answering) {
          // Only the requests that made the attempts (one at a time, each
          // failing after 1 s) fail: the rest wait their turn.
          if (ended.text != "pong") {
            ++failed;
            EXPECT_EQ(ended.text, attempt_failed);
          }
        } else if (peer != Peer::Silent && ended.text == timed_out) {
          ++stuck;  // sent on a stream given back, to a peer that says nothing
        } else {
          EXPECT_EQ(ended.text, attempt_failed);
          EXPECT_LT(ended.took, kLimit - 2s);
        }
      }
      EXPECT_LE(failed, count / 4);
      EXPECT_LE(stuck, 2u);
      if (peer == Peer::Silent) {
        // Refused by the back-off, or (on a machine slow enough for its window
        // to have closed) failed by the next attempt: either way long before its limit.
        const auto refused = ask_timed(client, server.addr(), "/ok");
        EXPECT_TRUE(refused.text.find("is backing off due to recent errors") != std::string::npos ||
                    refused.text == attempt_failed)
            << refused.text;
        EXPECT_LT(refused.took, kLimit - 2s);
        for (auto& f : in_flight) EXPECT_EQ(f.get().text, timed_out);
      }
      server.resume();
    }
  }
}

// Asks made at once, one on each runtime context in turn; their outcomes.
std::vector<Ended> asks_at_once(const std::shared_ptr<ConnectionPool>& pool, SocketAddr addr, std::size_t count,
                                std::chrono::milliseconds limit) {
  struct Shared {
    std::mutex mu;
    std::vector<Ended> ended;
  };
  auto shared = std::make_shared<Shared>();
  auto& rt = runtime::Runtime::get();
  for (std::size_t i = 0; i < count; ++i) {
    runtime::spawn(rt.executor(i % rt.size()),
                   [](std::shared_ptr<ConnectionPool> pool, SocketAddr addr, std::chrono::milliseconds limit,
                      std::shared_ptr<Shared> shared) -> runtime::Task<void> {
                     auto ended = co_await test::pool_peer::ask_within(pool, addr, "/ok", limit);
                     std::lock_guard lock(shared->mu);
                     shared->ended.push_back(std::move(ended));
                   }(pool, addr, limit, shared));
  }
  const bool all = test::wait_until(
      [&] {
        std::lock_guard lock(shared->mu);
        return shared->ended.size() == count;
      },
      limit + 30s);
  EXPECT_TRUE(all) << "asks never ended";
  std::lock_guard lock(shared->mu);
  return shared->ended;
}

// Connections that leave the pool (worn out here) while they still carry
// streams (replies held unread) stay open until their last stream ends, but
// no longer take a place among the peer's connections; once as many of them
// are open as the pool keeps, a connection that wears out carrying streams
// is held over instead, taking requests. Round after round of one more reply
// held and asks made at once, every ask is answered, the pool counts at most
// twice max_connections_per_host connections that take requests and three
// times that open in all, and the peer sees no more. Once the replies go,
// the connections that carried them close or leave, down to the kept ones.
TEST(PoolWaits, ConnectionsThatLeaveThePoolCarryingStreamsLeaveThePeerServed) {
  constexpr int kRounds = 40;
  constexpr std::size_t kAsks = 24;
  for (std::size_t connections : {1u, 2u}) {
    SCOPED_TRACE(testing::Message() << connections << " connection(s) per peer");
    TestServer server(held_slow_or_pong);
    PoolConfig limits;
    limits.max_connections_per_host = connections;
    limits.max_requests_per_connection = 8;
    auto pool = ConnectionPool::create({}, limits);
    std::deque<Exchange> held;
    std::size_t most_held_over = 0;
    for (int round = 0; round < kRounds; ++round) {
      SCOPED_TRACE(testing::Message() << "round " << round);
      test::pool_peer::hold(held, pool, server.addr(), round % 2);
      std::size_t answered = 0;
      std::string failure;
      for (const auto& ended : asks_at_once(pool, server.addr(), kAsks, 5s)) {
        if (ended.ok) ++answered;
        if (!ended.ok) failure = ended.text;
      }
      EXPECT_EQ(answered, kAsks) << failure;
      if (answered != kAsks) break;
      // With nothing under way, the pool counts exactly the connections in its
      // lists: those it let go of no longer count there.
      const auto state = test::run(pool->host_state(server.addr())).value();
      EXPECT_EQ(state.open, state.connections + state.extra);
      EXPECT_LE(state.open, 2 * connections);
      EXPECT_LE(state.open + state.retired, 3 * connections);
      most_held_over = std::max(most_held_over, state.held_over);
      EXPECT_TRUE(test::wait_until([&] { return server.open_connections() <= 3 * connections; }))
          << server.open_connections() << " connections open";
    }
    // The scenario: connections left carrying replies, as many as they may,
    // and others were held over.
    EXPECT_EQ(test::run(pool->host_state(server.addr()))->retired, connections);
    EXPECT_GT(most_held_over, 0u);
    EXPECT_LE(server.peak_connections(), 3 * connections + 1);
    held.clear();
    EXPECT_TRUE(test::wait_until([&] {
      const auto state = test::run(pool->host_state(server.addr())).value();
      return state.retired == 0 && state.held_over == 0 && server.open_connections() <= connections;
    })) << server.open_connections() << " connections open";
    const auto after = asks_at_once(pool, server.addr(), kAsks, 5s);
    EXPECT_TRUE(std::all_of(after.begin(), after.end(), [](const Ended& e) { return e.ok; }));
  }
}

// A request waiting for the table's lock ends at its deadline like any other
// wait: for the shared hold (the table held by a cleanup pass stuck in the
// clock), and, at the bound with connections to drop, for the exclusive hold
// it needs to drop them (the table held shared by another request stuck in
// the clock).
TEST(PoolWaits, ARequestWaitingForThePoolsLockEndsAtItsDeadline) {
  for (bool at_the_bound : {false, true}) {
    SCOPED_TRACE(at_the_bound ? "the exclusive hold, at the bound" : "the shared hold");
    TestServer server(held_slow_or_pong);
    struct Gate {
      std::atomic<bool> armed{false};
      std::promise<void> open;
      std::shared_future<void> opened = open.get_future().share();
      std::atomic<std::int64_t> offset{0};
    };
    auto gate = std::make_shared<Gate>();
    const auto base = Clock::now();
    auto client = Http2Client::create(config_with(300ms, 1), [gate, base] {
      if (gate->armed.exchange(false)) gate->opened.wait();
      return base + std::chrono::nanoseconds(gate->offset.load());
    });
    std::deque<actor::Message> held;
    runtime::TaskHandle stuck;
    if (at_the_bound) {
      // Both connections the peer may have hold a reply each, and are then
      // too old: a request drops them before it connects.
      server.limit_streams(1);
      for (int i = 0; i < 2; ++i) {
        auto reply = test::run(client->send_message(server.addr(), "/held", "t", {}));
        ASSERT_TRUE(reply.ok()) << reply.error().display();
        held.push_back(std::move(reply).value());
      }
      gate->offset = std::chrono::nanoseconds(301s).count();
      gate->armed = true;
      stuck = runtime::spawn(runtime::Runtime::get().executor(0),
                             [](std::shared_ptr<Http2Client> client, SocketAddr addr) -> runtime::Task<void> {
                               (void)co_await client->ask_once(addr, "/ok", "t", {});
                             }(client, server.addr()));
    } else {
      gate->armed = true;
      stuck = runtime::spawn(runtime::Runtime::get().executor(0), client->pool()->cleanup());
    }
    ASSERT_TRUE(test::wait_until([&] { return !gate->armed.load(); }));
    auto asked = std::async(std::launch::async, [&] {
      const auto start = Clock::now();
      auto reply = test::run_on(1, client->ask_once(server.addr(), "/ok", "t", {}));
      return Ended{reply.ok(), reply.ok() ? "pong" : reply.error().display(), Clock::now() - start};
    });
    const bool ended = asked.wait_for(5s) == std::future_status::ready;
    gate->open.set_value();
    ASSERT_TRUE(ended) << "the request waited for the lock past its deadline";
    EXPECT_EQ(asked.get().text, "Runtime error: Request timeout after 300ms");
    EXPECT_TRUE(runtime::block_on(stuck.join_for(10s), runtime::Runtime::get().executor(1)));
  }
}

}  // namespace
}  // namespace korvane::transport::http2::pool_wait
