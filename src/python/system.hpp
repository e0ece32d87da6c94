// ActorSystem of _core: one node as Python sees it, with the event loop on
// which its Python actors' coroutines run.
#pragma once

#include <Python.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <nanobind/nanobind.h>

#include "core/actor/address.hpp"
#include "core/actor/reference.hpp"
#include "core/result.hpp"
#include "core/runtime/task.hpp"
#include "core/system/actor_system.hpp"
#include "bridge.hpp"
#include "gil.hpp"

namespace korvane::python {

struct PyActorSystem {
  std::shared_ptr<system::ActorSystem> system;
  PyRef event_loop;
  // The event loop's inbox, when the loop was the running one at creation.
  std::shared_ptr<bridge::LoopInbox> inbox;
};

// Starts a node from its configuration.
runtime::Task<Result<std::shared_ptr<system::ActorSystem>>> start_node(system::SystemConfig config);

// A refusal of the binding that surfaces as a ValueError when awaited.
struct ValueRefusal {
  std::string text;
};

// A name as a named path: the text itself when it holds a "/", else
// "actors/{name}"; a path beginning "system/" gets the form check alone.
std::variant<::korvane::actor::ActorPath, ValueRefusal> path_of_name(std::string_view name);

// A reference with the runtime context and the node of its actor, when it is
// local.
struct PlacedRef {
  ::korvane::actor::ActorRef ref;
  std::optional<std::size_t> context;
  std::weak_ptr<const system::ActorSystem> node;
};

// What an awaitable that yields a reference completes with.
using RefReply = std::variant<PlacedRef, KorvaneError, ValueRefusal>;

// The reference placed beside its actor, or the failure.
RefReply placed(const system::ActorSystem& system, Result<::korvane::actor::ActorRef> found);

// Holding the lock: the ActorRef object, or null with the error set.
PyObject* convert_ref_reply(RefReply reply);

// Holding the lock: sets the error for a failure and returns null.
PyObject* set_korvane_error(const KorvaneError& error);
PyObject* set_value_error(const ValueRefusal& refusal);

// Lookups, listings, stopping and shutdown, defined in system_members.cpp.
namespace system_members {
PyObject* actor_ref(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* refer(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* members(PyObject* self);
PyObject* local_actor_names(PyObject* self);
PyObject* get_named_instances(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* all_named_actors(PyObject* self);
PyObject* resolve_named(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* resolve(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* stop(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* shutdown(PyObject* self);
PyObject* system_actor(PyObject* self);
PyObject* remote_system(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
}  // namespace system_members

void add_actor_system(nanobind::module_& module);

}  // namespace korvane::python
