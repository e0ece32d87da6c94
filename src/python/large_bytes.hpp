// Bytes objects for large received payloads, reused once nobody holds them.
//
// A bytes object of many megabytes is fresh memory each time Python makes one:
// writing it the first time costs a page fault per page, more than the copy
// that fills it. So the decoder keeps a reference to the large bytes objects
// it hands out. One that only this reference still holds can be seen by
// nobody, and the next payload of exactly its size is written into it instead
// of into a new one. Those nobody holds are kept up to kIdleLargeBytes and
// are let go after a quiet while (release_idle_large_bytes).
//
// The interpreter lock must be held for every call.
#pragma once

#include <Python.h>

#include <cstddef>

namespace korvane::python {

// Payloads below this size are left to Python's allocator.
inline constexpr std::size_t kLargeBytesMin = std::size_t{1} << 20;
inline constexpr std::size_t kIdleLargeBytes = std::size_t{128} << 20;

// A new reference to a bytes object of `size` bytes whose contents the caller
// writes before anyone else sees it; null with the Python error set when it
// cannot be made.
PyObject* unwritten_bytes(std::size_t size);

// Lets go of the kept bytes objects that nobody else holds.
void release_idle_large_bytes();

}  // namespace korvane::python
