// The interpreter lock as native threads take it, and a holder through which
// native threads keep Python objects.
//
// Threads that Python did not start (runtime threads, executor threads) take
// the lock only through with_gil or KeptLock. Once the interpreter begins to
// shut down, a thread that takes the lock is ended by forced unwinding, which
// aborts the process when it crosses a noexcept frame, a coroutine's frame or a
// swallowing catch (...). So an exit hook, run by Python before it stops other
// threads, closes the gate for good and waits (with the lock released) for the
// with_gil sections already inside and for the KeptLocks being taken, and
// then, for a second at most, for the jobs that executor threads run under
// their KeptLocks. Those run the actors' own Python code, which may have given
// the lock up for good (a receive in Event.wait), and the process must still
// exit. Such a thread, if it asks for the lock back during finalisation, is
// ended by forced unwinding from inside Python, which its frames let through
// (no coroutine lies between the job and the worker) without handing back a
// lock they no longer hold; the Python objects its frames release on the way
// may then be freed without the lock, which is why the hook waits that second.
// After the gate has closed, with_gil runs nothing and PyRef leaks what it
// would have released: the process is ending.
//
// Rules for callers: never call with_gil while holding a native lock; f must
// not let a nanobind python_error escape (its destructor would take the lock
// behind the gate's back): set the Python error or keep the exception inside;
// catch (...) blocks that can see Python code's exceptions rethrow forced
// unwinding (set_error_from_current_exception does).
#pragma once

#include <Python.h>

#include <cxxabi.h>

#include <utility>

namespace korvane::python {

namespace detail {
// Registers a section that the exit hook waits for; false, with nothing
// registered, once the gate is closed.
bool enter_section() noexcept;
void leave_section() noexcept;
// Inside a section: PyGILState_Ensure, keeping one thread state per native
// thread for its whole life (or until end_thread_state) instead of one per
// section.
PyGILState_STATE take_lock() noexcept;
// True when the calling thread holds the interpreter lock.
bool lock_held() noexcept;
}  // namespace detail

// Registers the exit hook; called once at import, holding the lock.
void install_exit_hook();

// For a native thread about to end, not holding the lock: clears the thread
// state that it made or adopted, holding the lock, so that what its
// thread-local values hold is released (their finalizers run here, on this
// thread, and may take and let go of the lock themselves), then takes the
// thread out of the threading module's list, then deletes the state. Threads
// that live as long as the process never call it. Nothing happens once the
// interpreter is shutting down: the state then goes with the process.
void end_thread_state() noexcept;

// A native thread that comes and goes has its thread state made by its
// starter, holding the lock, as the threading module does: a thread that
// makes its own state adds it to the interpreter's list without the lock,
// under the feet of code that walks the list holding it (a dump of every
// thread's stack). Made by the starter before the thread is started: null
// once the interpreter is shutting down, or where this Python cannot bind a
// state to another thread (the thread then makes its own).
PyThreadState* new_thread_state();
// On the new thread, before its first section, not holding the lock: makes
// the state its own. Null does nothing.
void adopt_thread_state(PyThreadState* state) noexcept;
// By the starter, when the thread could not be started: deletes the state.
void discard_thread_state(PyThreadState* state);

// The interpreter lock held by a native thread across several sections (an
// executor thread for its jobs and between back-to-back jobs); with_gil calls
// made meanwhile run at once. Never held while waiting for anything but the
// lock itself, save by the Python code of a job. The exit hook waits for it
// only while it is being taken.
class KeptLock {
 public:
  KeptLock() = default;
  KeptLock(const KeptLock&) = delete;
  KeptLock& operator=(const KeptLock&) = delete;
  ~KeptLock() { release(); }

  bool held() const noexcept { return held_; }
  // Takes the lock unless held; false, taking nothing, once the interpreter
  // is shutting down.
  bool acquire() noexcept;
  void release() noexcept;
  // The thread is being ended while Python code has given the lock up:
  // forgets the lock without handing it back.
  void abandon() noexcept {
    if (!held_) return;
    held_ = false;
    forget();
  }
  // Whether the lock may still be kept: the exit hook has not run.
  static bool may_keep() noexcept;

 private:
  void forget() noexcept;

  bool held_ = false;
  PyGILState_STATE state_{};
};

// Runs f holding the interpreter lock and returns true; false, without running
// f, once the interpreter is shutting down. A thread that already holds the
// lock runs f at once.
template <class F>
bool with_gil(F&& f) {
  if (detail::lock_held()) {
    std::forward<F>(f)();
    return true;
  }
  if (!detail::enter_section()) return false;
  struct Section {
    PyGILState_STATE state = detail::take_lock();
    bool held = true;
    ~Section() {
      if (held) PyGILState_Release(state);
      detail::leave_section();
    }
  } section;
  try {
    std::forward<F>(f)();
  } catch (abi::__forced_unwind&) {
    // Python code in f gave the lock up and the interpreter ended this thread
    // when it asked for it back (a with_gil inside a KeptLock's job, which the
    // exit hook does not wait for): the lock is not held any more.
    section.held = false;
    throw;
  }
  return true;
}

// A strong reference to a Python object that any thread may copy, move and
// drop: copies and releases take the interpreter lock through with_gil.
// Reading the object (get, object) needs the lock held.
class PyRef {
 public:
  PyRef() = default;
  // From a new reference; the lock must be held or the pointer null.
  static PyRef steal(PyObject* object) noexcept { return PyRef(object); }
  // Adds a reference; the lock must be held.
  static PyRef borrow(PyObject* object) noexcept {
    Py_XINCREF(object);
    return PyRef(object);
  }

  PyRef(const PyRef& other) : object_(other.object_) {
    if (object_ != nullptr && !with_gil([&] { Py_INCREF(object_); })) object_ = nullptr;
  }
  PyRef(PyRef&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
  PyRef& operator=(PyRef other) noexcept {
    std::swap(object_, other.object_);
    return *this;
  }
  ~PyRef() { reset(); }

  explicit operator bool() const noexcept { return object_ != nullptr; }
  PyObject* get() const noexcept { return object_; }
  // Hands the reference over; the lock must be held by whoever uses it.
  PyObject* release() noexcept { return std::exchange(object_, nullptr); }
  void reset() noexcept {
    if (PyObject* object = std::exchange(object_, nullptr)) with_gil([&] { Py_DECREF(object); });
  }

 private:
  explicit PyRef(PyObject* object) noexcept : object_(object) {}
  PyObject* object_ = nullptr;
};

}  // namespace korvane::python
