// Registration of the policy classes of _core, one function per source file.
#pragma once

#include <nanobind/nanobind.h>

namespace korvane::python::policies {

// RandomPolicy, RoundRobinPolicy, PowerOfTwoPolicy, ConsistentHashPolicy.
void add_simple_policies(nanobind::module_& module);
// CacheAwareConfig, CacheAwarePolicy.
void add_cache_aware(nanobind::module_& module);

}  // namespace korvane::python::policies
