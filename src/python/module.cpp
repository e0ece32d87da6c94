// The entry point of the extension module _core.
//
// The module object is made once per process and kept: importing it again in
// the same interpreter (say after removing it from sys.modules) returns the very
// same object, and an import from a sub-interpreter is refused. Import installs
// logging when asked to and registers the classes; it starts no thread, opens no
// socket and creates no runtime.
#include <nanobind/nanobind.h>

#include "actor.hpp"
#include "core/log_filter.hpp"
#include "core/runtime/heap_release.hpp"
#include "gil.hpp"
#include "large_bytes.hpp"
#include "module_util.hpp"
#include "policies.hpp"

namespace nb = nanobind;

namespace {

constexpr const char* kModuleDoc =
    "Korvane Actor System Python module\n"
    "\n"
    "This module provides:\n"
    "- ActorSystem: Distributed actor system management\n"
    "- Actor types: NodeId, ActorId, ActorRef\n"
    "- Message types: Message, StreamMessage\n"
    "- Streaming: StreamReader, StreamWriter\n"
    "- Load balancing policies: Random, RoundRobin, PowerOfTwo, ConsistentHash, CacheAware";

PyModuleDef g_module_def = {
    PyModuleDef_HEAD_INIT,
    "_core",
    kModuleDoc,
    0,  // no per-module state; a non-negative size makes a re-import call PyInit__core again
    nullptr, nullptr, nullptr, nullptr, nullptr,
};

PyObject* g_module = nullptr;  // kept for the life of the process
bool g_logging_done = false;

void populate(nb::module_& module) {
  korvane::python::actor::add_to_module(module);
  korvane::python::policies::add_to_module(module);
  korvane::python::add_exported(module, "__version__", nb::str("0.1.2"));
  // Large received payloads kept for reuse go once the process is quiet.
  korvane::runtime::on_heap_release(
      [] { korvane::python::with_gil([] { korvane::python::release_idle_large_bytes(); }); });
}

}  // namespace

extern "C" NB_EXPORT PyObject* PyInit__core() {
  if (PyInterpreterState_GetID(PyInterpreterState_Get()) != 0) {
    PyErr_SetString(PyExc_ImportError, "korvane._core cannot be imported in a sub-interpreter");
    return nullptr;
  }
  if (g_module != nullptr) {
    Py_INCREF(g_module);
    return g_module;
  }

  nb::detail::init(NB_DOMAIN_STR);
  PyObject* raw = PyModule_Create(&g_module_def);
  if (raw == nullptr) return nullptr;
  if (!g_logging_done) {
    g_logging_done = true;
    korvane::log::init_from_environment();
  }
  try {
    nb::module_ module = nb::borrow<nb::module_>(raw);
    populate(module);
  } catch (nb::python_error& e) {
    Py_DECREF(raw);
    e.restore();
    return nullptr;
  } catch (const std::exception& e) {
    Py_DECREF(raw);
    PyErr_SetString(PyExc_ImportError, e.what());
    return nullptr;
  }
  g_module = raw;
  Py_INCREF(g_module);
  return raw;
}
