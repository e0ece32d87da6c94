// How an actor runs: one task per actor, made of two nested loops. The run
// loop drives one instance (start, one envelope at a time, stop); the
// supervision loop around it obtains instances and decides by the restart
// policy whether to start a fresh one after a growing delay or to give up.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <variant>

#include "core/actor/actor.hpp"
#include "core/actor/context.hpp"
#include "core/actor/mailbox.hpp"
#include "core/actor/stop_reason.hpp"
#include "core/result.hpp"
#include "core/runtime/cancellation.hpp"
#include "core/runtime/task.hpp"
#include "core/supervision.hpp"
#include "core/system/handle.hpp"

namespace korvane::system {

using ActorPtr = std::unique_ptr<actor::Actor>;
// Makes a fresh instance at every start of the actor.
using ActorFactory = std::function<Result<ActorPtr>()>;
// One ready instance (usable for the first start only), or a factory.
using ActorSource = std::variant<ActorPtr, ActorFactory>;

// The restart part of the spawn options.
struct RestartSettings {
  RestartPolicy policy = RestartPolicy::Never;
  std::uint32_t max_restarts = 0;
  std::optional<Duration> window;
  BackoffStrategy backoff;

  static RestartSettings from(const SpawnOptions& options) {
    return {options.restart_policy, options.max_restarts, options.restart_window, options.backoff};
  }
};

// Whether the policy starts an actor again after it ended for the reason.
bool restart_eligible(RestartPolicy policy, const actor::StopReason& reason);

// Runs one instance to its end: on_start, then envelopes until the token is
// cancelled (SystemShutdown) or the mailbox has no sender left (Normal), then
// on_stop. A failed on_start ends the run with Failed and skips on_stop; a
// failed receive is answered to the asker and the run goes on.
runtime::Task<actor::StopReason> run_actor_instance(actor::Actor& instance, actor::ActorContext& ctx,
                                                    const actor::MailboxReceiver& mailbox, ActorStats& stats,
                                                    const runtime::CancellationToken& token);

// Runs instances until no restart is due and returns the final reason.
runtime::Task<actor::StopReason> run_supervision_loop(ActorSource source, actor::ActorContext& ctx,
                                                      const actor::MailboxReceiver& mailbox,
                                                      RestartSettings settings, ActorStats& stats,
                                                      const runtime::CancellationToken& token);

}  // namespace korvane::system
