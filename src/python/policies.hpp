// The load-balancing classes of _core.
#pragma once

#include <nanobind/nanobind.h>

namespace korvane::python::policies {

// Registers WorkerInfo, RandomPolicy, RoundRobinPolicy, PowerOfTwoPolicy,
// ConsistentHashPolicy, CacheAwareConfig and CacheAwarePolicy, in that order.
void add_to_module(nanobind::module_& module);

}  // namespace korvane::python::policies
