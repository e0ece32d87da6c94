// The pickles of small scalar values, made and read without the pickle module.
//
// Most payloads of asks are single small values, and pickle.dumps spends more
// on its setup (a Pickler, its memo, a 4 KiB output buffer cut down at the end)
// than on the value. For None, bool, int within 64 bits, float, and str and
// bytes of at most 255 encoded bytes (exact types only), the bytes written
// here are the ones pickle.dumps writes with its default protocol (4), frame
// included; reading takes exactly those forms and leaves every other payload
// to pickle.loads.
#pragma once

#include <Python.h>

#include <optional>

#include "core/bytes.hpp"

namespace korvane::python {

// Holding the lock: pickle.dumps(obj)'s bytes when obj is such a value, else
// nothing (no Python error set).
std::optional<Bytes> pickle_scalar(PyObject* obj);

// Holding the lock: false when the payload is in none of the forms above;
// else true, with `value` the new reference it reads as, or null with the
// error set when making it failed.
bool unpickle_scalar(ByteView data, PyObject*& value);

}  // namespace korvane::python
