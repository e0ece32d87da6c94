#include "core/transport/http2/connection.hpp"

#include <chrono>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace korvane::transport::http2 {
namespace asio = boost::asio;
namespace {

// Bytes read per system call, and the size past which queued output is written
// without waiting for more.
constexpr std::size_t kReadSize = 64 * 1024;
constexpr std::size_t kWriteBatch = 64 * 1024;

// A peer that closes its end, with or without a TLS goodbye, ends the connection
// cleanly; anything else is a failure.
bool clean_end(const boost::system::error_code& ec) {
  return ec == asio::error::eof || ec == asio::ssl::error::stream_truncated;
}

bool cancelled(const asio::cancellation_state& state) { return state.cancelled() != asio::cancellation_type::none; }

}  // namespace

OptionPtr make_session_option() {
  nghttp2_option* raw = nullptr;
  if (nghttp2_option_new(&raw) != 0) throw std::bad_alloc();
  OptionPtr option(raw);
  nghttp2_option_set_no_auto_window_update(raw, 1);
  return option;
}

Connection::Connection(ByteStream stream, SessionPtr session)
    : stream_(std::move(stream)),
      session_(std::move(session)),
      in_(kReadSize) {
  out_.reserve(kWriteBatch);
}

runtime::Task<ConnectionEnd> Connection::run(runtime::CancellationToken token) {
  using namespace asio::experimental::awaitable_operators;
  auto self = shared_from_this();
  auto outcome = co_await (pump() || token.cancelled());
  if (outcome.index() == 1) {
    stop();
    co_return ConnectionEnd{ConnectionEnd::Reason::Cancelled, {}};
  }
  stop();
  if (failed_) co_return ConnectionEnd{ConnectionEnd::Reason::Failed, error_};
  co_return ConnectionEnd{ConnectionEnd::Reason::Closed, {}};
}

void Connection::wake() noexcept { writer_wake_.notify(); }

void Connection::close() noexcept { stop(); }

bool Connection::session_done() const noexcept {
  return nghttp2_session_want_read(session_.get()) == 0 && nghttp2_session_want_write(session_.get()) == 0;
}

void Connection::fail(std::string error) {
  if (stopped_ || failed_) return;
  failed_ = true;
  error_ = std::move(error);
}

void Connection::stop() noexcept {
  if (stopped_) return;
  stopped_ = true;
  stream_.close();
  wake();
}

runtime::Task<void> Connection::pump() {
  using namespace asio::experimental::awaitable_operators;
  co_await (read_loop() && write_loop());
}

runtime::Task<void> Connection::read_loop() {
  const auto& state = co_await asio::this_coro::cancellation_state;
  while (!stopped_ && !session_done()) {
    auto [ec, n] = co_await stream_.read_some(asio::buffer(in_));
    if (cancelled(state)) break;
    if (ec) {
      if (!clean_end(ec)) fail(ec.message());
      break;
    }
    const std::uint8_t* data = in_.data();
    while (n > 0 && !stopped_) {
      const auto used = nghttp2_session_mem_recv(session_.get(), data, n);
      if (used <= 0) {
        // nghttp2 takes all it is given unless it fails; taking nothing would loop.
        fail(used < 0 ? nghttp2_strerror(static_cast<int>(used)) : "HTTP/2 session took no input");
        break;
      }
      data += used;
      n -= static_cast<std::size_t>(used);
    }
    if (input_taken_) input_taken_();
    if (failed_) break;
    wake();
  }
  reader_done_ = true;
  wake();
}

runtime::Task<void> Connection::write_loop() {
  const auto& state = co_await asio::this_coro::cancellation_state;
  while (!stopped_) {
    out_.clear();
    while (out_.size() < kWriteBatch) {
      const std::uint8_t* data = nullptr;
      const auto n = nghttp2_session_mem_send(session_.get(), &data);
      if (n < 0) {
        fail(nghttp2_strerror(static_cast<int>(n)));
        break;
      }
      if (n == 0) break;
      out_.insert(out_.end(), data, data + n);
    }
    if (failed_ && out_.empty()) break;
    if (!out_.empty()) {
      auto ec = co_await stream_.write(asio::buffer(out_));
      if (cancelled(state)) break;
      if (ec) {
        if (!stopped_) fail(ec.message());
        break;
      }
      continue;
    }
    // Nothing to send: once the reader is done or the session wants nothing
    // more, the connection is over; otherwise wait to be woken.
    if (reader_done_ || session_done()) break;
    co_await writer_wake_.wait();
    if (cancelled(state)) break;
  }
  // The reader may still wait for bytes the session no longer wants.
  stop();
}

}  // namespace korvane::transport::http2
