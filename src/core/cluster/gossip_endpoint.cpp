/*
 * Answers one received gossip request: when the slot holds a gossip backend, decodes the body,
 * hands it with the sender's address to that backend's cluster, and encodes any answering message
 * as the reply body.
 */
#include "core/cluster/gossip_endpoint.hpp"

#include "core/cluster/backends/gossip.hpp"

namespace korvane::cluster {

runtime::Task<Result<std::optional<Bytes>>> handle_gossip_request(const ClusterSlot& slot, Bytes body,
                                                                  SocketAddr peer) {
  using Reply = Result<std::optional<Bytes>>;
  const auto backend = co_await slot.read();
  // An empty slot or a backend of another kind gives no reply, not an error; only an undecodable
  // body is an error.
  if (!*backend) co_return Reply(std::nullopt);
  auto* gossip = backend_cast<backends::GossipBackend>(**backend);
  if (gossip == nullptr) co_return Reply(std::nullopt);
  auto message = decode_gossip(body);
  if (!message.ok()) co_return Reply(std::move(message).error());
  auto reply = co_await gossip->cluster()->handle_gossip(std::move(message).value(), peer);
  if (!reply) co_return Reply(std::nullopt);
  co_return Reply(std::optional<Bytes>(encode_gossip(*reply)));
}

}  // namespace korvane::cluster
