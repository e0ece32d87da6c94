// The payload codec: the one rule set by which a Python object becomes a
// Message and a Message becomes a Python object.
//
// Encoding (holding the lock, on the caller's thread): pickled as
// "__sealed_py_message__", or, when the object's __zerocopy__ hook gives a
// ZeroCopyDescriptor, zero-copy: one "__sealed_zerocopy_message__" below the
// stream threshold, else a "__zc_descriptor__" stream fed by a plain thread.
// KORVANE_ZEROCOPY (off, force, anything else auto),
// KORVANE_ZEROCOPY_STREAM_THRESHOLD and KORVANE_ZEROCOPY_CHUNK_BYTES are read
// at every encoding.
//
// Decoding: decode_message_to_pyobject handles every message (it reassembles a
// zero-copy stream without the lock); decode_single holds the rules for one
// item, which stream readers apply.
#pragma once

#include <Python.h>

#include <optional>
#include <string>
#include <vector>

#include <nanobind/nanobind.h>

#include "bridge.hpp"
#include "core/actor/message.hpp"
#include "core/bytes.hpp"
#include "core/runtime/task.hpp"

namespace korvane::python {

struct PyZeroCopyDescriptor {
  std::vector<nanobind::object> buffers;  // bytes objects
  std::optional<std::string> dtype;
  std::optional<std::vector<std::uint64_t>> shape;
  std::optional<std::vector<std::int64_t>> strides;
  std::optional<std::string> transport;
  std::optional<std::string> checksum;
  std::uint32_t version = 1;
};

// Holding the lock: pickle.dumps(obj)'s bytes; throws PyErrorSet.
Bytes pickle_object(PyObject* obj);
// Holding the lock: pickle.loads(bytes(data)); a new reference, or null with
// the error set.
PyObject* unpickle_object(ByteView data);

// Whether the object is of an exact built-in type (None, bool, int, float,
// str, bytes, tuple, list, dict): neither such a type nor its instances take
// new attributes, so it has no zero-copy hook and is no coroutine, generator or
// message object of this module.
bool is_plain_builtin(PyObject* obj);

// Holding the lock: the message for `obj`; throws PyErrorSet (the exception of
// pickle or of the hook, unchanged, or the codec's own ValueError).
::korvane::actor::Message encode_python_payload(PyObject* obj);

// Holding the lock: the Python value of one single message, or of a stream
// message as a Message object: unpickled, a ZeroCopyDescriptor, or a Message.
// A new reference, or null with the error set.
PyObject* decode_single(::korvane::actor::Message message);
// Holding the lock: the ZeroCopyDescriptor of a single zero-copy payload; a
// new reference, or null with a ValueError set.
PyObject* parse_zerocopy_single(ByteView payload);

// Any message as a Python value or exception; takes the lock itself, and only
// to build objects.
runtime::Task<bridge::Outcome> decode_message_to_pyobject(::korvane::actor::Message message);

void add_zero_copy_descriptor(nanobind::module_& module);

}  // namespace korvane::python
