// Node start-up as the binding calls it.
#include "core/system/operations.hpp"
#include "system.hpp"

namespace korvane::python {

// An in-memory node with its system actor; no listener and no naming backend.
runtime::Task<Result<std::shared_ptr<system::ActorSystem>>> start_node(system::SystemConfig config) {
  auto node = system::ActorSystem::local(config);
  auto system_actor = co_await system::start_system_actor(*node);
  if (!system_actor.ok()) co_return std::move(system_actor).error();
  co_return node;
}

}  // namespace korvane::python
