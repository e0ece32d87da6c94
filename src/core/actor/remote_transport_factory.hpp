// What makes the transports behind the remote references a node hands out.
// The node's HTTP/2 transport implements it; each call makes a fresh transport
// with a circuit breaker of its own.
#pragma once

#include <memory>

#include "core/actor/address.hpp"
#include "core/actor/remote_transport.hpp"
#include "core/error.hpp"
#include "core/socket_addr.hpp"

namespace korvane::actor {

class RemoteTransportFactory {
 public:
  virtual ~RemoteTransportFactory() = default;

  // Posts to "/named/{path}" on the member at addr.
  virtual std::shared_ptr<RemoteTransport> new_named(const SocketAddr& addr, const ActorPath& path) = 0;
  // Posts to "/actors/{id}" on the member at addr.
  virtual std::shared_ptr<RemoteTransport> new_by_id(const SocketAddr& addr, ActorId id) = 0;
  // Ends the streamed replies this node is reading from other nodes, each with
  // `why` after the items its reader already has; later ones are not touched.
  virtual void end_streamed_replies(const KorvaneError& why) { (void)why; }
};

}  // namespace korvane::actor
