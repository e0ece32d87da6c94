#include "core/system/lifecycle.hpp"

#include <unordered_map>
#include <vector>

#include "core/log.hpp"
#include "core/runtime/runtime.hpp"

namespace korvane::system {
namespace {

constexpr const char* kTarget = "korvane_actor::system::lifecycle";

// Reports the end of the actor to the naming backend, if the node has one: a
// named actor as failed and then unregistered, an anonymous one by its id.
// What a named actor leaves (its path here, its instance in the backend) goes
// only while its name is free or still its own. The stop freed the name long
// before this clean-up, which follows the grace: an actor that has claimed the
// name since holds the path and the instance now, recorded in the same turn
// of the path as its claim (see NameTurns), and they stay. Its registration
// replaced the old instance (and told peers that the old one is gone), so
// nothing is reported then: a removal would reach peers after that
// registration, and take the new instance away on those that cannot tell the
// two apart. `detailed`: the actor was announced with its id, which the
// removals then name.
runtime::Task<void> cleanup_and_broadcast(ActorSystem& system, actor::ActorId actor_id,
                                          const std::optional<actor::ActorPath>& path, const actor::StopReason& reason,
                                          bool detailed) {
  auto& registry = *system.registry();
  std::optional<NameTurns::Turn> turn;
  if (path) {
    const std::string name = path->as_str();
    auto taken = co_await registry.name_turns().take(name);
    turn.emplace(std::move(taken));
    const auto holder = registry.get_actor_id(name);
    if (holder && *holder != actor_id) co_return;
    registry.named_paths().remove(name);
  }
  auto slot = co_await system.cluster()->read();
  const cluster::BackendHandle backend = *slot;
  if (!backend) co_return;
  if (path) {
    std::optional<actor::ActorId> instance_of;
    if (detailed) instance_of = actor_id;
    co_await backend->broadcast_named_actor_failed(*path, reason, instance_of);
    co_await backend->unregister_named_actor(*path, instance_of);
  } else {
    co_await backend->unregister_actor(actor_id);
  }
}

runtime::Task<void> stop_pinned(std::shared_ptr<ActorSystem> system, std::string name, LocalActorHandle handle,
                                actor::StopReason reason, Duration timeout) {
  co_await stop_local_actor(*system, std::move(name), std::move(handle), std::move(reason), timeout);
}

// The stop of an actor already taken out of the registry, as a task of its
// own that the caller waits for: a caller that gives up waiting (a stop or a
// shutdown cancelled by its awaiter) does not cut it short, so the actor's
// clean-up and its watchers' notices still follow its end.
runtime::Task<void> stop_to_the_end(ActorSystem& system, std::string name, LocalActorHandle handle,
                                    actor::StopReason reason, Duration timeout) {
  auto stopping = runtime::spawn(
      runtime::Runtime::get().local_or_next_executor(),
      stop_pinned(system.shared_from_this(), std::move(name), std::move(handle), std::move(reason), timeout));
  co_await stopping.join();
}

}  // namespace

runtime::Task<void> stop_local_actor(ActorSystem& system, std::string name, LocalActorHandle handle,
                                     actor::StopReason reason, Duration timeout) {
  const auto pin = system.shared_from_this();  // the system outlives the wait
  // The caller has taken the actor out of the registry: its messages count
  // with the stopped actors' from now on, those it handles while stopping too.
  const std::uint64_t counted = handle.stats ? handle.stats->message_count.load(std::memory_order_relaxed) : 0;
  system.note_messages_of_stopped(counted);
  handle.cancel_token.cancel();
  const bool ended = co_await handle.join_handle.join_for(timeout);
  if (handle.stats) system.note_messages_of_stopped(handle.stats->message_count.load(std::memory_order_relaxed) - counted);
  std::optional<actor::ActorPath> path;
  if (handle.named_path) path = *handle.named_path;
  if (ended) {
    if (path) {
      KLOG_DEBUG(kTarget, "Actor stopped gracefully", {"actor", name}, {"path", path->as_str()});
    } else {
      KLOG_DEBUG(kTarget, "Actor stopped gracefully", {"actor", name});
    }
  } else {
    if (path) {
      KLOG_WARN(kTarget, "Actor didn't stop gracefully within timeout", {"actor", name}, {"path", path->as_str()});
    } else {
      KLOG_WARN(kTarget, "Actor didn't stop gracefully within timeout", {"actor", name});
    }
  }
  system.note_actor_stopped();

  ActorLifecycle::log_termination(handle.actor_id, path, reason);
  co_await cleanup_and_broadcast(system, handle.actor_id, path, reason, handle.metadata != nullptr);
  co_await system.registry()->lifecycle().notify_watchers(*system.registry(), handle.actor_id, reason);
}

runtime::Task<Result<void>> stop_with_reason(ActorSystem& system, std::string name, actor::StopReason reason) {
  const auto pin = system.shared_from_this();  // the system outlives the wait
  auto& registry = *system.registry();
  std::string resolved = name;
  if (!registry.has_name(name) && name.find('/') == std::string::npos) {
    std::string prefixed = "actors/" + name;
    if (registry.has_name(prefixed)) resolved = std::move(prefixed);
  }
  auto removed = registry.remove_by_name(resolved);
  if (!removed) co_return Result<void>();
  auto entry = registry.remove_handle(removed->second);
  if (!entry) co_return Result<void>();
  co_await stop_to_the_end(system, std::move(resolved), std::move(entry->second), std::move(reason), kStopGrace);
  co_return Result<void>();
}

runtime::Task<Result<void>> shutdown(ActorSystem& system) {
  const auto pin = system.shared_from_this();  // the system outlives the wait
  KLOG_INFO(kTarget, "Shutting down actor system");
  system.cancel_token().cancel();
  co_await runtime::sleep_for(kShutdownPause);

  struct Entry {
    actor::ActorId actor_id;
    std::string name;
  };
  auto& registry = *system.registry();
  std::vector<Entry> snapshot;
  std::unordered_map<actor::ActorId, std::size_t> position;
  registry.local_actors().for_each([&](const actor::ActorId& id, const LocalActorHandle&) {
    position.emplace(id, snapshot.size());
    snapshot.push_back({id, actor::to_string(id)});
  });
  // Each actor is stopped under the name it is listed by, when it has one.
  registry.actor_names().for_each([&](const std::string& name, const actor::ActorId& id) {
    if (auto it = position.find(id); it != position.end()) snapshot[it->second].name = name;
  });

  for (auto& entry : snapshot) {
    registry.actor_names().remove(entry.name);
    auto removed = registry.remove_handle(entry.actor_id);
    if (!removed) continue;
    co_await stop_to_the_end(system, std::move(entry.name), std::move(removed->second),
                             actor::StopReason::system_shutdown(), kShutdownGrace);
  }

  registry.local_actors().clear();
  registry.actor_names().clear();
  registry.named_paths().clear();
  system.node_load().clear();
  co_await registry.clear_lifecycle();
  // The streams this node reads from other nodes end too, with an error: their
  // readers would otherwise read on, and the peers produce, for as long as the
  // process lives. After the actors, so that a stream an actor relays ends as
  // the actor's stop ends it.
  if (system.transport()) system.transport()->end_streamed_replies(RuntimeError::other(std::string(kShutDownReplies)));

  {
    auto slot = co_await system.cluster()->read();
    const cluster::BackendHandle backend = *slot;
    if (backend) {
      auto left = co_await backend->leave();
      if (!left) co_return std::move(left).error();
    }
  }
  KLOG_INFO(kTarget, "Actor system shutdown complete");
  co_return Result<void>();
}

}  // namespace korvane::system
