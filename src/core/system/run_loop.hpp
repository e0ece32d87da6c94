// How an actor runs: one task per actor, made of two nested loops. The run
// loop drives one instance (start, one envelope at a time, stop); the
// supervision loop around it obtains instances and decides by the restart
// policy whether to start a fresh one after a growing delay or to give up.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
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

// How an actor is made anew and restarted: the factory, the restart part of
// the spawn options, and the restarts decided so far.
struct Supervision {
  // Empty for an actor spawned as a ready instance.
  ActorFactory factory;
  RestartPolicy policy = RestartPolicy::Never;
  std::uint32_t max_restarts = 0;
  std::optional<Duration> window;
  BackoffStrategy backoff;
  // Made at the first restart decision.
  std::optional<RestartLimiter> limiter;
};

// Whether the policy starts an actor again after it ended for the reason.
bool restart_eligible(RestartPolicy policy, const actor::StopReason& reason);

// The decision after an instance ended for the reason: the delay before the
// next instance, counting the restart, or nothing when no restart is due
// (logged when the limit is what refuses it).
std::optional<Duration> restart_delay(Supervision& settings, const actor::StopReason& reason,
                                      const std::string& actor_id);

// Everything an actor's task works with, for its whole life; the context, the
// mailbox and the stats serve every instance the task creates.
struct ActorRun {
  // The ready instance, until its first start.
  ActorPtr ready;
  // Absent for a ready instance under the policy Never (the default): most
  // actors never restart, and every idle actor carries this record.
  std::unique_ptr<Supervision> supervision;
  actor::ActorContext ctx;
  actor::MailboxReceiver mailbox;
  std::shared_ptr<ActorStats> stats;

  static ActorRun make(ActorSource source, actor::ActorContext ctx, actor::MailboxReceiver mailbox,
                       std::shared_ptr<ActorStats> stats, const SpawnOptions& options);
};

// The actor's task. The supervision loop obtains an instance (the ready one
// the first time, else from the factory) and runs it: on_start, then one
// envelope at a time until the token is cancelled (SystemShutdown) or the
// mailbox has no sender left (Normal), then on_stop. A failed on_start ends
// the run with Failed and skips on_stop; a failed receive is answered to the
// asker and the run goes on. When a run ends, the restart policy, the restart
// limit and the backoff decide whether a fresh instance follows. Once no
// restart is due the task logs "Actor stopped" and ends; it never takes the
// actor out of the registry.
//
// The run of an instance is written into this one coroutine, and whatever
// happens only now and then (starting, stopping, handling an envelope,
// deciding a restart) lives in helpers: an idle actor then holds a single,
// small coroutine frame.
runtime::Task<void> run_supervision_loop(ActorRun run);

}  // namespace korvane::system
