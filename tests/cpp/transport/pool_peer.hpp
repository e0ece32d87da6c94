// What the pool tests share: a peer's script of held, slow and silent
// replies, the outcome of one request with how long it took, and requests
// made through a pool as the client makes them.
#pragma once

#include <chrono>
#include <deque>
#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "core/transport/http2/pool.hpp"
#include "core/transport/http2/stream.hpp"
#include "support/async.hpp"
#include "transport/test_server.hpp"

namespace korvane::test::pool_peer {

using namespace std::chrono_literals;

// "/held": a streamed reply that stays open; "/held-late": the same, begun
// after 300 ms; "/slow": answered after 50 ms; "/slower": after 100 ms;
// "/silent": never answered; anything else: "pong" at once.
inline Reply held_slow_or_pong(const SeenRequest& r) {
  if (r.path == "/held" || r.path == "/held-late") {
    Reply held{200, {{"x-response-type", "stream"}},
               frames_text({h2::StreamFrame::data_frame("t", to_bytes("a"), "")}), true};
    if (r.path == "/held-late") held.delay = 300ms;
    return held;
  }
  if (r.path == "/silent") return Reply{200, {}, "", false, true};
  Reply reply{200, {}, "pong"};
  if (r.path == "/slow") reply.delay = 50ms;
  if (r.path == "/slower") reply.delay = 100ms;
  return reply;
}

struct Ended {
  bool ok = false;
  std::string text;  // the reply, or the error's display
  std::chrono::steady_clock::duration took{};
};

inline h2::ClientRequest request_for(std::string path, h2::BodyMode mode = h2::BodyMode::Whole) {
  h2::ClientRequest r;
  r.authority = "test";
  r.path = std::move(path);
  r.body = Bytes{};
  r.body_mode = mode;
  return r;
}

// A request as the client sends one: a stream (waiting for it until the
// deadline, counted from now), then the answer within the same limit.
inline runtime::Task<Ended> ask_within(std::shared_ptr<h2::ConnectionPool> pool, SocketAddr addr,
                                       std::string path, std::chrono::milliseconds limit) {
  using Clock = std::chrono::steady_clock;
  const auto start = Clock::now();
  const h2::ConnectionPool::Deadline deadline{start + limit, limit};
  auto guard = co_await pool->get_connection(addr, deadline);
  if (!guard.ok()) co_return Ended{false, guard.error().display(), Clock::now() - start};
  auto r = request_for(std::move(path));
  r.head_timeout = limit;
  r.head_deadline = deadline.at;
  auto exchange = guard.value().submit(std::move(r));
  auto head = co_await exchange.head();
  if (!head.ok()) co_return Ended{false, head.error().display(), Clock::now() - start};
  auto body = co_await exchange.body();
  if (!body.ok()) co_return Ended{false, body.error().display(), Clock::now() - start};
  co_return Ended{true, std::string(as_text(body.value())), Clock::now() - start};
}

// A request sent on a stream of the pool's (waiting up to 20 s for one), made
// on runtime context `context`: its exchange and the connection it went on.
// The path says what the peer does with it; a request that gets no stream
// fails the test.
struct Sent {
  std::optional<h2::Exchange> exchange;
  std::shared_ptr<h2::PooledConnection> connection;
};
inline Sent send_on(std::size_t context, const std::shared_ptr<h2::ConnectionPool>& pool,
                    SocketAddr addr, std::string path) {
  return run_on(
      context, [](std::shared_ptr<h2::ConnectionPool> pool, SocketAddr addr, std::string path) -> runtime::Task<Sent> {
        const auto limit = std::chrono::seconds(20);
        const h2::ConnectionPool::Deadline deadline{std::chrono::steady_clock::now() + limit, limit};
        auto guard = co_await pool->get_connection(addr, deadline);
        if (!guard.ok()) {
          ADD_FAILURE() << "no stream for " << path << ": " << guard.error().display();
          co_return Sent{};
        }
        Sent sent{guard.value().submit(request_for(std::move(path), h2::BodyMode::StreamIfMarked)),
                  guard.value().connection()};
        co_return sent;
      }(pool, addr, std::move(path)));
}

// A streamed reply held open (its head has come, its body goes on), asked for
// on runtime context `context` and kept in `held`; the connection it is held
// on.
inline std::shared_ptr<h2::PooledConnection> hold(
    std::deque<h2::Exchange>& held, const std::shared_ptr<h2::ConnectionPool>& pool,
    SocketAddr addr, std::size_t context) {
  auto sent = send_on(context, pool, addr, "/held");
  if (!sent.exchange) return nullptr;
  auto head = run_on(context, sent.exchange->head());
  EXPECT_TRUE(head.ok() && head.value().streamed);
  held.push_back(std::move(*sent.exchange));
  return sent.connection;
}

// A request the peer never answers ("/silent"), sent on runtime context
// `context` and kept in `unanswered`: it holds its stream as any request under
// way does, until it is dropped. The connection it went on.
inline std::shared_ptr<h2::PooledConnection> occupy(std::deque<h2::Exchange>& unanswered,
                                                    const std::shared_ptr<h2::ConnectionPool>& pool,
                                                    SocketAddr addr, std::size_t context) {
  auto sent = send_on(context, pool, addr, "/silent");
  if (!sent.exchange) return nullptr;
  unanswered.push_back(std::move(*sent.exchange));
  return sent.connection;
}

}  // namespace korvane::test::pool_peer
