// The tables of a head-node cluster: the head's authoritative ones, and a
// worker's cached copy of them with its queue of changes not yet accepted by
// the head. Plain values: the backend guards them with its state lock, and no
// operation here waits.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "core/cluster/head_bodies.hpp"
#include "core/cluster/member.hpp"
#include "core/wall_clock.hpp"

namespace korvane::cluster {

// Named-actor records keyed by their path's text ("system/core").
using NamedActorTable = std::unordered_map<std::string, NamedActorInfo>;

// The node becomes an instance of the path. With an actor id its detailed
// instance is set (replacing an earlier one) and the version always rises;
// without one only the node is added, and the version rises only when the node
// is new. A new record takes the path given.
void register_named_instance(NamedActorTable& table, const ActorPath& path, NodeId node,
                             std::optional<ActorId> actor_id, Metadata metadata);
// Removes the node's instance of the path; drops a record left empty. With an
// actor id, an instance recorded in detail for another actor stays.
void unregister_named_instance(NamedActorTable& table, const ActorPath& path, NodeId node,
                               std::optional<ActorId> actor = std::nullopt);

// One registered node on the head.
struct MemberEntry {
  NodeId node_id;
  // As registered: an unspecified IP is kept as it is.
  SocketAddr addr;
  // Registration or last accepted heartbeat, in Unix milliseconds.
  std::uint64_t last_heartbeat = 0;

  // How the head reports the member: always Alive, incarnation 0.
  MemberInfo view() const;
};

// The head's tables.
struct HeadNodeState {
  std::unordered_map<NodeId, MemberEntry> members;
  NamedActorTable named_actors;
  std::unordered_map<ActorId, NodeId> actors;

  std::vector<MemberInfo> all_members() const;
  std::vector<NamedActorInfo> all_named_actors() const;
  // Refreshes a member's time; false when the node is not a member.
  bool update_heartbeat(NodeId node, std::uint64_t now = unix_millis());
  // Removes every member silent for longer than the timeout (a time in the
  // future counts as no silence), with its named-actor instances and actors;
  // returns the removed ids.
  std::vector<NodeId> remove_stale_nodes(std::uint64_t timeout_ms, std::uint64_t now = unix_millis());
  void register_named_actor(const ActorPath& path, NodeId node, std::optional<ActorId> actor_id, Metadata metadata);
  // With an actor id, an instance recorded in detail for another actor stays.
  void unregister_named_actor(const ActorPath& path, NodeId node, std::optional<ActorId> actor = std::nullopt);
  void unregister_actor(ActorId actor_id);
};

// One change of a worker's own naming, queued until the head accepts it.
struct SyncOperation {
  struct RegisterNamedActor {
    ActorPath path;
    std::optional<ActorId> actor_id;
    Metadata metadata;
  };
  struct UnregisterNamedActor {
    ActorPath path;
  };
  struct RegisterActor {
    ActorId actor_id;
  };
  struct UnregisterActor {
    ActorId actor_id;
  };

  std::variant<RegisterNamedActor, UnregisterNamedActor, RegisterActor, UnregisterActor> op;

  // The head API path and message type that carry the change.
  std::string_view path() const;
  std::string_view message_type() const;
  // The request body, sent as `node`.
  Bytes body(NodeId node) const;
  // True when this later change leaves the head as `earlier` followed by this
  // one would: same path or actor, and not a bare registration (which would
  // keep the details an earlier registration gave).
  bool supersedes(const SyncOperation& earlier) const;
  // True when both changes are about the same path or the same actor.
  bool same_subject(const SyncOperation& other) const;
};

// A worker's view: its queue and the head's tables as the last sync reported
// them, with its own changes applied since.
struct WorkerNodeState {
  std::deque<SyncOperation> pending;
  std::unordered_map<NodeId, MemberInfo> members;
  NamedActorTable named_actors;
  std::unordered_map<ActorId, NodeId> actors;

  // Replaces the three caches with the reply; the queue is left alone.
  void update_from_sync(SyncResponse response);
};

}  // namespace korvane::cluster
