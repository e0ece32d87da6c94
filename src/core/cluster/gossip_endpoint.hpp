// The node's side of POST "/cluster/gossip": what the request handler answers
// for one gossip body.
#pragma once

#include <optional>

#include "core/bytes.hpp"
#include "core/cluster/naming.hpp"
#include "core/result.hpp"
#include "core/runtime/task.hpp"
#include "core/socket_addr.hpp"

namespace korvane::cluster {

// Decodes the body, applies it to the node's gossip engine and gives the
// encoded Pong that answers a Meet or a Ping; nothing for every other message,
// and nothing at all when the slot holds no gossip backend. A body that does
// not decode fails with SerializationError and changes nothing. The slot's
// read lock is held throughout. The server answers 200 with the reply bytes
// (or an empty body) and 500 with the error's display text.
runtime::Task<Result<std::optional<Bytes>>> handle_gossip_request(const ClusterSlot& slot, Bytes body,
                                                                  SocketAddr peer);

}  // namespace korvane::cluster
