/*
 * Encodes, decodes and converts the cluster's membership and named-actor records. Each record type
 * writes its fields to a RecordWriter and reads them back from a RecordReader in the same order,
 * with status enums carried as bounded variant numbers. NamedActorInfo keeps two views of who
 * hosts a path, instance_nodes and the detailed instances map. Its helpers raise the version when
 * either view changes, and read_record drops decoded instances that break the pairing between the
 * two.
 */
#include "core/cluster/member.hpp"

#include <iterator>

#include "core/cluster/records.hpp"
#include "core/random.hpp"

namespace korvane::cluster {
namespace {

// Smallest encoded sizes, used to bound counts read from the wire.
constexpr std::size_t kMinInstanceBytes = 40;

Result<NodeStatus> read_node_status(RecordReader& r) {
  // The bound 5 matches the five NodeStatus values. The number read is cast straight to the enum,
  // so the wire value is the enumerator's underlying value, as the cast in write_record produces
  // it.
  KORVANE_TRY(v, r.variant(5));
  return static_cast<NodeStatus>(v);
}

Result<MemberStatus> read_member_status(RecordReader& r) {
  // Same scheme, bounded by the four MemberStatus values.
  KORVANE_TRY(v, r.variant(4));
  return static_cast<MemberStatus>(v);
}

}  // namespace

std::string_view to_string(NodeStatus status) {
  switch (status) {
    case NodeStatus::Online: return "Online";
    case NodeStatus::PFail: return "PFail";
    case NodeStatus::Fail: return "Fail";
    case NodeStatus::Handshake: return "Handshake";
    case NodeStatus::Tombstone: return "Tombstone";
  }
  // Reached only for a value outside the enumerators, which gets an empty name.
  return "";
}

std::string_view to_string(MemberStatus status) {
  switch (status) {
    case MemberStatus::Alive: return "Alive";
    case MemberStatus::Suspect: return "Suspect";
    case MemberStatus::Dead: return "Dead";
    case MemberStatus::Leaving: return "Leaving";
  }
  return "";
}

// Handshake counts as Alive and Tombstone as Dead. A value outside the enumerators falls through
// to Dead as well.
MemberStatus to_member_status(NodeStatus status) {
  switch (status) {
    case NodeStatus::Online:
    case NodeStatus::Handshake:
      return MemberStatus::Alive;
    case NodeStatus::PFail:
      return MemberStatus::Suspect;
    case NodeStatus::Fail:
    case NodeStatus::Tombstone:
      return MemberStatus::Dead;
  }
  return MemberStatus::Dead;
}

void ClusterNode::write_record(RecordWriter& w) const {
  node_id.write_record(w);
  w.socket_addr(addr);
  w.variant(static_cast<std::uint32_t>(status));
  w.u64(epoch);
  w.u64(last_seen);
}

Result<ClusterNode> ClusterNode::read_record(RecordReader& r) {
  KORVANE_TRY(id, NodeId::read_record(r));
  KORVANE_TRY(addr, r.socket_addr());
  KORVANE_TRY(status, read_node_status(r));
  KORVANE_TRY(epoch, r.u64());
  KORVANE_TRY(last_seen, r.u64());
  return ClusterNode{id, addr, status, epoch, last_seen};
}

void FailureInfo::write_record(RecordWriter& w) const {
  node_id.write_record(w);
  w.variant(static_cast<std::uint32_t>(status));
  w.u64(epoch);
  reported_by.write_record(w);
}

Result<FailureInfo> FailureInfo::read_record(RecordReader& r) {
  KORVANE_TRY(id, NodeId::read_record(r));
  KORVANE_TRY(status, read_node_status(r));
  KORVANE_TRY(epoch, r.u64());
  KORVANE_TRY(reporter, NodeId::read_record(r));
  return FailureInfo{id, status, epoch, reporter};
}

MemberInfo MemberInfo::from_cluster_node(const ClusterNode& node) {
  // The one address fills both addr and gossip_addr, and the epoch becomes the incarnation.
  return MemberInfo{node.node_id, node.addr, node.addr, to_member_status(node.status), node.epoch, std::nullopt};
}

// The last member is not written; read_record sets it to nullopt.
void MemberInfo::write_record(RecordWriter& w) const {
  node_id.write_record(w);
  w.socket_addr(addr);
  w.socket_addr(gossip_addr);
  w.variant(static_cast<std::uint32_t>(status));
  w.u64(incarnation);
}

Result<MemberInfo> MemberInfo::read_record(RecordReader& r) {
  KORVANE_TRY(id, NodeId::read_record(r));
  KORVANE_TRY(addr, r.socket_addr());
  KORVANE_TRY(gossip_addr, r.socket_addr());
  KORVANE_TRY(status, read_member_status(r));
  KORVANE_TRY(incarnation, r.u64());
  return MemberInfo{id, addr, gossip_addr, status, incarnation, std::nullopt};
}

std::string MemberInfo::to_json() const {
  // Keys are emitted in sorted order. The node id is written as a bare decimal number, not as a
  // string.
  return "{\"addr\":\"" + korvane::to_string(addr) + "\",\"gossip_addr\":\"" + korvane::to_string(gossip_addr) +
         "\",\"incarnation\":" + std::to_string(incarnation) + ",\"node_id\":" + node_id.to_decimal() +
         ",\"status\":\"" + std::string(to_string(status)) + "\"}";
}

void NamedActorInstance::write_record(RecordWriter& w) const {
  node_id.write_record(w);
  actor_id.write_record(w);
  write_text_map(w, metadata);
}

Result<NamedActorInstance> NamedActorInstance::read_record(RecordReader& r) {
  KORVANE_TRY(node, NodeId::read_record(r));
  KORVANE_TRY(actor, ActorId::read_record(r));
  KORVANE_TRY(metadata, read_text_map(r));
  return NamedActorInstance{node, actor, std::move(metadata)};
}

NamedActorInfo NamedActorInfo::with_instance(ActorPath path, NodeId node_id) {
  NamedActorInfo info{std::move(path), {}, {node_id}, 1};
  return info;
}

NamedActorInfo NamedActorInfo::with_full_instance(ActorPath path, NamedActorInstance instance) {
  const NodeId node = instance.node_id;
  NamedActorInfo info{std::move(path), {}, {node}, 1};
  info.instances.emplace(node, std::move(instance));
  return info;
}

// The version rises once when the node was in either set, and stays put when it was in neither.
bool NamedActorInfo::remove_instance(NodeId node_id) {
  const bool in_nodes = instance_nodes.erase(node_id) > 0;
  const bool in_instances = instances.erase(node_id) > 0;
  if (!in_nodes && !in_instances) return false;
  ++version;
  return true;
}

std::optional<NodeId> NamedActorInfo::select_instance() const {
  if (instance_nodes.empty()) return std::nullopt;
  auto it = instance_nodes.begin();
  // Walks a random number of steps from the start of the unordered set. An empty set returns
  // before random_range is called.
  std::advance(it, static_cast<long>(random_range(0, instance_nodes.size())));
  return *it;
}

void NamedActorInfo::merge(const NamedActorInfo& other) {
  instance_nodes.insert(other.instance_nodes.begin(), other.instance_nodes.end());
  for (const auto& [node, instance] : other.instances) instances.insert_or_assign(node, instance);
  // The version ends above both sides; for example, 3 merged with 5 gives 6. Instances from other
  // replace ours for the same node.
  version = std::max(version, other.version) + 1;
}

void NamedActorInfo::write_record(RecordWriter& w) const {
  path.write_record(w);
  // Each instance is written after its map key, so a node id appears twice per instance: once as
  // the key and once inside the instance.
  w.count(instances.size());
  for (const auto& [node, instance] : instances) {
    node.write_record(w);
    instance.write_record(w);
  }
  w.count(instance_nodes.size());
  for (const auto& node : instance_nodes) node.write_record(w);
  w.u64(version);
}

Result<NamedActorInfo> NamedActorInfo::read_record(RecordReader& r) {
  KORVANE_TRY(path, ActorPath::read_record(r));
  // One instance entry takes at least a 16-byte key plus 40 bytes, so 56 bytes bound this count,
  // and a node entry below takes 16. Repeated keys keep the last instance, and repeated nodes
  // collapse into one.
  KORVANE_TRY(instance_count, r.count(16 + kMinInstanceBytes));
  std::unordered_map<NodeId, NamedActorInstance> instances;
  for (std::size_t i = 0; i < instance_count; ++i) {
    KORVANE_TRY(node, NodeId::read_record(r));
    KORVANE_TRY(instance, NamedActorInstance::read_record(r));
    instances.insert_or_assign(node, std::move(instance));
  }
  KORVANE_TRY(node_count, r.count(16));
  std::unordered_set<NodeId> nodes;
  for (std::size_t i = 0; i < node_count; ++i) {
    KORVANE_TRY(node, NodeId::read_record(r));
    nodes.insert(node);
  }
  KORVANE_TRY(version, r.u64());
  // An instance filed under another node than its own, or under a node not
  // listed as hosting the path, is no instance this system would send: it is
  // dropped rather than merged into tables that rely on both holding.
  std::erase_if(instances, [&nodes](const auto& entry) {
    return entry.second.node_id != entry.first || !nodes.contains(entry.first);
  });
  return NamedActorInfo{std::move(path), std::move(instances), std::move(nodes), version};
}

}  // namespace korvane::cluster
