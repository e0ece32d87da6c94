#include "gil.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include <nanobind/nanobind.h>

#include "spin.hpp"

namespace nb = nanobind;

// A native thread's thread state is made by its starter and, once cleared,
// deleted as the current one: the limited API has calls for neither.
#ifdef Py_LIMITED_API
#error "the module is built for the full C API of the interpreter at hand"
#endif

// Thread states made by a thread's starter (new_thread_state).
#if PY_VERSION_HEX < 0x030C0000
// Python 3.11 exports, without declaring it to extensions, the call by which
// a thread that the threading module starts binds the state made for it, for
// the PyGILState functions.
#define KORVANE_STATE_BY_STARTER 1
#define KORVANE_STATE_BY_STARTER_311 1
extern "C" void _PyThreadState_SetCurrent(PyThreadState* state);
#elif !defined(Py_GIL_DISABLED)
// From 3.12 on a state made by PyThreadState_New is bound to the thread that
// made it; the new thread takes it over (its identity rewritten), and taking
// the lock with it binds it to that thread for the PyGILState functions. A
// free-threaded build binds more than the identity: its threads make their own.
#define KORVANE_STATE_BY_STARTER 1
#endif

namespace korvane::python {
namespace {

std::atomic<bool> g_closed{false};
std::atomic<long> g_inside{0};
// KeptLocks held: executor threads running jobs (and between back-to-back
// jobs).
std::atomic<long> g_kept{0};
std::mutex g_mu;
std::condition_variable g_left;
// The thread has a thread state: set by its first section.
thread_local bool t_has_state = false;
// That state was made by take_lock, whose PyGILState_Ensure keeps it.
thread_local bool t_made_state = false;

// How long the exit hook waits for executor jobs. A job normally ends within
// microseconds, and one that has not ended by then runs Python code that may
// never return (a receive in Event.wait): the process exits without it.
constexpr auto kJobGrace = std::chrono::seconds(1);

void notify_if_closed() noexcept {
  if (g_closed.load(std::memory_order_seq_cst)) {
    std::lock_guard lock(g_mu);
    g_left.notify_all();
  }
}

// The exit hook: closes the gate, then waits with the lock released until no
// native thread is inside a section, and then a short while for the executor
// jobs running.
PyObject* close_gate(PyObject*, PyObject*) {
  // Nodes that were not shut down, their actors' tasks, the runtime and the
  // executor outlive the interpreter: the binding objects they hold (an actor
  // object's ActorId, a pending Message) are released by the process's end,
  // never by finalisation. nanobind would report each of them as a reference
  // counting fault; none is, so the report is turned off for this exit.
  nb::set_leak_warnings(false);
  g_closed.store(true, std::memory_order_seq_cst);
  Py_BEGIN_ALLOW_THREADS {
    std::unique_lock lock(g_mu);
    g_left.wait(lock, [] { return g_inside.load(std::memory_order_seq_cst) == 0; });
    g_left.wait_for(lock, kJobGrace, [] { return g_kept.load(std::memory_order_seq_cst) == 0; });
  }
  Py_END_ALLOW_THREADS;
  Py_RETURN_NONE;
}

PyMethodDef g_close_gate_def = {"_close_native_lock_gate", close_gate, METH_NOARGS, nullptr};

}  // namespace

namespace detail {

bool enter_section() noexcept {
  g_inside.fetch_add(1, std::memory_order_seq_cst);
  if (!g_closed.load(std::memory_order_seq_cst)) return true;
  leave_section();
  return false;
}

void leave_section() noexcept {
  if (g_inside.fetch_sub(1, std::memory_order_seq_cst) == 1 && g_closed.load(std::memory_order_seq_cst)) {
    std::lock_guard lock(g_mu);
    g_left.notify_all();
  }
}

PyGILState_STATE take_lock() noexcept {
  if (!t_has_state && PyGILState_GetThisThreadState() == nullptr) {
    // The first section of a native thread makes its thread state and keeps
    // it: one PyGILState_Ensure, released only by end_thread_state.
    PyGILState_Ensure();
    PyEval_SaveThread();
    t_made_state = true;
  }
  t_has_state = true;
  return PyGILState_Ensure();
}

bool lock_held() noexcept {
  PyThreadState* mine = PyGILState_GetThisThreadState();
  return mine != nullptr && mine == _PyThreadState_UncheckedGet();
}

}  // namespace detail

namespace {

// Before an executor thread asks for the lock: while another thread holds it
// (the event loop's thread, still finishing the Python code that sent the job
// a few microseconds ago), look again for a short while instead of going to
// sleep on the lock at once; a sleeping thread is woken only when the lock is
// handed over, and on a busy machine that wake-up is often slower than the
// wait. Interpreters where the holder cannot be read skip the wait.
constexpr auto kLockWait = std::chrono::microseconds(10);

void wait_while_lock_taken() noexcept {
#if PY_VERSION_HEX < 0x030C0000
  // Up to 3.11 the thread state read here is the one holding the lock,
  // whichever thread reads it.
  if (_PyThreadState_UncheckedGet() == nullptr) return;
  spin_until([] { return _PyThreadState_UncheckedGet() == nullptr; }, std::chrono::steady_clock::now() + kLockWait);
#endif
}

// Holding the lock, on a native thread about to end: takes the thread out of
// the threading module's list, where threading.current_thread() puts a
// native thread that calls it ("Dummy-N") and nothing takes it out again. A
// thread started later with the same identity would be taken for this one.
// Never imports the module.
void forget_dummy_thread() noexcept {
  PyObject* threading = PyDict_GetItemString(PyImport_GetModuleDict(), "threading");
  if (threading == nullptr) return;
  PyObject* active = PyObject_GetAttrString(threading, "_active");
  PyObject* dummy_type = PyObject_GetAttrString(threading, "_DummyThread");
  PyObject* ident = PyLong_FromUnsignedLong(PyThread_get_thread_ident());
  if (active != nullptr && dummy_type != nullptr && ident != nullptr && PyDict_Check(active)) {
    PyObject* thread = PyDict_GetItemWithError(active, ident);
    if (thread != nullptr && PyObject_IsInstance(thread, dummy_type) == 1) PyDict_DelItem(active, ident);
  }
  Py_XDECREF(ident);
  Py_XDECREF(dummy_type);
  Py_XDECREF(active);
  PyErr_Clear();
}

}  // namespace

void end_thread_state() noexcept {
  if (!t_made_state || !detail::enter_section()) return;
  PyThreadState* state = PyGILState_GetThisThreadState();
  if (state != nullptr) {
    PyEval_RestoreThread(state);
    // Cleared while its count is still 1, as Python ends the threads it
    // started: a finalizer that takes the lock and lets it go again (C code
    // calling back into Python: a sqlite3 connection being closed, a ctypes
    // callback) leaves the count at 1, where letting it drop to 0 would
    // delete the state under the clear.
    PyThreadState_Clear(state);
#if PY_VERSION_HEX >= 0x030C0000 && !defined(Py_DEBUG)
    // What those finalizers made for this thread is released too, still with
    // the count at 1: from 3.12 on a finalizer that asks for the current
    // thread leaves a thread-local value behind (the threading module's
    // record of a dummy thread), which would otherwise stay until the
    // interpreter is finalized and be released then, when the module it
    // needs is gone. A build with debugging checks refuses a second clear.
#if PY_VERSION_HEX < 0x030D0000
    // 3.12's clear ends by calling the state's deletion callback (the release
    // of the threading module's sentinel lock, which also drops the state's
    // weak reference to that lock) and leaves it set: the first clear has
    // called it, the second must not call it again. A sentinel that a
    // finalizer sets during the second clear is released by it as usual.
    state->on_delete = nullptr;
    state->on_delete_data = nullptr;
#endif
    PyThreadState_Clear(state);
#endif
    // After the finalizers, which may have asked for the current thread.
    forget_dummy_thread();
    // Deletes the state and lets the lock go. Never through PyGILState_Release
    // with the count dropping to 0, which clears the state again: what a
    // finalizer made during the first clear would be finalized in the second
    // with the count at 0.
    PyThreadState_DeleteCurrent();
  }
  t_made_state = false;
  t_has_state = false;
  detail::leave_section();
}

PyThreadState* new_thread_state() {
  PyThreadState* state = nullptr;
#if defined(KORVANE_STATE_BY_STARTER_311)
  with_gil([&] { state = _PyThreadState_Prealloc(PyInterpreterState_Get()); });
#elif defined(KORVANE_STATE_BY_STARTER)
  with_gil([&] {
    // A starter that holds the lock with a state of its own for the
    // PyGILState functions (every thread that took it through with_gil, and
    // the threads Python started) keeps that binding; the new state would
    // take the place of any other.
    if (PyGILState_GetThisThreadState() != nullptr) state = PyThreadState_New(PyInterpreterState_Get());
  });
#endif
  return state;
}

void adopt_thread_state(PyThreadState* state) noexcept {
#ifdef KORVANE_STATE_BY_STARTER
  // Once the interpreter is shutting down the state may have been deleted
  // with the others; the thread never takes the lock then.
  if (state == nullptr || !detail::enter_section()) return;
  state->thread_id = PyThread_get_thread_ident();
  state->native_thread_id = PyThread_get_thread_native_id();
#if defined(KORVANE_STATE_BY_STARTER_311)
  _PyThreadState_SetCurrent(state);
#else
  // Made current once, holding the lock: the PyGILState functions find it on
  // this thread from here on.
  PyEval_RestoreThread(state);
  PyEval_SaveThread();
#endif
  // Its count is 1 from here on, as for a state that take_lock made.
  t_has_state = true;
  t_made_state = true;
  detail::leave_section();
#else
  (void)state;
#endif
}

void discard_thread_state(PyThreadState* state) {
  if (state == nullptr) return;
  with_gil([&] {
    PyThreadState_Clear(state);
    PyThreadState_Delete(state);
  });
}

bool KeptLock::acquire() noexcept {
  if (held_) return true;
  if (!detail::enter_section()) return false;
  wait_while_lock_taken();
  state_ = detail::take_lock();
  // Counted as kept before the section is left, so that the exit hook, which
  // waits for sections first, sees it either way.
  g_kept.fetch_add(1, std::memory_order_seq_cst);
  detail::leave_section();
  held_ = true;
  return true;
}

void KeptLock::release() noexcept {
  if (!held_) return;
  held_ = false;
  PyGILState_Release(state_);
  forget();
}

void KeptLock::forget() noexcept {
  if (g_kept.fetch_sub(1, std::memory_order_seq_cst) == 1) notify_if_closed();
}

bool KeptLock::may_keep() noexcept { return !g_closed.load(std::memory_order_seq_cst); }

void install_exit_hook() {
  PyObject* hook = PyCFunction_New(&g_close_gate_def, nullptr);
  if (hook == nullptr) return;
  PyObject* atexit = PyImport_ImportModule("atexit");
  if (atexit != nullptr) {
    PyObject* result = PyObject_CallMethod(atexit, "register", "(O)", hook);
    Py_XDECREF(result);
    Py_DECREF(atexit);
  }
  Py_DECREF(hook);
  // Without the hook the binding still works; only the exit guarantee is lost.
  PyErr_Clear();
}

}  // namespace korvane::python
