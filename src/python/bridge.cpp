#include "bridge.hpp"

#include <cxxabi.h>


#include "core/runtime/oneshot.hpp"

namespace nb = nanobind;
using namespace nb::literals;

namespace korvane::python::bridge {
namespace {


// Leaked on purpose: module-level objects kept for the life of the process.
PyObject* g_get_running_loop = nullptr;
PyObject* g_copy_context = nullptr;
PyObject* g_settle = nullptr;

PyObject* import_attr(const char* module, const char* name) {
  nb::object m = check(PyImport_ImportModule(module));
  return check(PyObject_GetAttrString(m.ptr(), name)).release().ptr();
}

using Ack = runtime::OneshotSender<bool>;
constexpr const char* kAckCapsule = "korvane.ack";

// On the loop: sets the value or exception unless the future is done; 1 when
// it was set, 0 when not, -1 with the error set.
int settle(PyObject* future, PyObject* value, bool is_error) {
  nb::object done = check(PyObject_CallMethod(future, "done", nullptr));
  if (PyObject_IsTrue(done.ptr())) return 0;
  nb::object set = check(PyObject_CallMethod(future, is_error ? "set_exception" : "set_result", "(O)", value));
  return 1;
}

// settle(future, value, is_error); `self` is null, or a capsule holding the
// sender through which the task learns whether the value was set.
PyObject* settle_entry(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
  try {
    if (nargs != 3) raise(PyExc_TypeError, "settle() takes 3 arguments");
    const int delivered = settle(args[0], args[1], args[2] == Py_True);
    if (self != nullptr) {
      auto* ack = static_cast<std::optional<Ack>*>(PyCapsule_GetPointer(self, kAckCapsule));
      if (ack != nullptr && *ack) std::move(**ack).send(delivered == 1);
      if (ack != nullptr) ack->reset();
    }
    return none();
  } catch (...) {
    return set_error_from_current_exception();
  }
}

PyMethodDef g_settle_def = {"settle", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(settle_entry)),
                            METH_FASTCALL, nullptr};

void release_ack(PyObject* capsule) {
  delete static_cast<std::optional<Ack>*>(PyCapsule_GetPointer(capsule, kAckCapsule));
}

void init_statics() {
  if (g_settle != nullptr) return;
  g_get_running_loop = import_attr("asyncio", "get_running_loop");
  g_copy_context = import_attr("contextvars", "copy_context");
  g_settle = check(PyCFunction_New(&g_settle_def, nullptr)).release().ptr();
}

}  // namespace

Outcome outcome_from_error() {
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* traceback = nullptr;
  PyErr_Fetch(&type, &value, &traceback);
  PyErr_NormalizeException(&type, &value, &traceback);
  if (traceback != nullptr && value != nullptr) PyException_SetTraceback(value, traceback);
  Py_XDECREF(type);
  Py_XDECREF(traceback);
  if (value == nullptr) {
    value = PyObject_CallFunction(PyExc_SystemError, "s", "error return without exception set");
  }
  return Outcome{PyRef::steal(value), true};
}

Outcome outcome_from_current_exception() {
  try {
    throw;
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (const PyErrorSet&) {
  } catch (nb::python_error& e) {
    e.restore();
  } catch (const std::exception& e) {
    PyErr_SetString(PyExc_RuntimeError, e.what());
  } catch (...) {
    PyErr_SetString(PyExc_RuntimeError, "unknown native error");
  }
  return outcome_from_error();
}

std::shared_ptr<Pending> Pending::create(runtime::Executor executor) {
  init_statics();
  std::shared_ptr<Pending> pending(new Pending(std::move(executor)));
  nb::object loop = check(PyObject_CallNoArgs(g_get_running_loop));
  nb::object context = check(PyObject_CallNoArgs(g_copy_context));
  nb::object future = loop.attr("create_future")();
  std::weak_ptr<Pending> weak = pending;
  future.attr("add_done_callback")(nb::cpp_function([weak](nb::handle done) {
    if (!nb::cast<bool>(done.attr("cancelled")())) return;
      if (auto p = weak.lock()) p->cancel_from_future();
  }));
  pending->loop_ = PyRef::steal(loop.release().ptr());
  pending->context_ = PyRef::steal(context.release().ptr());
  pending->future_ = PyRef::steal(future.release().ptr());
  return pending;
}

Pending::~Pending() = default;

void Pending::cancel_from_future() {
  int expected = kRunning;
  if (state_.compare_exchange_strong(expected, kCancelled)) token_.cancel();
}

bool Pending::begin_settling() noexcept {
  int expected = kRunning;
  return state_.compare_exchange_strong(expected, kSettling) || expected == kSettling;
}

void Pending::resolve(Outcome outcome) {
  if (!loop_) return;  // settled before
  try {
    nb::handle value = outcome.object ? nb::handle(outcome.object.get()) : nb::none();
    nb::handle(loop_.get())
        .attr("call_soon_threadsafe")(nb::handle(g_settle), nb::handle(future_.get()), value, outcome.is_error,
                                      "context"_a = nb::handle(context_.get()));
  } catch (nb::python_error& e) {
    // The loop is closed: nobody is left to tell.
    e.restore();
    PyErr_Clear();
  }
  release_python();
}

void Pending::release_python() noexcept {
  // While the lock is held anyway: the task may outlive the interpreter.
  future_.reset();
  loop_.reset();
  context_.reset();
}

runtime::Task<bool> Pending::deliver(const Outcome& outcome) {
  auto [sender, receiver] = runtime::oneshot<bool>();
  bool sent = false;
  with_gil([&] {
    if (!loop_) return;  // settled before
    try {
      auto* ack = new std::optional<Ack>(std::move(sender));
      PyObject* capsule = PyCapsule_New(ack, kAckCapsule, release_ack);
      if (capsule == nullptr) {
        delete ack;
        throw nb::python_error();
      }
      nb::object owned_capsule = nb::steal(capsule);
      nb::object settle_and_ack = check(PyCFunction_New(&g_settle_def, capsule));
      nb::handle value = outcome.object ? nb::handle(outcome.object.get()) : nb::none();
      nb::handle(loop_.get())
          .attr("call_soon_threadsafe")(settle_and_ack, nb::handle(future_.get()), value, outcome.is_error,
                                        "context"_a = nb::handle(context_.get()));
      sent = true;
    } catch (nb::python_error& e) {
      e.restore();
      PyErr_Clear();
    } catch (const PyErrorSet&) {
      PyErr_Clear();
    }
    release_python();
  });
  if (!sent) co_return false;
  auto delivered = co_await receiver.recv();
  co_return delivered.value_or(false);
}

namespace detail {

void log_escaped(std::exception_ptr error) noexcept { runtime::log_task_exception(error); }

}  // namespace detail

}  // namespace korvane::python::bridge
