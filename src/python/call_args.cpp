/*
 * Implements argument binding, argument conversion and error plumbing for CPython-level functions.
 * Every failure here first sets the Python error indicator and then throws PyErrorSet. At the
 * boundary, set_error_from_current_exception turns whatever exception is in flight back into a set
 * error and a null return. Arguments fills a fixed array of slots from one call's positional and
 * keyword arguments. It refuses surplus, duplicate, unknown and missing arguments with TypeError
 * messages. The to_* conversions check the type first, so the error names the argument, and then
 * rely on CPython's int and float conversions for range errors.
 */
#include "call_args.hpp"

#include <cxxabi.h>

#include <cmath>
#include <exception>
#include <limits>
#include <new>

#include "module_util.hpp"

namespace nb = nanobind;

namespace korvane::python {
namespace {

// The int value of an index-like object; TypeError naming the argument otherwise.
nb::object to_index(PyObject* value, const char* name) {
  // PyIndex_Check accepts int and any object with __index__. PyNumber_Index then yields a true
  // int, which the returned object owns, and check throws if __index__ itself raised.
  if (!PyIndex_Check(value)) wrong_type(value, name, "int");
  return check(PyNumber_Index(value));
}

// The float nearest to `value` (ties to even), ±inf beyond the float range and
// NaN for NaN: a plain conversion of a double outside the range is undefined.
float narrow_to_float(double value) {
  constexpr double kLargest = std::numeric_limits<float>::max();
  // Halfway between the largest float and 2^128: from here on the value rounds
  // to infinity.
  constexpr double kRoundsToInfinity = 0x1.ffffffp127;
  const double magnitude = std::fabs(value);
  // NaN is passed straight to the cast, which keeps it NaN. In-range values are rounded by the
  // cast itself.
  if (std::isnan(value) || magnitude <= kLargest) return static_cast<float>(value);
  const float sign = value > 0 ? 1.0F : -1.0F;
  if (magnitude >= kRoundsToInfinity) return sign * std::numeric_limits<float>::infinity();
  // Between the largest float and the halfway point, the largest float is the nearest one. For
  // example, 3.40282350e38 returns max, while 3.5e38 took the infinity branch above.
  return sign * std::numeric_limits<float>::max();
}

}  // namespace

void raise(PyObject* type, const std::string& message) {
  PyErr_SetString(type, message.c_str());
  throw PyErrorSet{};
}

// nb::steal takes over the new reference without adding one, so the returned object is the only
// owner and drops it when destroyed.
nb::object check(PyObject* result) {
  if (result == nullptr) throw PyErrorSet{};
  return nb::steal(result);
}

PyObject* interned(const char* text) {
  // release() keeps the reference alive past this call. InternInPlace may swap `name` for an
  // already interned equal str, moving the reference with it.
  PyObject* name = check(PyUnicode_FromString(text)).release().ptr();
  PyUnicode_InternInPlace(&name);
  return name;
}

void wrong_type(PyObject* value, const char* name, std::string_view expected) {
  raise(PyExc_TypeError, "argument '" + std::string(name) + "': expected " + std::string(expected) + ", got '" +
                             type_name(value) + "'");
}

std::string type_name(PyObject* value) {
  nb::object name = nb::steal(PyType_GetName(Py_TYPE(value)));
  // PyType_GetName fails with an error set. That error is cleared so this can run while another
  // error message is being built, and the null then reads as "?".
  if (!name.is_valid()) PyErr_Clear();
  return text_of(name.ptr()).value_or("?");
}

std::optional<std::string> text_of(PyObject* value) {
  if (value == nullptr || !PyUnicode_Check(value)) return std::nullopt;
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(value, &size);
  // Encoding fails, for example, for a str holding lone surrogates. The error is cleared so the
  // caller sees only absence.
  if (data == nullptr) {
    PyErr_Clear();
    return std::nullopt;
  }
  return std::string(data, static_cast<std::size_t>(size));
}

std::optional<std::string> str_attribute(PyObject* object, const char* name) {
  nb::object value = nb::steal(PyObject_GetAttrString(object, name));
  if (!value.is_valid()) PyErr_Clear();
  return text_of(value.ptr());
}

PyObject* set_error_from_current_exception() {
  try {
    // Must be called inside a catch block, since the bare throw rethrows the exception being
    // handled. Forced unwinding is caught first so that catch (...) cannot swallow it.
    throw;
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (const PyErrorSet&) {
  } catch (nb::python_error& e) {
    e.restore();
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (const std::exception& e) {
    PyErr_SetString(PyExc_RuntimeError, e.what());
  } catch (...) {
    PyErr_SetString(PyExc_RuntimeError, "unknown native error");
  }
  // Makes sure the null return always comes with an error, even when a PyErrorSet was thrown with
  // nothing set.
  if (!PyErr_Occurred()) PyErr_SetString(PyExc_SystemError, "error return without exception set");
  return nullptr;
}

Arguments::Arguments(const char* function, std::span<const char* const> names, std::size_t required,
                     PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, std::size_t keyword_only,
                     Surplus surplus)
    : function_(function), names_(names) {
  // Positional slots are filled first, so a keyword naming an already filled slot is caught as
  // given twice.
  take_positional(args, nargs, keyword_only, surplus);
  if (kwnames != nullptr) {
    const Py_ssize_t n = PyTuple_Size(kwnames);
    // In vectorcall the keyword values follow the positional ones, so the value for key i is
    // args[nargs + i].
    for (Py_ssize_t i = 0; i < n; ++i) take_keyword(PyTuple_GetItem(kwnames, i), args[nargs + i]);
  }
  check_required(required);
}

Arguments::Arguments(const char* function, std::span<const char* const> names, std::size_t required,
                     PyObject* args, PyObject* kwargs, std::size_t keyword_only, Surplus surplus)
    : function_(function), names_(names) {
  // take_positional reads items only after refusing any count above the positional limit, so this
  // copy is bounded. The error still reports the full nargs.
  const Py_ssize_t nargs = PyTuple_Size(args);
  PyObject* positional[kMaxParameters + 1] = {};
  for (Py_ssize_t i = 0; i < nargs && i <= static_cast<Py_ssize_t>(kMaxParameters); ++i) {
    positional[i] = PyTuple_GetItem(args, i);
  }
  take_positional(positional, nargs, keyword_only, surplus);
  if (kwargs != nullptr) {
    Py_ssize_t pos = 0;
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    while (PyDict_Next(kwargs, &pos, &key, &value)) take_keyword(key, value);
  }
  check_required(required);
}

void Arguments::take_positional(PyObject* const* args, Py_ssize_t nargs, std::size_t keyword_only,
                                Surplus surplus) {
  // most is the number of parameters that can be given by position. For example, keyword_only = 1
  // gives most = 1, and a call with 2 positional arguments raises "f() takes at most 1 positional
  // argument (2 given)".
  const auto most = static_cast<Py_ssize_t>(std::min(names_.size(), keyword_only));
  if (nargs > most) {
    const std::string kind = surplus == Surplus::positional ? "positional " : "";
    if (most == 0) {
      raise(PyExc_TypeError,
            std::string(function_) + "() takes no " + kind + "arguments (" + std::to_string(nargs) + " given)");
    }
    raise(PyExc_TypeError, std::string(function_) + "() takes at most " + std::to_string(most) + " " + kind +
                               "argument" + (most == 1 ? "" : "s") + " (" + std::to_string(nargs) + " given)");
  }
  // values_ holds borrowed references, which are valid only while the call's own arguments are.
  for (Py_ssize_t i = 0; i < nargs; ++i) values_[i] = args[i];
}

void Arguments::take_keyword(PyObject* key, PyObject* value) {
  // A non-str key and a str that cannot be encoded both end in the same TypeError. PyErr_Clear
  // drops the encoding error, if any.
  const char* key_text = PyUnicode_Check(key) ? PyUnicode_AsUTF8AndSize(key, nullptr) : nullptr;
  if (key_text == nullptr) {
    PyErr_Clear();
    raise(PyExc_TypeError, std::string(function_) + "() keywords must be strings");
  }
  for (std::size_t i = 0; i < names_.size(); ++i) {
    if (std::string_view(names_[i]) != key_text) continue;
    if (values_[i] != nullptr) {
      raise(PyExc_TypeError, "argument for " + std::string(function_) + "() given by name ('" + key_text +
                                 "') and position (" + std::to_string(i + 1) + ")");
    }
    values_[i] = value;
    return;
  }
  // Reached only when no parameter name matched the key.
  raise(PyExc_TypeError, std::string(function_) + "() got an unexpected keyword argument '" + key_text + "'");
}

void Arguments::check_required(std::size_t required) const {
  // Only the first `required` names are checked, so required parameters must come first in
  // `names`.
  for (std::size_t i = 0; i < required; ++i) {
    if (values_[i] == nullptr) {
      raise(PyExc_TypeError, std::string(function_) + "() missing required argument '" + names_[i] + "' (pos " +
                                 std::to_string(i + 1) + ")");
    }
  }
}

std::string_view to_str(PyObject* value, const char* name) {
  if (!PyUnicode_Check(value)) wrong_type(value, name, "str");
  Py_ssize_t size = 0;
  // The view points into the str's cached UTF-8 buffer and is valid only while the str object
  // lives.
  const char* data = PyUnicode_AsUTF8AndSize(value, &size);
  if (data == nullptr) throw PyErrorSet{};
  return {data, static_cast<std::size_t>(size)};
}

std::optional<std::string_view> to_optional_str(PyObject* value, const char* name) {
  // Null is treated like None so that an omitted argument from Arguments can be passed straight
  // in.
  if (value == nullptr || value == Py_None) return std::nullopt;
  if (!PyUnicode_Check(value)) wrong_type(value, name, "str or None");
  return to_str(value, name);
}

std::uint64_t to_u64(PyObject* value, const char* name) {
  nb::object index = to_index(value, name);
  const unsigned long long result = PyLong_AsUnsignedLongLong(index.ptr());
  // -1 is also the valid result 2^64-1, so PyErr_Occurred decides. Negative and too-large ints
  // raise OverflowError from CPython.
  if (result == static_cast<unsigned long long>(-1) && PyErr_Occurred()) throw PyErrorSet{};
  return result;
}

std::uint32_t to_u32(PyObject* value, const char* name) {
  const std::uint64_t result = to_u64(value, name);
  // For example, 2^32 passes to_u64 but is refused here.
  if (result > 0xffffffffULL) raise(PyExc_OverflowError, "argument '" + std::string(name) + "': int too large");
  return static_cast<std::uint32_t>(result);
}

std::int64_t to_i64(PyObject* value, const char* name) {
  nb::object index = to_index(value, name);
  const long long result = PyLong_AsLongLong(index.ptr());
  // -1 is a valid result, so PyErr_Occurred tells it apart from failure.
  if (result == -1 && PyErr_Occurred()) throw PyErrorSet{};
  return result;
}

bool to_bool(PyObject* value, const char* name) {
  // Only True and False pass; 1 and other truthy values raise TypeError.
  if (!PyBool_Check(value)) wrong_type(value, name, "bool");
  return value == Py_True;
}

float to_f32(PyObject* value, const char* name) {
  const double result = PyFloat_AsDouble(value);
  // PyFloat_AsDouble also accepts __float__ and __index__. Only its TypeError is replaced by the
  // message naming the argument; others, such as OverflowError for a huge int, pass through.
  if (result == -1.0 && PyErr_Occurred()) {
    if (PyErr_ExceptionMatches(PyExc_TypeError)) {
      PyErr_Clear();
      wrong_type(value, name, "a real number");
    }
    throw PyErrorSet{};
  }
  return narrow_to_float(result);
}

PyObject* new_str(std::string_view text) {
  // Returns a new reference, or null with an error set; nothing is thrown, so callers must check.
  return PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
}

PyObject* new_bytes(const void* data, std::size_t size) {
  return PyBytes_FromStringAndSize(static_cast<const char*>(data), static_cast<Py_ssize_t>(size));
}

PyObject* none() { Py_RETURN_NONE; }

PyObject* empty_call_repr(PyObject* self) {
  nb::object name = nb::steal(PyType_GetName(Py_TYPE(self)));
  // A null from PyType_GetName passes its set error on to the caller.
  if (!name.is_valid()) return nullptr;
  return PyUnicode_FromFormat("%U()", name.ptr());
}

// Accepts any arguments and does nothing, leaving construction entirely to tp_new.
int init_done(PyObject*, PyObject*, PyObject*) { return 0; }

void export_class(nb::module_& module, const char* name, nb::handle cls) { add_exported(module, name, cls); }

}  // namespace korvane::python
