/*
 * Implements the node-level operations: spawning and resolving the system actor at its fixed path;
 * asking the naming backend for members, named paths and instances; listing local registry names;
 * and stopping by name. Each backend query first pins the system with shared_from_this and then
 * awaits cluster_opt. A null backend yields an empty list rather than an error.
 */
#include "core/system/operations.hpp"

#include "core/system/lifecycle.hpp"
#include "core/system/spawn_builder.hpp"
#include "core/system_actor/system_actor.hpp"

namespace korvane::system {

namespace {

// "system/core", built with the form check alone: the reserved first segment
// is refused only for user paths.
actor::ActorPath system_actor_path() {
  // std::get takes the segments alternative of the returned variant; any other alternative would
  // throw std::bad_variant_access.
  auto segments = actor::ActorPath::validate_path_components(system_actor::kSystemActorPath);
  return actor::ActorPath::from_segments(std::get<std::vector<std::string>>(std::move(segments)));
}

}  // namespace

runtime::Task<Result<actor::ActorRef>> start_system_actor(ActorSystem& system) {
  // The reference carries this node's address and id and is handed to the actor as a shared
  // immutable object.
  auto node = std::make_shared<const system_actor::SystemRef>(system_actor::SystemRef{system.addr(), system.node_id()});
  auto actor = system_actor::SystemActor::with_default_factory(std::move(node));
  // The spawn's result, error included, is passed through unchanged.
  auto ref = co_await spawning(system).path(system_actor_path()).spawn(std::move(actor));
  co_return ref;
}

runtime::Task<Result<actor::ActorRef>> system_actor(ActorSystem& system) {
  auto path = system_actor_path();
  // No node is pinned, so resolution goes through the instance list and the load-balancing policy,
  // which may pick a remote member.
  auto ref = co_await system.resolve_named(std::move(path), std::nullopt);
  co_return ref;
}

runtime::Task<std::vector<cluster::MemberInfo>> members(ActorSystem& system) {
  const auto pin = system.shared_from_this();  // the system outlives the wait
  const auto backend = co_await system.cluster_opt();
  // A null handle means no naming backend; callers get an empty list, not an error.
  if (!backend) co_return std::vector<cluster::MemberInfo>{};
  auto list = co_await backend->all_members();
  co_return list;
}

runtime::Task<std::vector<cluster::NamedActorInfo>> all_named_actors(ActorSystem& system) {
  const auto pin = system.shared_from_this();  // the system outlives the wait
  const auto backend = co_await system.cluster_opt();
  if (!backend) co_return std::vector<cluster::NamedActorInfo>{};
  auto list = co_await backend->all_named_actors();
  co_return list;
}

runtime::Task<std::vector<cluster::DetailedInstance>> get_named_instances_detailed(ActorSystem& system,
                                                                                    actor::ActorPath path) {
  const auto pin = system.shared_from_this();  // the system outlives the wait
  const auto backend = co_await system.cluster_opt();
  if (!backend) co_return std::vector<cluster::DetailedInstance>{};
  auto list = co_await backend->get_named_actor_instances_detailed(std::move(path));
  co_return list;
}

runtime::Task<std::vector<cluster::DetailedInstance>> lookup_named(ActorSystem& system, actor::ActorPath path) {
  // Returns the inner task directly instead of wrapping it in a second coroutine frame.
  return get_named_instances_detailed(system, std::move(path));
}

std::vector<std::string> local_actor_names(const ActorSystem& system) {
  std::vector<std::string> names;
  // Only the keys are kept, in the map's iteration order rather than insertion order.
  system.registry()->actor_names().for_each([&](const std::string& name, const actor::ActorId&) { names.push_back(name); });
  return names;
}

runtime::Task<Result<void>> stop(ActorSystem& system, std::string name) {
  // stop_with_reason decides the grace period and the result; only the reason is fixed here.
  return stop_with_reason(system, std::move(name), actor::StopReason::killed());
}

}  // namespace korvane::system
