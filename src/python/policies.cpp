/*
 * Registers the load-balancing classes by running the worker, simple-policy and cache-aware
 * helpers in that order.
 */
#include "policies.hpp"

#include "policies_classes.hpp"
#include "policies_worker.hpp"

namespace korvane::python::policies {

void add_to_module(nanobind::module_& module) {
  add_worker_info(module);
  add_simple_policies(module);
  add_cache_aware(module);
}

}  // namespace korvane::python::policies
