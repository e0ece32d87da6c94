/*
 * Runs the HTTP/2 listener. bind opens and binds an acceptor and reports the real bound address.
 * serve spawns run_server on the acceptor's executor and returns a handle tied to a latch that is
 * set when the loop ends; start chains the two. run_server accepts sockets until cancellation and
 * places each on the executor next_executor returns. handle_connection then does the optional TLS
 * handshake within connect_timeout, gives serve_connection what remains of that time, and logs how
 * the connection ended.
 */
#include "core/transport/http2/server.hpp"

#include <chrono>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "core/log.hpp"
#include "core/runtime/runtime.hpp"
#include "core/transport/http2/server_session.hpp"

namespace korvane::transport::http2 {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

constexpr std::string_view kTarget = "korvane_actor::transport::http2::server";
// After a failed accept (out of descriptors, say) the loop waits this long
// instead of spinning on the same failure.
constexpr auto kAcceptPause = std::chrono::milliseconds(100);

void spawn_logged(const asio::any_io_executor& executor, runtime::Task<void> task,
                  std::shared_ptr<runtime::detail::Latch> ended = nullptr) {
  // The latch is set whether the task ended normally or by an exception, so anyone waiting on it
  // is always released.
  asio::co_spawn(executor, std::move(task), [ended = std::move(ended)](std::exception_ptr error) {
    if (error) runtime::log_task_exception(error);
    if (ended) ended->set();
  });
}

// The TLS handshake, given at most `limit`: a peer that connects and never
// finishes would otherwise hold its socket for good.
runtime::Task<Result<TlsStream>> tls_accept_within(const TlsConfig& tls, tcp::socket socket,
                                                   std::chrono::nanoseconds limit) {
  asio::steady_timer timer(socket.get_executor(), limit);
  // The awaitable || resumes on whichever finishes first and cancels the other. Index 0 holds the
  // handshake's result, and index 1 means the timer won.
  auto outcome = co_await (tls_accept(tls, std::move(socket)) || timer.async_wait(asio::use_awaitable));
  if (outcome.index() == 1) {
    const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(limit).count();
    co_return RuntimeError::tls_error(fmt::format("handshake not finished within {} ms", millis));
  }
  co_return std::move(std::get<0>(outcome));
}

runtime::Task<void> handle_connection(tcp::socket socket, SocketAddr peer,
                                      std::shared_ptr<Http2ServerHandler> handler, Http2Config config,
                                      runtime::CancellationToken token) {
  const std::string peer_text = to_string(peer);
  // From the accept, the peer has connect_timeout to finish TLS and its opening.
  const auto accepted_at = std::chrono::steady_clock::now();
  std::optional<ByteStream> stream;
  if (config.tls) {
    auto accepted = co_await tls_accept_within(*config.tls, std::move(socket), config.connect_timeout);
    if (!accepted.ok()) {
      KLOG_DEBUG(kTarget, "Connection error", {"peer", peer_text}, {"error", accepted.error().display()});
      co_return;
    }
    stream.emplace(std::move(accepted).value());
  } else {
    stream.emplace(std::move(socket));
  }
  // The handshake's time is taken from the budget: for example, a 10 s connect_timeout with a 3 s
  // handshake leaves 7 s for the opening.
  const auto opening_limit = config.connect_timeout - (std::chrono::steady_clock::now() - accepted_at);
  auto end =
      co_await serve_connection(std::move(*stream), std::move(handler), peer, config, opening_limit, std::move(token));
  switch (end.reason) {
    case ConnectionEnd::Reason::Failed:
      KLOG_DEBUG(kTarget, "HTTP/2 connection error", {"peer", peer_text}, {"error", end.error});
      break;
    case ConnectionEnd::Reason::Cancelled:
      KLOG_DEBUG(kTarget, "Connection cancelled", {"peer", peer_text});
      break;
    case ConnectionEnd::Reason::Closed:
      // A normal close is not logged.
      break;
  }
}

runtime::Task<void> run_server(tcp::acceptor acceptor, std::shared_ptr<Http2ServerHandler> handler,
                               Http2Config config, runtime::CancellationToken token) {
  auto& runtime = runtime::Runtime::get();
  for (;;) {
    auto executor = runtime.next_executor();
    // The socket is made on this executor, and its connection task is spawned there too.
    auto outcome =
        co_await (acceptor.async_accept(executor, asio::as_tuple(asio::use_awaitable)) || token.cancelled());
    // Cancellation ends accepting at once, and the acceptor is closed below.
    if (outcome.index() == 1) break;
    auto [ec, socket] = std::move(std::get<0>(outcome));
    if (ec) {
      KLOG_ERROR(kTarget, "Accept error", {"error", ec.message()});
      asio::steady_timer pause(acceptor.get_executor(), kAcceptPause);
      // The pause can also be cut short by cancellation, which stops the loop.
      auto paused = co_await (pause.async_wait(asio::as_tuple(asio::use_awaitable)) || token.cancelled());
      if (paused.index() == 1) break;
      continue;
    }
    boost::system::error_code peer_error;
    const auto peer = socket.remote_endpoint(peer_error);
    if (peer_error) continue;  // the peer has already gone
    // Replies go out at once: small frames never wait for the peer's ACK.
    socket.set_option(tcp::no_delay(true), peer_error);
    spawn_logged(executor, handle_connection(std::move(socket), peer, handler, config, token));
  }
  KLOG_INFO(kTarget, "HTTP/2 server shutting down");
  boost::system::error_code ignored;
  // Any error from closing is dropped.
  acceptor.close(ignored);
}

}  // namespace

