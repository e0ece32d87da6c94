/*
 * The watch table maps each watched actor to the set of its watchers and sits behind a
 * reader-writer lock, and every change takes the write lock. watch adds a pair only for a target
 * among the registry's local actors, and unwatch removes one pair, dropping a set once it is
 * empty. notify_watchers extracts a stopped actor's whole set in one step, so each registered
 * watch is consumed at most once, and sends the notices after the lock is released. clear empties
 * the table.
 */
#include "core/system/watch.hpp"

#include <vector>

#include "core/actor/message.hpp"
#include "core/log.hpp"
#include "core/system/registry.hpp"

namespace korvane::system {
namespace {

constexpr std::string_view kTarget = "korvane_actor::watch";

}  // namespace

runtime::Task<Result<void>> ActorLifecycle::watch(const ActorRegistry& registry, actor::ActorId watcher,
                                                  actor::ActorId target) {
  // An id not among the local actors fails here, before the table is touched.
  if (!registry.local_actors().contains(target)) {
    co_return RuntimeError::other(fmt::format(
        "Cannot watch remote actor: {} (watching remote actors not yet supported)", actor::to_string(target)));
  }
  {
    // The set ignores a repeated watch of the same pair, so watching twice needs only one unwatch.
    auto table = co_await watchers_.write();
    (*table)[target].insert(watcher);
  }
  KLOG_DEBUG(kTarget, "Watch registered", {"watcher", actor::to_string(watcher)},
             {"target", actor::to_string(target)});
  co_return Result<void>();
}

runtime::Task<void> ActorLifecycle::unwatch(actor::ActorId watcher, actor::ActorId target) {
  {
    auto table = co_await watchers_.write();
    if (auto it = table->find(target); it != table->end()) {
      it->second.erase(watcher);
      // Erasing an emptied set keeps the rule that an entry exists only while it has watchers.
      if (it->second.empty()) table->erase(it);
    }
  }
  KLOG_DEBUG(kTarget, "Watch removed", {"watcher", actor::to_string(watcher)},
             {"target", actor::to_string(target)});
}

void ActorLifecycle::log_termination(actor::ActorId actor_id, const std::optional<actor::ActorPath>& path,
                                     const actor::StopReason& reason) {
  if (path) {
    KLOG_INFO(kTarget, "Named actor terminated", {"actor_id", actor::to_string(actor_id)}, {"path", path->as_str()},
              {"reason", reason});
  } else {
    KLOG_INFO(kTarget, "Actor terminated", {"actor_id", actor::to_string(actor_id)}, {"reason", reason});
  }
}

runtime::Task<void> ActorLifecycle::notify_watchers(const ActorRegistry& registry, actor::ActorId actor_id,
                                                    actor::StopReason reason) {
  std::unordered_set<actor::ActorId> watchers;
  {
    auto table = co_await watchers_.write();
    // extract removes the entry under the lock, so a second call for the same actor finds nothing
    // and sends no second notice.
    if (auto entry = table->extract(actor_id)) watchers = std::move(entry.mapped());
  }
  if (watchers.empty()) co_return;
  KLOG_INFO(kTarget, "Notifying watchers of actor termination", {"actor_id", actor::to_string(actor_id)},
            {"reason", reason}, {"watcher_count", watchers.size()});
  // The notice is packed once; each watcher gets its own message built from the packed type and
  // bytes.
  auto packed = actor::Message::pack({actor_id, reason});
  if (!packed) {
    KLOG_ERROR(kTarget, "Failed to serialize termination message", {"error", packed.error().display()});
    co_return;
  }
  const auto& notice = packed.value();
  for (const auto watcher : watchers) {
    auto sender = registry.get_sender(watcher);
    // A watcher no longer in the registry is skipped without a log line.
    if (!sender) continue;
    actor::Envelope envelope{actor::Message::single(notice.msg_type(), notice.data()), actor::Responder()};
    const auto refused = sender->try_send(std::move(envelope));
    // The loop never waits for mailbox space: a refused notice is logged and lost.
    if (!refused) continue;
    const std::string_view error =
        *refused == runtime::TrySendError::Full ? "no available capacity" : "channel closed";
    KLOG_WARN(kTarget, "Failed to send termination message to watcher", {"watcher", actor::to_string(watcher)},
              {"error", error});
  }
}

runtime::Task<void> ActorLifecycle::clear() {
  // emptied is declared before the guard, so the old contents are destroyed only after the lock is
  // released.
  WatcherTable emptied;
  auto table = co_await watchers_.write();
  table->swap(emptied);
}

}  // namespace korvane::system
