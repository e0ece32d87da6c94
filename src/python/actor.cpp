#include "actor.hpp"

namespace korvane::python::actor {

void add_to_module(nanobind::module_& module) {
  // The actor-system classes are registered here in their fixed order.
  (void)module;
}

}  // namespace korvane::python::actor
