/*
 * Implements ByteStream by checking which alternative the variant holds. TLS calls go to the TLS
 * stream, and plain calls go to the TCP socket through Asio awaitables, with errors returned as
 * tuples instead of thrown.
 */
#include "core/transport/http2/byte_stream.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

namespace korvane::transport::http2 {
namespace asio = boost::asio;

asio::ip::tcp::socket& ByteStream::socket() noexcept {
  // next_layer is the TCP socket the TLS stream wraps, so close acts on the same socket either
  // way.
  if (auto* tls = std::get_if<TlsStream>(&stream_)) return tls->next_layer();
  return std::get<asio::ip::tcp::socket>(stream_);
}

runtime::Task<std::pair<boost::system::error_code, std::size_t>> ByteStream::read_some(asio::mutable_buffer buffer) {
  if (auto* tls = std::get_if<TlsStream>(&stream_)) co_return co_await tls->read_some(buffer);
  auto [ec, n] = co_await std::get<asio::ip::tcp::socket>(stream_).async_read_some(
      buffer, asio::as_tuple(asio::use_awaitable));
  co_return std::pair(ec, n);
}

runtime::Task<boost::system::error_code> ByteStream::write(asio::const_buffer buffer) {
  if (auto* tls = std::get_if<TlsStream>(&stream_)) co_return co_await tls->write(buffer);
  auto [ec, n] = co_await asio::async_write(std::get<asio::ip::tcp::socket>(stream_), buffer,
                                            asio::as_tuple(asio::use_awaitable));
  co_return ec;
}

void ByteStream::close() noexcept {
  // Errors from closing are discarded so that close can stay noexcept.
  boost::system::error_code ignored;
  socket().close(ignored);
}

}  // namespace korvane::transport::http2
