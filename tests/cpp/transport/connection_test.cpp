/*
 * Runs the HTTP/2 `Connection` over real loopback sockets: `connected_pair` yields an accepted and
 * a connected TCP socket, which `round_trip` optionally wraps in TLS before binding a `PongServer`
 * session and a `OneRequestClient` session to two connections that run concurrently until both
 * end. The server replies only after a posted task resumes its deferred body and calls `wake()`,
 * so a received "pong" shows that a wake from outside the callbacks reaches the writer. The other
 * tests drive only the server side and check the end reason for bytes that are not HTTP/2, for a
 * silent peer close, and for a cancelled token.
 */
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include "core/transport/http2/connection.hpp"
#include "core/transport/http2/tls.hpp"
#include "support/async.hpp"

namespace korvane::transport::http2 {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace boost::asio::experimental::awaitable_operators;

// A server that answers every request with "pong", not from inside the
// callback but from a task posted afterwards: a deferred body resumed by hand,
// which only goes out if wake() reaches the writer.
struct PongServer {
  // Set by the caller after `make()`, because the `Connection` needs the session first; the posted
  // task copies it so the connection stays alive until that task runs.
  std::shared_ptr<Connection> connection;
  std::size_t served = 0;
  bool body_ready = false;

  // The first call comes before the posted task has run, so it returns `NGHTTP2_ERR_DEFERRED` and
  // parks the stream; after `resume_data` it writes the four bytes and sets EOF, so that one DATA
  // frame ends the stream.
  static ssize_t read_body(nghttp2_session*, std::int32_t, std::uint8_t* buf, std::size_t length,
                           std::uint32_t* flags, nghttp2_data_source* source, void*) {
    auto* self = static_cast<PongServer*>(source->ptr);
    if (!self->body_ready) return NGHTTP2_ERR_DEFERRED;
    std::memcpy(buf, "pong", 4);
    *flags |= NGHTTP2_DATA_FLAG_EOF;
    return 4;
  }

  static int on_frame(nghttp2_session* session, const nghttp2_frame* frame, void* user) {
    auto* self = static_cast<PongServer*>(user);
    // Only HEADERS carrying END_STREAM count as a finished request; SETTINGS and all other frames
    // pass through untouched.
    if (frame->hd.type != NGHTTP2_HEADERS || (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) == 0) return 0;
    const std::int32_t id = frame->hd.stream_id;
    // nghttp2 takes explicit lengths: 7 is the length of ":status" and 3 the length of "200".
    nghttp2_nv status{(uint8_t*)":status", (uint8_t*)"200", 7, 3, NGHTTP2_NV_FLAG_NONE};
    nghttp2_data_provider body{};
    body.source.ptr = self;
    body.read_callback = read_body;
    nghttp2_submit_response(session, id, &status, 1, &body);
    // The reply is finished later on the executor instead of inside the callback; `served` is
    // counted there, so a count of 1 proves the deferred path ran.
    asio::post(self->connection->get_executor(), [self, id, connection = self->connection] {
      self->body_ready = true;
      ++self->served;
      // Resuming only marks the stream as writable again; `wake()` is what lets the connection
      // flush it.
      nghttp2_session_resume_data(connection->session(), id);
      connection->wake();
    });
    return 0;
  }

  // Passes `this` as the session user data, which is how `on_frame` gets back to this server.
  SessionPtr make() {
    nghttp2_session_callbacks* callbacks = nullptr;
    nghttp2_session_callbacks_new(&callbacks);
    nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, on_frame);
    nghttp2_session* session = nullptr;
    auto option = make_session_option();
    nghttp2_session_server_new2(&session, callbacks, this, option.get());
    nghttp2_session_callbacks_del(callbacks);
    // An empty SETTINGS frame is queued first, 9 header bytes with zero entries, which is the
    // bound the cancellation test checks.
    nghttp2_submit_settings(session, NGHTTP2_FLAG_NONE, nullptr, 0);
    return SessionPtr(session);
  }
};

// A client that sends one GET and ends its session once the reply is in.
struct OneRequestClient {
  std::string body;
  // Stays -1 until the request stream closes, then holds the stream's close code.
  int status_close = -1;

