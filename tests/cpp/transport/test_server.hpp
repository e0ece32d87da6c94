// A scriptable HTTP/2 server on 127.0.0.1 for the client's tests, built on the
// connection core: each request, once its body is complete, is answered with
// what the script returns for it. It counts what it saw, including streams the
// client reset.
#pragma once

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/runtime/runtime.hpp"
#include "core/transport/http2/connection.hpp"
#include "core/transport/http2/stream.hpp"
#include "core/transport/http2/tls.hpp"

namespace korvane::test {

namespace h2 = transport::http2;

// A request as the server recorded it: `path` is the `:path` value, `headers` holds every header
// including pseudo-headers with the last value winning for a repeated name, and `body` is the DATA
// bytes in arrival order.
struct SeenRequest {
  std::string path;
  std::map<std::string, std::string> headers;
  std::string body;
};

// What the script returns for one request. The defaults give a 200 with no extra headers and an
// empty body that ends at once.
struct Reply {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // Keep the body open after `body` (nothing ends it).
  bool hold_body = false;
  // Never answer at all.
  bool no_head = false;
  // Answer after this long.
  std::chrono::milliseconds delay{0};
  // Body text sent this long after the head, in order; the body ends after
  // the last (unless hold_body).
  std::vector<std::pair<std::chrono::milliseconds, std::string>> later{};
};

// All working state lives in one shared State. The accept loop, every serving task and every
// posted lambda hold a shared_ptr to it, so queued work never outlives it; only the destructor
// stops that work.
class TestServer {
 public:
  using Script = std::function<Reply(const SeenRequest&)>;
  // Silent accepts and counts connections, then keeps each socket open without reading, writing or
  // handshaking. Http2 serves them.
  enum class Mode { Http2, Silent };

  // Port 0 lets the system pick a free port, which addr() reports. The acceptor is bound here, so
  // the address is known before any client starts.
  explicit TestServer(Script script, std::optional<h2::TlsConfig> tls = std::nullopt, Mode mode = Mode::Http2,
                      std::uint16_t port = 0)
      : state_(std::make_shared<State>()) {
    state_->script = std::move(script);
    state_->tls = std::move(tls);
    state_->mode = mode;
    // The acceptor and every serving task (see serve_later) run on this same runtime executor.
    auto ex = runtime::Runtime::get().executor(1);
    state_->acceptor.emplace(ex, boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port));
    addr_ = state_->acceptor->local_endpoint();
    accepting_ = runtime::spawn(ex, accept_loop(state_));
  }
  // Returns once every task of the server has ended, so that nothing of it
  // (TLS contexts included) is freed on a runtime thread after the test.
  ~TestServer() {
    // Cancels the token that each connection's run() receives and that the accept loop checks
    // after every accept.
    state_->token.cancel();
    // The acceptor is closed on its own executor, not the test thread. The pending async_accept
    // then fails and accept_loop returns.
    boost::asio::post(state_->acceptor->get_executor(), [s = state_] {
      boost::system::error_code ignored;
      s->acceptor->close(ignored);
    });
    // The accept loop is joined before the serving list is taken. That way it cannot add a task
    // after the swap and escape the joins below.
    runtime::block_on(accepting_.join());
    std::vector<runtime::TaskHandle> serving;
    {
      std::lock_guard lock(state_->mu);
      // The list is swapped out under the lock and joined outside it, because a finishing task may
      // still take mu (complete() does).
      serving.swap(state_->serving);
    }
    for (auto& task : serving) runtime::block_on(task.join());
  }