Result<Http2Listener> Http2Server::bind(SocketAddr listen) {
  auto& runtime = runtime::Runtime::get();
  // Accepted sockets go to every context: each gets its reactor now, while
  // descriptors are at hand. Set up later, out of descriptors, it would fail
  // inside the runtime rather than as an accept error the loop can wait out.
  for (std::size_t i = 0; i < runtime.size(); ++i) tcp::socket reactor_user(runtime.executor(i));
  tcp::acceptor acceptor(runtime.next_executor());
  boost::system::error_code ec;
  acceptor.open(listen.protocol(), ec);
  // Each step runs only if every earlier one succeeded, so the first error is the one reported.
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(listen, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  SocketAddr bound;
  // With port 0 this reports the port the system actually chose.
  if (!ec) bound = acceptor.local_endpoint(ec);
  if (ec) return RuntimeError::other(ec.message());
  return Http2Listener(std::move(acceptor), bound);
}

Http2Server Http2Server::serve(Http2Listener listener, std::shared_ptr<Http2ServerHandler> handler,
                               Http2Config config, runtime::CancellationToken token) {
  // The address is read before the acceptor is moved out of the listener.
  const SocketAddr bound = listener.local_addr_;
  KLOG_INFO(kTarget, "Starting HTTP/2 server", {"addr", to_string(bound)});
  auto executor = listener.acceptor_.get_executor();
  // This latch is shared by the spawn's completion handler and the returned TaskHandle.
  auto ended = std::make_shared<runtime::detail::Latch>();
  spawn_logged(executor, run_server(std::move(listener.acceptor_), std::move(handler), std::move(config), token),
               ended);
  return Http2Server(bound, std::move(token), runtime::TaskHandle(std::move(ended)));
}

Result<Http2Server> Http2Server::start(SocketAddr listen, std::shared_ptr<Http2ServerHandler> handler,
                                       Http2Config config, runtime::CancellationToken token) {
  // A bind error is returned here, and nothing is spawned.
  KORVANE_TRY(listener, bind(listen));
  return serve(std::move(listener), std::move(handler), std::move(config), std::move(token));
}

}  // namespace korvane::transport::http2