  static int on_chunk(nghttp2_session* session, std::uint8_t, std::int32_t id, const std::uint8_t* data,
                      std::size_t len, void* user) {
    static_cast<OneRequestClient*>(user)->body.append(reinterpret_cast<const char*>(data), len);
    // Reports the bytes as processed so the receive window can be refilled.
    nghttp2_session_consume(session, id, len);
    return 0;
  }
  static int on_close(nghttp2_session* session, std::int32_t, std::uint32_t code, void* user) {
    static_cast<OneRequestClient*>(user)->status_close = static_cast<int>(code);
    // Once the single stream is done, the client ends the session with NO_ERROR, so its connection
    // has nothing left to do and can finish.
    nghttp2_session_terminate_session(session, NGHTTP2_NO_ERROR);
    return 0;
  }

  SessionPtr make() {
    nghttp2_session_callbacks* callbacks = nullptr;
    nghttp2_session_callbacks_new(&callbacks);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, on_chunk);
    nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, on_close);
    nghttp2_session* session = nullptr;
    auto option = make_session_option();
    nghttp2_session_client_new2(&session, callbacks, this, option.get());
    nghttp2_session_callbacks_del(callbacks);
    nghttp2_submit_settings(session, NGHTTP2_FLAG_NONE, nullptr, 0);
    const nghttp2_nv head[] = {
        {(uint8_t*)":method", (uint8_t*)"GET", 7, 3, NGHTTP2_NV_FLAG_NONE},
        {(uint8_t*)":scheme", (uint8_t*)"http", 7, 4, NGHTTP2_NV_FLAG_NONE},
        {(uint8_t*)":authority", (uint8_t*)"127.0.0.1", 10, 9, NGHTTP2_NV_FLAG_NONE},
        {(uint8_t*)":path", (uint8_t*)"/ping", 5, 5, NGHTTP2_NV_FLAG_NONE},
    };
    // The request has no data provider, so its HEADERS frame carries END_STREAM, which is what
    // `on_frame` waits for.
    nghttp2_submit_request(session, nullptr, head, 4, nullptr, nullptr);
    return SessionPtr(session);
  }
};

struct SocketPair {
  tcp::socket server;
  tcp::socket client;
};

runtime::Task<SocketPair> connected_pair() {
  auto ex = co_await asio::this_coro::executor;
  // Port 0 lets the system pick a free port; the connect can complete before the accept because
  // the listening socket already queues it.
  tcp::acceptor acceptor(ex, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  tcp::socket client(ex);
  co_await client.async_connect(acceptor.local_endpoint(), asio::use_awaitable);
  auto server = co_await acceptor.async_accept(asio::use_awaitable);
  co_return SocketPair{std::move(server), std::move(client)};
}

struct RoundTrip {
  ConnectionEnd server_end;
  ConnectionEnd client_end;
  std::string body;
  std::size_t served = 0;
};

runtime::Task<RoundTrip> round_trip(bool tls) {
  auto pair = co_await connected_pair();
  std::optional<ByteStream> server_stream;
  std::optional<ByteStream> client_stream;
  if (tls) {
    auto config = TlsConfig::from_passphrase("connection test");
    EXPECT_TRUE(config.ok());
    auto [accepted, connected] =
        co_await (tls_accept(*config, std::move(pair.server)) && tls_connect(*config, std::move(pair.client)));
    EXPECT_TRUE(accepted.ok() && connected.ok());
    server_stream.emplace(std::move(accepted).value());
    client_stream.emplace(std::move(connected).value());
  } else {
    server_stream.emplace(std::move(pair.server));
    client_stream.emplace(std::move(pair.client));
  }
  PongServer pong;
  OneRequestClient client;
  // The session callbacks only fire while `run` is active, so setting `connection` after `make()`
  // is soon enough.
  pong.connection = std::make_shared<Connection>(std::move(*server_stream), pong.make());
  auto client_connection = std::make_shared<Connection>(std::move(*client_stream), client.make());
  runtime::CancellationToken token;
  // The shared token is never cancelled, so each connection has to end on its own after the
  // client's GOAWAY.
  auto [server_end, client_end] = co_await (pong.connection->run(token) && client_connection->run(token));
  // The results are copied out before the server connection is released.
  RoundTrip out{server_end, client_end, client.body, pong.served};
  // Drops the server connection while `pong`, whose address is the session user data, is still
  // alive.
  pong.connection.reset();
  co_return out;
}

TEST(Connection, RequestAndDeferredReplyOverPlainAndTls) {
  // Runs the same exchange over plain TCP first and then over TLS with identical expectations.
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "tls" : "plain");
    auto result = test::run(round_trip(tls));
    EXPECT_EQ(result.body, "pong");
    EXPECT_EQ(result.served, 1u);
    EXPECT_EQ(result.client_end.reason, ConnectionEnd::Reason::Closed) << result.client_end.error;
    EXPECT_EQ(result.server_end.reason, ConnectionEnd::Reason::Closed) << result.server_end.error;
  }
}

