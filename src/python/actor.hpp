// The actor-system classes of _core.
#pragma once

#include <nanobind/nanobind.h>

namespace korvane::python::actor {

// Registers NodeId, ActorId, Message, ActorRef, SystemConfig, ActorSystem,
// StreamReader, StreamWriter, StreamMessage, SealedPyMessage and
// ZeroCopyDescriptor, in that order, as each is built.
void add_to_module(nanobind::module_& module);

}  // namespace korvane::python::actor
