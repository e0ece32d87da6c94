// Plumbing for the policy classes of _core: their methods and properties are
// CPython-level functions (so that every method carries its text signature and
// every argument error names the argument), installed on nanobind classes.
//
// Inside the functions, failures are C++ exceptions; the `guarded_*` wrappers
// turn them into Python errors at the boundary. The wrappers are not noexcept
// and let the forced unwinding through that ends a thread which asks for the
// interpreter lock while the interpreter finalises: stopping it would abort
// the process.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cxxabi.h>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <nanobind/nanobind.h>

#include "core/policies/policies.hpp"

namespace korvane::python::policies {

// Thrown once a Python error has been set.
struct ErrorAlreadySet {};

// Sets a Python error of `type` with `message` and throws ErrorAlreadySet.
[[noreturn]] void raise(PyObject* type, const std::string& message);

// The __name__ of the object's type.
std::string type_name(PyObject* value);

// Sets the Python error for the exception being handled; returns null.
PyObject* set_error_from_current_exception() noexcept;

// The arguments of one call matched to parameter names, positional or by
// keyword; a parameter that was not given reads as null.
class Arguments {
 public:
  static constexpr std::size_t kMaxParameters = 8;

  // Vectorcall form (METH_FASTCALL | METH_KEYWORDS).
  Arguments(const char* function, std::span<const char* const> names, std::size_t required, PyObject* const* args,
            Py_ssize_t nargs, PyObject* kwnames);
  // Tuple-and-dict form (tp_new).
  Arguments(const char* function, std::span<const char* const> names, std::size_t required, PyObject* args,
            PyObject* kwargs);

  PyObject* operator[](std::size_t i) const { return values_[i]; }

 private:
  void take_positional(PyObject* const* args, Py_ssize_t nargs);
  void take_keyword(PyObject* key, PyObject* value);
  void check_required(std::size_t required) const;

  const char* function_;
  std::span<const char* const> names_;
  PyObject* values_[kMaxParameters] = {};
};

// Conversions of one argument; a value of the wrong type raises TypeError
// naming the argument, a negative or too large int OverflowError.
std::string_view to_str(PyObject* value, const char* name);
std::optional<std::string_view> to_optional_str(PyObject* value, const char* name);  // null or None: absent
std::uint64_t to_u64(PyObject* value, const char* name);
float to_f32(PyObject* value, const char* name);
bool to_bool(PyObject* value, const char* name);
std::optional<korvane::policies::Headers> to_headers(PyObject* value, const char* name);  // null or None: absent
korvane::policies::LoadMap to_loads(PyObject* value, const char* name);

// Python results.
PyObject* none();
PyObject* from_selection(korvane::policies::Selection selection);
PyObject* from_str(std::string_view text);

// Exception boundaries for the CPython function shapes the classes use.
template <PyObject* (*F)(PyObject*, PyObject* const*, Py_ssize_t, PyObject*)>
PyObject* guarded_fastcall(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  try {
    return F(self, args, nargs, kwnames);
  } catch (const abi::__forced_unwind&) {
    throw;
  } catch (...) {
    return set_error_from_current_exception();
  }
}

// tp_repr.
template <PyObject* (*F)(PyObject*)>
PyObject* guarded_unary(PyObject* self) {
  try {
    return F(self);
  } catch (const abi::__forced_unwind&) {
    throw;
  } catch (...) {
    return set_error_from_current_exception();
  }
}

// METH_NOARGS.
template <PyObject* (*F)(PyObject*)>
PyObject* guarded_noargs(PyObject* self, PyObject* /*unused*/) {
  return guarded_unary<F>(self);
}

template <PyObject* (*F)(PyObject*)>
PyObject* guarded_getter(PyObject* self, void* /*closure*/) {
  return guarded_unary<F>(self);
}

// A setter that refuses deletion with AttributeError "can't delete attribute".
template <void (*F)(PyObject*, PyObject*)>
int guarded_setter(PyObject* self, PyObject* value, void* /*closure*/) {
  if (value == nullptr) {
    PyErr_SetString(PyExc_AttributeError, "can't delete attribute");
    return -1;
  }
  try {
    F(self, value);
    return 0;
  } catch (const abi::__forced_unwind&) {
    throw;
  } catch (...) {
    set_error_from_current_exception();
    return -1;
  }
}

template <PyObject* (*F)(PyTypeObject*, PyObject*, PyObject*)>
PyObject* guarded_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  try {
    return F(type, args, kwargs);
  } catch (const abi::__forced_unwind&) {
    throw;
  } catch (...) {
    return set_error_from_current_exception();
  }
}

// A METH_FASTCALL | METH_KEYWORDS method table entry for F.
template <PyObject* (*F)(PyObject*, PyObject* const*, Py_ssize_t, PyObject*)>
PyCFunction fastcall_method() {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(guarded_fastcall<F>));
}

// tp_init of classes whose tp_new builds the whole object.
int init_done(PyObject* self, PyObject* args, PyObject* kwargs);

// tp_repr "Name()" with the class name.
PyObject* empty_call_repr(PyObject* self);

// Registers a final nanobind class for T with CPython-level slots (which must
// live as long as the process) and adds it to the module's __all__.
template <class T>
void add_class(nanobind::module_& module, const char* name, const char* doc, PyType_Slot* slots);

// A new instance of nanobind class `type` holding T built from `args`.
template <class T, class... Args>
PyObject* make_instance(PyTypeObject* type, Args&&... args) {
  nanobind::object instance = nanobind::inst_alloc(nanobind::handle(reinterpret_cast<PyObject*>(type)));
  new (nanobind::inst_ptr<T>(instance)) T{std::forward<Args>(args)...};
  nanobind::inst_mark_ready(instance);
  return instance.release().ptr();
}

template <class T>
T& native(PyObject* self) {
  return *nanobind::inst_ptr<T>(nanobind::handle(self));
}

void export_class(nanobind::module_& module, const char* name, nanobind::handle cls);

template <class T>
void add_class(nanobind::module_& module, const char* name, const char* doc, PyType_Slot* slots) {
  auto cls = nanobind::class_<T>(module, name, doc, nanobind::type_slots(slots), nanobind::is_final());
  export_class(module, name, cls);
}

}  // namespace korvane::python::policies
