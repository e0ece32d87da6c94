/*
 * Provides the Python class WorkerInfo, whose URL, model, health flag and counters live in one
 * WorkerCells behind a shared pointer. to_workers turns a Python sequence of WorkerInfo into
 * PyWorkerWrapper handles that share those same cells. A policy's load changes are therefore seen
 * from Python, and Python's health changes are seen by the policy. add_worker_info must run before
 * to_workers, since to_workers checks each item's type against the pointer it stores.
 */
#include "policies_worker.hpp"

#include <fmt/format.h>

#include "module_util.hpp"
#include "policies_args.hpp"

namespace nb = nanobind;

namespace korvane::python::policies {
namespace {

// Items whose type is not exactly this one are refused by to_workers.
PyTypeObject* g_worker_info_type = nullptr;

// The counters are independent values that order no other data, so relaxed atomics are enough.
void add_one(std::atomic<std::uint64_t>& counter) { counter.fetch_add(1, std::memory_order_relaxed); }

// Stops at 0: a load is never negative.
void take_one(std::atomic<std::uint64_t>& counter) {
  std::uint64_t current = counter.load(std::memory_order_relaxed);
  // On failure, compare_exchange_weak reloads current and the loop retries. It stops once the
  // value is 0. For example, two concurrent decrements of a load of 1 leave 0 rather than wrapping
  // around.
  while (current != 0 && !counter.compare_exchange_weak(current, current - 1, std::memory_order_relaxed)) {
  }
}

WorkerCells& cells(PyObject* self) { return *native<PyWorkerInfo>(self).cells; }

constexpr const char* kNewParams[] = {"url", "model_id"};

// url is required. model_id defaults to "default". New cells start healthy, with both counters at
// 0.
PyObject* worker_info_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  PolicyArguments arguments("WorkerInfo", kNewParams, 1, args, kwargs);
  std::string url(to_str(arguments[0], "url"));
  std::string model_id = arguments[1] == nullptr ? "default" : std::string(to_str(arguments[1], "model_id"));
  return make_instance<PyWorkerInfo>(type, std::make_shared<WorkerCells>(std::move(url), std::move(model_id)));
}

// The repr shows health and load but not processed.
PyObject* worker_info_repr(PyObject* self) {
  const WorkerCells& c = cells(self);
  return new_str(fmt::format("WorkerInfo(url='{}', model='{}', healthy={}, load={})", c.url, c.model_id,
                             c.healthy.load(), c.load.load()));
}

PyObject* get_url(PyObject* self) { return new_str(cells(self).url); }
PyObject* get_model_id(PyObject* self) { return new_str(cells(self).model_id); }
PyObject* get_is_healthy(PyObject* self) { return PyBool_FromLong(cells(self).healthy.load() ? 1 : 0); }
PyObject* get_load(PyObject* self) { return PyLong_FromUnsignedLongLong(cells(self).load.load()); }
PyObject* get_processed(PyObject* self) { return PyLong_FromUnsignedLongLong(cells(self).processed.load()); }
// Health is written through "healthy" (write-only) and read through "is_healthy" (read-only).
// to_bool does the conversion.
void set_healthy(PyObject* self, PyObject* value) { cells(self).healthy.store(to_bool(value, "healthy")); }

PyObject* increment_load(PyObject* self) {
  add_one(cells(self).load);
  return none();
}
PyObject* decrement_load(PyObject* self) {
  take_one(cells(self).load);
  return none();
}
PyObject* increment_processed(PyObject* self) {
  add_one(cells(self).processed);
  return none();
}

PyGetSetDef g_getset[] = {
    {"url", entry_getter<get_url>, nullptr, nullptr, nullptr},
    {"model_id", entry_getter<get_model_id>, nullptr, nullptr, nullptr},
    {"is_healthy", entry_getter<get_is_healthy>, nullptr, nullptr, nullptr},
    {"healthy", nullptr, entry_setter<set_healthy>, nullptr, nullptr},
    {"load", entry_getter<get_load>, nullptr, nullptr, nullptr},
    {"processed", entry_getter<get_processed>, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMethodDef g_methods[] = {
    {"increment_load", entry_noargs<increment_load>, METH_NOARGS, "increment_load($self)\n--\n\n"},
    {"decrement_load", entry_noargs<decrement_load>, METH_NOARGS, "decrement_load($self)\n--\n\n"},
    {"increment_processed", entry_noargs<increment_processed>, METH_NOARGS, "increment_processed($self)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot g_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(entry_new<worker_info_new>)},
    {Py_tp_init, reinterpret_cast<void*>(init_done)},
    {Py_tp_repr, reinterpret_cast<void*>(entry_unary<worker_info_repr>)},
    {Py_tp_getset, g_getset},
    {Py_tp_methods, g_methods},
    {0, nullptr},
};

}  // namespace

// The doubled braces are fmt escapes for literal braces.
std::string PyWorkerWrapper::debug_string() const {
  const WorkerCells& c = *inner_.cells;
  return fmt::format(
      "PyWorkerWrapper {{ inner: PyWorkerInfo {{ url: \"{}\", model_id: \"{}\", healthy: {}, load: {}, processed: {} "
      "}} }}",
      c.url, c.model_id, c.healthy.load(), c.load.load(), c.processed.load());
}

// The wrapper uses the same helpers as the Python methods, so a decrement floors at 0 whichever
// side calls it.
void PyWorkerWrapper::increment_load() { add_one(inner_.cells->load); }
void PyWorkerWrapper::decrement_load() { take_one(inner_.cells->load); }
void PyWorkerWrapper::increment_processed() { add_one(inner_.cells->processed); }

void add_worker_info(nb::module_& module) {
  // The class is final, so no subclass instance can ever match the exact type test in to_workers.
  auto cls = nb::class_<PyWorkerInfo>(module, "WorkerInfo",
                                      "WorkerInfo(url, model_id=...)\n--\n\nWorker info that Python can manipulate",
                                      nb::type_slots(g_slots), nb::is_final());
  g_worker_info_type = reinterpret_cast<PyTypeObject*>(cls.ptr());
  add_exported(module, "WorkerInfo", cls);
}

std::vector<korvane::policies::WorkerHandle> to_workers(PyObject* value, const char* name) {
  const char* expected = "a sequence of WorkerInfo";
  // A str is a sequence but is refused. Any other non-sequence is refused as well.
  if (PyUnicode_Check(value) || !PySequence_Check(value)) {
    wrong_type(value, name, expected);
  }
  // Lists and tuples are read in place, other sequences through a tuple copy.
  nb::object items = nb::borrow(value);
  // Lists and tuples are indexed directly. Any other sequence is first copied into a tuple, and a
  // failing copy propagates its Python error.
  if (!PyList_Check(value) && !PyTuple_Check(value)) {
    items = nb::steal(PySequence_Tuple(value));
    if (!items.is_valid()) throw PyErrorSet{};
  }
  const bool list = PyList_Check(items.ptr());
  const Py_ssize_t n = list ? PyList_Size(items.ptr()) : PyTuple_Size(items.ptr());
  std::vector<korvane::policies::WorkerHandle> workers;
  workers.reserve(static_cast<std::size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* item = list ? PyList_GetItem(items.ptr(), i) : PyTuple_GetItem(items.ptr(), i);
    if (item == nullptr) throw PyErrorSet{};
    // For example, [w, 3] raises "argument 'workers': expected a sequence of WorkerInfo, item 1 is
    // 'int'".
    if (Py_TYPE(item) != g_worker_info_type) {
      raise(PyExc_TypeError,
            fmt::format("argument '{}': expected {}, item {} is '{}'", name, expected, i, type_name(item)));
    }
    // Each wrapper copies the PyWorkerInfo, and so its shared pointer, keeping the cells alive and
    // shared for as long as the policy holds the handle.
    workers.push_back(std::make_shared<PyWorkerWrapper>(native<PyWorkerInfo>(item)));
  }
  return workers;
}

}  // namespace korvane::python::policies
