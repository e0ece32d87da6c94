// SystemConfig of _core: one node's configuration record, changed only through
// builders that each return a new object.
#pragma once

#include <nanobind/nanobind.h>

#include "core/system/config.hpp"

namespace korvane::python {

struct PySystemConfig {
  system::SystemConfig config;
};

void add_system_config(nanobind::module_& module);

}  // namespace korvane::python
