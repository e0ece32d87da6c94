// Looking up, listing, stopping and shutting down a node from outside its
// actors. Each is a thin layer over the parts that do the work.
#pragma once

#include <string>
#include <vector>

#include "core/actor/reference.hpp"
#include "core/cluster/member.hpp"
#include "core/cluster/naming.hpp"
#include "core/result.hpp"
#include "core/runtime/task.hpp"
#include "core/system/actor_system.hpp"

namespace korvane::system {

// Spawns this node's system actor at "system/core", as start-up does.
runtime::Task<Result<actor::ActorRef>> start_system_actor(ActorSystem& system);
// A system actor at "system/core": this node's or, in a cluster, any live
// member's, chosen round robin.
runtime::Task<Result<actor::ActorRef>> system_actor(ActorSystem& system);
// Every cluster member; empty without a naming backend.
runtime::Task<std::vector<cluster::MemberInfo>> members(ActorSystem& system);
// Every named path known to the cluster; empty without a naming backend.
runtime::Task<std::vector<cluster::NamedActorInfo>> all_named_actors(ActorSystem& system);
// Each instance of the path with its member; empty without a naming backend.
runtime::Task<std::vector<cluster::DetailedInstance>> get_named_instances_detailed(ActorSystem& system,
                                                                                    actor::ActorPath path);
// The same as get_named_instances_detailed.
runtime::Task<std::vector<cluster::DetailedInstance>> lookup_named(ActorSystem& system, actor::ActorPath path);
// Every name of the registry, unsorted: path texts and the ids of anonymous actors.
std::vector<std::string> local_actor_names(const ActorSystem& system);
// Stops the actor by name with reason Killed and a 30 s grace; always succeeds.
runtime::Task<Result<void>> stop(ActorSystem& system, std::string name);

}  // namespace korvane::system
