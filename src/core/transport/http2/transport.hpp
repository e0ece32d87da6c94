// A node's transport: its shared client and its server. It makes the remote
// transports behind the references the node hands out, and sends the gossip
// of the node's membership service.
//
// Built in two steps, so that a node can learn its address and make its actor
// system (which needs the transport for remote references) before it builds
// the request handler the server needs: bind(), then serve(). start() does both.
#pragma once

#include <memory>
#include <optional>

#include "core/actor/remote_transport_factory.hpp"
#include "core/bytes.hpp"
#include "core/result.hpp"
#include "core/runtime/cancellation.hpp"
#include "core/runtime/task.hpp"
#include "core/socket_addr.hpp"
#include "core/transport/http2/client.hpp"
#include "core/transport/http2/config.hpp"
#include "core/transport/http2/server.hpp"
#include "core/transport/http2/server_handler.hpp"

namespace korvane::transport::http2 {

inline constexpr std::string_view kGossipPath = "/cluster/gossip";
inline constexpr std::string_view kGossipMessageType = "gossip";

class Http2Transport final : public actor::RemoteTransportFactory {
 public:
  // Makes the client (and starts its background tasks) and binds the listen
  // address; a bind failure is the server's error.
  static Result<std::shared_ptr<Http2Transport>> bind(SocketAddr listen, Http2Config config);
  // Starts serving with the handler until `token` is cancelled; once only.
  void serve(std::shared_ptr<Http2ServerHandler> handler, runtime::CancellationToken token);
  // Both steps.
  static Result<std::shared_ptr<Http2Transport>> start(SocketAddr listen, std::shared_ptr<Http2ServerHandler> handler,
                                                       Http2Config config, runtime::CancellationToken token);

  const std::shared_ptr<Http2Client>& client() const noexcept { return client_; }
  // The bound address (the chosen port when the listen port was 0).
  const SocketAddr& local_addr() const noexcept { return local_addr_; }
  // Completes once the listening socket is closed: at once for a listener that
  // is not serving yet (it is closed here), else when the accept loop has seen
  // its token cancelled. The port is then free for others.
  runtime::Task<void> listener_closed();

  // A gossip message to a peer, with the client's retries and no breaker: the
  // peer's reply, or nothing for an empty one.
  runtime::Task<Result<std::optional<Bytes>>> send_gossip(SocketAddr peer, Bytes body);

  std::shared_ptr<actor::RemoteTransport> new_named(const SocketAddr& addr, const actor::ActorPath& path) override;
  std::shared_ptr<actor::RemoteTransport> new_by_id(const SocketAddr& addr, actor::ActorId id) override;
  void end_streamed_replies(const KorvaneError& why) override { client_->end_streamed_replies(why); }

 private:
  Http2Transport(std::shared_ptr<Http2Client> client, Http2Listener listener, Http2Config config);

  std::shared_ptr<Http2Client> client_;
  SocketAddr local_addr_;
  Http2Config config_;
  std::optional<Http2Listener> listener_;
  std::optional<Http2Server> server_;
};

}  // namespace korvane::transport::http2
