/*
 * Keeps the head's member, named-actor and actor tables, plus a worker's queued changes and cached
 * copy of those tables. The two free functions do the named-actor bookkeeping for any
 * NamedActorTable, and the head's methods call them. remove_stale_nodes cascades a removed
 * member's named instances and actors out of the other two tables. SyncOperation maps each kind of
 * queued change to its head API path, message type and body, and tells whether a later change
 * makes an earlier one redundant. A worker replaces its caches wholesale from a sync reply.
 */
#include "core/cluster/head_state.hpp"

#include <algorithm>

namespace korvane::cluster {

void register_named_instance(NamedActorTable& table, const ActorPath& path, NodeId node,
                             std::optional<ActorId> actor_id, Metadata metadata) {
  auto it = table.find(path.as_str());
  if (actor_id) {
    NamedActorInstance instance{node, *actor_id, std::move(metadata)};
    if (it == table.end()) {
      table.emplace(path.as_str(), NamedActorInfo::with_full_instance(path, std::move(instance)));
      return;
    }
    // The node also goes into instance_nodes, so a detailed instance is always listed as hosting
    // the path. Decoded records drop any instance whose node is not listed there.
    it->second.instance_nodes.insert(node);
    it->second.instances.insert_or_assign(node, std::move(instance));
    // The version rises even when the same instance is registered again.
    ++it->second.version;
    return;
  }
  if (it == table.end()) {
    table.emplace(path.as_str(), NamedActorInfo::with_instance(path, node));
    return;
  }
  // A bare registration leaves any detailed instance the node already has untouched. It bumps the
  // version only when insert reports the node as new.
  if (it->second.instance_nodes.insert(node).second) ++it->second.version;
}

void unregister_named_instance(NamedActorTable& table, const ActorPath& path, NodeId node,
                               std::optional<ActorId> actor) {
  auto it = table.find(path.as_str());
  if (it == table.end()) return;
  if (actor) {
    auto held = it->second.instances.find(node);
    // Only a detailed instance held for a different actor stops the removal. A node listed without
    // a detailed instance is removed whatever id is given.
    if (held != it->second.instances.end() && held->second.actor_id != *actor) return;
  }
  it->second.remove_instance(node);
  if (it->second.instances.empty() && it->second.instance_nodes.empty()) table.erase(it);
}

MemberInfo MemberEntry::view() const { return MemberInfo{node_id, addr, addr, MemberStatus::Alive, 0, std::nullopt}; }

std::vector<MemberInfo> HeadNodeState::all_members() const {
  std::vector<MemberInfo> list;
  list.reserve(members.size());
  for (const auto& [id, entry] : members) list.push_back(entry.view());
  return list;
}

std::vector<NamedActorInfo> HeadNodeState::all_named_actors() const {
  std::vector<NamedActorInfo> list;
  list.reserve(named_actors.size());
  for (const auto& [key, record] : named_actors) list.push_back(record);
  return list;
}

bool HeadNodeState::update_heartbeat(NodeId node, std::uint64_t now) {
  auto it = members.find(node);
  if (it == members.end()) return false;
  it->second.last_heartbeat = now;
  return true;
}

std::vector<NodeId> HeadNodeState::remove_stale_nodes(std::uint64_t timeout_ms, std::uint64_t now) {
  std::vector<NodeId> removed;
  for (auto it = members.begin(); it != members.end();) {
    const std::uint64_t last = it->second.last_heartbeat;
    // The subtraction happens only when now is not earlier, so the unsigned difference cannot
    // wrap. For example, last 1000, now 4500 and a 3000 ms timeout give 3500 of silence, and the
    // member goes. A silence of exactly 3000 keeps it.
    const std::uint64_t silence = last > now ? 0 : now - last;
    if (silence > timeout_ms) {
      removed.push_back(it->first);
      it = members.erase(it);
    } else {
      ++it;
    }
  }
  // Each removed node is taken out of every named-actor record, and records left with no instance
  // are dropped. Every actor mapped to the node is also erased.
  for (const NodeId node : removed) {
    for (auto it = named_actors.begin(); it != named_actors.end();) {
      it->second.remove_instance(node);
      const bool empty = it->second.instances.empty() && it->second.instance_nodes.empty();
      it = empty ? named_actors.erase(it) : std::next(it);
    }
    std::erase_if(actors, [node](const auto& entry) { return entry.second == node; });
  }
  return removed;
}

void HeadNodeState::register_named_actor(const ActorPath& path, NodeId node, std::optional<ActorId> actor_id,
                                         Metadata metadata) {
  register_named_instance(named_actors, path, node, actor_id, std::move(metadata));
}

void HeadNodeState::unregister_named_actor(const ActorPath& path, NodeId node, std::optional<ActorId> actor) {
  unregister_named_instance(named_actors, path, node, actor);
}

void HeadNodeState::unregister_actor(ActorId actor_id) { actors.erase(actor_id); }

// The case numbers follow the order of the op variant's alternatives, so reordering that variant
// changes where each change is sent. message_type below depends on the same order.
std::string_view SyncOperation::path() const {
  switch (op.index()) {
    case 0: return "/cluster/head/named_actor/register";
    case 1: return "/cluster/head/named_actor/unregister";
    case 2: return "/cluster/head/actor/register";
    default: return "/cluster/head/actor/unregister";
  }
}

std::string_view SyncOperation::message_type() const {
  switch (op.index()) {
    case 0: return "register_named_actor";
    case 1: return "unregister_named_actor";
    case 2: return "register_actor";
    default: return "unregister_actor";
  }
}

// The node id comes from the caller, not from the queued change.
Bytes SyncOperation::body(NodeId node) const {
  if (const auto* reg = std::get_if<RegisterNamedActor>(&op)) {
    return RegisterNamedActorRequest{reg->path, node, reg->actor_id, reg->metadata}.encode();
  }
  if (const auto* unreg = std::get_if<UnregisterNamedActor>(&op)) {
    return UnregisterNamedActorRequest{unreg->path, node}.encode();
  }
  if (const auto* reg = std::get_if<RegisterActor>(&op)) return ActorLocation{reg->actor_id, node}.encode();
  return ActorLocation{std::get<UnregisterActor>(op).actor_id, node}.encode();
}

namespace {

// The named path or actor a change is about.
std::variant<std::monostate, std::string, ActorId> subject(const SyncOperation& change) {
  // Named changes yield the path text and actor changes the ActorId, as different variant
  // alternatives, so a path never compares equal to an actor. The monostate alternative is never
  // returned.
  if (const auto* reg = std::get_if<SyncOperation::RegisterNamedActor>(&change.op)) return reg->path.as_str();
  if (const auto* unreg = std::get_if<SyncOperation::UnregisterNamedActor>(&change.op)) return unreg->path.as_str();
  if (const auto* reg = std::get_if<SyncOperation::RegisterActor>(&change.op)) return reg->actor_id;
  return std::get<SyncOperation::UnregisterActor>(change.op).actor_id;
}

bool is_bare_registration(const SyncOperation& change) {
  const auto* reg = std::get_if<SyncOperation::RegisterNamedActor>(&change.op);
  return reg != nullptr && !reg->actor_id;
}

}  // namespace

bool SyncOperation::same_subject(const SyncOperation& other) const { return subject(*this) == subject(other); }

// A bare registration supersedes only another bare one. For example, a detailed register of P
// followed by a bare register of P gives false, since the head would keep the earlier details. An
// unregister of P after that register gives true.
bool SyncOperation::supersedes(const SyncOperation& earlier) const {
  if (!same_subject(earlier)) return false;
  return !is_bare_registration(*this) || is_bare_registration(earlier);
}

void WorkerNodeState::update_from_sync(SyncResponse response) {
  members.clear();
  for (auto& member : response.members) members.insert_or_assign(member.node_id, std::move(member));
  named_actors.clear();
  for (auto& record : response.named_actors) {
    // The key is taken before the record is moved into the map. If the reply repeats a path or an
    // id, insert_or_assign keeps the last one.
    std::string key = record.path.as_str();
    named_actors.insert_or_assign(std::move(key), std::move(record));
  }
  actors.clear();
  for (const auto& [actor, node] : response.actors) actors.insert_or_assign(actor, node);
}

}  // namespace korvane::cluster
