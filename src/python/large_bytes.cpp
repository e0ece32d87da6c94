#include "large_bytes.hpp"

#include <vector>

#include "core/buffer_pool.hpp"

namespace korvane::python {
namespace {

// At most this many are kept, in use or not.
constexpr std::size_t kMostKept = 16;

// Strong references, oldest first; never destroyed, as the interpreter may
// outlive this module's statics.
std::vector<PyObject*>& kept() {
  static auto* const instance = new std::vector<PyObject*>;
  return *instance;
}

bool idle(PyObject* bytes) { return Py_REFCNT(bytes) == 1; }

std::size_t size_of(PyObject* bytes) { return static_cast<std::size_t>(PyBytes_GET_SIZE(bytes)); }

// A bytes object caches its hash; written anew, it must forget it.
void forget_hash(PyObject* bytes) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  reinterpret_cast<PyBytesObject*>(bytes)->ob_shash = -1;
#pragma GCC diagnostic pop
}

// Lets go of the oldest idle ones past the idle bound, and of the oldest of
// all past the count (someone else still holds those).
void trim(std::size_t idle_bound) {
  auto& all = kept();
  std::size_t idle_bytes = 0;
  for (PyObject* bytes : all) {
    if (idle(bytes)) idle_bytes += size_of(bytes);
  }
  for (auto it = all.begin(); it != all.end() && idle_bytes > idle_bound;) {
    if (idle(*it)) {
      idle_bytes -= size_of(*it);
      Py_DECREF(*it);
      it = all.erase(it);
    } else {
      ++it;
    }
  }
  while (all.size() > kMostKept) {
    Py_DECREF(all.front());
    all.erase(all.begin());
  }
}

}  // namespace

PyObject* unwritten_bytes(std::size_t size) {
  const bool large = size >= kLargeBytesMin;
  if (large) {
    auto& all = kept();
    for (auto it = all.begin(); it != all.end(); ++it) {
      PyObject* bytes = *it;
      if (!idle(bytes) || size_of(bytes) != size) continue;
      all.erase(it);
      all.push_back(bytes);
      forget_hash(bytes);
      Py_INCREF(bytes);
      return bytes;
    }
  }
  PyObject* bytes = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(size));
  if (bytes == nullptr) return nullptr;
  // Fresh memory, written first by the caller.
  advise_huge_pages(PyBytes_AS_STRING(bytes), size);
  if (large) {
    Py_INCREF(bytes);
    kept().push_back(bytes);
    trim(kIdleLargeBytes);
  }
  return bytes;
}

void release_idle_large_bytes() { trim(0); }

}  // namespace korvane::python
