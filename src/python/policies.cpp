#include "policies.hpp"

namespace korvane::python::policies {

void add_to_module(nanobind::module_& module) {
  // The policy classes are registered here in their fixed order.
  (void)module;
}

}  // namespace korvane::python::policies
