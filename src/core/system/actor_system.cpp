/*
 * Builds shared ActorSystem nodes from their parts and forwards watch, unwatch and local name
 * lookups to the registry. assemble is the way to a shared node, since the constructor is private
 * and enable_shared_from_this needs the node owned by a shared_ptr. local fills in the parts for
 * an in-memory node. stopped_error reports an error only when the token is cancelled and a stop
 * cause was recorded.
 */
#include "core/system/actor_system.hpp"

#include "core/policies/round_robin.hpp"

namespace korvane::system {

ActorSystem::ActorSystem(Components parts)
    : addr_(parts.addr),
      node_id_(parts.node_id),
      registry_(std::move(parts.registry)),
      cluster_(std::move(parts.cluster)),
      transport_(std::move(parts.transport)),
      cancel_token_(std::move(parts.cancel_token)),
      stop_cause_(parts.stop_cause ? std::move(parts.stop_cause) : std::make_shared<runtime::StopCause>()),
      default_policy_(std::make_shared<policies::RoundRobinPolicy>()),
      node_load_(std::make_shared<NodeLoadMap>()),
      default_mailbox_capacity_(parts.default_mailbox_capacity) {}

std::shared_ptr<ActorSystem> ActorSystem::assemble(Components parts) {
  // This uses new rather than make_shared because the constructor is private.
  return std::shared_ptr<ActorSystem>(new ActorSystem(std::move(parts)));
}

std::shared_ptr<ActorSystem> ActorSystem::local(const SystemConfig& config) {
  Components parts;
  parts.addr = config.addr;
  parts.node_id = actor::NodeId::generate();
  parts.registry = std::make_shared<ActorRegistry>();
  parts.cluster = std::make_shared<cluster::ClusterSlot>();
  parts.default_mailbox_capacity = config.default_mailbox_capacity;
  return assemble(std::move(parts));
}

actor::ActorId ActorSystem::next_actor_id() { return actor::ActorId::generate(); }

std::optional<KorvaneError> ActorSystem::stopped_error() const {
  if (!cancel_token_.is_cancelled()) return std::nullopt;
  auto why = stop_cause_->get();
  // Cancellation alone is not enough, because a cause is only set when the node stopped on its
  // own.
  if (!why) return std::nullopt;
  return RuntimeError::other("node stopped: " + *why);
}

// The registry outlives these waits: the system holds it, and whoever calls
// the system holds the system.
runtime::Task<Result<void>> ActorSystem::watch(actor::ActorId watcher, actor::ActorId target) {
  return registry_->lifecycle().watch(*registry_, watcher, target);
}

runtime::Task<void> ActorSystem::unwatch(actor::ActorId watcher, actor::ActorId target) {
  return registry_->lifecycle().unwatch(watcher, target);
}

std::optional<actor::ActorRef> ActorSystem::local_actor_ref_by_name(std::string_view name) const {
  return registry_->local_actor_ref_by_name(name);
}

}  // namespace korvane::system
