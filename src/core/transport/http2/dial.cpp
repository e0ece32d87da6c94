/*
 * Opens an outbound byte stream in up to three steps: the TCP connect, the optional no-delay
 * option, and the optional TLS handshake. Each timed step races one timer against the operation.
 * The first step that fails is reported as a DialFailure naming that step.
 */
#include "core/transport/http2/dial.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

namespace korvane::transport::http2 {
namespace asio = boost::asio;
using asio::ip::tcp;

std::uint64_t whole_millis(std::chrono::nanoseconds d) noexcept {
  // Truncates toward zero: 1999999 ns gives 1 ms.
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

runtime::Task<DialResult> dial(SocketAddr addr, std::chrono::nanoseconds timeout, const std::optional<TlsConfig>& tls,
                               bool no_delay) {
  using namespace asio::experimental::awaitable_operators;
  auto executor = co_await asio::this_coro::executor;
  tcp::socket socket(executor);
  asio::steady_timer timer(executor, timeout);
  // The loser of the race is cancelled; index 1 means the timer fired first, and then no connect
  // error is looked at.
  auto connected = co_await (socket.async_connect(addr, asio::as_tuple(asio::use_awaitable)) ||
                             timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  if (connected.index() == 1) co_return DialFailure{DialFailure::Step::ConnectTimeout, {}};
  if (auto [ec] = std::get<0>(connected); ec) co_return DialFailure{DialFailure::Step::Connect, ec.message()};
  if (no_delay) {
    boost::system::error_code ec;
    socket.set_option(tcp::no_delay(true), ec);
    if (ec) co_return DialFailure{DialFailure::Step::NoDelay, ec.message()};
  }
  if (!tls) co_return ByteStream(std::move(socket));
  // Re-armed, so the handshake gets a full limit of its own: with 5 s, connect and handshake
  // together may take up to 10 s.
  timer.expires_after(timeout);
  auto handshake = co_await (tls_connect(*tls, std::move(socket)) ||
                             timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  if (handshake.index() == 1) {
    // A handshake timeout is reported as Step::Tls, with the limit in whole milliseconds.
    const KorvaneError error =
        RuntimeError::tls_error(fmt::format("handshake timed out after {}ms", whole_millis(timeout)));
    co_return DialFailure{DialFailure::Step::Tls, error.display()};
  }
  auto& stream = std::get<0>(handshake);
  if (!stream.ok()) co_return DialFailure{DialFailure::Step::Tls, stream.error().display()};
  co_return ByteStream(std::move(stream).value());
}

}  // namespace korvane::transport::http2
