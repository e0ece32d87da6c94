/*
 * Sets a module attribute and appends its name to __all__, creating that list on first use; adding
 * the same name twice lists it twice.
 */
#include "module_util.hpp"

namespace nb = nanobind;

namespace korvane::python {

void add_exported(nb::module_& module, const char* name, nb::handle value) {
  module.attr(name) = value;
  if (!nb::hasattr(module, "__all__")) module.attr("__all__") = nb::list();
  nb::list all = nb::borrow<nb::list>(module.attr("__all__"));
  all.append(nb::str(name));
}

}  // namespace korvane::python