// What the server connection reports for bytes that are not HTTP/2 and for a
// peer that closes before saying anything.
TEST(Connection, EndsOnForeignBytesAndOnPeerClose) {
  struct Case {
    std::string sent;
    ConnectionEnd::Reason reason;
  };
  // An HTTP/1.1 request line and 64 bytes of 0xff both differ from the HTTP/2 client preface and
  // must fail; sending nothing followed by EOF counts as a clean close.
  const Case cases[] = {
      {"GET / HTTP/1.1\r\nHost: x\r\n\r\n", ConnectionEnd::Reason::Failed},
      {std::string(64, '\xff'), ConnectionEnd::Reason::Failed},
      {"", ConnectionEnd::Reason::Closed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sent);
    auto end = test::run([](std::string sent) -> runtime::Task<ConnectionEnd> {
      auto pair = co_await connected_pair();
      PongServer pong;
      pong.connection = std::make_shared<Connection>(ByteStream(std::move(pair.server)), pong.make());
      if (!sent.empty()) co_await asio::async_write(pair.client, asio::buffer(sent), asio::use_awaitable);
      // The half-close gives the server EOF right after the bytes; without it, the server would
      // keep waiting for more input.
      pair.client.shutdown(tcp::socket::shutdown_send);
      auto end = co_await pong.connection->run(runtime::CancellationToken());
      pong.connection.reset();
      co_return end;
    }(c.sent));
    EXPECT_EQ(end.reason, c.reason) << end.error;
    if (c.reason == ConnectionEnd::Reason::Failed) {
      // A failure must also carry a readable error text.
      EXPECT_FALSE(end.error.empty());
    }
  }
}

TEST(Connection, CancelledTokenDropsTheConnectionWithoutGoaway) {
  auto result = test::run([]() -> runtime::Task<std::pair<ConnectionEnd, std::size_t>> {
    auto pair = co_await connected_pair();
    PongServer pong;
    pong.connection = std::make_shared<Connection>(ByteStream(std::move(pair.server)), pong.make());
    runtime::CancellationToken token;
    auto ex = co_await asio::this_coro::executor;
    // The posted cancel runs only once this coroutine yields inside `run`, so the connection is
    // already running when the token fires.
    asio::post(ex, [token] { token.cancel(); });
    auto end = co_await pong.connection->run(token);
    EXPECT_FALSE(pong.connection->is_open());
    // The client sees the server's SETTINGS (or nothing), then the end of the stream.
    std::string seen(1024, '\0');
    std::size_t total = 0;
    for (;;) {
      auto [ec, n] = co_await pair.client.async_read_some(asio::buffer(seen.data() + total, seen.size() - total),
                                                          asio::as_tuple(asio::use_awaitable));
      if (ec) break;
      total += n;
    }
    pong.connection.reset();
    co_return std::pair(end, total);
  }());
  EXPECT_EQ(result.first.reason, ConnectionEnd::Reason::Cancelled);
  // At most the initial SETTINGS frame (9-byte header, no GOAWAY after it).
  EXPECT_LE(result.second, 9u);
}

}  // namespace
}  // namespace korvane::transport::http2
