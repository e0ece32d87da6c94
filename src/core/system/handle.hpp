// The registry entry of one local actor.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "core/actor/address.hpp"
#include "core/actor/mailbox.hpp"
#include "core/runtime/cancellation.hpp"
#include "core/runtime/task_handle.hpp"

namespace korvane::system {

// Counters of one actor, shared between its run loop and the reports that
// read them. Relaxed atomics: they order nothing.
struct ActorStats {
  // Nothing increments it.
  std::atomic<std::uint64_t> start_count{0};
  // One per ended run of an instance.
  std::atomic<std::uint64_t> stop_count{0};
  // One per envelope taken from the mailbox.
  std::atomic<std::uint64_t> message_count{0};

  // {"message_count": n, "start_count": n, "stop_count": n}: keys in ascending order.
  nlohmann::json to_json() const;
};

using Metadata = std::map<std::string, std::string>;

// Releasing a handle releases its mailbox sender, detaches the task (which
// keeps running) and releases the token without cancelling it. Every local
// actor has one, so what most actors lack (metadata, a named path) is held
// by pointer and absent (null) then.
struct LocalActorHandle {
  actor::ActorId actor_id;
  actor::MailboxSender sender;
  runtime::TaskHandle join_handle;
  runtime::CancellationToken cancel_token;
  std::shared_ptr<ActorStats> stats;
  // The spawn options' metadata; null when they had none.
  std::shared_ptr<const Metadata> metadata;
  // The path the actor is registered under; null for an anonymous actor.
  std::shared_ptr<const actor::ActorPath> named_path;
  // The runtime context the actor's task runs on: callers that talk to the
  // actor a lot do best beside it.
  std::size_t context_index = 0;
};

}  // namespace korvane::system
