#include "generator_drain.hpp"

#include <cxxabi.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <fmt/format.h>
#include <nanobind/nanobind.h>

#include "bridge.hpp"
#include "call_args.hpp"
#include "codec.hpp"
#include "core/log.hpp"
#include "errors.hpp"
#include "executor.hpp"
#include "generator_threads.hpp"

namespace nb = nanobind;

namespace korvane::python {
namespace {

constexpr std::string_view kTarget = "_core::actor";

using actor::StreamItem;

// Holding the lock, with a Python error set: takes it as an exception instance.
PyRef take_exception() { return std::move(bridge::outcome_from_error().object); }

// Holding the lock: the stream item for one yielded value; an item that cannot
// be encoded ends the stream with an error item.
StreamItem encode_item(PyObject* value, bool& last) {
  try {
    return encode_python_payload(value);
  } catch (...) {
    set_error_from_current_exception();
    PyRef exception = take_exception();
    last = true;
    return RuntimeError::other("Generator error: " + exception_text(exception.get()));
  }
}

// Closes a generator that will not be drained, on an executor thread: its
// finally blocks are Python code, which the caller's thread (a runtime
// thread) does not run. The stream ends once the generator is closed.
class CloseJob final : public PythonExecutor::Job {
 public:
  CloseJob(PyRef generator, ItemSender sender, std::shared_ptr<void> keep)
      : generator_(std::move(generator)), sender_(std::move(sender)), keep_(std::move(keep)) {}

  void run() override {
    with_gil([&] {
      PyObject* closed = PyObject_CallMethod(generator_.get(), "close", nullptr);
      if (closed == nullptr) PyErr_WriteUnraisable(generator_.get());
      Py_XDECREF(closed);
      generator_.reset();
    });
  }
  bool holds_lock() const noexcept override { return true; }

 private:
  PyRef generator_;
  ItemSender sender_;
  std::shared_ptr<void> keep_;
};

void close_generator(PyRef generator, ItemSender sender, std::shared_ptr<void> keep) {
  auto job = std::make_unique<CloseJob>(std::move(generator), std::move(sender), std::move(keep));
  try {
    if (PythonExecutor::global().submit(std::move(job))) return;
  } catch (const std::runtime_error&) {
    // No executor could be started either.
  }
  // Dropped unrun: the generator, released on this thread, is closed by its
  // release unless something else still holds it.
}

// Holding the lock: closes the generator, so that its finally blocks run
// here; what it raises while closing is reported as unraisable.
void close_here(PyObject* generator) {
  PyObject* closed = PyObject_CallMethod(generator, "close", nullptr);
  if (closed == nullptr) PyErr_WriteUnraisable(generator);
  Py_XDECREF(closed);
}

// The job that drains a plain generator on a thread of its own (see
// generator_threads.hpp). While the stream has room it advances the generator
// holding the lock, a buffer's worth of items at most before it lets others
// have the lock; while the stream is full it waits without the lock, so that
// the stream's reader, which may need the lock to read, gets on. A stop ends
// it before the next item, or its wait for room, and it closes the generator.
class PlainDrainJob final : public GeneratorThreads::Job {
 public:
  PlainDrainJob(PyRef generator, ItemSender sender, DrainStop stop, std::shared_ptr<void> keep)
      : generator_(std::move(generator)),
        sender_(std::move(sender)),
        stop_(std::move(stop)),
        keep_(std::move(keep)) {}

  // No thread could be started for the generator: its stream, still empty,
  // ends with an error item that says why, and the generator is closed.
  void refused(const std::string& reason) override {
    KLOG_ERROR(kTarget, fmt::format("Generator iteration error: {}", debug_form(ExecutorError::ChannelClosed)));
    (void)sender_.try_send(RuntimeError::other("no thread could be started for the generator: " + reason));
    close_generator(std::move(generator_), std::move(sender_), std::move(keep_));
  }

  void run() override {
    KeptLock lock;
    try {
      drain(lock);
    } catch (abi::__forced_unwind&) {
      // Python code of the generator gave the lock up and the interpreter
      // ended this thread when it asked for it back.
      lock.abandon();
      (void)generator_.release();
      throw;
    }
  }

