/*
 * Installs the exit hook and then registers each actor-system class on the module, one add_* call
 * per class, in a fixed order.
 */
#include "actor.hpp"

#include "actor_ref.hpp"
#include "codec.hpp"
#include "config.hpp"
#include "gil.hpp"
#include "ids.hpp"
#include "message.hpp"
#include "streams.hpp"
#include "system.hpp"

namespace korvane::python::actor {

void add_to_module(nanobind::module_& module) {
  install_exit_hook();
  add_node_id(module);
  add_actor_id(module);
  add_message(module);
  add_actor_ref(module);
  add_system_config(module);
  add_actor_system(module);
  add_stream_reader(module);
  add_stream_writer(module);
  add_stream_message(module);
  add_sealed_message(module);
  add_zero_copy_descriptor(module);
}

}  // namespace korvane::python::actor
