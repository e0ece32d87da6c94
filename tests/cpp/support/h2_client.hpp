// A small HTTP/2 client for tests (prior knowledge, plain or TLS), built on the
// connection core: concurrent requests on one connection, whole bodies.
#pragma once

#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/transport/http2/connection.hpp"
#include "core/transport/http2/local_signal.hpp"
#include "core/transport/http2/tls.hpp"

namespace korvane::test {

// A request's method and path become the :method and :path pseudo-headers. `headers` are appended
// after the fixed pseudo-headers.
struct H2Request {
  std::string method = "GET";
  std::string path = "/";
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

struct H2Reply {
  int status = 0;
  std::map<std::string, std::string> headers;
  std::string body;
  // How the stream ended: 0 (NO_ERROR) normally; -1 when the connection went first.
  std::int64_t close_code = -1;

  // Looks up the exact name as it was received.
  bool has_header(const std::string& name) const { return headers.count(name) != 0; }
};

// Shared ownership is required: `start` hands shared_from_this to the pump, which keeps the client
// alive while the connection runs.
class H2TestClient : public std::enable_shared_from_this<H2TestClient> {
 public:
  // Connects to the address; nothing when the TCP connect or the TLS handshake fails.
  static runtime::Task<std::shared_ptr<H2TestClient>> connect(
      SocketAddr addr, std::optional<transport::http2::TlsConfig> tls = std::nullopt) {
    namespace asio = boost::asio;
    auto executor = co_await asio::this_coro::executor;
    asio::ip::tcp::socket socket(executor);
    // as_tuple turns a connect failure into an error code rather than an exception.
    auto [ec] = co_await socket.async_connect(addr, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return nullptr;
    std::optional<transport::http2::ByteStream> stream;
    if (tls) {
      auto secured = co_await transport::http2::tls_connect(*tls, std::move(socket));
      if (!secured.ok()) co_return nullptr;
      stream.emplace(std::move(secured).value());
    } else {
      stream.emplace(std::move(socket));
    }
    // Created through make_shared before `start`, because `start` calls shared_from_this.
    auto client = std::make_shared<H2TestClient>(executor);
    client->start(std::move(*stream));
    co_return client;
  }

  explicit H2TestClient(const boost::asio::any_io_executor& executor) : executor_(executor) {}

  // Sends the request and waits until its stream has closed.
  runtime::Task<H2Reply> request(H2Request request) {
    // Shared between this coroutine and `pending_`. on_close erases the map entry, while this
    // coroutine still reads the reply afterwards.
    auto pending = std::make_shared<Pending>();
    pending->body = std::move(request.body);
    // The scheme and authority are fixed, even when the connection uses TLS.
    std::vector<std::pair<std::string, std::string>> head = {
        {":method", request.method}, {":scheme", "http"}, {":authority", "127.0.0.1"}, {":path", request.path}};
    head.insert(head.end(), request.headers.begin(), request.headers.end());
    // The entries point into `head`'s strings, so `head` must stay alive until the submit call
    // returns.
    std::vector<nghttp2_nv> nv;
    for (auto& [name, value] : head) {
      nv.push_back({reinterpret_cast<std::uint8_t*>(name.data()), reinterpret_cast<std::uint8_t*>(value.data()),
                    name.size(), value.size(), NGHTTP2_NV_FLAG_NONE});
    }
    nghttp2_data_provider provider{};
    // read_body finds the body and offset through this pointer while the session sends DATA
    // frames.
    provider.source.ptr = pending.get();
    provider.read_callback = &H2TestClient::read_body;
    // A POST gets a provider even with an empty body: read_body then returns 0 bytes with EOF set
    // on its first call.
    const bool with_body = request.method == "POST" || !pending->body.empty();
    const auto id = nghttp2_submit_request(connection_->session(), nullptr, nv.data(), nv.size(),
                                           with_body ? &provider : nullptr, nullptr);
    // A negative id is an nghttp2 error code; the reply is then status 0 with close_code -1.
    if (id < 0) co_return H2Reply{};
    pending_.emplace(id, pending);
    // Wakes the connection so the newly submitted frames get written.
    connection_->wake();
    while (!pending->done) co_await pending->signal.wait();
    co_return std::move(pending->reply);
  }

  // Ends the connection at once and waits for its pump to stop.
  runtime::Task<void> close() {
    connection_->close();
    while (!finished_) co_await ended_.wait();
  }

  const transport::http2::ConnectionEnd& end() const noexcept { return end_; }
  bool finished() const noexcept { return finished_; }

 private:
  struct Pending {
        H2Reply reply;
    std::string body;
    std::size_t offset = 0;
    // Set by on_close, or by the pump when the connection ends first.
    bool done = false;
    transport::http2::LocalSignal signal;
  };

  void start(transport::http2::ByteStream stream) {
    nghttp2_session_callbacks* callbacks = nullptr;
    nghttp2_session_callbacks_new(&callbacks);
    nghttp2_session_callbacks_set_on_header_callback(callbacks, on_header);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, on_chunk);
    nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, on_close);
    nghttp2_session* session = nullptr;
    auto option = transport::http2::make_session_option();
    // `this` is the session's user data, through which the static callbacks reach the client.
    nghttp2_session_client_new2(&session, callbacks, this, option.get());
    nghttp2_session_callbacks_del(callbacks);
    // Streams get a 1 MiB initial window and the connection a 16 MiB one, so whole bodies arrive
    // with fewer window updates.
    const nghttp2_settings_entry settings[] = {{NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, 1 << 20}};
    nghttp2_submit_settings(session, NGHTTP2_FLAG_NONE, settings, 1);
    nghttp2_session_set_local_window_size(session, NGHTTP2_FLAG_NONE, 0, 1 << 24);
    connection_ = std::make_shared<transport::http2::Connection>(std::move(stream),
                                                                 transport::http2::SessionPtr(session));
    // The pump owns a reference to the client, so the client outlives the caller's pointer until
    // the connection ends.
    boost::asio::co_spawn(executor_, pump(shared_from_this()), boost::asio::detached);
  }

