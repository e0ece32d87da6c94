// Ending actors: one by name, one whose handle is in hand, or the whole node.
#pragma once

#include <string>
#include <string_view>

#include "core/actor/stop_reason.hpp"
#include "core/result.hpp"
#include "core/runtime/task.hpp"
#include "core/supervision.hpp"
#include "core/system/actor_system.hpp"
#include "core/system/handle.hpp"

namespace korvane::system {

// Grace of a stop by name.
inline constexpr auto kStopGrace = std::chrono::seconds(30);
// Grace of each actor during node shutdown.
inline constexpr auto kShutdownGrace = std::chrono::seconds(5);
// Pause between cancelling the node's token and stopping the actors.
inline constexpr auto kShutdownPause = std::chrono::milliseconds(100);
// The error that ends the streams a node reads from other nodes at its shutdown.
inline constexpr std::string_view kShutDownReplies = "node stopped: shut down";

// Ends an actor whose handle is already out of the registry (and its name out
// of the names table): cancels it, waits up to `timeout` for its task (which is
// left running when the time runs out), logs the termination, reports it to
// the naming backend and tells its watchers. A named actor's path and its
// instance in the backend go only while no other actor has claimed the name
// since. Cannot fail.
runtime::Task<void> stop_local_actor(ActorSystem& system, std::string name, LocalActorHandle handle,
                                     actor::StopReason reason, Duration timeout);

// Stops the actor registered under the name (or under "actors/{name}" for a
// bare name) with a 30 s grace. Always succeeds; an unknown name does nothing.
// Once the actor is out of the registry its stop runs to the end, also when
// the caller stops waiting for it; so does each actor's stop in a shutdown.
runtime::Task<Result<void>> stop_with_reason(ActorSystem& system, std::string name, actor::StopReason reason);

// Ends the node: cancels its token, stops every local actor one after another
// (SystemShutdown, 5 s grace each), empties the tables and leaves the cluster.
// Fails only with the error of the backend's leave. Nothing marks the system as
// shut down: it can be called again, and other calls still run.
runtime::Task<Result<void>> shutdown(ActorSystem& system);

}  // namespace korvane::system
