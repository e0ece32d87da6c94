// Helpers for filling the _core module.
#pragma once

#include <nanobind/nanobind.h>

namespace korvane::python {

// Sets module.name = value and appends name to the module's __all__ (made by
// the first addition).
void add_exported(nanobind::module_& module, const char* name, nanobind::handle value);

}  // namespace korvane::python
