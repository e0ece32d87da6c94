// A TLS connection over a TCP socket. OpenSSL works on a pair of memory buffers;
// the stream moves bytes between them and the socket in reads and writes of up
// to 64 KiB, so a bulk transfer costs one system call per several TLS records
// rather than one per record.
//
// Like the socket inside it, a TlsStream belongs to one executor: every call is
// made there. One read and one write may be in progress at once (one reader and
// one writer coroutine); never two of either.
#pragma once

#include <cstddef>
#include <memory>
#include <utility>

#include <openssl/types.h>

#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include "core/result.hpp"
#include "core/runtime/task.hpp"

namespace korvane::transport::http2 {

class TlsStream {
 public:
  enum class Side { Client, Server };

  // A stream over `socket` with the settings of `context` (verification, the
  // certificate to present, versions); nothing is sent before handshake().
  static Result<TlsStream> open(boost::asio::ip::tcp::socket socket, SSL_CTX* context);

  TlsStream(TlsStream&&) noexcept;
  TlsStream& operator=(TlsStream&&) noexcept;
  ~TlsStream();

  boost::asio::ip::tcp::socket& next_layer() noexcept { return socket_; }
  SSL* native_handle() const noexcept;

  // Runs the handshake; an error carries the library's reason (ssl category),
  // or the socket's. An alert the library produced on failure is sent first.
  runtime::Task<boost::system::error_code> handshake(Side side);

  // Reads what is there, at least one byte. The end is eof after the peer's
  // close_notify, stream_truncated when the socket ended without it.
  runtime::Task<std::pair<boost::system::error_code, std::size_t>> read_some(boost::asio::mutable_buffer buffer);
  // Writes all of `buffer` or fails.
  runtime::Task<boost::system::error_code> write(boost::asio::const_buffer buffer);

  // Closes the socket at once, without a TLS goodbye; pending reads and writes
  // fail with operation_aborted. Idempotent.
  void close() noexcept;

 private:
  struct Engine;

  TlsStream(boost::asio::ip::tcp::socket socket, std::unique_ptr<Engine> engine);

  // Sends everything the library has produced.
  runtime::Task<boost::system::error_code> flush();
  // Receives what the socket has into the library's input.
  runtime::Task<boost::system::error_code> fill();

  boost::asio::ip::tcp::socket socket_;
  std::unique_ptr<Engine> engine_;
};

}  // namespace korvane::transport::http2