  const SocketAddr& addr() const { return addr_; }
  // Counted when a request stream ends (END_STREAM), before the script runs. A stream reset before
  // its end is not counted.
  std::size_t requests() const { return state_->requests.load(); }
  // Every accepted connection, including Silent and parked ones.
  std::size_t connections() const { return state_->connections.load(); }
  // Connections open now (accepted and not yet ended).
  std::size_t open_connections() const { return state_->open.load(); }
  // The most connections open at once.
  std::size_t peak_connections() const { return state_->peak_open.load(); }
  // Streams the client ended with RST_STREAM.
  std::size_t resets() const { return state_->resets.load(); }
  // PINGs received (acknowledgements aside).
  std::size_t pings() const { return state_->pings.load(); }
  // Response body bytes sent, all streams together.
  std::size_t body_bytes_sent() const { return state_->sent.load(); }
  // Like a paused process: connections are accepted and then left unanswered
  // until resume(), which serves them and every later one.
  void pause() { state_->paused = true; }
  // The streams each later connection takes at once (100 by default).
  void limit_streams(std::uint32_t n) { state_->max_streams = n; }
  // Later connections leave PINGs unanswered, as a relay that drops them would.
  void drop_pings() { state_->drop_pings = true; }
  // Closes the connections accepted while paused, before any handshake: their
  // client's attempts fail. Later ones are parked again until resume().
  void refuse_parked() {
    // Posted because `parked` is only touched on the acceptor's executor.
    boost::asio::post(state_->acceptor->get_executor(), [s = state_] {
      for (auto& socket : s->parked) {
        boost::system::error_code ignored;
        socket.close(ignored);
      }
      s->parked.clear();
    });
  }
  // Clearing `paused` and draining `parked` happen in one posted step, on the same executor as the
  // accept loop.
  void resume() {
    boost::asio::post(state_->acceptor->get_executor(), [s = state_] {
      s->paused = false;
      for (auto& socket : s->parked) serve_later(s, std::move(socket));
      s->parked.clear();
    });
  }
  // A copy taken under mu, in the order requests completed.
  std::vector<SeenRequest> seen() const {
    std::lock_guard lock(state_->mu);
    return state_->seen;
  }

 private:
  // Per-stream state. `out` is the response body so far, `offset` is how much of it read_body has
  // handed to nghttp2, and `hold` keeps the stream open once `out` is used up. It is shared
  // because the streams map and the timers in answer() both keep it.
  struct Stream {
    SeenRequest request;
    std::string out;
    std::size_t offset = 0;
    bool hold = false;
    std::atomic<std::size_t>* sent = nullptr;  // the server's count
  };

  struct State;
  // nghttp2 user data for one connection. `streams` holds a Stream for each id from its HEADERS
  // until nghttp2 reports it closed.
  struct Session {
    std::shared_ptr<State> state;
    std::shared_ptr<h2::Connection> connection;
    std::map<std::int32_t, std::shared_ptr<Stream>> streams;
  };

  // The counters are atomics because the test thread reads them while runtime threads update them.
  struct State {
    Script script;
    std::optional<h2::TlsConfig> tls;
    Mode mode = Mode::Http2;
    std::optional<boost::asio::ip::tcp::acceptor> acceptor;
    runtime::CancellationToken token;
    std::atomic<std::size_t> requests{0};
    std::atomic<std::size_t> connections{0};
    std::atomic<std::size_t> open{0};
    std::atomic<std::size_t> peak_open{0};
    std::atomic<std::size_t> resets{0};
    std::atomic<std::size_t> sent{0};
    std::atomic<std::size_t> pings{0};
    std::atomic<bool> paused{false};
    std::atomic<std::uint32_t> max_streams{100};
    std::atomic<bool> drop_pings{false};
    // On the acceptor's context.
    std::vector<boost::asio::ip::tcp::socket> parked;
    mutable std::mutex mu;
    std::vector<SeenRequest> seen;
    std::vector<runtime::TaskHandle> serving;
  };

