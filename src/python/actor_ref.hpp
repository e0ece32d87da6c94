// ActorRef of _core: the handle through which Python asks and tells one actor,
// local or on another node.
#pragma once

#include <Python.h>

#include <cstddef>
#include <memory>
#include <optional>

#include <nanobind/nanobind.h>

#include "core/actor/reference.hpp"
#include "core/system/actor_system.hpp"

namespace korvane::python {

struct PyActorRef {
  ::korvane::actor::ActorRef ref;
  // The runtime context a local actor runs on: asks and tells start beside it.
  std::optional<std::size_t> context;
  // The node a local actor runs on: once that node has stopped on its own, a
  // send the actor can no longer take says why the node stopped.
  std::weak_ptr<const system::ActorSystem> node;
};

// Holding the lock: a new ActorRef object holding a copy of the reference.
PyObject* new_actor_ref(PyActorRef ref);

// Holding the lock: the message ask and tell send for `msg`: a Message
// object's type and payload (a stream Message sends its type alone), anything
// else through the payload codec. Throws PyErrorSet.
::korvane::actor::Message outgoing_message(PyObject* msg);

void add_actor_ref(nanobind::module_& module);

}  // namespace korvane::python
