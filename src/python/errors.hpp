// Failures across the boundary between Python and the system.
//
// Outward, every KorvaneError of an operation called from Python becomes a
// RuntimeError whose text is "__KORVANE_ERROR__:" followed by a compact JSON
// object (see core/error_report.hpp). Inward, an exception raised by an
// actor's Python code becomes an ActorError by a fixed list of rules.
#pragma once

#include <Python.h>

#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace korvane::python {

inline constexpr std::string_view kErrorMarker = "__KORVANE_ERROR__:";

// Holding the lock: the marker text of the error.
std::string korvane_error_text(const KorvaneError& error);
// Holding the lock: a new RuntimeError instance carrying the marker text.
PyObject* new_korvane_error(const KorvaneError& error);
// Holding the lock: sets that RuntimeError and throws PyErrorSet.
[[noreturn]] void raise_korvane_error(const KorvaneError& error);

// Holding the lock: sets a ValueError whose text is exactly `text` and throws
// PyErrorSet.
[[noreturn]] void raise_value_error(std::string_view text);

// Holding the lock: the ActorError for a raised exception (the instance).
// Absent when the type name of the exception cannot be read; that Python error
// is then set.
std::optional<ActorError> convert_python_exception_to_actor_error(PyObject* exception);

// Holding the lock: "{type qualname}: {str(exception)}", with
// "<exception str() failed>" when str() raises.
std::string exception_text(PyObject* exception);

}  // namespace korvane::python
