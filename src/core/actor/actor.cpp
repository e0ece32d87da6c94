/*
 * Default lifecycle hooks: on_start and on_stop both succeed at once without doing anything.
 */
#include "core/actor/actor.hpp"

namespace korvane::actor {

runtime::Task<Result<void>> Actor::on_start(ActorContext&) { co_return Result<void>(); }

runtime::Task<Result<void>> Actor::on_stop(ActorContext&) { co_return Result<void>(); }

}  // namespace korvane::actor
