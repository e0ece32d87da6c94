// The node as its actors see it; implemented by the node's actor system.
#pragma once

#include <optional>
#include <string_view>

#include "core/actor/address.hpp"
#include "core/actor/reference.hpp"
#include "core/result.hpp"
#include "core/runtime/task.hpp"

namespace korvane::actor {

class ActorSystemRef {
 public:
  virtual ~ActorSystemRef() = default;

  // A local actor, else one the naming service locates, else "Actor not found".
  virtual runtime::Task<Result<ActorRef>> actor_ref(ActorId id) = 0;
  virtual NodeId node_id() const = 0;
  // Have `watcher` told when `target` stops.
  virtual runtime::Task<Result<void>> watch(ActorId watcher, ActorId target) = 0;
  // Never fails.
  virtual runtime::Task<void> unwatch(ActorId watcher, ActorId target) = 0;
  // A local actor registered under the name; never asks the naming service.
  virtual std::optional<ActorRef> local_actor_ref_by_name(std::string_view name) const = 0;
};

}  // namespace korvane::actor
