// What the gossip protocol needs of the node's transport: one encoded gossip
// message sent to a peer, and the peer's answer.
#pragma once

#include <optional>

#include "core/bytes.hpp"
#include "core/result.hpp"
#include "core/runtime/task.hpp"
#include "core/socket_addr.hpp"

namespace korvane::cluster {

class GossipTransport {
 public:
  virtual ~GossipTransport() = default;

  // Posts the body to "/cluster/gossip" on the peer (message type "gossip",
  // ask mode, under the client's retry rules). A 2xx answer gives its body, or
  // nothing when the body is empty; any other status, or a failure to reach
  // the peer, gives the error. The body's content is not looked at.
  virtual runtime::Task<Result<std::optional<Bytes>>> send_gossip(SocketAddr peer, Bytes body) = 0;
};

}  // namespace korvane::cluster
