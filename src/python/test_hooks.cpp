// Entry points for the Python tests, compiled only into test builds
// (KORVANE_TEST_HOOKS). They are plain C symbols, reached through ctypes, and
// add nothing to the module's attributes. Each is called holding the lock and
// returns a new reference, or null with the error set.
#ifdef KORVANE_TEST_HOOKS

#include <Python.h>

#include <nanobind/nanobind.h>

#include "bridge.hpp"
#include "call_args.hpp"
#include "codec.hpp"
#include "core/error_report.hpp"
#include "errors.hpp"
#include "message.hpp"
#include "py_actor.hpp"
#include "streams.hpp"

namespace nb = nanobind;
namespace ka = korvane::actor;

namespace korvane::python {
namespace {

template <class F>
PyObject* hook(F&& f) {
  try {
    return f();
  } catch (...) {
    return set_error_from_current_exception();
  }
}

runtime::Task<bridge::Outcome> decode_task(std::shared_ptr<StreamSlot> slot, ka::Message single) {
  if (slot) {
    auto guard = co_await slot->write();
    if (!guard->stream) throw std::runtime_error("stream already taken");
    ka::StreamReceiver items = std::move(*guard->stream);
    guard->stream.reset();
    co_return co_await decode_message_to_pyobject(ka::Message::from_channel(single.msg_type(), std::move(items)));
  }
  co_return co_await decode_message_to_pyobject(std::move(single));
}

PyObject* take_outcome(bridge::Outcome outcome) {
  if (!outcome.is_error) return outcome.object.release();
  PyObject* exception = outcome.object.release();
  PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exception)), exception);
  Py_DECREF(exception);
  return nullptr;
}

}  // namespace
}  // namespace korvane::python

using namespace korvane::python;

// The message encode_python_payload makes of obj, as a Message object.
extern "C" NB_EXPORT PyObject* korvane_test_encode(PyObject* obj) {
  return hook([&] { return from_actor_message(encode_python_payload(obj)); });
}

// An awaitable of decode_message_to_pyobject applied to a Message object (a
// stream message gives up its stream).
extern "C" NB_EXPORT PyObject* korvane_test_decode(PyObject* message) {
  return hook([&] {
    auto* m = native_if<PyMessage>(message);
    if (m == nullptr) raise(PyExc_TypeError, "expected a Message");
    ka::Message single = ka::Message::single(m->msg_type, m->payload.value_or(korvane::Bytes{}));
    return bridge::spawn(decode_task(m->stream, std::move(single)), take_outcome).release().ptr();
  });
}

// The stream Message an actor's reply makes of a StreamMessage.
extern "C" NB_EXPORT PyObject* korvane_test_reply_of(PyObject* stream_message) {
  return hook([&] {
    auto* m = native_if<PyStreamMessage>(stream_message);
    if (m == nullptr) raise(PyExc_TypeError, "expected a StreamMessage");
    auto receiver = take_receiver(*m);
    if (!receiver) raise(PyExc_RuntimeError, "StreamMessage receiver already consumed");
    return from_actor_message(ka::Message::from_channel(m->default_msg_type, std::move(*receiver)));
  });
}

// The error report of the ActorError that an exception instance converts to.
extern "C" NB_EXPORT PyObject* korvane_test_actor_error(PyObject* exception) {
  return hook([&]() -> PyObject* {
    auto error = convert_python_exception_to_actor_error(exception);
    if (!error) return nullptr;
    return new_str(korvane::error_report_json(korvane::KorvaneError(*error)));
  });
}

// Holds the starts of async generators' steps (a true argument) or lets them
// start again; returns how many are held.
extern "C" NB_EXPORT PyObject* korvane_test_hold_async_steps(PyObject* holding) {
  return hook([&] {
    const int truth = PyObject_IsTrue(holding);
    if (truth < 0) throw PyErrorSet{};
    return PyLong_FromSize_t(hold_async_steps(truth == 1));
  });
}

// Starts the steps held, without the lock.
extern "C" NB_EXPORT PyObject* korvane_test_release_async_steps(PyObject*) {
  Py_BEGIN_ALLOW_THREADS
  release_async_steps();
  Py_END_ALLOW_THREADS
  Py_RETURN_NONE;
}

#endif  // KORVANE_TEST_HOOKS
