// The cluster membership and naming service of one node, and the slot in which
// the node keeps it.
//
// A node holds exactly one backend, shared between the actor system, its
// request handler and the backend's own tasks; it may be called from any
// runtime thread at once and guards its own state. Callers never learn which
// implementation they talk to, except through as_any.
#pragma once

#include <any>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/actor/address.hpp"
#include "core/actor/stop_reason.hpp"
#include "core/cluster/member.hpp"
#include "core/result.hpp"
#include "core/runtime/cancellation.hpp"
#include "core/runtime/rw_lock.hpp"
#include "core/runtime/task.hpp"
#include "core/socket_addr.hpp"

namespace korvane::cluster {

using actor::StopReason;
using Metadata = std::map<std::string, std::string>;
// A node holding an instance of a named path, with the instance's details when
// the backend knows them.
using DetailedInstance = std::pair<MemberInfo, std::optional<NamedActorInstance>>;

class NamingBackend {
 public:
  virtual ~NamingBackend() = default;

  // Joins the cluster through the seeds.
  virtual runtime::Task<Result<void>> join(std::vector<SocketAddr> seeds) = 0;
  // Leaves the cluster; called last by node shutdown.
  virtual runtime::Task<Result<void>> leave() = 0;
  // Every member the backend knows, this node included.
  virtual runtime::Task<std::vector<MemberInfo>> all_members() = 0;
  // The members other than this node that count as alive.
  virtual runtime::Task<std::vector<MemberInfo>> alive_members() = 0;
  virtual runtime::Task<std::optional<MemberInfo>> get_member(NodeId node_id) = 0;

  // Announcements: they cannot report a failure to their caller.
  // This node becomes an instance of the path, without details.
  virtual runtime::Task<void> register_named_actor(ActorPath path) = 0;
  // This node becomes an instance of the path with the actor's id and metadata.
  virtual runtime::Task<void> register_named_actor_full(ActorPath path, ActorId actor_id, Metadata metadata) = 0;
  // This node's instance of the path is gone. With an actor id, the instance
  // of that actor: an instance this node holds in detail for another actor is
  // left alone where the backend can tell (not on a head-mode worker).
  virtual runtime::Task<void> unregister_named_actor(ActorPath path, std::optional<ActorId> actor = std::nullopt) = 0;
  // This node's instance of the path has ended, for the reason given; with an
  // actor id, the instance of that actor, as above.
  virtual runtime::Task<void> broadcast_named_actor_failed(ActorPath path, StopReason reason,
                                                           std::optional<ActorId> actor = std::nullopt) = 0;

  virtual runtime::Task<std::optional<NamedActorInfo>> lookup_named_actor(ActorPath path) = 0;
  // The member of a random instance node.
  virtual runtime::Task<std::optional<MemberInfo>> select_named_actor_instance(ActorPath path) = 0;
  // The member of every instance node that is a known member; empty for an
  // unknown path.
  virtual runtime::Task<std::vector<MemberInfo>> get_named_actor_instances(ActorPath path) = 0;
  virtual runtime::Task<std::vector<DetailedInstance>> get_named_actor_instances_detailed(ActorPath path) = 0;
  virtual runtime::Task<std::vector<NamedActorInfo>> all_named_actors() = 0;

  virtual runtime::Task<void> register_actor(ActorId actor_id) = 0;
  virtual runtime::Task<void> unregister_actor(ActorId actor_id) = 0;
  // The member the id is recorded for.
  virtual runtime::Task<std::optional<MemberInfo>> lookup_actor(ActorId actor_id) = 0;

  // Spawns the backend's periodic tasks, which end when the token is
  // cancelled; returns at once.
  virtual void start(runtime::CancellationToken token) = 0;
  virtual const NodeId& local_node() const = 0;
  virtual SocketAddr local_addr() const = 0;
  // A pointer to the implementation, of its own type (GossipBackend*, ...).
  virtual std::any as_any() = 0;
};

using BackendHandle = std::shared_ptr<NamingBackend>;

// The implementation behind a backend, when it is a B.
template <class B>
B* backend_cast(NamingBackend& backend) {
  auto any = backend.as_any();
  auto* typed = std::any_cast<B*>(&any);
  return typed == nullptr ? nullptr : *typed;
}

// Where a node keeps its backend: empty until start-up stores it (the only
// write), then read by everything that needs the cluster. Readers copy the
// backend out and let go of the lock before they call it, unless they need to
// keep writers out across the call.
using ClusterSlot = runtime::RwLock<BackendHandle>;

}  // namespace korvane::cluster
