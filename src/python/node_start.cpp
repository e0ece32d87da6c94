// Node start-up as the binding calls it.
#include "core/system/actor_system.hpp"
#include "system.hpp"

namespace korvane::python {

// A node from its configuration: listener, client, naming backend and the
// system actor, as the actor system builds them.
runtime::Task<Result<std::shared_ptr<system::ActorSystem>>> start_node(system::SystemConfig config) {
  co_return co_await system::ActorSystem::create(std::move(config));
}

}  // namespace korvane::python
