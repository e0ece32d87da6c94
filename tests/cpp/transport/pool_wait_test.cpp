// Requests that find no stream free on a peer's connections: how long they
// wait, how many connections they open, and in which order they are served.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/runtime/runtime.hpp"
#include "core/transport/http2/client.hpp"
#include "core/transport/http2/stream.hpp"
#include "support/async.hpp"
#include "transport/test_server.hpp"

namespace korvane::transport::http2::pool_wait {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test::Reply;
using test::SeenRequest;
using test::TestServer;

// "/held": a streamed reply that stays open; "/slow": answered after 50 ms;
// anything else: "pong" at once.
Reply held_slow_or_pong(const SeenRequest& r) {
  if (r.path == "/held") {
    return Reply{200, {{"x-response-type", "stream"}},
                 test::frames_text({StreamFrame::data_frame("t", to_bytes("a"), "")}), true};
  }
  Reply reply{200, {}, "pong"};
  if (r.path == "/slow") reply.delay = 50ms;
  return reply;
}

Http2Config config_with(std::chrono::milliseconds request_timeout, std::size_t connections) {
  Http2Config config;
  config.connect_timeout = 5s;
  config.request_timeout = request_timeout;
  config.max_connections_per_host = connections;
  return config;
}

struct Ended {
  bool ok = false;
  std::string text;  // the reply, or the error's display
  Clock::duration took{};
};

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
    SCOPED_TRACE("every stream held: one pooled connection and one of its own, one stream each");
    TestServer server(held_slow_or_pong);
    server.limit_streams(1);
    auto client = Http2Client::create(config_with(kLimit, 1));
    std::vector<actor::Message> held;
    for (int i = 0; i < 2; ++i) {
      auto reply = test::run(client->send_message(server.addr(), "/held", "t", {}));
      ASSERT_TRUE(reply.ok()) << reply.error().display();
      held.push_back(std::move(reply).value());
    }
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

// Many asks at once to a peer that answers each after a while, made from
// every runtime context in turn: the peer never has more connections open
// than the pool keeps plus those it opens beside them (each at most
// max_connections_per_host), every ask ends within its time limit, answered
// or timed out, and the asks are served in about the order they were made,
// whichever context made them.
TEST(PoolWaits, ABurstToASlowPeerStaysWithinTheLimitsAndEndsInOrder) {
  constexpr std::size_t kAsks = 300;
  constexpr std::size_t kConnections = 2;
  constexpr std::uint32_t kStreams = 4;
  constexpr auto kLimit = 5s;
  TestServer server(held_slow_or_pong);
  server.limit_streams(kStreams);
  auto client = Http2Client::create(config_with(kLimit, kConnections));
  struct Shared {
    // Asks are counted as made when they are handed to the client.
    std::atomic<std::size_t> made{0};
    std::mutex mu;
    std::vector<std::size_t> order;  // asks, by the order they were made, in the order they ended
    std::vector<Ended> ended = std::vector<Ended>(kAsks);
  };
  auto shared = std::make_shared<Shared>();
  auto& rt = runtime::Runtime::get();
  for (std::size_t i = 0; i < kAsks; ++i) {
    runtime::spawn(rt.executor(i % rt.size()),
                   [](std::shared_ptr<Http2Client> client, SocketAddr addr,
                      std::shared_ptr<Shared> shared) -> runtime::Task<void> {
                     const auto start = Clock::now();
                     const std::size_t i = shared->made++;
                     auto reply = co_await client->ask_once(addr, "/slow", "t", {});
                     Ended ended{reply.ok(), reply.ok() ? std::string(as_text(reply.value())) : reply.error().display(),
                                 Clock::now() - start};
                     std::lock_guard lock(shared->mu);
                     shared->ended[i] = std::move(ended);
                     shared->order.push_back(i);
                   }(client, server.addr(), shared));
    // One ask at a time, 2 ms apart, so that the order they were made in is
    // the order they reach the client however late a loaded machine runs their
    // contexts; each takes the peer 50 ms, so they still pile up.
    ASSERT_TRUE(test::wait_until([&] { return shared->made.load() > i; }, 30s));
    std::this_thread::sleep_for(2ms);
  }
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
      EXPECT_EQ(e.text, "Runtime error: Request timeout after 5000ms") << i;
    }
    EXPECT_LT(e.took, kLimit + 2s) << i;
  }
  EXPECT_GT(answered, 0u);
  // A connection the client has closed may stay open at the peer for a
  // moment beside the one that takes its place.
  EXPECT_LE(server.peak_connections(), 3 * kConnections) << server.connections() << " in all";
  // Served in turn: an ask sees few asks made after it end before it (about
  // those in flight beside it). Served by connection, or by whichever request
  // wins the race after each connection attempt, asks see a large share of
  // the later ones end first.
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

}  // namespace
}  // namespace korvane::transport::http2::pool_wait
