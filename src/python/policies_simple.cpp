// RandomPolicy, RoundRobinPolicy, PowerOfTwoPolicy and ConsistentHashPolicy.
#include "module_util.hpp"
#include "policies_args.hpp"
#include "policies_classes.hpp"
#include "policies_worker.hpp"

#include "core/policies/consistent_hash.hpp"
#include "core/policies/power_of_two.hpp"
#include "core/policies/random.hpp"
#include "core/policies/round_robin.hpp"

namespace nb = nanobind;
namespace kp = korvane::policies;

namespace korvane::python::policies {
namespace {

// Each wrapper holds its policy by value. new_policy constructs it with no arguments.
struct PyRandomPolicy {
  kp::RandomPolicy policy;
};
struct PyRoundRobinPolicy {
  kp::RoundRobinPolicy policy;
};
struct PyPowerOfTwoPolicy {
  kp::PowerOfTwoPolicy policy;
};
struct PyConsistentHashPolicy {
  kp::ConsistentHashPolicy policy;
};

constexpr const char* kSelectParams[] = {"workers", "request_text"};
// Only ConsistentHashPolicy takes headers.
constexpr const char* kSelectWithHeadersParams[] = {"workers", "request_text", "headers"};
constexpr const char* kLoadsParams[] = {"loads"};

// select_worker(workers, request_text=None) of the policies that take no headers.
template <class T>
PyObject* select_worker(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  // This template is shared by RandomPolicy, RoundRobinPolicy and PowerOfTwoPolicy. workers is
  // required and request_text may be omitted or None. Headers are always passed as null.
  PolicyArguments arguments("select_worker", kSelectParams, 1, args, nargs, kwnames);
  std::vector<kp::WorkerHandle> workers = to_workers(arguments[0], "workers");
  std::optional<std::string_view> text = to_optional_str(arguments[1], "request_text");
  return from_selection(native<T>(self).policy.select_worker_with_headers(workers, text, nullptr));
}

PyObject* consistent_select_worker(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PolicyArguments arguments("select_worker", kSelectWithHeadersParams, 1, args, nargs, kwnames);
  std::vector<kp::WorkerHandle> workers = to_workers(arguments[0], "workers");
  std::optional<std::string_view> text = to_optional_str(arguments[1], "request_text");
  // Absent or None gives an empty optional, and the policy then gets a null pointer. Otherwise it
  // gets the address of the headers, which live until this call returns.
  std::optional<kp::Headers> headers = to_headers(arguments[2], "headers");
  return from_selection(native<PyConsistentHashPolicy>(self).policy.select_worker_with_headers(
      workers, text, headers ? &*headers : nullptr));
}

// Used by RoundRobinPolicy and ConsistentHashPolicy. Both tables list it as a METH_NOARGS method.
template <class T>
PyObject* reset(PyObject* self) {
  native<T>(self).policy.reset();
  return none();
}

// Only PowerOfTwoPolicy has this method. The map is converted first, so a bad value raises before
// the policy changes.
PyObject* update_loads(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PolicyArguments arguments("update_loads", kLoadsParams, 1, args, nargs, kwnames);
  kp::LoadMap loads = to_loads(arguments[0], "loads");
  native<PyPowerOfTwoPolicy>(self).policy.update_loads(loads);
  return none();
}

template <class T>
PyObject* get_name(PyObject* self) {
  return new_str(native<T>(self).policy.name());
}

template <class T>
PyObject* new_policy(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  // Any positional or keyword argument is refused. For example, RandomPolicy(1) raises
  // "RandomPolicy() takes no arguments". If PyType_GetName itself fails, its own error stays set,
  // and PyErrorSet carries whichever error is set.
  if (PyTuple_Size(args) != 0 || (kwargs != nullptr && PyDict_Size(kwargs) != 0)) {
    nb::object name = nb::steal(PyType_GetName(type));
    if (name.is_valid()) PyErr_Format(PyExc_TypeError, "%U() takes no arguments", name.ptr());
    throw PyErrorSet{};
  }
  return make_instance<T>(type);
}

// A variable template gives one read-only name table per wrapper type.
template <class T>
PyGetSetDef g_name_getset[] = {
    {"name", entry_getter<get_name<T>>, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Prefixes a docstring with the shared select_worker text signature.
#define KORVANE_SELECT_DOC(text) "select_worker($self, workers, request_text=None)\n--\n\n" text

PyMethodDef g_random_methods[] = {
    {"select_worker", fastcall<select_worker<PyRandomPolicy>>(), METH_FASTCALL | METH_KEYWORDS,
     KORVANE_SELECT_DOC("Select a worker index from the list of workers")},
    {nullptr, nullptr, 0, nullptr},
};

// RoundRobinPolicy adds reset to select_worker.
PyMethodDef g_round_robin_methods[] = {
    {"select_worker", fastcall<select_worker<PyRoundRobinPolicy>>(), METH_FASTCALL | METH_KEYWORDS,
     KORVANE_SELECT_DOC("")},
    {"reset", entry_noargs<reset<PyRoundRobinPolicy>>, METH_NOARGS, "reset($self)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

// PowerOfTwoPolicy adds update_loads to select_worker.
PyMethodDef g_power_of_two_methods[] = {
    {"select_worker", fastcall<select_worker<PyPowerOfTwoPolicy>>(), METH_FASTCALL | METH_KEYWORDS,
     KORVANE_SELECT_DOC("")},
    {"update_loads", fastcall<update_loads>(), METH_FASTCALL | METH_KEYWORDS,
     "update_loads($self, loads)\n--\n\nUpdate cached load information"},
    {nullptr, nullptr, 0, nullptr},
};

// The signature here lists headers, matching consistent_select_worker.
PyMethodDef g_consistent_hash_methods[] = {
    {"select_worker", fastcall<consistent_select_worker>(), METH_FASTCALL | METH_KEYWORDS,
     "select_worker($self, workers, request_text=None, headers=None)\n--\n\n"},
    {"reset", entry_noargs<reset<PyConsistentHashPolicy>>, METH_NOARGS, "reset($self)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

#undef KORVANE_SELECT_DOC

template <class T, PyMethodDef* Methods>
void add_policy_class(nb::module_& module, const char* name, const char* doc) {
  // The table is static, so each instantiation (one per class) has its own slot table that
  // outlives this call.
  static PyType_Slot slots[] = {
      {Py_tp_new, reinterpret_cast<void*>(entry_new<new_policy<T>>)},
      {Py_tp_init, reinterpret_cast<void*>(init_done)},
      {Py_tp_repr, reinterpret_cast<void*>(entry_unary<empty_call_repr>)},
      {Py_tp_getset, g_name_getset<T>},
      {Py_tp_methods, Methods},
      {0, nullptr},
  };
  add_class<T>(module, name, doc, slots);
}

}  // namespace

// Each class is registered with its own method table. Any extra constructor argument is refused by
// new_policy.
void add_simple_policies(nb::module_& module) {
  add_policy_class<PyRandomPolicy, g_random_methods>(module, "RandomPolicy",
                                                     "RandomPolicy()\n--\n\nRandom load balancing policy");
  add_policy_class<PyRoundRobinPolicy, g_round_robin_methods>(
      module, "RoundRobinPolicy", "RoundRobinPolicy()\n--\n\nRound-robin load balancing policy");
  add_policy_class<PyPowerOfTwoPolicy, g_power_of_two_methods>(
      module, "PowerOfTwoPolicy", "PowerOfTwoPolicy()\n--\n\nPower-of-two choices load balancing policy");
  add_policy_class<PyConsistentHashPolicy, g_consistent_hash_methods>(
      module, "ConsistentHashPolicy", "ConsistentHashPolicy()\n--\n\nConsistent hash load balancing policy");
}

}  // namespace korvane::python::policies
