// The byte stream an HTTP/2 connection runs over: a plain TCP socket or a TLS
// stream whose handshake is done. One type for both, so the connection code
// exists once.
//
// Like the socket inside it, a ByteStream belongs to one executor (the socket's):
// every call is made there.
#pragma once

#include <cstddef>
#include <utility>
#include <variant>

#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include "core/runtime/task.hpp"
#include "core/transport/http2/tls.hpp"

namespace korvane::transport::http2 {

class ByteStream {
 public:
  explicit ByteStream(boost::asio::ip::tcp::socket socket) : stream_(std::move(socket)) {}
  explicit ByteStream(TlsStream stream) : stream_(std::move(stream)) {}

  ByteStream(ByteStream&&) noexcept = default;
  ByteStream& operator=(ByteStream&&) noexcept = default;

  bool is_tls() const noexcept { return stream_.index() == 1; }
  boost::asio::any_io_executor get_executor() noexcept { return socket().get_executor(); }
  // The TCP socket underneath.
  boost::asio::ip::tcp::socket& socket() noexcept;

  // Reads what is there, at least one byte; an error (end of stream included) or the count.
  runtime::Task<std::pair<boost::system::error_code, std::size_t>> read_some(boost::asio::mutable_buffer buffer);
  // Writes all of `buffer` or fails.
  runtime::Task<boost::system::error_code> write(boost::asio::const_buffer buffer);

  // Closes the socket at once, without a TLS goodbye; pending reads and writes
  // fail with operation_aborted. Idempotent.
  void close() noexcept;

 private:
  std::variant<boost::asio::ip::tcp::socket, TlsStream> stream_;
};

}  // namespace korvane::transport::http2