  static runtime::Task<void> pump(std::shared_ptr<H2TestClient> self) {
    self->end_ = co_await self->connection_->run(runtime::CancellationToken());
    self->finished_ = true;
    // Requests still open when the connection ends are woken with done set and close_code left at
    // -1.
    for (auto& [id, pending] : self->pending_) {
      pending->done = true;
      pending->signal.notify();
    }
    self->pending_.clear();
    self->ended_.notify();
  }

  Pending* pending_of(std::int32_t id) {
    auto found = pending_.find(id);
    return found == pending_.end() ? nullptr : found->second.get();
  }

  static ssize_t read_body(nghttp2_session*, std::int32_t, std::uint8_t* buf, std::size_t length,
                           std::uint32_t* flags, nghttp2_data_source* source, void*) {
    auto* pending = static_cast<Pending*>(source->ptr);
    // n is the rest of the body, capped at the buffer length. EOF is flagged once the offset
    // reaches the end.
    const std::size_t n = std::min(length, pending->body.size() - pending->offset);
    std::memcpy(buf, pending->body.data() + pending->offset, n);
    pending->offset += n;
    if (pending->offset == pending->body.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
    return static_cast<ssize_t>(n);
  }

  static int on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name, std::size_t name_len,
                       const std::uint8_t* value, std::size_t value_len, std::uint8_t, void* user) {
    auto* pending = static_cast<H2TestClient*>(user)->pending_of(frame->hd.stream_id);
    if (pending == nullptr) return 0;
    std::string key(reinterpret_cast<const char*>(name), name_len);
    std::string text(reinterpret_cast<const char*>(value), value_len);
    // The status goes to `status` and every other header into the map, where emplace keeps the
    // first value of a repeated name.
    if (key == ":status") {
      pending->reply.status = std::stoi(text);
    } else {
      pending->reply.headers.emplace(std::move(key), std::move(text));
    }
    return 0;
  }

  static int on_chunk(nghttp2_session* session, std::uint8_t, std::int32_t id, const std::uint8_t* data,
                      std::size_t len, void* user) {
    if (auto* pending = static_cast<H2TestClient*>(user)->pending_of(id)) {
      pending->reply.body.append(reinterpret_cast<const char*>(data), len);
    }
    // Consumed even for unknown streams, so the flow-control windows are always given back.
    nghttp2_session_consume(session, id, len);
    return 0;
  }

  static int on_close(nghttp2_session*, std::int32_t id, std::uint32_t code, void* user) {
    auto* self = static_cast<H2TestClient*>(user);
    auto found = self->pending_.find(id);
    if (found == self->pending_.end()) return 0;
    // The stream's HTTP/2 error code, 0 on a normal end.
    found->second->reply.close_code = code;
    found->second->done = true;
    found->second->signal.notify();
    // Erasing drops only the map's reference; the waiting request still holds its Pending.
    self->pending_.erase(found);
    return 0;
  }

  boost::asio::any_io_executor executor_;
  std::shared_ptr<transport::http2::Connection> connection_;
  // Open requests by stream id, from submit until the stream closes or the connection ends.
  std::unordered_map<std::int32_t, std::shared_ptr<Pending>> pending_;
  transport::http2::ConnectionEnd end_;
  bool finished_ = false;
  transport::http2::LocalSignal ended_;
};

}  // namespace korvane::test