 private:
  void drain(KeptLock& lock) {
    for (;;) {
      // Without the lock the interpreter is shutting down: the generator is
      // left to the process's end.
      if (!lock.acquire()) {
        (void)generator_.release();
        return;
      }
      std::optional<StreamItem> waiting;
      bool done = advance(waiting);
      if (done && !waiting) break;
      lock.release();
      if (waiting && !send_when_roomy(*waiting, done)) {
        // The stop ended the wait for room (a reader gone takes nothing). The
        // generator's last item, the error it ended with before the stop,
        // goes past the capacity; any other is dropped, and the stop's error
        // takes its place.
        if (done) {
          (void)sender_.send_last(std::move(*waiting));
        } else {
          cut_ = stop_.token.is_cancelled();
        }
        done = true;
      }
      if (done) {
        if (!lock.acquire()) {
          (void)generator_.release();
          if (cut_) end_stopped(sender_, stop_);
          return;
        }
        break;
      }
    }
    finish();
    if (cut_) end_stopped(sender_, stop_);
  }

  // Holding the lock: released here, so that a generator closed early runs
  // its finally blocks on the thread it ran on; closed first when stopped,
  // whoever else holds it.
  void finish() {
    if (stop_.token.is_cancelled()) close_here(generator_.get());
    generator_.reset();
  }

  // Not holding the lock: sends the item the full stream refused once the
  // stream's reader has taken half of what it holds, so that the generator,
  // woken once, yields that half in one hold of the lock, rather than being
  // woken, and taking the lock, for each item the reader takes. The last item
  // goes as soon as there is room. False when the reader has gone or the
  // draining was stopped.
  bool send_when_roomy(StreamItem& item, bool last) {
    const std::size_t room = last ? 1 : kGeneratorBuffer / 2;
    for (;;) {
      if (!sender_.blocking_wait_for_room(room, &stop_.token)) return false;
      auto refused = sender_.try_send(std::move(item));
      if (!refused) return true;
      if (*refused == runtime::TrySendError::Closed) return false;
    }
  }

  // Holding the lock: sends what the generator yields while the stream has
  // room. `waiting` takes the item the full stream refused; true when the
  // stream ends (after that item, if any), or the draining was stopped.
  bool advance(std::optional<StreamItem>& waiting) {
    for (std::size_t n = 0; n < kGeneratorBuffer; ++n) {
      if (stop_.token.is_cancelled()) {
        cut_ = true;
        return true;
      }
      bool last = false;
      std::optional<StreamItem> item;
      PyObject* value = PyIter_Next(generator_.get());
      if (value == nullptr) {
        if (!PyErr_Occurred()) return true;
        PyRef exception = take_exception();
        item.emplace(RuntimeError::other("Generator error: " + exception_text(exception.get())));
        last = true;
      } else {
        nb::object owned = nb::steal(value);
        item.emplace(encode_item(value, last));
      }
      auto refused = sender_.try_send(std::move(*item));
      if (refused && *refused == runtime::TrySendError::Closed) return true;
      if (refused) {
        waiting = std::move(item);
        return last;
      }
      if (last) return true;
    }
    return false;
  }

  PyRef generator_;
  ItemSender sender_;
  DrainStop stop_;
  std::shared_ptr<void> keep_;
  // The stop ended the draining before the generator finished.
  bool cut_ = false;
};

// Holding the lock: whether the exception is asyncio's CancelledError.
bool is_cancelled_error(PyObject* exception) {
  static PyObject* cancelled_error = nullptr;
  if (cancelled_error == nullptr) {
    PyObject* asyncio = PyImport_ImportModule("asyncio");
    if (asyncio != nullptr) {
      cancelled_error = PyObject_GetAttrString(asyncio, "CancelledError");
      Py_DECREF(asyncio);
    }
    if (cancelled_error == nullptr) {
      PyErr_Clear();
      return false;
    }
  }
  return PyErr_GivenExceptionMatches(exception, cancelled_error) != 0;
}

}  // namespace

void end_stopped(const ItemSender& sender, const DrainStop& stop) {
  (void)sender.send_last(StreamItem(stop.error));
}

void drain_plain(PyRef generator, ItemSender sender, DrainStop stop, std::shared_ptr<void> keep) {
  GeneratorThreads::global().run(
      std::make_unique<PlainDrainJob>(std::move(generator), std::move(sender), std::move(stop), std::move(keep)));
}

AsyncStep async_step(PyObject* value, PyObject* exception) {
  AsyncStep step;
  if (exception != nullptr) {
    step.last = true;
    step.cancelled = is_cancelled_error(exception);
    if (!PyErr_GivenExceptionMatches(exception, PyExc_StopAsyncIteration)) {
      step.item.emplace(RuntimeError::other("Generator error: " + exception_text(exception)));
    }
    return step;
  }
  step.item.emplace(encode_item(value, step.last));
  return step;
}

AsyncStep closed_step(PyObject*, PyObject* exception) {
  if (exception != nullptr && !PyErr_GivenExceptionMatches(exception, PyExc_StopAsyncIteration)) {
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exception)), exception);
    PyErr_WriteUnraisable(nullptr);
  }
  return AsyncStep{std::nullopt, true};
}

