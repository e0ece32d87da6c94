#include "core/cluster/backends/gossip.hpp"

#include "core/log.hpp"

namespace korvane::cluster::backends {
namespace {
constexpr std::string_view kTarget = "korvane_actor::cluster::gossip";
// How long leaving waits at most for the announcements still queued.
constexpr std::chrono::seconds kLeaveFlushLimit{3};
}  // namespace

GossipBackend::GossipBackend(NodeId node_id, SocketAddr addr, std::shared_ptr<GossipTransport> transport,
                             GossipConfig config)
    : cluster_(GossipCluster::create(node_id, addr, std::move(transport), std::move(config))) {}

runtime::Task<Result<void>> GossipBackend::join(std::vector<SocketAddr> seeds) {
  co_return co_await cluster_->join(std::move(seeds));
}

runtime::Task<Result<void>> GossipBackend::leave() {
  KLOG_INFO(kTarget, "Leaving cluster", {"node_id", local_node()});
  // The peers are told that this node is gone, ahead of what it has announced
  // last (the removal of the instances it stopped on its way out), which goes
  // out too unless the peers are too slow to take it.
  (void)co_await cluster_->leave(kLeaveFlushLimit);
  co_return Result<void>();
}

runtime::Task<std::vector<MemberInfo>> GossipBackend::all_members() { co_return co_await cluster_->state().all_members(); }

runtime::Task<std::vector<MemberInfo>> GossipBackend::alive_members() { co_return co_await cluster_->alive_members(); }

runtime::Task<std::optional<MemberInfo>> GossipBackend::get_member(NodeId node_id) {
  co_return co_await cluster_->get_member(node_id);
}

runtime::Task<void> GossipBackend::register_named_actor(ActorPath path) {
  co_await cluster_->state().add_named_instance(path, local_node(), std::nullopt);
  NamedActorRegistered message{std::move(path), local_node(), std::nullopt, {}};
  const GossipMessage gossip(std::move(message));
  (void)co_await cluster_->announce(gossip);
}

runtime::Task<void> GossipBackend::register_named_actor_full(ActorPath path, ActorId actor_id, Metadata metadata) {
  // An instance of another actor that this one replaces: its actor stopped,
  // but has not been cleaned up yet.
  const auto replaced = co_await cluster_->state().actor_of(path, local_node());
  NamedActorInstance instance{local_node(), actor_id, metadata};
  co_await cluster_->state().add_named_instance(path, local_node(), std::move(instance));
  if (replaced && *replaced != actor_id) {
    // Peers hear first that it is gone: copies of it that others still relay
    // then do not take the new instance's place.
    NamedActorUnregistered gone{path, local_node(), replaced};
    const GossipMessage removal(std::move(gone));
    (void)co_await cluster_->announce(removal);
  }
  NamedActorRegistered message{std::move(path), local_node(), actor_id, std::move(metadata)};
  const GossipMessage gossip(std::move(message));
  (void)co_await cluster_->announce(gossip);
}

// Both removals name the actor of the instance removed, when it has one: a
// peer where a copy of a newer instance of this node overtook the removal
// keeps that instance. The actor given is the one named; without one, the
// actor of the instance held here, if known.
runtime::Task<void> GossipBackend::unregister_named_actor(ActorPath path, std::optional<ActorId> actor) {
  // An instance held here in detail for another actor stays.
  const auto held = co_await cluster_->state().remove_named_instance(path, local_node(), actor);
  if (!actor) actor = held;
  NamedActorUnregistered message{std::move(path), local_node(), actor};
  const GossipMessage gossip(std::move(message));
  (void)co_await cluster_->announce(gossip);
}

runtime::Task<void> GossipBackend::broadcast_named_actor_failed(ActorPath path, StopReason reason,
                                                                std::optional<ActorId> actor) {
  if (!actor) actor = co_await cluster_->state().actor_of(path, local_node());
  NamedActorFailed message{std::move(path), local_node(), reason.display(), actor};
  const GossipMessage gossip(std::move(message));
  (void)co_await cluster_->announce(gossip);
}

runtime::Task<std::optional<NamedActorInfo>> GossipBackend::lookup_named_actor(ActorPath path) {
  auto table = co_await cluster_->state().named_actors.read();
  auto it = table->find(path.as_str());
  if (it == table->end()) co_return std::nullopt;
  co_return it->second;
}

runtime::Task<std::optional<MemberInfo>> GossipBackend::select_named_actor_instance(ActorPath path) {
  std::optional<NodeId> drawn;
  {
    auto table = co_await cluster_->state().named_actors.read();
    auto it = table->find(path.as_str());
    if (it != table->end()) drawn = it->second.select_instance();
  }
  if (!drawn) co_return std::nullopt;
  co_return co_await cluster_->get_member(*drawn);
}

runtime::Task<std::vector<MemberInfo>> GossipBackend::members_of(const std::vector<NodeId>& nodes) const {
  std::vector<MemberInfo> members;
  auto table = co_await cluster_->state().nodes.read();
  for (const NodeId node : nodes) {
    auto it = table->find(node);
    if (it != table->end()) members.push_back(MemberInfo::from_cluster_node(it->second.node));
  }
  co_return members;
}

runtime::Task<std::vector<MemberInfo>> GossipBackend::get_named_actor_instances(ActorPath path) {
  std::vector<NodeId> nodes;
  {
    auto table = co_await cluster_->state().named_actors.read();
    auto it = table->find(path.as_str());
    if (it == table->end()) co_return std::vector<MemberInfo>{};
    nodes.assign(it->second.instance_nodes.begin(), it->second.instance_nodes.end());
  }
  co_return co_await members_of(nodes);
}

runtime::Task<std::vector<DetailedInstance>> GossipBackend::get_named_actor_instances_detailed(ActorPath path) {
  std::vector<NodeId> nodes;
  std::unordered_map<NodeId, NamedActorInstance> instances;
  {
    auto table = co_await cluster_->state().named_actors.read();
    auto it = table->find(path.as_str());
    if (it == table->end()) co_return std::vector<DetailedInstance>{};
    nodes.assign(it->second.instance_nodes.begin(), it->second.instance_nodes.end());
    instances = it->second.instances;
  }
  const auto members = co_await members_of(nodes);
  std::vector<DetailedInstance> detailed;
  detailed.reserve(members.size());
  for (const auto& member : members) {
    std::optional<NamedActorInstance> instance;
    if (auto it = instances.find(member.node_id); it != instances.end()) instance = it->second;
    detailed.emplace_back(member, std::move(instance));
  }
  co_return detailed;
}

runtime::Task<std::vector<NamedActorInfo>> GossipBackend::all_named_actors() {
  co_return co_await cluster_->state().all_named_actors();
}

runtime::Task<void> GossipBackend::register_actor(ActorId actor_id) {
  {
    auto table = co_await cluster_->state().actors.write();
    table->insert_or_assign(actor_id, local_node());
  }
  ActorRegistered message{actor_id, local_node(), 0};
  const GossipMessage gossip(message);
  (void)co_await cluster_->broadcast(gossip);
}

runtime::Task<void> GossipBackend::unregister_actor(ActorId actor_id) {
  {
    auto table = co_await cluster_->state().actors.write();
    table->erase(actor_id);
  }
  ActorUnregistered message{actor_id};
  const GossipMessage gossip(message);
  (void)co_await cluster_->broadcast(gossip);
}

runtime::Task<std::optional<MemberInfo>> GossipBackend::lookup_actor(ActorId actor_id) {
  std::optional<NodeId> node;
  {
    auto table = co_await cluster_->state().actors.read();
    if (auto it = table->find(actor_id); it != table->end()) node = it->second;
  }
  if (!node) co_return std::nullopt;
  co_return co_await cluster_->get_member(*node);
}

void GossipBackend::start(runtime::CancellationToken token) { cluster_->start(std::move(token)); }

}  // namespace korvane::cluster::backends
