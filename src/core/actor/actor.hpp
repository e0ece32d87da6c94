// The behaviour of an actor. Its task calls the handlers one at a time, awaits
// each to completion and never abandons one once started.
#pragma once

#include "core/actor/context.hpp"
#include "core/actor/message.hpp"
#include "core/result.hpp"
#include "core/runtime/task.hpp"

namespace korvane::actor {

class Actor {
 public:
  virtual ~Actor() = default;

  // Before the first message; an error ends this run of the actor.
  virtual runtime::Task<Result<void>> on_start(ActorContext& ctx);
  // One message; the answer goes back to an asker, an error as well.
  virtual runtime::Task<Result<Message>> receive(Message message, ActorContext& ctx) = 0;
  // After the last message of a run.
  virtual runtime::Task<Result<void>> on_stop(ActorContext& ctx);
};

}  // namespace korvane::actor
