// NodeId and ActorId of _core: 128-bit ids built from nothing (random), UUID
// text or an int, read back as an int or text.
#pragma once

#include <Python.h>

#include <cstdint>

#include <nanobind/nanobind.h>

#include "core/actor/address.hpp"

namespace korvane::python {

struct PyNodeId {
  ::korvane::actor::NodeId id;
};
struct PyActorId {
  ::korvane::actor::ActorId id;
};

// Holding the lock. A Python int of the value.
PyObject* int_from_u128(u128 value);
// The value of an int (or index-like object) from 0 to 2^128 - 1: TypeError
// naming the argument for anything else, OverflowError when out of range.
u128 u128_from_int(PyObject* value, const char* name);
// The id as 16 bytes, least significant first, through SipHash-1-3 with both
// keys 0; -1 becomes -2. Equals Python's hash of those bytes under
// PYTHONHASHSEED=0.
Py_hash_t id_hash(u128 value) noexcept;

PyObject* new_node_id(::korvane::actor::NodeId id);
PyObject* new_actor_id(::korvane::actor::ActorId id);

void add_node_id(nanobind::module_& module);
void add_actor_id(nanobind::module_& module);

}  // namespace korvane::python
