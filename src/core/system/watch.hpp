// Watching: an actor asks to be told when another local actor is stopped. The
// stop path sends every watcher a termination notice (the stopped actor's id
// and the stop reason, packed as a message) and forgets the watch.
#pragma once

#include <optional>
#include <unordered_map>
#include <unordered_set>

#include "core/actor/address.hpp"
#include "core/actor/stop_reason.hpp"
#include "core/result.hpp"
#include "core/runtime/rw_lock.hpp"
#include "core/runtime/task.hpp"

namespace korvane::system {

class ActorRegistry;

class ActorLifecycle {
 public:
  // Watched actor to the actors watching it; an entry exists only while its
  // set is not empty.
  using WatcherTable = std::unordered_map<actor::ActorId, std::unordered_set<actor::ActorId>>;

  // Fails for a target that is not a local actor of the registry.
  runtime::Task<Result<void>> watch(const ActorRegistry& registry, actor::ActorId watcher, actor::ActorId target);
  // Never fails; unknown pairs are ignored.
  runtime::Task<void> unwatch(actor::ActorId watcher, actor::ActorId target);
  // The termination event of a stopped actor.
  static void log_termination(actor::ActorId actor_id, const std::optional<actor::ActorPath>& path,
                              const actor::StopReason& reason);
  // Takes the watchers of the actor out of the table and offers each local one
  // the notice without waiting; a full or closed mailbox loses its notice.
  runtime::Task<void> notify_watchers(const ActorRegistry& registry, actor::ActorId actor_id,
                                      actor::StopReason reason);
  // Empties the table.
  runtime::Task<void> clear();

 private:
  runtime::RwLock<WatcherTable> watchers_;
};

}  // namespace korvane::system
