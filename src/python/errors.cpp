/*
 * Turns native KorvaneErrors into Python RuntimeErrors and maps Python exceptions back to
 * ActorError variants. Each RuntimeError's message is kErrorMarker followed by the error's JSON
 * report. The reverse mapping checks the exception in a fixed order: built-in class membership
 * first, then duck-typed attributes (code, error, operation with duration_ms), then the type's
 * bare name. Anything left over becomes a recoverable SystemError. The local lookup helpers clear
 * any Python error they cause and report the value as absent.
 */
#include "errors.hpp"

#include <cstdint>

#include <nanobind/nanobind.h>

#include "call_args.hpp"
#include "core/error_report.hpp"

namespace nb = nanobind;

namespace korvane::python {
namespace {

// The attribute, or null when the lookup raises (the error is cleared).
nb::object attribute(PyObject* object, const char* name) {
  PyObject* value = PyObject_GetAttrString(object, name);
  if (value == nullptr) PyErr_Clear();
  return nb::steal(value);
}

// An int attribute within [0, max]; absent otherwise.
std::optional<std::uint64_t> uint_attribute(PyObject* object, const char* name, std::uint64_t max) {
  nb::object value = attribute(object, name);
  // bool passes PyLong_Check as an int subclass, so code=True yields 1.
  if (!value.is_valid() || !PyLong_Check(value.ptr())) return std::nullopt;
  const unsigned long long v = PyLong_AsUnsignedLongLong(value.ptr());
  // -1 converted to unsigned is also the legitimate value 2**64-1, so PyErr_Occurred tells it
  // apart from a failed conversion such as a negative int.
  if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
    PyErr_Clear();
    return std::nullopt;
  }
  // Example with max 0xffffffff: code=404 gives 404, while code=2**32 and code=-1 both give
  // nothing.
  if (v > max) return std::nullopt;
  return v;
}

bool is_instance(PyObject* object, PyObject* type) {
  const int r = PyObject_IsInstance(object, type);
  // A failing isinstance check (-1) is cleared and treated as not an instance.
  if (r < 0) PyErr_Clear();
  return r == 1;
}

}  // namespace

std::string korvane_error_text(const KorvaneError& error) {
  return std::string(kErrorMarker) + error_report_json(error);
}

// Builds the exception object by calling RuntimeError without raising it; returns a new reference,
// or null with the error set.
PyObject* new_korvane_error(const KorvaneError& error) {
  const std::string text = korvane_error_text(error);
  nb::object message = check(new_str(text));
  return PyObject_CallOneArg(PyExc_RuntimeError, message.ptr());
}

void raise_korvane_error(const KorvaneError& error) {
  PyObject* exception = new_korvane_error(error);
  if (exception == nullptr) throw PyErrorSet{};
  // Raises that very instance; the local reference is dropped because the error state holds its
  // own.
  PyErr_SetObject(PyExc_RuntimeError, exception);
  Py_DECREF(exception);
  throw PyErrorSet{};
}

void raise_value_error(std::string_view text) {
  nb::object message = check(new_str(text));
  PyErr_SetObject(PyExc_ValueError, message.ptr());
  throw PyErrorSet{};
}

std::string exception_text(PyObject* exception) {
  std::string text;
  nb::object qualname = attribute(reinterpret_cast<PyObject*>(Py_TYPE(exception)), "__qualname__");
  // The type's qualified name leads, giving e.g. "ValueError: bad port"; "?" stands in when it
  // cannot be read.
  text = text_of(qualname.ptr()).value_or("?");
  text += ": ";
  nb::object str = nb::steal(PyObject_Str(exception));
  std::optional<std::string> s = text_of(str.ptr());
  // A failed str() leaves an error set, which is cleared so that only the placeholder text reports
  // it.
  if (!str.is_valid()) PyErr_Clear();
  text += s.value_or("<exception str() failed>");
  return text;
}

std::optional<ActorError> convert_python_exception_to_actor_error(PyObject* exception) {
  PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(exception));
  nb::object name_object = nb::steal(PyObject_GetAttrString(type, "__name__"));
  // Returns nullopt only when the type's __name__ cannot be read or stringified; every other path
  // yields an ActorError.
  if (!name_object.is_valid()) return std::nullopt;
  nb::object name_str = nb::steal(PyObject_Str(name_object.ptr()));
  if (!name_str.is_valid()) return std::nullopt;
  const std::string type_name = text_of(name_str.ptr()).value_or("");
  const std::string text = exception_text(exception);

  auto timeout = [] { return ActorError(TimeoutError{"python_operation", 0}); };
  auto bad_request = [&] { return ActorError(BusinessError{400, text, std::nullopt}); };
  // isinstance rules come first, so a ValueError subclass carrying a code attribute still maps to
  // a 400 BusinessError.
  if (is_instance(exception, PyExc_TimeoutError)) return timeout();
  if (is_instance(exception, PyExc_ValueError) || is_instance(exception, PyExc_TypeError)) return bad_request();
  if (auto code = uint_attribute(exception, "code", 0xffffffffULL)) {
    return ActorError(BusinessError{static_cast<std::uint32_t>(*code),
                                    str_attribute(exception, "message").value_or(text),
                                    str_attribute(exception, "details")});
  }
  if (auto error = str_attribute(exception, "error")) {
    nb::object recoverable = attribute(exception, "recoverable");
    // recoverable defaults to true unless the attribute is an actual bool; recoverable=0 therefore
    // still yields true.
    const bool flag = recoverable.is_valid() && PyBool_Check(recoverable.ptr()) ? recoverable.ptr() == Py_True : true;
    return ActorError(SystemError{*error, flag});
  }
  if (auto operation = str_attribute(exception, "operation")) {
    // Both a str operation and an in-range duration_ms are required; operation alone falls through
    // to the name checks.
    if (auto duration = uint_attribute(exception, "duration_ms", UINT64_MAX)) {
      return ActorError(TimeoutError{*operation, *duration});
    }
  }
  if (type_name.find("Unsupported") != std::string::npos || type_name.find("unsupported") != std::string::npos) {
    return ActorError(UnsupportedError{str_attribute(exception, "operation").value_or(text)});
  }
  // Exact __name__ matches. Real TypeError and ValueError instances never reach this point, so
  // only classes that merely share those names match here, together with any type named KeyError
  // or AttributeError.
  for (const char* n : {"OSError", "IOError", "SystemError", "RuntimeError"}) {
    if (type_name == n) return ActorError(SystemError{text, true});
  }
  for (const char* n : {"KeyError", "TypeError", "ValueError", "AttributeError"}) {
    if (type_name == n) return bad_request();
  }
  if (type_name == "TimeoutError" || type_name == "asyncio.TimeoutError") return timeout();
  // Fallback: any unmatched exception becomes a recoverable SystemError carrying its formatted
  // text.
  return ActorError(SystemError{text, true});
}

}  // namespace korvane::python
