// Node start-up: the order in which a node's parts are built and started.
#include <memory>

#include "core/cluster/backends/gossip.hpp"
#include "core/cluster/backends/head.hpp"
#include "core/log.hpp"
#include "core/system/actor_system.hpp"
#include "core/system/cluster_links.hpp"
#include "core/system/message_handler.hpp"
#include "core/system/operations.hpp"
#include "core/system_actor/system_actor.hpp"
#include "core/transport/http2/transport.hpp"

namespace korvane::system {
namespace {

using transport::http2::Http2Client;
using transport::http2::Http2Transport;

constexpr std::string_view kTarget = "korvane_actor::system";

// Head-node mode when a head is named or this node is the head; a node given
// both is a worker of the named head.
cluster::BackendHandle make_backend(const SystemConfig& config, actor::NodeId node_id, SocketAddr addr,
                                    const std::shared_ptr<Http2Transport>& transport) {
  if (config.head_addr || config.is_head_node) {
    std::shared_ptr<cluster::backends::HeadClient> link;
    if (config.head_addr) {
      auto client = Http2Client::create(config.http2_config);
      client->start_background_tasks();
      link = std::make_shared<Http2HeadLink>(std::move(client));
    }
    return cluster::backends::HeadNodeBackend::with_config(node_id, addr, config.head_addr,
                                                          config.head_node_config.value_or(HeadNodeConfig{}),
                                                          std::move(link));
  }
  return std::make_shared<cluster::backends::GossipBackend>(node_id, addr, std::make_shared<Http2GossipLink>(transport),
                                                           config.gossip_config);
}

}  // namespace

runtime::Task<Result<std::shared_ptr<ActorSystem>>> ActorSystem::create(SystemConfig config) {
  runtime::CancellationToken token;
  const auto node_id = actor::NodeId::generate();
  auto registry = std::make_shared<ActorRegistry>();
  auto slot = std::make_shared<cluster::ClusterSlot>();

  // The listener first, so that everything after it knows the bound address
  // (the port the system chose when the configured one was 0).
  auto bound = Http2Transport::bind(config.addr, config.http2_config);
  if (!bound.ok()) co_return std::move(bound).error();
  const std::shared_ptr<Http2Transport> transport = std::move(bound).value();
  const SocketAddr addr = transport->local_addr();
  if (config.open_beyond_loopback(addr)) {
    KLOG_WARN(kTarget,
              "Listening beyond loopback without a passphrase: any process that can reach this port can run code "
              "in this node",
              {"addr", to_string(addr)});
  }

  const bool head_mode = config.head_addr || config.is_head_node;
  auto backend = make_backend(config, node_id, addr, transport);

  Components parts;
  parts.addr = addr;
  parts.node_id = node_id;
  parts.registry = registry;
  parts.cluster = slot;
  parts.transport = transport;
  parts.cancel_token = token;
  // A worker stops its node when it loses its head, and says why.
  if (auto* head = cluster::backend_cast<cluster::backends::HeadNodeBackend>(*backend)) {
    parts.stop_cause = head->stop_cause();
  }
  parts.default_mailbox_capacity = config.default_mailbox_capacity;
  auto system = assemble(std::move(parts));
  // From here requests are served; until the backend is stored below, cluster
  // requests find an empty slot.
  transport->serve(std::make_shared<SystemMessageHandler>(system), token);

  {
    auto guard = co_await slot->write();
    *guard = backend;
  }
  backend->start(token);

  Result<void> started;
  if (head_mode) {
    // The head enters itself, a worker registers with its head: no seeds.
    std::vector<SocketAddr> no_seeds;
    started = co_await backend->join(std::move(no_seeds));
  } else if (!config.seed_nodes.empty()) {
    started = co_await backend->join(config.seed_nodes);
  }
  if (started.ok()) {
    auto actor = co_await start_system_actor(*system);
    if (actor.ok()) {
      KLOG_DEBUG(kTarget, "SystemActor started", {"path", system_actor::kSystemActorPath});
      co_return system;
    }
    started = std::move(actor).error();
  }
  // A node that failed to start does not run: its server, connections and
  // backend tasks end with the token, and the port is free once this returns.
  token.cancel();
  co_await transport->listener_closed();
  co_return std::move(started).error();
}

}  // namespace korvane::system
