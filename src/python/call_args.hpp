// Plumbing for the classes of _core whose methods are CPython-level functions
// (so that every method carries its text signature and every argument error
// names the argument), installed on nanobind classes.
//
// Inside those functions failures are C++ exceptions: PyErrorSet once the
// Python error indicator is set, nanobind's python_error, or any other
// exception (a RuntimeError with its text). The entry wrappers turn them into a
// set Python error at the boundary. They are not noexcept and let forced
// unwinding through, so a thread ended while inside cannot abort the process.
#pragma once

#include <Python.h>

#include <cstddef>
#include <cstdint>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <nanobind/nanobind.h>

namespace korvane::python {

// Thrown once the Python error indicator has been set.
struct PyErrorSet {};

// Sets a Python error of `type` with `message` and throws PyErrorSet.
[[noreturn]] void raise(PyObject* type, const std::string& message);
// Throws PyErrorSet when a call returned null; otherwise returns the result as
// an owned object.
nanobind::object check(PyObject* result);
// A new reference to the interned str of `text`, for names looked up often.
// Throws PyErrorSet.
PyObject* interned(const char* text);
// The __name__ of the object's type ("?" when it cannot be read).
std::string type_name(PyObject* value);
// The text of a str object; absent for null or anything else (any error cleared).
std::optional<std::string> text_of(PyObject* value);
// The attribute when it is a str; absent otherwise (any error cleared).
std::optional<std::string> str_attribute(PyObject* object, const char* name);

// Sets the Python error for the exception being handled and returns null.
// Rethrows forced unwinding.
PyObject* set_error_from_current_exception();

// The arguments of one call matched to parameter names, positional or by
// keyword; a parameter that was not given reads as null. Parameters from
// `keyword_only` on cannot be given by position.
class Arguments {
 public:
  static constexpr std::size_t kMaxParameters = 8;

  // How a call with too many positional arguments is refused:
  // "f() takes at most 2 positional arguments (3 given)", or in the plain
  // wording "f() takes at most 2 arguments (3 given)"; likewise "f() takes no
  // [positional] arguments (1 given)".
  enum class Surplus { positional, plain };

  // Vectorcall form (METH_FASTCALL | METH_KEYWORDS).
  Arguments(const char* function, std::span<const char* const> names, std::size_t required, PyObject* const* args,
            Py_ssize_t nargs, PyObject* kwnames, std::size_t keyword_only = kMaxParameters,
            Surplus surplus = Surplus::positional);
  // Tuple-and-dict form (tp_new).
  Arguments(const char* function, std::span<const char* const> names, std::size_t required, PyObject* args,
            PyObject* kwargs, std::size_t keyword_only = kMaxParameters, Surplus surplus = Surplus::positional);

  PyObject* operator[](std::size_t i) const { return values_[i]; }

 private:
  void take_positional(PyObject* const* args, Py_ssize_t nargs, std::size_t keyword_only, Surplus surplus);
  void take_keyword(PyObject* key, PyObject* value);
  void check_required(std::size_t required) const;