  // nghttp2's data-source callback. It copies as much unsent body as fits in `length` and adds it
  // to the server's byte count. For example, with 10 bytes left and length 16384, it copies 10.
  // Without hold it also sets EOF. With hold it returns 10, and the next call copies 0 and returns
  // DEFERRED, so nghttp2 stops asking until nghttp2_session_resume_data.
  static ssize_t read_body(nghttp2_session*, std::int32_t, std::uint8_t* buf, std::size_t length,
                           std::uint32_t* flags, nghttp2_data_source* source, void*) {
    auto* s = static_cast<Stream*>(source->ptr);
    const std::size_t n = std::min(length, s->out.size() - s->offset);
    std::memcpy(buf, s->out.data() + s->offset, n);
    s->offset += n;
    *s->sent += n;
    if (s->offset == s->out.size()) {
      if (!s->hold) {
        *flags |= NGHTTP2_DATA_FLAG_EOF;
      } else if (n == 0) {
        return NGHTTP2_ERR_DEFERRED;
      }
    }
    return static_cast<ssize_t>(n);
  }

  // Submits the head with a data provider for the body, then schedules each `later` piece. It does
  // nothing for no_head, or when nghttp2 no longer knows the stream (for instance after the client
  // reset it during a delay).
  static void answer(Session* session, std::int32_t id, std::shared_ptr<Stream> stream, Reply reply) {
    if (reply.no_head) return;
    auto* ng = session->connection->session();
    if (nghttp2_session_find_stream(ng, id) == nullptr) return;
    // Holds the status text, because the nghttp2_nv entries point into these strings and they must
    // stay valid through nghttp2_submit_response.
    std::vector<std::string> keep;
    keep.push_back(std::to_string(reply.status));
    std::vector<nghttp2_nv> nva;
    auto add = [&](const std::string& name, const std::string& value) {
      nva.push_back({(uint8_t*)name.data(), (uint8_t*)value.data(), name.size(), value.size(), NGHTTP2_NV_FLAG_NONE});
    };
    // Static, so its pointer stays valid after this call.
    static const std::string status = ":status";
    add(status, keep.back());
    for (const auto& [k, v] : reply.headers) add(k, v);
    stream->out = std::move(reply.body);
    stream->sent = &session->state->sent;
    stream->hold = reply.hold_body;
    nghttp2_data_provider provider{};
    provider.source.ptr = stream.get();
    provider.read_callback = read_body;
    // `hold` is the final wish. While later pieces remain, hold is forced on so read_body defers
    // instead of ending the stream after `body`; the last timer restores it.
    const bool hold = stream->hold;
    if (!reply.later.empty()) stream->hold = true;
    // The raw Stream pointer stays valid because the streams map and the timer lambdas keep the
    // Stream alive.
    nghttp2_submit_response(ng, id, nva.data(), nva.size(), &provider);
    session->connection->wake();
    for (std::size_t i = 0; i < reply.later.size(); ++i) {
      const bool last = i + 1 == reply.later.size();
      // Every timer starts now, so each delay counts from the head, not from the previous piece.
      // For {{10ms,"a"},{5ms,"b"}}, "b" goes out first.
      auto timer = std::make_shared<boost::asio::steady_timer>(session->connection->get_executor(), reply.later[i].first);
      auto keep = session->connection;
      // The lambda captures its own timer so the timer lives until it fires, and captures `keep`
      // so the Connection does too.
      timer->async_wait([id, stream, timer, keep, text = reply.later[i].second, last, hold](auto) {
        // A piece is dropped if the connection has closed or the stream is gone.
        if (!keep->is_open() || nghttp2_session_find_stream(keep->session(), id) == nullptr) return;
        stream->out += text;
        if (last) stream->hold = hold;
        // Undoes the DEFERRED that read_body returned once it ran out of text.
        nghttp2_session_resume_data(keep->session(), id);
        keep->wake();
      });
    }
  }

