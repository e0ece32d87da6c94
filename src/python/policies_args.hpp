// Argument conversions of the policy classes of _core, beside the common ones
// of call_args.hpp.
#pragma once

#include <cstddef>
#include <optional>
#include <span>

#include "call_args.hpp"
#include "core/policies/policies.hpp"

namespace korvane::python::policies {

// The arguments of a policy method or constructor. The policies refuse surplus
// positional arguments in the plain wording: "f() takes at most 2 arguments
// (3 given)".
class PolicyArguments : public Arguments {
 public:
  PolicyArguments(const char* function, std::span<const char* const> names, std::size_t required,
                  PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames)
      : Arguments(function, names, required, args, nargs, kwnames, kMaxParameters, Surplus::plain) {}
  PolicyArguments(const char* function, std::span<const char* const> names, std::size_t required, PyObject* args,
                  PyObject* kwargs)
      : Arguments(function, names, required, args, kwargs, kMaxParameters, Surplus::plain) {}
};

// A value of the wrong type raises TypeError naming the argument, a negative
// or too large int OverflowError.
std::optional<korvane::policies::Headers> to_headers(PyObject* value, const char* name);  // null or None: absent
korvane::policies::LoadMap to_loads(PyObject* value, const char* name);

// The chosen worker's index, or None.
PyObject* from_selection(korvane::policies::Selection selection);

}  // namespace korvane::python::policies