  const char* function_;
  std::span<const char* const> names_;
  PyObject* values_[kMaxParameters] = {};
};

// Raises TypeError "argument 'name': expected <expected>, got '<type>'".
[[noreturn]] void wrong_type(PyObject* value, const char* name, std::string_view expected);

// Conversions of one argument: a value of the wrong type raises TypeError
// naming the argument; an int out of range OverflowError.
std::string_view to_str(PyObject* value, const char* name);
std::optional<std::string_view> to_optional_str(PyObject* value, const char* name);  // null or None: absent
std::uint64_t to_u64(PyObject* value, const char* name);
std::uint32_t to_u32(PyObject* value, const char* name);
std::int64_t to_i64(PyObject* value, const char* name);
bool to_bool(PyObject* value, const char* name);  // a bool, not any truthy value
// Any real number (float, int, or with __float__) rounded to the nearest float.
float to_f32(PyObject* value, const char* name);

PyObject* new_str(std::string_view text);
PyObject* new_bytes(const void* data, std::size_t size);
PyObject* none();

// tp_repr "Name()" with the name of the object's class.
PyObject* empty_call_repr(PyObject* self);

// Entry wrappers for the CPython function shapes.
template <PyObject* (*F)(PyObject*, PyObject* const*, Py_ssize_t, PyObject*)>
PyObject* entry_fastcall(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  try {
    return F(self, args, nargs, kwnames);
  } catch (...) {
    return set_error_from_current_exception();
  }
}

template <PyObject* (*F)(PyObject*)>
PyObject* entry_unary(PyObject* self) {
  try {
    return F(self);
  } catch (...) {
    return set_error_from_current_exception();
  }
}

template <PyObject* (*F)(PyObject*)>
PyObject* entry_noargs(PyObject* self, PyObject* /*unused*/) {
  return entry_unary<F>(self);
}

template <PyObject* (*F)(PyObject*)>
PyObject* entry_getter(PyObject* self, void* /*closure*/) {
  return entry_unary<F>(self);
}

// A setter; deleting the attribute raises AttributeError "can't delete attribute".
template <void (*F)(PyObject*, PyObject*)>
int entry_setter(PyObject* self, PyObject* value, void* /*closure*/) {
  if (value == nullptr) {
    PyErr_SetString(PyExc_AttributeError, "can't delete attribute");
    return -1;
  }
  try {
    F(self, value);
    return 0;
  } catch (...) {
    set_error_from_current_exception();
    return -1;
  }
}

template <PyObject* (*F)(PyTypeObject*, PyObject*, PyObject*)>
PyObject* entry_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  try {
    return F(type, args, kwargs);
  } catch (...) {
    return set_error_from_current_exception();
  }
}

// A METH_FASTCALL | METH_KEYWORDS method table entry for F.
template <PyObject* (*F)(PyObject*, PyObject* const*, Py_ssize_t, PyObject*)>
PyCFunction fastcall() {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(entry_fastcall<F>));
}

// tp_init of classes whose tp_new builds the whole object.
int init_done(PyObject* self, PyObject* args, PyObject* kwargs);

// The native value of an instance of T's class (which the caller has checked).
template <class T>
T& native(PyObject* self) {
  return *nanobind::inst_ptr<T>(nanobind::handle(self));
}

// The native value when `value` is an instance of T's class; null otherwise.
template <class T>
T* native_if(PyObject* value) {
  if (!nanobind::isinstance<T>(nanobind::handle(value))) return nullptr;
  return nanobind::inst_ptr<T>(nanobind::handle(value));
}

// A new instance of T's registered class holding `value`.
template <class T>
PyObject* new_instance(T&& value) {
  return nanobind::cast(std::forward<T>(value), nanobind::rv_policy::move).release().ptr();
}

// A new instance of `type`, T's class, holding T built in place from `args`
// (for T that cannot be moved).
template <class T, class... Args>
PyObject* make_instance(PyTypeObject* type, Args&&... args) {
  nanobind::object instance = nanobind::inst_alloc(nanobind::handle(reinterpret_cast<PyObject*>(type)));
  new (nanobind::inst_ptr<T>(instance)) T{std::forward<Args>(args)...};
  nanobind::inst_mark_ready(instance);
  return instance.release().ptr();
}

// Registers a final nanobind class for T with CPython-level slots (which must
// live as long as the process) and adds it to the module and its __all__. A
// class without a Py_tp_new slot cannot be instantiated from Python.
template <class T>
void add_class(nanobind::module_& module, const char* name, const char* doc, PyType_Slot* slots);

void export_class(nanobind::module_& module, const char* name, nanobind::handle cls);

template <class T>
void add_class(nanobind::module_& module, const char* name, const char* doc, PyType_Slot* slots) {
  auto cls = nanobind::class_<T>(module, name, doc, nanobind::type_slots(slots), nanobind::is_final());
  export_class(module, name, cls);
}

}  // namespace korvane::python