  // Runs when END_STREAM arrives. It records and counts the request, then calls the script
  // synchronously on the connection's thread.
  static void complete(Session* session, std::int32_t id) {
    auto it = session->streams.find(id);
    if (it == session->streams.end()) return;
    auto stream = it->second;
    session->state->requests++;
    {
      std::lock_guard lock(session->state->mu);
      session->state->seen.push_back(stream->request);
    }
    Reply reply = session->state->script(stream->request);
    if (reply.delay.count() > 0) {
      auto timer = std::make_shared<boost::asio::steady_timer>(session->connection->get_executor(), reply.delay);
      auto keep = session->connection;
      // Only answers if the connection is still open when the delay ends; answer() then checks
      // that the stream still exists.
      timer->async_wait([session, id, stream, reply, timer, keep](auto) mutable {
        if (keep->is_open()) answer(session, id, stream, std::move(reply));
      });
      return;
    }
    answer(session, id, stream, std::move(reply));
  }

  // Every incoming HEADERS frame gets a fresh Stream under its id.
  static int on_begin(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    auto* session = static_cast<Session*>(user);
    if (frame->hd.type == NGHTTP2_HEADERS) session->streams[frame->hd.stream_id] = std::make_shared<Stream>();
    return 0;
  }
  static int on_header(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name, size_t namelen,
                       const uint8_t* value, size_t valuelen, uint8_t, void* user) {
    auto* session = static_cast<Session*>(user);
    auto it = session->streams.find(frame->hd.stream_id);
    // Headers for ids with no Stream entry are ignored.
    if (it == session->streams.end()) return 0;
    std::string n(reinterpret_cast<const char*>(name), namelen);
    std::string v(reinterpret_cast<const char*>(value), valuelen);
    if (n == ":path") it->second->request.path = v;
    it->second->request.headers[n] = v;
    return 0;
  }
  static int on_chunk(nghttp2_session* ng, uint8_t, int32_t id, const uint8_t* data, size_t len, void* user) {
    auto* session = static_cast<Session*>(user);
    // Marks the bytes consumed before the lookup, so even data for an unknown stream releases its
    // flow-control window.
    nghttp2_session_consume(ng, id, len);
    auto it = session->streams.find(id);
    if (it != session->streams.end()) it->second->request.body.append(reinterpret_cast<const char*>(data), len);
    return 0;
  }
  static int on_frame(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    auto* session = static_cast<Session*>(user);
    // PING acknowledgements are not counted.
    if (frame->hd.type == NGHTTP2_PING && (frame->hd.flags & NGHTTP2_FLAG_ACK) == 0) session->state->pings++;
    // END_STREAM on HEADERS (a request with no body) or on the last DATA frame completes the
    // request.
    if ((frame->hd.type == NGHTTP2_HEADERS || frame->hd.type == NGHTTP2_DATA) &&
        (frame->hd.flags & NGHTTP2_FLAG_END_STREAM)) {
      complete(session, frame->hd.stream_id);
    }
    return 0;
  }
  static int on_close(nghttp2_session*, int32_t id, uint32_t code, void* user) {
    auto* session = static_cast<Session*>(user);
    // Only closes with error code CANCEL count as resets.
    if (code == NGHTTP2_CANCEL) session->state->resets++;
    // Drops the map's reference; timers may still hold the Stream.
    session->streams.erase(id);
    return 0;
  }

