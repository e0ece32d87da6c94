// The node's HTTP/2 listener. It accepts connections until the node's token is
// cancelled, spreads them over the runtime's per-core contexts, wraps each in
// mutual TLS when the configuration carries TLS material, and serves HTTP/2 on
// it, handing every request to the router with the node's handler.
#pragma once

#include <memory>

#include <boost/asio/ip/tcp.hpp>

#include "core/result.hpp"
#include "core/runtime/cancellation.hpp"
#include "core/socket_addr.hpp"
#include "core/transport/http2/config.hpp"
#include "core/transport/http2/server_handler.hpp"

namespace korvane::transport::http2 {

// A listening socket that accepts nothing yet, so that a node can learn its
// address before it builds what the server needs.
class Http2Listener {
 public:
  const SocketAddr& local_addr() const noexcept { return local_addr_; }

 private:
  friend class Http2Server;
  Http2Listener(boost::asio::ip::tcp::acceptor acceptor, SocketAddr local_addr)
      : acceptor_(std::move(acceptor)), local_addr_(local_addr) {}

  boost::asio::ip::tcp::acceptor acceptor_;
  SocketAddr local_addr_;
};

class Http2Server {
 public:
  // Binds `listen`; a failure is an Other error with the system's text.
  static Result<Http2Listener> bind(SocketAddr listen);
  // Logs "Starting HTTP/2 server" and accepts on the listener. Dropping the
  // server stops nothing: only cancelling `token` does.
  static Http2Server serve(Http2Listener listener, std::shared_ptr<Http2ServerHandler> handler, Http2Config config,
                           runtime::CancellationToken token);
  // Both steps.
  static Result<Http2Server> start(SocketAddr listen, std::shared_ptr<Http2ServerHandler> handler,
                                   Http2Config config, runtime::CancellationToken token);

  // The bound address; holds the chosen port when the listen port was 0.
  const SocketAddr& local_addr() const noexcept { return local_addr_; }
  const runtime::CancellationToken& cancel_token() const noexcept { return cancel_token_; }

 private:
  Http2Server(SocketAddr local_addr, runtime::CancellationToken token)
      : local_addr_(local_addr), cancel_token_(std::move(token)) {}

  SocketAddr local_addr_;
  runtime::CancellationToken cancel_token_;
};

}  // namespace korvane::transport::http2
