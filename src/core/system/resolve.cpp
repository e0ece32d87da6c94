/*
 * Resolves actor references for ActorSystem. Named paths are resolved through the cluster
 * backend's instance list, and ids through the local registry first and the backend second. A
 * path's instances are narrowed to Alive members when requested, then either pinned to one node or
 * chosen by a load-balancing policy fed by per-address load trackers. The chosen member yields a
 * local reference built from the registry tables or a remote one from the transport. Lookups that
 * await pin the system and fail early once it has stopped.
 */
#include <algorithm>

#include "core/system/actor_system.hpp"

namespace korvane::system {

using cluster::MemberInfo;
using cluster::MemberStatus;

runtime::Task<cluster::BackendHandle> ActorSystem::cluster_opt() const {
  // The local copy keeps the slot alive across the await.
  const auto slot = cluster_;
  // The handle is copied out of the read guard, which is released when the coroutine returns.
  auto backend = co_await slot->read();
  co_return *backend;
}

runtime::Task<Result<cluster::BackendHandle>> ActorSystem::cluster_or_err() const {
  auto backend = co_await cluster_opt();
  if (!backend) co_return RuntimeError::cluster_not_initialized();
  co_return backend;
}

runtime::Task<Result<actor::ActorRef>> ActorSystem::resolve_named(actor::ActorPath path,
                                                                  std::optional<actor::NodeId> node_id) {
  ResolveOptions options;
  options.node_id = node_id;
  co_return co_await resolve_named_with_options(std::move(path), std::move(options));
}

runtime::Task<Result<actor::ActorRef>> ActorSystem::resolve_named_with_options(actor::ActorPath path,
                                                                               ResolveOptions options) {
  // Keeps the system alive across every await below, since the caller's reference alone does not.
  const auto self = shared_from_this();
  if (auto stopped = stopped_error()) co_return std::move(*stopped);
  auto found = co_await cluster_or_err();
  if (!found) co_return std::move(found).error();
  const auto backend = std::move(found).value();

  auto instances = co_await backend->get_named_actor_instances(path);
  if (instances.empty()) {
    // Nothing known: a pin to another member still reaches it there.
    if (options.node_id && *options.node_id != node_id_) {
      auto member = co_await backend->get_member(*options.node_id);
      // With filter_alive set, a pinned member that is not Alive is treated like an unknown one.
      if (member && (!options.filter_alive || member->status == MemberStatus::Alive)) {
        // The remote reference is built without the backend having listed the path on that member.
        co_return remote_named(*member, path);
      }
    }
    co_return RuntimeError::named_actor_not_found(path.as_str());
  }

  if (options.filter_alive) {
    // Example: instances on A (Alive) and B (not Alive) leave only A; if none are Alive the result
    // is NoHealthyInstances, not not-found.
    std::erase_if(instances, [](const MemberInfo& m) { return m.status != MemberStatus::Alive; });
    if (instances.empty()) co_return RuntimeError::no_healthy_instances(path.as_str());
  }

  const MemberInfo* chosen = nullptr;
  if (options.node_id) {
    const auto pinned = std::find_if(instances.begin(), instances.end(),
                                     [&](const MemberInfo& m) { return m.node_id == *options.node_id; });
    // A pinned node that lacks the path, or was removed by the filter, is an error; there is no
    // fallback to the policy.
    if (pinned == instances.end()) co_return RuntimeError::node_not_found(actor::to_string(*options.node_id));
    chosen = &*pinned;
  } else {
    // A per-call policy overrides the system default; both are passed by non-const reference
    // because select_worker may update them.
    auto& policy = options.policy ? *options.policy : *default_policy_;
    chosen = &select_instance(instances, policy);
  }

  // A path the backend lists for this node but the registry lacks still fails, inside local_named.
  if (chosen->node_id == node_id_) co_return local_named(path);
  co_return remote_named(*chosen, path);
}

const MemberInfo& ActorSystem::select_instance(const std::vector<MemberInfo>& instances,
                                               policies::LoadBalancingPolicy& policy) {
  std::vector<policies::WorkerHandle> workers;
  workers.reserve(instances.size());
  for (const auto& member : instances) {
    // Trackers are keyed by member address and created on first sight, so load counts persist
    // across resolves.
    auto tracker =
        node_load_->get_or_insert_with(member.addr, [] { return std::make_shared<NodeLoadTracker>(); });
    workers.push_back(std::make_shared<MemberWorker>(member, std::move(tracker)));
  }
  // No choice, or an out-of-range index, falls back to the first instance. Example: an index of 5
  // with 3 instances gives 0. The list is non-empty here, so index 0 exists.
  auto index = policy.select_worker(workers, std::nullopt).value_or(0);
  if (index >= instances.size()) index = 0;
  const auto& chosen = instances[index];
  // Only the chosen member's tracker is incremented.
  if (const auto tracker = node_load_->get(chosen.addr)) (*tracker)->increment_load();
  return chosen;
}

Result<actor::ActorRef> ActorSystem::local_named(const actor::ActorPath& path) const {
  // Walks path to name, name to id, id to sender. Each table is updated separately, so each step
  // can miss on its own. A miss on the path reports the path; later misses report the name.
  const auto name = registry_->get_actor_name_by_path(path.as_str());
  if (!name) return RuntimeError::named_actor_not_found(path.as_str());
  const auto id = registry_->get_actor_id(*name);
  if (!id) return RuntimeError::actor_not_found(*name);
  auto sender = registry_->get_sender(*id);
  if (!sender) return RuntimeError::actor_not_found(*name);
  return actor::ActorRef(*id, std::move(*sender));
}

Result<actor::ActorRef> ActorSystem::remote_named(const MemberInfo& member, const actor::ActorPath& path) const {
  if (!transport_) return RuntimeError::other("No transport for remote actors");
  // The reference gets a fresh id from next_actor_id, and the transport addresses the actor by
  // path.
  return actor::ActorRef::remote(next_actor_id(), member.addr, transport_->new_named(member.addr, path));
}

runtime::Task<Result<actor::ActorRef>> ActorSystem::actor_ref(actor::ActorId id) {
  const auto self = shared_from_this();
  if (auto stopped = stopped_error()) co_return std::move(*stopped);
  // The registry is checked before the cluster, so a local id resolves even without a backend.
  if (auto sender = registry_->get_sender(id)) co_return actor::ActorRef(id, std::move(*sender));
  auto found = co_await cluster_or_err();
  if (!found) co_return std::move(found).error();
  const auto backend = std::move(found).value();
  const auto member = co_await backend->lookup_actor(id);
  if (!member) co_return RuntimeError::actor_not_found(actor::to_string(id));
  if (!transport_) co_return RuntimeError::other("No transport for remote actors");
  // Unlike remote_named, the reference keeps the requested id, and the transport addresses the
  // actor by that id.
  co_return actor::ActorRef::remote(id, member->addr, transport_->new_by_id(member->addr, id));
}

}  // namespace korvane::system