  static runtime::Task<void> serve(std::shared_ptr<State> state, boost::asio::ip::tcp::socket socket) {
    // `open` was raised in accept_loop. This guard lowers it on every way out, including a failed
    // TLS handshake.
    struct Ended {
      State& state;
      ~Ended() { state.open--; }
    } ended{*state};
    std::optional<h2::ByteStream> stream;
    if (state->tls) {
      auto accepted = co_await h2::tls_accept(*state->tls, std::move(socket));
      // A failed TLS accept ends the connection without reporting anything.
      if (!accepted.ok()) co_return;
      stream.emplace(std::move(accepted).value());
    } else {
      stream.emplace(std::move(socket));
    }
    auto session = std::make_unique<Session>();
    session->state = state;
    nghttp2_session_callbacks* callbacks = nullptr;
    nghttp2_session_callbacks_new(&callbacks);
    nghttp2_session_callbacks_set_on_begin_headers_callback(callbacks, on_begin);
    nghttp2_session_callbacks_set_on_header_callback(callbacks, on_header);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, on_chunk);
    nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, on_frame);
    nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, on_close);
    nghttp2_session* ng = nullptr;
    auto option = h2::make_session_option();
    // drop_pings and max_streams are read here, when a connection starts, so changing them only
    // affects later connections.
    if (state->drop_pings) nghttp2_option_set_no_auto_ping_ack(option.get(), 1);
    // The Session is the user data for every callback. It lives in this coroutine frame until
    // after run() returns.
    nghttp2_session_server_new2(&ng, callbacks, session.get(), option.get());
    nghttp2_session_callbacks_del(callbacks);
    // Advertises the stream limit in the server's first SETTINGS frame.
    nghttp2_settings_entry settings[] = {{NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, state->max_streams.load()}};
    nghttp2_submit_settings(ng, NGHTTP2_FLAG_NONE, settings, 1);
    session->connection = std::make_shared<h2::Connection>(std::move(*stream), h2::SessionPtr(ng));
    co_await session->connection->run(state->token);
    // Pending timers keep their own Connection copy, so dropping these only releases this frame's
    // references.
    session->streams.clear();
    session->connection.reset();
  }

  static runtime::Task<void> accept_loop(std::shared_ptr<State> state) {
    // Silent-mode sockets stay open here until the loop ends.
    std::vector<boost::asio::ip::tcp::socket> silent;
    for (;;) {
      auto [ec, socket] = co_await state->acceptor->async_accept(boost::asio::as_tuple(boost::asio::use_awaitable));
      // Ends on any accept error, including the close from the destructor, or once the token is
      // cancelled.
      if (ec || state->token.is_cancelled()) co_return;
      state->connections++;
      const std::size_t open = ++state->open;
      // Raises peak_open to `open` unless it is already higher. compare_exchange_weak reloads
      // `peak` on failure. For example, with peak 2 and open 3 it stores 3; with peak 4 it stops
      // at once.
      for (std::size_t peak = state->peak_open.load(); open > peak && !state->peak_open.compare_exchange_weak(peak, open);) {
      }
      if (state->mode == Mode::Silent) {
        silent.push_back(std::move(socket));  // accepted, never answered
        continue;
      }
      // Parked connections are counted as open before they are parked.
      if (state->paused) {
        state->parked.push_back(std::move(socket));
        continue;
      }
      serve_later(state, std::move(socket));
    }
  }

  // Spawns serve() and stores its handle so the destructor can join it.
  static void serve_later(const std::shared_ptr<State>& state, boost::asio::ip::tcp::socket socket) {
    auto ex = runtime::Runtime::get().executor(1);
    auto task = runtime::spawn(ex, serve(state, std::move(socket)));
    std::lock_guard lock(state->mu);
    state->serving.push_back(std::move(task));
  }

  std::shared_ptr<State> state_;
  SocketAddr addr_;
  runtime::TaskHandle accepting_;
};

// Stream frames as one body text.
inline std::string frames_text(const std::vector<h2::StreamFrame>& list) {
  // Concatenates each frame's binary encoding in list order.
  std::string out;
  for (const auto& f : list) {
    const auto bytes = f.to_binary().value();
    out.append(bytes.begin(), bytes.end());
  }
  return out;
}

// Polls until the condition holds or the time is up; true when it held.
template <class F>
bool wait_until(F condition, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // Checks once more after the deadline, so a condition that became true during the last sleep
  // still counts.
  return condition();
}

// The address of a port nobody listens on.
inline SocketAddr closed_port() {
  // Binds port 0 to get a free port, and closes it when the acceptor goes out of scope on return.
  // The port is free then but is not reserved.
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor acceptor(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  return acceptor.local_endpoint();
}

}  // namespace korvane::test
