// TlsStream, and the handshakes of TlsConfig on it; one unit, because
// coroutine units are costly to compile.
#include "core/transport/http2/tls_stream.hpp"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "core/transport/http2/local_signal.hpp"
#include "core/transport/http2/tls.hpp"
#include "core/transport/http2/tls_certificates.hpp"

namespace korvane::transport::http2 {
namespace asio = boost::asio;
using boost::system::error_code;

namespace {

// Room on each side of the memory pair between the library and the socket:
// the most a socket read or write moves at once, the size of the connection's
// own reads and write batches. Measured on loopback, larger rooms (96 KiB to
// 256 KiB) moved large bodies more slowly than this, smaller ones no faster.
// Allocated at first use.
constexpr std::size_t kBufferSize = 64 * 1024;

enum class Want { Nothing, Input, Output };

struct Step {
  Want want = Want::Nothing;
  error_code ec;
};

// What a library call that did not succeed asks for, or why it failed; the
// error codes are those of asio's own TLS stream, so callers see the same texts.
Step classify(SSL* ssl, int result) {
  switch (SSL_get_error(ssl, result)) {
    case SSL_ERROR_WANT_READ:
      return {Want::Input, {}};
    case SSL_ERROR_WANT_WRITE:
      return {Want::Output, {}};
    case SSL_ERROR_ZERO_RETURN:
      return {Want::Nothing, asio::error::eof};
    case SSL_ERROR_SYSCALL: {
      const unsigned long error = ERR_get_error();
      if (error == 0) return {Want::Nothing, asio::ssl::error::unspecified_system_error};
      return {Want::Nothing, error_code(static_cast<int>(error), asio::error::get_ssl_category())};
    }
    default:
      return {Want::Nothing, error_code(static_cast<int>(ERR_get_error()), asio::error::get_ssl_category())};
  }
}

bool cancelled(const asio::cancellation_state& state) { return state.cancelled() != asio::cancellation_type::none; }

// The library's reason, and when certificate verification failed, why.
RuntimeError handshake_failure(const error_code& ec, SSL* ssl) {
  const long verify = SSL_get_verify_result(ssl);
  if (verify != X509_V_OK) {
    return RuntimeError::tls_error(fmt::format("{} ({})", ec.message(), X509_verify_cert_error_string(verify)));
  }
  return RuntimeError::tls_error(ec.message());
}

}  // namespace

// The library's connection and the socket's end of the memory pair it speaks through.
struct TlsStream::Engine {
  Engine(SSL* ssl, BIO* network) : ssl(ssl), network(network) {}
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;
  ~Engine() {
    BIO_free(network);
    SSL_free(ssl);
  }

