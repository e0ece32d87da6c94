// The naming backend of a node that forms its cluster by gossip among peers:
// a thin front over the node's gossip engine. Local changes land in this
// node's cluster state first and are then announced in the background (what
// this node says of its own named instances, to every peer not failed); reads
// answer from the local state alone.
#pragma once

#include <memory>

#include "core/cluster/gossip.hpp"
#include "core/cluster/naming.hpp"

namespace korvane::cluster::backends {

class GossipBackend final : public NamingBackend {
 public:
  // Builds the gossip engine; sends nothing until started or joined.
  GossipBackend(NodeId node_id, SocketAddr addr, std::shared_ptr<GossipTransport> transport, GossipConfig config);

  const std::shared_ptr<GossipCluster>& cluster() const noexcept { return cluster_; }

  runtime::Task<Result<void>> join(std::vector<SocketAddr> seeds) override;
  // Tells the peers that this node is gone, and waits a bounded time for
  // that and for the announcements still queued for them.
  runtime::Task<Result<void>> leave() override;
  runtime::Task<std::vector<MemberInfo>> all_members() override;
  runtime::Task<std::vector<MemberInfo>> alive_members() override;
  runtime::Task<std::optional<MemberInfo>> get_member(NodeId node_id) override;

  runtime::Task<void> register_named_actor(ActorPath path) override;
  runtime::Task<void> register_named_actor_full(ActorPath path, ActorId actor_id, Metadata metadata) override;
  runtime::Task<void> unregister_named_actor(ActorPath path, std::optional<ActorId> actor = std::nullopt) override;
  runtime::Task<void> broadcast_named_actor_failed(ActorPath path, StopReason reason,
                                                   std::optional<ActorId> actor = std::nullopt) override;

  runtime::Task<std::optional<NamedActorInfo>> lookup_named_actor(ActorPath path) override;
  runtime::Task<std::optional<MemberInfo>> select_named_actor_instance(ActorPath path) override;
  runtime::Task<std::vector<MemberInfo>> get_named_actor_instances(ActorPath path) override;
  runtime::Task<std::vector<DetailedInstance>> get_named_actor_instances_detailed(ActorPath path) override;
  runtime::Task<std::vector<NamedActorInfo>> all_named_actors() override;

  runtime::Task<void> register_actor(ActorId actor_id) override;
  runtime::Task<void> unregister_actor(ActorId actor_id) override;
  runtime::Task<std::optional<MemberInfo>> lookup_actor(ActorId actor_id) override;

  void start(runtime::CancellationToken token) override;
  const NodeId& local_node() const override { return cluster_->state().local_node(); }
  SocketAddr local_addr() const override { return cluster_->state().local_addr(); }
  // GossipBackend*.
  std::any as_any() override { return this; }

 private:
  // The members of the nodes, in order, that the membership table holds.
  runtime::Task<std::vector<MemberInfo>> members_of(const std::vector<NodeId>& nodes) const;

  std::shared_ptr<GossipCluster> cluster_;
};

}  // namespace korvane::cluster::backends