std::optional<AsyncStep> start_next(PyObject* generator, AsyncCall call,
                                    const std::function<void(PyObject*)>& schedule) {
  const char* method = call == AsyncCall::Next ? "__anext__" : "aclose";
  PyObject* next = PyObject_CallMethod(generator, method, nullptr);
  if (next == nullptr) {
    if (call == AsyncCall::Close) {
      PyErr_WriteUnraisable(generator);
    } else {
      PyErr_Clear();
    }
    return AsyncStep{std::nullopt, true};
  }
  nb::object owned = nb::steal(next);
  try {
    schedule(next);
    return std::nullopt;
  } catch (...) {
    set_error_from_current_exception();
    PyRef exception = take_exception();
    AsyncStep refused;
    refused.item.emplace(RuntimeError::other("Generator error: " + exception_text(exception.get())));
    refused.last = true;
    return refused;
  }
}

runtime::Task<void> drain_async(PyRef generator, StartStep start_step, ItemSender sender, DrainStop stop) {
  using namespace boost::asio::experimental::awaitable_operators;
  while (!stop.token.is_cancelled()) {
    // This frame holds the generator until the step is done.
    runtime::OneshotReceiver<AsyncStep> pending = start_step(generator.get(), AsyncCall::Next);
    std::optional<AsyncStep> step = co_await pending.recv();
    if (!step) {
      // Lost: its loop went away, or the give-up of a stopped actor cancelled
      // it before it began (the generator, not advanced, is closed then).
      if (!stop.token.is_cancelled()) co_return;
      break;
    }
    if (step->cancelled && stop.token.is_cancelled()) {
      // The give-up cancelled the step under way: the generator has unwound,
      // and the stop cut its stream.
      end_stopped(sender, stop);
      co_return;
    }
    if (step->item) {
      // An item made while the stop came goes if the stream has room.
      auto refused = sender.try_send(std::move(*step->item));
      if (refused == runtime::TrySendError::Closed) co_return;
      // A last item is the error the generator ended with.
      std::optional<KorvaneError> last_error;
      if (refused && step->last && !step->item->ok()) last_error = step->item->error();
      bool dropped = refused && stop.token.is_cancelled();
      if (refused && !dropped) {
        // Full: wait for room, or for the stop. Named locals: g++ 12
        // miscompiles temporaries made inside a co_await expression.
        auto sending = sender.send(std::move(*step->item));
        auto stopping = stop.token.cancelled();
        auto sent = co_await (std::move(sending) || std::move(stopping));
        if (sent.index() == 0 && !std::get<0>(sent)) co_return;
        dropped = sent.index() == 1;
      }
      if (dropped && step->last) {
        // The generator ended before the stop: its error goes past the
        // capacity.
        if (last_error) (void)sender.send_last(StreamItem(std::move(*last_error)));
        co_return;
      }
    }
    // An exhausted or failed generator has nothing to close.
    if (step->last) co_return;
  }
  runtime::OneshotReceiver<AsyncStep> closing = start_step(generator.get(), AsyncCall::Close);
  (void)co_await closing.recv();
  end_stopped(sender, stop);
}

}  // namespace korvane::python