  SSL* ssl;
  BIO* network;
  // A socket write is under way; it also sends what is added meanwhile. A
  // writer with output of its own waits for it to end.
  bool flushing = false;
  LocalSignal flushed;
  // A failure met after a read had already taken bytes, reported by the next read.
  error_code read_error;
};

Result<TlsStream> TlsStream::open(asio::ip::tcp::socket socket, SSL_CTX* context) {
  ERR_clear_error();
  SSL* ssl = SSL_new(context);
  if (ssl == nullptr) return RuntimeError::tls_error(fmt::format("Failed to start TLS: {}", openssl_error_text()));
  BIO* inside = nullptr;
  BIO* network = nullptr;
  if (BIO_new_bio_pair(&inside, kBufferSize, &network, kBufferSize) != 1) {
    SSL_free(ssl);
    return RuntimeError::tls_error(fmt::format("Failed to start TLS: {}", openssl_error_text()));
  }
  SSL_set_bio(ssl, inside, inside);
  // Input belongs to the reader alone, so a write can never wait for a new
  // handshake; a peer asking for one is told no.
  SSL_set_options(ssl, SSL_OP_NO_RENEGOTIATION);
  return TlsStream(std::move(socket), std::make_unique<Engine>(ssl, network));
}

TlsStream::TlsStream(asio::ip::tcp::socket socket, std::unique_ptr<Engine> engine)
    : socket_(std::move(socket)), engine_(std::move(engine)) {}
TlsStream::TlsStream(TlsStream&&) noexcept = default;
TlsStream& TlsStream::operator=(TlsStream&&) noexcept = default;
TlsStream::~TlsStream() = default;

SSL* TlsStream::native_handle() const noexcept { return engine_->ssl; }

void TlsStream::close() noexcept {
  error_code ignored;
  socket_.close(ignored);
}

runtime::Task<error_code> TlsStream::flush() {
  Engine& engine = *engine_;
  const auto& state = co_await asio::this_coro::cancellation_state;
  while (BIO_ctrl_pending(engine.network) > 0) {
    if (cancelled(state)) co_return asio::error::operation_aborted;
    if (engine.flushing) {
      co_await engine.flushed.wait();
      continue;
    }
    char* data = nullptr;
    const int size = BIO_nread0(engine.network, &data);
    if (size <= 0) break;
    // The bytes stay where they are until taken below: the library only ever
    // appends behind them.
    engine.flushing = true;
    auto [ec, n] = co_await socket_.async_write_some(asio::buffer(data, static_cast<std::size_t>(size)),
                                                     asio::as_tuple(asio::use_awaitable));
    engine.flushing = false;
    engine.flushed.notify();
    if (ec) co_return ec;
    BIO_nread(engine.network, &data, static_cast<int>(n));
  }
  co_return error_code{};
}

runtime::Task<error_code> TlsStream::fill() {
  Engine& engine = *engine_;
  const auto& state = co_await asio::this_coro::cancellation_state;
  char* space = nullptr;
  const int room = BIO_nwrite0(engine.network, &space);
  // The library asks for input only when what it holds is less than a record.
  if (room <= 0) co_return asio::error::no_buffer_space;
  if (cancelled(state)) co_return asio::error::operation_aborted;
  auto [ec, n] = co_await socket_.async_read_some(asio::buffer(space, static_cast<std::size_t>(room)),
                                                  asio::as_tuple(asio::use_awaitable));
  if (ec == asio::error::eof && (SSL_get_shutdown(engine.ssl) & SSL_RECEIVED_SHUTDOWN) == 0) {
    co_return asio::ssl::error::stream_truncated;
  }
  if (ec) co_return ec;
  // The room is still where it was: only the reader takes input from the pair
  // (a write never reads, see open()), and the reader is here.
  BIO_nwrite(engine.network, &space, static_cast<int>(n));
  co_return error_code{};
}

runtime::Task<error_code> TlsStream::handshake(Side side) {
  SSL* ssl = engine_->ssl;
  if (side == Side::Client) {
    SSL_set_connect_state(ssl);
  } else {
    SSL_set_accept_state(ssl);
  }
  const auto& state = co_await asio::this_coro::cancellation_state;
  for (;;) {
    ERR_clear_error();
    const int result = SSL_do_handshake(ssl);
    if (cancelled(state)) co_return asio::error::operation_aborted;
    if (result == 1) co_return co_await flush();
    const Step step = classify(ssl, result);
    // The alert telling the peer why goes out before the failure is reported.
    auto flushed = co_await flush();
    if (step.ec) co_return step.ec;
    if (flushed) co_return flushed;
    if (step.want != Want::Input) continue;
    if (cancelled(state)) co_return asio::error::operation_aborted;
    auto filled = co_await fill();
    if (filled) co_return filled;
  }
}

runtime::Task<std::pair<error_code, std::size_t>> TlsStream::read_some(asio::mutable_buffer buffer) {
  Engine& engine = *engine_;
  auto* out = static_cast<unsigned char*>(buffer.data());
  std::size_t got = 0;
  const auto& state = co_await asio::this_coro::cancellation_state;
  while (got < buffer.size()) {
    if (engine.read_error) break;
    std::size_t n = 0;
    ERR_clear_error();
    const int result = SSL_read_ex(engine.ssl, out + got, buffer.size() - got, &n);
    if (result == 1) {
      got += n;
      continue;
    }
    const Step step = classify(engine.ssl, result);
    // Output of the reader's own (an alert, a reply to the peer's key update)
    // is sent here, unless the writer is sending: it takes it along, and the
    // reader must not wait for the writer, or a busy writer would keep it from
    // the peer's acknowledgements for good.
    const bool send_here = !engine.flushing && !cancelled(state);
    if (step.ec) {
      engine.read_error = step.ec;
      if (send_here) (void)co_await flush();
      break;
    }
    // Whatever has been taken goes to the caller before anything is waited for.
    if (got > 0) break;
    if (cancelled(state)) co_return std::pair(error_code(asio::error::operation_aborted), std::size_t{0});
    // With no room left for output, though, nothing goes on until it is sent.
    if (send_here || step.want == Want::Output) {
      auto flushed = co_await flush();
      if (flushed) co_return std::pair(flushed, std::size_t{0});
    }
    if (step.want != Want::Input) continue;
    if (cancelled(state)) co_return std::pair(error_code(asio::error::operation_aborted), std::size_t{0});
    auto filled = co_await fill();
    if (filled) co_return std::pair(filled, std::size_t{0});
  }
  if (got == 0 && engine.read_error) co_return std::pair(engine.read_error, std::size_t{0});
  co_return std::pair(error_code{}, got);
}

runtime::Task<error_code> TlsStream::write(asio::const_buffer buffer) {
  Engine& engine = *engine_;
  const auto* data = static_cast<const unsigned char*>(buffer.data());
  std::size_t left = buffer.size();
  const auto& state = co_await asio::this_coro::cancellation_state;
  while (left > 0) {
    std::size_t n = 0;
    ERR_clear_error();
    const int result = SSL_write_ex(engine.ssl, data, left, &n);
    if (result == 1) {
      data += n;
      left -= n;
      continue;
    }
    const Step step = classify(engine.ssl, result);
    if (cancelled(state)) co_return asio::error::operation_aborted;
    auto flushed = co_await flush();
    if (step.ec) co_return step.ec;
    if (flushed) co_return flushed;
    // Only a new handshake could make a write wait for input, and none is allowed.
    if (step.want == Want::Input) co_return asio::error::operation_not_supported;
  }
  if (cancelled(state)) co_return asio::error::operation_aborted;
  co_return co_await flush();
}

asio::awaitable<Result<TlsStream>> tls_connect(TlsConfig config, asio::ip::tcp::socket socket) {
  auto opened = TlsStream::open(std::move(socket), config.client_config()->native_handle());
  if (!opened.ok()) co_return std::move(opened).error();
  TlsStream stream = std::move(opened).value();
  SSL* ssl = stream.native_handle();
  const std::string name(kTlsServerName);
  if (SSL_set1_host(ssl, name.c_str()) != 1 || SSL_set_tlsext_host_name(ssl, name.c_str()) != 1) {
    co_return RuntimeError::tls_error(fmt::format("Invalid server name {}: {}", name, openssl_error_text()));
  }
  const error_code ec = co_await stream.handshake(TlsStream::Side::Client);
  if (ec) co_return handshake_failure(ec, ssl);
  co_return Result<TlsStream>(std::move(stream));
}

asio::awaitable<Result<TlsStream>> tls_accept(TlsConfig config, asio::ip::tcp::socket socket) {
  auto opened = TlsStream::open(std::move(socket), config.server_config()->native_handle());
  if (!opened.ok()) co_return std::move(opened).error();
  TlsStream stream = std::move(opened).value();
  const error_code ec = co_await stream.handshake(TlsStream::Side::Server);
  if (ec) co_return handshake_failure(ec, stream.native_handle());
  co_return Result<TlsStream>(std::move(stream));
}

}  // namespace korvane::transport::http2
