/*
 * Builds a node's HTTP/2 transport around one shared client and one listening socket, then hands
 * that socket to a running server. bind makes the client and the listener, serve moves the
 * listener into server_, and start chains the two. Once serve has run, the listener lives inside
 * server_ and listener_ is empty; listener_closed relies on this to choose between dropping the
 * socket and waiting on the accept loop. Every remote transport it makes and every gossip send go
 * through the same client_.
 */
#include "core/transport/http2/transport.hpp"

#include "core/transport/http2/remote_transport.hpp"

namespace korvane::transport::http2 {

Result<std::shared_ptr<Http2Transport>> Http2Transport::bind(SocketAddr listen, Http2Config config) {
  auto client = Http2Client::create(config);
  client->start_background_tasks();
  auto listener = Http2Server::bind(listen);
  // A failed bind returns the server's error unchanged, and no transport is built.
  if (!listener.ok()) return std::move(listener).error();
  // The constructor is private, so make_shared cannot reach it; the object is made with new and
  // then wrapped.
  return std::shared_ptr<Http2Transport>(
      new Http2Transport(std::move(client), std::move(listener).value(), std::move(config)));
}

// Members initialise in declaration order (client_, local_addr_, config_, listener_), so
// local_addr() is read from the parameter before the listener is moved into listener_; reordering
// the fields would read a moved-from listener.
Http2Transport::Http2Transport(std::shared_ptr<Http2Client> client, Http2Listener listener, Http2Config config)
    : client_(std::move(client)),
      local_addr_(listener.local_addr()),
      config_(std::move(config)),
      listener_(std::move(listener)) {}

void Http2Transport::serve(std::shared_ptr<Http2ServerHandler> handler, runtime::CancellationToken token) {
  // A second call, or a call after listener_closed, finds no listener and does nothing, which is
  // what makes serve once only.
  if (!listener_) return;
  server_.emplace(Http2Server::serve(std::move(*listener_), std::move(handler), config_, std::move(token)));
  // The move leaves an empty Http2Listener inside the optional; the reset clears it so later calls
  // see no listener at all.
  listener_.reset();
}

Result<std::shared_ptr<Http2Transport>> Http2Transport::start(SocketAddr listen,
                                                              std::shared_ptr<Http2ServerHandler> handler,
                                                              Http2Config config, runtime::CancellationToken token) {
  // A bind failure is returned as it is, and the handler and token are never used.
  auto transport = bind(listen, std::move(config));
  if (!transport.ok()) return transport;
  transport.value()->serve(std::move(handler), std::move(token));
  return transport;
}

runtime::Task<void> Http2Transport::listener_closed() {
  // Destroys a listener that is not serving yet; if serve already ran, listener_ is empty and the
  // wait falls to the server's accept loop.
  listener_.reset();
  if (server_) co_await server_->accept_loop().join();
}

runtime::Task<Result<std::optional<Bytes>>> Http2Transport::send_gossip(SocketAddr peer, Bytes body) {
  // Gossip always uses the fixed path and message type; an error from ask passes through
  // unchanged.
  auto reply = co_await client_->ask(peer, std::string(kGossipPath), std::string(kGossipMessageType), std::move(body));
  if (!reply.ok()) co_return std::move(reply).error();
  // An empty body counts as no reply, so the caller gets an empty optional rather than empty
  // bytes.
  if (reply.value().empty()) co_return std::optional<Bytes>();
  co_return std::optional<Bytes>(std::move(reply).value());
}

std::shared_ptr<actor::RemoteTransport> Http2Transport::new_named(const SocketAddr& addr,
                                                                  const actor::ActorPath& path) {
  // Each remote reference is built over this node's shared client_, not a client of its own.
  return Http2RemoteTransport::new_named(client_, addr, path);
}

std::shared_ptr<actor::RemoteTransport> Http2Transport::new_by_id(const SocketAddr& addr, actor::ActorId id) {
  return Http2RemoteTransport::new_by_id(client_, addr, id);
}

}  // namespace korvane::transport::http2
