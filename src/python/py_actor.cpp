#include "py_actor.hpp"

#include <functional>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>
#include <nanobind/nanobind.h>

#include "bridge.hpp"
#include "call_args.hpp"
#include "codec.hpp"
#include "core/log.hpp"
#include "core/runtime/channel.hpp"
#include "core/runtime/latch.hpp"
#include "core/runtime/oneshot.hpp"
#include "core/runtime/runtime.hpp"
#include "core/system/actor_system.hpp"
#include "core/system/lifecycle.hpp"
#include "core/zerocopy.hpp"
#include "errors.hpp"
#include "executor.hpp"
#include "generator_drain.hpp"
#include "ids.hpp"
#include "message.hpp"
#include "streams.hpp"

namespace nb = nanobind;

namespace korvane::python {
namespace {

using actor::Message;
using actor::StreamItem;

// --- Python objects kept for the life of the process ----------------------------

struct Statics {
  PyObject* run_coroutine_threadsafe = nullptr;
  PyObject* iscoroutine = nullptr;
  PyObject* iscoroutinefunction = nullptr;
  PyObject* format_exception = nullptr;
  PyTypeObject* coroutine_type = nullptr;
  PyTypeObject* generator_type = nullptr;
  PyTypeObject* async_generator_type = nullptr;
  // drive(awaitable, done): see the driver's source below.
  PyObject* drive = nullptr;
  PyTypeObject* done_type = nullptr;
  // Interned names.
  PyObject* create_task = nullptr;
  PyObject* receive = nullptr;
};

PyObject* attr_of(const char* module, const char* name) {
  nb::object m = check(PyImport_ImportModule(module));
  return check(PyObject_GetAttrString(m.ptr(), name)).release().ptr();
}

// The task that runs a coroutine of an actor awaits it and reports its end
// from inside the same step, through `done(value, exception)`: the reply does
// not wait for the loop's next turn, as a done-callback would. An exception is
// the reply's, not the task's; cancellation and exits still end the task.
constexpr const char* kDriveSource = R"(
async def drive(awaitable, done):
    try:
        value = await awaitable
    except BaseException as exception:
        done(None, exception)
        if not isinstance(exception, Exception):
            raise
    else:
        done(value, None)
)";

PyObject* make_drive() {
  nb::object globals = check(PyDict_New());
  if (PyDict_SetItemString(globals.ptr(), "__builtins__", PyEval_GetBuiltins()) < 0) throw PyErrorSet{};
  nb::object ran = check(PyRun_String(kDriveSource, Py_file_input, globals.ptr(), globals.ptr()));
  PyObject* drive = PyDict_GetItemString(globals.ptr(), "drive");
  if (drive == nullptr) raise(PyExc_RuntimeError, "the coroutine driver could not be made");
  Py_INCREF(drive);
  return drive;
}

// What `done` does with the end of a coroutine, holding the lock on the loop's
// thread: exactly one of value and exception is not null.
class Completion {
 public:
  virtual ~Completion() = default;
  virtual void complete(PyObject* value, PyObject* exception) = 0;
};

// The `done` a driver is given; the completion runs once. With a loop (one
// that has an inbox), the loop then lingers for the answer to what the
// completion sent.
struct DoneCall {
  PyObject_HEAD
  Completion* completion;
  PyObject* loop;

  static PyObject* call(PyObject* self, PyObject* args, PyObject* kwargs) {
    if (kwargs != nullptr || !PyTuple_Check(args) || PyTuple_GET_SIZE(args) != 2) {
      PyErr_SetString(PyExc_TypeError, "done(value, exception)");
      return nullptr;
    }
    auto* done = reinterpret_cast<DoneCall*>(self);
    std::unique_ptr<Completion> completion(std::exchange(done->completion, nullptr));
    if (!completion) Py_RETURN_NONE;
    try {
      PyObject* exception = PyTuple_GET_ITEM(args, 1);
      if (exception == Py_None) {
        completion->complete(PyTuple_GET_ITEM(args, 0), nullptr);
      } else {
        completion->complete(nullptr, exception);
      }
    } catch (...) {
      return set_error_from_current_exception();
    }
    completion.reset();
    if (done->loop != nullptr) bridge::linger(done->loop);
    Py_RETURN_NONE;
  }

  static void dealloc(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    auto* done = reinterpret_cast<DoneCall*>(self);
    delete done->completion;
    Py_XDECREF(done->loop);
    PyObject_Free(self);
    Py_DECREF(type);
  }
};

PyTypeObject* make_done_type() {
  static PyType_Slot slots[] = {
      {Py_tp_call, reinterpret_cast<void*>(DoneCall::call)},
      {Py_tp_dealloc, reinterpret_cast<void*>(DoneCall::dealloc)},
      {0, nullptr},
  };
  static PyType_Spec spec = {"korvane._core._ActorDone", static_cast<int>(sizeof(DoneCall)), 0, Py_TPFLAGS_DEFAULT,
                             slots};
  return reinterpret_cast<PyTypeObject*>(check(PyType_FromSpec(&spec)).release().ptr());
}

// Holding the lock. Throws PyErrorSet when asyncio cannot be loaded.
const Statics& statics() {
  static Statics s;
  if (s.run_coroutine_threadsafe == nullptr) {
    Statics made;
    made.iscoroutine = attr_of("asyncio", "iscoroutine");
    made.iscoroutinefunction = attr_of("inspect", "iscoroutinefunction");
    made.format_exception = attr_of("traceback", "format_exception");
    made.coroutine_type = reinterpret_cast<PyTypeObject*>(attr_of("types", "CoroutineType"));
    made.generator_type = reinterpret_cast<PyTypeObject*>(attr_of("types", "GeneratorType"));
    made.async_generator_type = reinterpret_cast<PyTypeObject*>(attr_of("types", "AsyncGeneratorType"));
    made.drive = make_drive();
    made.done_type = make_done_type();
    made.create_task = interned("create_task");
    made.receive = interned("receive");
    made.run_coroutine_threadsafe = attr_of("asyncio", "run_coroutine_threadsafe");
    s = made;
  }
  return s;
}

// Holding the lock: whether the object is a coroutine to await. Generators
// never are, whatever asyncio.iscoroutine says of them.
bool is_coroutine(PyObject* value) {
  const Statics& s = statics();
  PyTypeObject* type = Py_TYPE(value);
  if (type == s.coroutine_type) return true;
  if (type == s.generator_type || type == s.async_generator_type || is_plain_builtin(value)) return false;
  nb::object answer = check(PyObject_CallOneArg(s.iscoroutine, value));
  const int truth = PyObject_IsTrue(answer.ptr());
  if (truth < 0) throw PyErrorSet{};
  return truth == 1;
}

// Holding the lock, with a Python error set: takes it as an exception instance.
PyRef take_exception() { return std::move(bridge::outcome_from_error().object); }

// --- coroutines on the event loop ---------------------------------------------------

// What a job hands back: its outcome, or the channel on which it comes once a
// coroutine the job scheduled is done.
template <class T>
using Step = std::variant<T, runtime::OneshotReceiver<T>>;

// Where the outcome of one operation goes, once: the operation's own end or,
// for a receive, a stop that gives up on the actor first. Any thread.
template <class T>
struct SlotState {
  std::mutex mu;
  std::optional<runtime::OneshotSender<T>> sender;
  // Set for a receive: the loop's task (`on_loop`) or the concurrent future
  // that runs its coroutine, kept until the outcome is sent so that a stop
  // that gives up on the actor can cancel it.
  bool keeps_running = false;
  bool on_loop = false;
  PyRef running;
  // Set when a cancel came before what runs the coroutine was kept: it is
  // cancelled as soon as it is.
  bool cancel_wanted = false;
  // For a receive: counts the receive as running (see ReceiveWatch::hold) for
  // as long as anything that runs or awaits its Python code holds the slot.
  // For a step of an async generator: keeps the step listed for a give-up to
  // cancel (see ReceiveWatch::list_step) while the slot lives.
  std::shared_ptr<void> work;
};

template <class T>
using Slot = std::shared_ptr<SlotState<T>>;

template <class T>
Slot<T> make_slot(runtime::OneshotSender<T> sender, bool keeps_running = false) {
  auto slot = std::make_shared<SlotState<T>>();
  slot->sender.emplace(std::move(sender));
  slot->keeps_running = keeps_running;
  return slot;
}

template <class T>
bool is_open(const Slot<T>& slot) {
  std::lock_guard lock(slot->mu);
  return slot->sender.has_value();
}

// Holding the lock, on the loop's thread for a task: cancels what runs a
// coroutine.
void cancel_now(PyObject* running) {
  PyObject* done = PyObject_CallMethod(running, "cancel", nullptr);
  if (done == nullptr) PyErr_Clear();
  Py_XDECREF(done);
}

// Holding the lock, on the loop's thread for a task: what runs the slot's
// coroutine (a new reference), kept while the outcome is still to come when
// the slot keeps it; cancelled at once when a cancel came first.
template <class T>
void keep_running(const Slot<T>& slot, PyObject* running, bool on_loop) {
  PyRef owned = PyRef::steal(running);
  bool cancel = false;
  {
    std::lock_guard lock(slot->mu);
    if (!slot->keeps_running || !slot->sender) return;
    cancel = slot->cancel_wanted;
    if (!cancel) {
      std::swap(slot->running, owned);
      slot->on_loop = on_loop;
    }
  }
  if (cancel) cancel_now(owned.get());
}

// Any thread, not holding the lock: cancels what runs a coroutine, a task on
// its loop's thread (through the loop's inbox), a concurrent future anywhere.
void cancel_running(PyRef running, bool on_loop, const std::shared_ptr<bridge::LoopInbox>& inbox) {
  auto cancel = bridge::loop_call([running = std::move(running)](bool) mutable {
    cancel_now(running.get());
    running.reset();
  });
  if (on_loop && inbox) {
    bridge::post(*inbox, std::move(cancel));
  } else {
    with_gil([&] { cancel->run(false); });
  }
}

// Any thread, not holding the lock: cancels the coroutine of a slot whose
// outcome is still to come, leaving the outcome to the coroutine's end; the
// coroutine not yet kept is cancelled once it is.
template <class T>
void cancel_pending(SlotState<T>& slot, const std::shared_ptr<bridge::LoopInbox>& inbox) {
  PyRef running;
  bool on_loop = false;
  {
    std::lock_guard lock(slot.mu);
    if (!slot.sender) return;
    if (!slot.running) {
      slot.cancel_wanted = true;
      return;
    }
    std::swap(running, slot.running);
    on_loop = slot.on_loop;
  }
  cancel_running(std::move(running), on_loop, inbox);
}

// What a slot held, taken out under its lock, so that it is used (and what
// runs the coroutine released) after the lock: no sender once sent before.
template <class T>
struct TakenSlot {
  std::optional<runtime::OneshotSender<T>> sender;
  PyRef running;
  bool on_loop = false;
};

template <class T>
TakenSlot<T> take(SlotState<T>& slot) {
  TakenSlot<T> taken;
  std::lock_guard lock(slot.mu);
  taken.sender.swap(slot.sender);
  std::swap(taken.running, slot.running);
  taken.on_loop = slot.on_loop;
  return taken;
}

// Sends once; later sends are dropped.
template <class T>
void send_once(const Slot<T>& slot, T outcome) {
  TakenSlot<T> taken = take(*slot);
  if (taken.sender) std::move(*taken.sender).send(std::move(outcome));
}

template <class T, class Complete>
class SlotCompletion final : public Completion {
 public:
  SlotCompletion(Slot<T> slot, Complete complete) : slot_(std::move(slot)), complete_(std::move(complete)) {}
  void complete(PyObject* value, PyObject* exception) override {
    if (is_open(slot_)) send_once<T>(slot_, complete_(value, exception));
  }

 private:
  Slot<T> slot_;
  Complete complete_;
};

// Holding the lock: the driver of the coroutine, whose end `complete(value,
// exception)` makes into the outcome sent on the slot. `lingering_loop`: the
// loop the driver runs on when it has an inbox, else null. Throws PyErrorSet.
template <class T, class Complete>
nb::object driver(PyObject* coroutine, Slot<T> slot, Complete complete, PyObject* lingering_loop = nullptr) {
  const Statics& s = statics();
  auto* done = PyObject_New(DoneCall, s.done_type);
  if (done == nullptr) throw PyErrorSet{};
  done->completion = nullptr;
  done->loop = lingering_loop;
  Py_XINCREF(lingering_loop);
  done->completion = new SlotCompletion<T, Complete>(std::move(slot), std::move(complete));
  nb::object owned = nb::steal(reinterpret_cast<PyObject*>(done));
  return check(PyObject_CallFunctionObjArgs(s.drive, coroutine, owned.ptr(), nullptr));
}

// Holding the lock, with an error set that it keeps: closes coroutines that
// were made but will never run.
void close_unstarted(PyObject* first, PyObject* second) {
  PyObject *type, *value, *traceback;
  PyErr_Fetch(&type, &value, &traceback);
  for (PyObject* coroutine : {first, second}) {
    PyObject* closed = PyObject_CallMethod(coroutine, "close", nullptr);
    if (closed == nullptr) PyErr_Clear();
    Py_XDECREF(closed);
  }
  PyErr_Restore(type, value, traceback);
}

// Holding the lock on the thread of a loop that has an inbox: runs the
// coroutine as a task of the loop. Throws PyErrorSet when it cannot.
template <class T, class Complete>
void start_task(PyObject* coroutine, PyObject* loop, Slot<T> slot, Complete complete) {
  const Slot<T> slot_of_driver = slot;
  nb::object drive = driver<T>(coroutine, std::move(slot), std::move(complete), loop);
  PyObject* task = PyObject_CallMethodOneArg(loop, statics().create_task, drive.ptr());
  if (task == nullptr) {
    // A closed loop: neither coroutine will run; closed, they are not
    // reported as never awaited.
    close_unstarted(drive.ptr(), coroutine);
    throw PyErrorSet{};
  }
  keep_running(slot_of_driver, task, true);
}

// Holding the lock: schedules the coroutine on the actor's loop, through the
// loop's inbox when it has one; when it is done, `complete` makes the outcome
// sent on the slot. Throws PyErrorSet when it cannot be scheduled.
template <class T, class Complete>
void schedule_on_loop(PyObject* coroutine, const ActorObjects& objects, const Slot<T>& slot, Complete complete) {
  if (objects.inbox) {
    bridge::post(*objects.inbox, bridge::loop_call([coroutine = PyRef::borrow(coroutine), loop = objects.loop, slot,
                                                     complete](bool) mutable {
      try {
        start_task<T>(coroutine.get(), loop.get(), slot, complete);
      } catch (...) {
        set_error_from_current_exception();
        PyRef exception = take_exception();
        send_once<T>(slot, complete(nullptr, exception.get()));
      }
    }));
    return;
  }
  nb::object drive = driver<T>(coroutine, slot, std::move(complete));
  PyObject* future =
      PyObject_CallFunctionObjArgs(statics().run_coroutine_threadsafe, drive.ptr(), objects.loop.get(), nullptr);
  if (future == nullptr) {
    close_unstarted(drive.ptr(), coroutine);
    throw PyErrorSet{};
  }
  keep_running(slot, future, false);
}

// The same, with the outcome sent on the returned channel.
template <class T, class Complete>
runtime::OneshotReceiver<T> schedule_on_loop(PyObject* coroutine, const ActorObjects& objects, Complete complete) {
  auto [sender, receiver] = runtime::oneshot<T>();
  schedule_on_loop<T>(coroutine, objects, make_slot(std::move(sender)), std::move(complete));
  return std::move(receiver);
}

// The outcome of a step, waiting for its coroutine when it has one; absent
// when the coroutine's outcome was lost (its loop went away).
template <class T>
runtime::Task<std::optional<T>> settle(Step<T> step) {
  if (auto* ready = std::get_if<0>(&step)) co_return std::move(*ready);
  auto received = co_await std::get<1>(step).recv();
  co_return received;
}

KorvaneError executor_error(ExecutorError error) {
  return RuntimeError::other(fmt::format("Python executor error: {}", debug_form(error)));
}

KorvaneError shutting_down() { return RuntimeError::other("Python interpreter is shutting down"); }

// --- on_start and on_stop ---------------------------------------------------------------

// Absent on success, else the error text.
using HookOutcome = std::optional<std::string>;

struct Hook {
  const char* name;
  const char* error_prefix;
};
constexpr Hook kOnStart{"on_start", "Python on_start error: "};
constexpr Hook kOnStop{"on_stop", "Python on_stop error: "};

HookOutcome hook_failure(const Hook& hook, PyObject* exception) {
  return std::string(hook.error_prefix) + exception_debug(exception);
}

Step<HookOutcome> run_hook_locked(const ActorObjects& objects, const Hook& hook,
                                  std::optional<actor::ActorId> actor_id) {
  PyObject* method = PyObject_GetAttrString(objects.object.get(), hook.name);
  if (method == nullptr) {
    PyErr_Clear();
    return HookOutcome();
  }
  nb::object owned_method = nb::steal(method);
  try {
    nb::object result;
    if (actor_id) {
      nb::object id = check(new_actor_id(*actor_id));
      result = check(PyObject_CallOneArg(method, id.ptr()));
    } else {
      result = check(PyObject_CallNoArgs(method));
    }
    if (!is_coroutine(result.ptr())) return HookOutcome();
    return schedule_on_loop<HookOutcome>(result.ptr(), objects,
                                         [hook](PyObject*, PyObject* exception) -> HookOutcome {
                                           if (exception == nullptr) return std::nullopt;
                                           return hook_failure(hook, exception);
                                         });
  } catch (...) {
    set_error_from_current_exception();
    PyRef exception = take_exception();
    return hook_failure(hook, exception.get());
  }
}

runtime::Task<Result<void>> run_hook(std::shared_ptr<const ActorObjects> objects, Hook hook,
                                     std::optional<actor::ActorId> actor_id) {
  // The job is a named local: g++ 12 miscompiles closures made inside a
  // co_await expression.
  auto job = [objects, hook, actor_id]() -> Step<HookOutcome> {
    std::optional<Step<HookOutcome>> step;
    if (!with_gil([&] { step.emplace(run_hook_locked(*objects, hook, actor_id)); })) {
      return HookOutcome(shutting_down().display());
    }
    return std::move(*step);
  };
  auto executed = co_await PythonExecutor::global().execute(std::move(job), true);
  if (auto* error = std::get_if<ExecutorError>(&executed)) co_return executor_error(*error);
  auto outcome = co_await settle(std::move(std::get<0>(executed)));
  if (!outcome) co_return executor_error(ExecutorError::TaskCancelled);
  if (*outcome) co_return RuntimeError::other(std::move(**outcome));
  co_return Result<void>();
}

// --- receive ----------------------------------------------------------------------------

struct GeneratorReply {
  PyRef generator;
  bool is_async = false;
};
using Response = std::variant<Message, GeneratorReply>;
using ReceiveOutcome = Result<Response>;

// Holding the lock, with the exception of receive (or of classifying its
// result) set: the ActorError it converts to.
ReceiveOutcome receive_failure() {
  PyRef exception = take_exception();
  if (auto error = convert_python_exception_to_actor_error(exception.get())) return KorvaneError(std::move(*error));
  PyRef conversion = take_exception();
  return KorvaneError(RuntimeError::other(exception_text(conversion.get())));
}

// Holding the lock: the reply a result of receive makes. Throws PyErrorSet.
Response classify(PyObject* result) {
  if (result == Py_None) return Message::single("", Bytes{});
  // The common results go straight to the codec: no type of the rules below.
  if (is_plain_builtin(result)) return encode_python_payload(result);
  const Statics& s = statics();
  if (Py_TYPE(result) == s.generator_type || Py_TYPE(result) == s.async_generator_type) {
    return GeneratorReply{PyRef::borrow(result), Py_TYPE(result) == s.async_generator_type};
  }
  if (PyObject* qualname = PyType_GetQualName(Py_TYPE(result))) {
    nb::object owned = nb::steal(qualname);
    const char* text = PyUnicode_AsUTF8(qualname);
    if (text == nullptr) PyErr_Clear();
    const std::string_view name = text == nullptr ? "" : text;
    if (name == "generator" || name == "async_generator") {
      return GeneratorReply{PyRef::borrow(result), name == "async_generator"};
    }
  } else {
    PyErr_Clear();
  }
  if (auto* stream = native_if<PyStreamMessage>(result)) {
    auto receiver = take_receiver(*stream);
    if (!receiver) raise(PyExc_RuntimeError, "StreamMessage receiver already consumed");
    return Message::from_channel(stream->default_msg_type, std::move(*receiver));
  }
  if (auto* message = native_if<PyMessage>(result)) {
    if (message->stream) {
      raise_value_error("PyMessage with stream cannot be returned from receive(), use StreamMessage instead");
    }
    return Message::single(message->msg_type, message->payload.value_or(Bytes{}));
  }
  return encode_python_payload(result);
}

ReceiveOutcome classify_or_fail(PyObject* result) {
  try {
    return classify(result);
  } catch (...) {
    set_error_from_current_exception();
    return receive_failure();
  }
}

// The incoming message: as it came, or already decoded (a zero-copy stream,
// reassembled before the job).
using Incoming = std::variant<Message, PyRef>;

// Holding the lock, on the loop's thread: what a finished receive coroutine
// makes of its result or exception.
ReceiveOutcome complete_receive(PyObject* done, PyObject* exception) {
  if (exception != nullptr) {
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exception)), exception);
    return receive_failure();
  }
  return classify_or_fail(done);
}

// Holding the lock: the message as the Python value receive is called with,
// or the failure when it cannot be decoded (the object is then not called).
std::variant<nb::object, ReceiveOutcome> decode_incoming(Incoming incoming) {
  if (auto* message = std::get_if<Message>(&incoming)) {
    PyObject* decoded = decode_single(std::move(*message));
    if (decoded == nullptr) {
      PyRef exception = take_exception();
      return ReceiveOutcome(KorvaneError(RuntimeError::other(exception_text(exception.get()))));
    }
    return nb::steal(decoded);
  }
  return nb::borrow(std::get<PyRef>(incoming).get());
}

// Holding the lock: the object's receive called with the value.
nb::object call_receive(const ActorObjects& objects, nb::object value) {
  return check(PyObject_CallMethodOneArg(objects.object.get(), statics().receive, value.ptr()));
}

// Holding the lock: calls the object's receive and sends the outcome to the
// slot, at once or, through `run_coroutine`, once the coroutine receive
// returned is done.
template <class RunCoroutine>
void receive_into(const ActorObjects& objects, Incoming incoming, const Slot<ReceiveOutcome>& slot,
                  RunCoroutine run_coroutine) {
  auto decoded = decode_incoming(std::move(incoming));
  if (auto* failed = std::get_if<ReceiveOutcome>(&decoded)) return send_once(slot, std::move(*failed));
  try {
    nb::object result = call_receive(objects, std::move(std::get<nb::object>(decoded)));
    if (is_coroutine(result.ptr())) return run_coroutine(result.ptr());
    send_once(slot, classify_or_fail(result.ptr()));
  } catch (...) {
    set_error_from_current_exception();
    send_once(slot, receive_failure());
  }
}

// The receive job, on an executor thread holding the lock: a coroutine is
// scheduled on the actor's loop.
void receive_locked(const ActorObjects& objects, Incoming incoming, const Slot<ReceiveOutcome>& slot) {
  receive_into(objects, std::move(incoming), slot, [&](PyObject* coroutine) {
    schedule_on_loop<ReceiveOutcome>(coroutine, objects, slot, complete_receive);
  });
}

// A receive that is a coroutine function, all on the loop's thread holding the
// lock: the call only makes the coroutine, which runs as a task of the loop.
void receive_on_loop(const ActorObjects& objects, Incoming incoming, const Slot<ReceiveOutcome>& slot) {
  receive_into(objects, std::move(incoming), slot, [&](PyObject* coroutine) {
    start_task<ReceiveOutcome>(coroutine, objects.loop.get(), slot, complete_receive);
  });
}

// --- generators ---------------------------------------------------------------------------

// Lists the step with the actor's watch while the result lives: a give-up
// cancels the steps still pending.
std::shared_ptr<void> list_step(const ActorObjects& objects, const Slot<AsyncStep>& slot);

#ifdef KORVANE_TEST_HOOKS
// Test builds: while the gate holds, the steps of async generators are listed
// and then kept here, not started, until released; a test puts a give-up
// between the two.
struct StepGate {
  std::mutex mu;
  bool holding = false;
  std::vector<std::function<void()>> held;
};

StepGate& step_gate() {
  static StepGate gate;
  return gate;
}

// True when the gate holds the start.
template <class Begin>
bool hold_step(const Begin& begin) {
  StepGate& gate = step_gate();
  std::lock_guard lock(gate.mu);
  if (!gate.holding) return false;
  gate.held.emplace_back(begin);
  return true;
}
#endif

// Starts the next step (or the closing) of an async generator of the actor
// (see StartStep). The generator outlives the step: the draining task holds it
// until the step is done. The step's task (or concurrent future) is kept, so
// that an actor given up with the step still pending has it cancelled, as a
// coroutine receive is: the generator then unwinds with the CancelledError,
// and its stream ends with the actor's actor_stopped.
runtime::OneshotReceiver<AsyncStep> start_async_step(PyObject* generator, AsyncCall call,
                                                     const std::shared_ptr<const ActorObjects>& objects) {
  auto [step_sender, step_receiver] = runtime::oneshot<AsyncStep>();
  Slot<AsyncStep> slot = make_slot(std::move(step_sender), true);
  slot->work = list_step(*objects, slot);
  AsyncStep (*complete)(PyObject*, PyObject*) = async_step;
  if (call == AsyncCall::Close) complete = closed_step;
  auto begin = [generator, call, complete, objects, slot] {
    if (objects->inbox) {
      // The whole step happens on the loop's thread.
      bridge::post(*objects->inbox, bridge::loop_call([generator, call, complete, objects, slot](bool) {
        auto failed = start_next(generator, call, [&](PyObject* next) {
          start_task<AsyncStep>(next, objects->loop.get(), slot, complete);
        });
        if (failed) send_once<AsyncStep>(slot, std::move(*failed));
      }));
      return;
    }
    with_gil([&] {
      auto failed = start_next(generator, call, [&](PyObject* next) {
        schedule_on_loop<AsyncStep>(next, *objects, slot, complete);
      });
      if (failed) send_once<AsyncStep>(slot, std::move(*failed));
    });
  };
#ifdef KORVANE_TEST_HOOKS
  if (hold_step(begin)) return std::move(step_receiver);
#endif
  begin();
  return std::move(step_receiver);
}

// Counts Python code of the actor as running while the result lives (see
// ReceiveWatch::hold).
std::shared_ptr<void> hold_work(const ActorObjects& objects);
// Cancelled when the actor stops: ends the drainings of its generators, their
// streams with the actor's actor_stopped.
DrainStop drain_stop_of(const ActorObjects& objects);

// The reply; a generator's stream is drained by a task of its own.
Result<Message> reply_of(ReceiveOutcome outcome, const std::shared_ptr<const ActorObjects>& objects) {
  if (!outcome.ok()) return std::move(outcome).error();
  Response response = std::move(outcome).value();
  if (auto* message = std::get_if<Message>(&response)) return std::move(*message);
  auto channel = runtime::channel<StreamItem>(kGeneratorBuffer);
  auto [sender, receiver] = std::move(channel).value();
  auto& reply = std::get<GeneratorReply>(response);
  // The generator runs the actor's code until its draining ends; the actor's
  // stop ends the draining.
  auto work = hold_work(*objects);
  DrainStop stop = drain_stop_of(*objects);
  if (reply.is_async) {
    StartStep start_step = [objects, work = std::move(work)](PyObject* generator, AsyncCall call) {
      return start_async_step(generator, call, objects);
    };
    runtime::spawn(runtime::Runtime::get().local_or_next_executor(),
                   drain_async(std::move(reply.generator), std::move(start_step), std::move(sender), std::move(stop)));
  } else {
    drain_plain(std::move(reply.generator), std::move(sender), std::move(stop), std::move(work));
  }
  return Message::from_channel(zerocopy::kPickledType, std::move(receiver));
}

}  // namespace

#ifdef KORVANE_TEST_HOOKS
std::size_t hold_async_steps(bool holding) {
  StepGate& gate = step_gate();
  std::lock_guard lock(gate.mu);
  gate.holding = holding;
  return gate.held.size();
}

void release_async_steps() {
  std::vector<std::function<void()>> held;
  {
    StepGate& gate = step_gate();
    std::lock_guard lock(gate.mu);
    held.swap(gate.held);
  }
  for (auto& begin : held) begin();
}
#endif

namespace {

// --- receives of actors left behind -------------------------------------------------

runtime::Task<void> give_up_after_grace(std::weak_ptr<ReceiveWatch> weak, std::shared_ptr<runtime::detail::Latch> ended,
                                        std::optional<runtime::CancellationToken> node);

}  // namespace

// A stop cancels the actor's token, then waits a grace for the actor's task: 5 s
// in a node's shutdown, 30 s for a stop of the actor alone. A receive still
// running when the grace has passed is given up, so that its ask does not wait
// for ever: the ask fails with ActorStopped, so do the asks queued behind it,
// and the coroutine running the receive, if there is one, is cancelled. A sync
// receive cannot be stopped; its executor thread stays with it until it
// returns. The wait for the grace ends as soon as the actor has ended, which a
// stop usually finds at once.
//
// The watch also counts the Python code of the instance that is still running:
// a receive (its call, or the coroutine it made) until it has returned, and
// each generator it replied with until its draining has ended. The stop ends
// those drainings at their generators' next steps (streams()), closing the
// generators, and their streams with stopped(); a generator that a receive
// taken during the stop replies with ends so at once. on_stop never runs
// beside them: within the grace the stop waits
// for them, and once the actor is given up its on_stop runs when the last of
// them ends (see stop_after_work).
class ReceiveWatch : public std::enable_shared_from_this<ReceiveWatch> {
 public:
  explicit ReceiveWatch(std::shared_ptr<bridge::LoopInbox> inbox) : inbox_(std::move(inbox)) {}
  ReceiveWatch(const ReceiveWatch&) = delete;
  ReceiveWatch& operator=(const ReceiveWatch&) = delete;
  ~ReceiveWatch() {
    if (token_ && subscription_ != 0) token_->unsubscribe(subscription_);
  }

  // On the actor's task, at each receive: watches the actor's token from the
  // first one on. Its cancellation ends the instance's streams at once and
  // starts the grace.
  void arm(const actor::ActorContext& ctx) {
    if (token_) return;
    token_ = ctx.cancel_token();
    std::optional<runtime::CancellationToken> node;
    if (auto* system = dynamic_cast<system::ActorSystem*>(&ctx.system())) node = system->cancel_token();
    name_ = ctx.name() ? *ctx.name() : actor::to_string(ctx.actor_id());
    mailbox_.emplace(ctx.self_sender());
    subscription_ = token_->subscribe([weak = weak_from_this(), node = std::move(node)] {
      // A watch already gone had its actor end: nothing to give up.
      auto watch = weak.lock();
      if (!watch) return;
      watch->end_streams();
      runtime::spawn(runtime::Runtime::get().local_or_next_executor(),
                     give_up_after_grace(weak, watch->ended_latch(), node));
    });
  }

  // When the actor's task ends: there is nothing left to give up.
  void actor_ended() {
    std::shared_ptr<runtime::detail::Latch> latch;
    {
      std::lock_guard lock(mu_);
      ended_ = true;
      latch = ended_latch_;
    }
    if (latch) latch->set();
  }

  // Before a receive starts: false, tracking nothing, once the actor has been
  // given up (the receive then fails at once, and the envelopes still queued
  // go the same way).
  bool track(const std::shared_ptr<SlotState<ReceiveOutcome>>& slot) {
    std::lock_guard lock(mu_);
    if (given_up_) return false;
    current_ = slot;
    return true;
  }
  void untrack() {
    std::lock_guard lock(mu_);
    current_.reset();
  }

  KorvaneError stopped() const { return RuntimeError::actor_stopped(name_); }

  // The token that ends the drainings of the generators the instance replied
  // with; cancelled when the actor stops.
  const runtime::CancellationToken& streams() const { return streams_; }
  void end_streams() { streams_.cancel(); }

  // Any thread: fails the asks queued behind the receive in flight, then that
  // receive, if any, and cancels its coroutine; the receives that follow fail
  // at once. The queued asks go first: once its receive has failed, the
  // actor's task goes on, and may end, dropping what it finds still queued.
  // The steps of the instance's async generators still pending are cancelled
  // too: each ends its generator, and so its draining, once it has unwound.
  // A stop waiting for the instance's code to end waits no more.
  void give_up() {
    std::shared_ptr<SlotState<ReceiveOutcome>> slot;
    std::vector<std::weak_ptr<SlotState<AsyncStep>>> steps;
    std::shared_ptr<runtime::detail::Latch> settled;
    {
      std::lock_guard lock(mu_);
      given_up_ = true;
      slot = current_.lock();
      steps.reserve(steps_.size());
      for (const auto& [id, step] : steps_) steps.push_back(step);
      settled = settled_;
    }
    if (mailbox_) {
      for (auto& queued : mailbox_->take_queued()) std::move(queued.responder).send(stopped());
    }
    if (slot) fail_receive(*slot);
    for (const auto& weak : steps) {
      if (auto step = weak.lock()) cancel_pending(*step, inbox_);
    }
    if (settled) settled->set();
  }

  // Lists a step of an async generator of the instance while the result
  // lives, for a give-up to cancel. Once the actor is given up, the only
  // steps that start are the closings of generators whose last step ended
  // after all: those run.
  std::shared_ptr<void> list_step(const std::shared_ptr<SlotState<AsyncStep>>& slot) {
    std::uint64_t id = 0;
    {
      std::lock_guard lock(mu_);
      id = next_step_++;
      steps_.emplace(id, slot);
    }
    return std::shared_ptr<void>(nullptr, [weak = weak_from_this(), id](void*) {
      if (auto self = weak.lock()) self->forget_step(id);
    });
  }

  // Counts one piece of the instance's Python code as running while the
  // result lives.
  std::shared_ptr<void> hold() {
    {
      std::lock_guard lock(mu_);
      ++running_;
    }
    auto self = shared_from_this();
    return std::shared_ptr<void>(nullptr, [self](void*) { self->release(); });
  }

  // For the stop: a latch set once nothing of the instance runs or the actor
  // has been given up; none when either is so already.
  std::shared_ptr<runtime::detail::Latch> settled() {
    std::lock_guard lock(mu_);
    if (running_ == 0 || given_up_) return nullptr;
    if (!settled_) settled_ = std::make_shared<runtime::detail::Latch>();
    return settled_;
  }

  // For the stop of an actor given up: keeps the action for the moment
  // nothing of the instance runs any more, and returns true; false (the
  // action dropped) when that is so already.
  bool when_idle(std::function<void()> action) {
    std::lock_guard lock(mu_);
    if (running_ == 0) return false;
    when_idle_ = std::move(action);
    return true;
  }

 private:
  void fail_receive(SlotState<ReceiveOutcome>& slot) {
    auto [sender, running, on_loop] = take(slot);
    if (!sender) return;
    std::move(*sender).send(ReceiveOutcome(stopped()));
    if (running) cancel_running(std::move(running), on_loop, inbox_);
  }

  void forget_step(std::uint64_t id) {
    std::lock_guard lock(mu_);
    steps_.erase(id);
  }

  void release() {
    std::shared_ptr<runtime::detail::Latch> settled;
    std::function<void()> action;
    {
      std::lock_guard lock(mu_);
      if (--running_ != 0) return;
      settled = settled_;
      action = std::move(when_idle_);
      when_idle_ = nullptr;
    }
    if (settled) settled->set();
    if (action) action();
  }

  std::shared_ptr<bridge::LoopInbox> inbox_;
  runtime::CancellationToken streams_;
  // Used on the actor's task only.
  std::optional<runtime::CancellationToken> token_;
  std::uint64_t subscription_ = 0;
  // Set by arm, before the token can call back.
  std::string name_;
  std::optional<actor::MailboxSender> mailbox_;
  std::mutex mu_;
  std::weak_ptr<SlotState<ReceiveOutcome>> current_;
  // The async generators' steps under way, by a number of their own.
  std::unordered_map<std::uint64_t, std::weak_ptr<SlotState<AsyncStep>>> steps_;
  std::uint64_t next_step_ = 0;
  bool given_up_ = false;
  bool ended_ = false;
  // Made when a stop starts the grace, so that an actor never stopped holds
  // none; set when the actor ends.
  std::shared_ptr<runtime::detail::Latch> ended_latch_;
  // Pieces of the instance's code running, and what waits for them to end.
  std::size_t running_ = 0;
  std::shared_ptr<runtime::detail::Latch> settled_;
  std::function<void()> when_idle_;

  // The latch that the grace's wait races, set already when the actor has ended.
  std::shared_ptr<runtime::detail::Latch> ended_latch() {
    std::shared_ptr<runtime::detail::Latch> latch;
    bool ended = false;
    {
      std::lock_guard lock(mu_);
      if (!ended_latch_) ended_latch_ = std::make_shared<runtime::detail::Latch>();
      latch = ended_latch_;
      ended = ended_;
    }
    if (ended) latch->set();
    return latch;
  }
};

namespace {

runtime::Task<void> give_up_after_grace(std::weak_ptr<ReceiveWatch> weak, std::shared_ptr<runtime::detail::Latch> ended,
                                        std::optional<runtime::CancellationToken> node) {
  // The node's token is cancelled before its actors' in a shutdown.
  const bool shutdown = node && node->is_cancelled();
  const Duration grace = shutdown ? Duration(system::kShutdownGrace) : Duration(system::kStopGrace);
  const bool ended_in_time = co_await runtime::detail::Latch::wait_for(std::move(ended), grace);
  if (ended_in_time) co_return;
  if (auto watch = weak.lock()) watch->give_up();
}

std::shared_ptr<void> hold_work(const ActorObjects& objects) { return objects.watch->hold(); }
std::shared_ptr<void> list_step(const ActorObjects& objects, const Slot<AsyncStep>& slot) {
  return objects.watch->list_step(slot);
}
DrainStop drain_stop_of(const ActorObjects& objects) {
  return DrainStop{objects.watch->streams(), objects.watch->stopped()};
}

// The receive in flight, for its watch, while the receive's frame lives.
class Tracked {
 public:
  Tracked(const std::shared_ptr<ReceiveWatch>& watch, const Slot<ReceiveOutcome>& slot) : watch_(watch.get()) {
    if (watch_ != nullptr && !watch_->track(slot)) {
      refusal_ = watch_->stopped();
      watch_ = nullptr;
    }
  }
  Tracked(const Tracked&) = delete;
  Tracked& operator=(const Tracked&) = delete;
  ~Tracked() {
    if (watch_ != nullptr) watch_->untrack();
  }

  // Set when the actor has been given up: the receive fails with it at once.
  std::optional<KorvaneError>& refusal() { return refusal_; }

 private:
  ReceiveWatch* watch_;
  std::optional<KorvaneError> refusal_;
};

// A receive that is a coroutine function: the call, and the coroutine's run,
// happen on the loop's thread.
runtime::Task<Result<Message>> receive_on_loop_task(std::shared_ptr<const ActorObjects> objects, Incoming incoming) {
  auto [sender, receiver] = runtime::oneshot<ReceiveOutcome>();
  Slot<ReceiveOutcome> slot = make_slot(std::move(sender), true);
  Tracked tracked(objects->watch, slot);
  if (tracked.refusal()) co_return std::move(*tracked.refusal());
  slot->work = hold_work(*objects);
  auto call = bridge::loop_call([objects, incoming = std::move(incoming), slot](bool) mutable {
    receive_on_loop(*objects, std::move(incoming), slot);
  });
  bridge::post(*objects->inbox, std::move(call));
  slot.reset();
  auto outcome = co_await receiver.recv();
  if (!outcome) co_return executor_error(ExecutorError::TaskCancelled);
  co_return reply_of(std::move(*outcome), objects);
}

// The job of a receive that is no coroutine function.
class ReceiveJob final : public PythonExecutor::Job {
 public:
  ReceiveJob(std::shared_ptr<const ActorObjects> objects, Incoming incoming, Slot<ReceiveOutcome> slot)
      : objects_(std::move(objects)), incoming_(std::move(incoming)), slot_(std::move(slot)) {}
  void run() override {
    if (!with_gil([&] { receive_locked(*objects_, std::move(incoming_), slot_); })) {
      send_once(slot_, ReceiveOutcome(shutting_down()));
    }
  }
  bool holds_lock() const noexcept override { return true; }

 private:
  std::shared_ptr<const ActorObjects> objects_;
  Incoming incoming_;
  Slot<ReceiveOutcome> slot_;
};

// A receive that is no coroutine function, on an executor thread; a coroutine
// it returns all the same is awaited on the loop. A job dropped unrun drops
// the slot's last reference, and so its sender: the receive then fails.
runtime::Task<Result<Message>> receive_on_executor(std::shared_ptr<const ActorObjects> objects, Incoming incoming) {
  auto [sender, receiver] = runtime::oneshot<ReceiveOutcome>();
  Slot<ReceiveOutcome> slot = make_slot(std::move(sender), true);
  Tracked tracked(objects->watch, slot);
  if (tracked.refusal()) co_return std::move(*tracked.refusal());
  slot->work = hold_work(*objects);
  auto job = std::make_unique<ReceiveJob>(objects, std::move(incoming), std::move(slot));
  if (!PythonExecutor::global().submit(std::move(job))) co_return executor_error(ExecutorError::ChannelClosed);
  auto outcome = co_await receiver.recv();
  if (!outcome) co_return executor_error(ExecutorError::TaskCancelled);
  co_return reply_of(std::move(*outcome), objects);
}

runtime::Task<Result<Message>> receive_incoming(std::shared_ptr<const ActorObjects> objects, Incoming incoming) {
  if (objects->async_receive) return receive_on_loop_task(std::move(objects), std::move(incoming));
  return receive_on_executor(std::move(objects), std::move(incoming));
}

// A zero-copy stream: reassembled and decoded first.
runtime::Task<Result<Message>> receive_stream(std::shared_ptr<const ActorObjects> objects, Message message) {
  bridge::Outcome decoded = co_await decode_message_to_pyobject(std::move(message));
  if (decoded.is_error) {
    std::string text = "Python interpreter is shutting down";
    with_gil([&] { text = exception_text(decoded.object.get()); });
    co_return RuntimeError::other(std::move(text));
  }
  co_return co_await receive_incoming(std::move(objects), Incoming(std::move(decoded.object)));
}

// on_stop of an actor given up while its code still ran, once that code has
// ended; logged as the run loop logs a failed on_stop.
runtime::Task<void> deferred_stop(std::shared_ptr<const ActorObjects> objects, actor::ActorId actor_id) {
  auto stopped = co_await run_hook(objects, kOnStop, std::nullopt);
  if (!stopped) {
    KLOG_WARN("korvane_actor::system::runtime", "Actor stop error", {"actor_id", actor::to_string(actor_id)},
              {"error", stopped.error().display()});
  }
}

// on_stop never runs beside a receive of the instance or a generator it
// replied with. The actor's stop has ended the generators' drainings (at
// their next step, closing them: see ReceiveWatch::arm); within the stop's
// grace on_stop waits for them and the receive to end. An actor given up with
// code still running has on_stop run once that code has ended, and its task
// ends now, so that what is sent to it fails at once rather than waiting.
runtime::Task<Result<void>> stop_after_work(std::shared_ptr<const ActorObjects> objects, actor::ActorId actor_id) {
  if (auto settled = objects->watch->settled()) co_await runtime::detail::Latch::wait(std::move(settled));
  const bool deferred = objects->watch->when_idle([objects, actor_id] {
    runtime::spawn(runtime::Runtime::get().local_or_next_executor(), deferred_stop(objects, actor_id));
  });
  if (deferred) co_return Result<void>();
  co_return co_await run_hook(std::move(objects), kOnStop, std::nullopt);
}

// Holding the lock: whether the object's receive is a coroutine function.
bool has_async_receive(PyObject* object) {
  PyObject* method = PyObject_GetAttrString(object, "receive");
  if (method == nullptr) {
    PyErr_Clear();
    return false;
  }
  nb::object owned = nb::steal(method);
  PyObject* answer = PyObject_CallOneArg(statics().iscoroutinefunction, method);
  if (answer == nullptr) {
    PyErr_Clear();
    return false;
  }
  const bool yes = answer == Py_True;
  Py_DECREF(answer);
  return yes;
}

}  // namespace

PythonActorWrapper::PythonActorWrapper(PyRef object, PyRef loop, std::shared_ptr<bridge::LoopInbox> inbox) {
  bool async_receive = false;
  try {
    async_receive = inbox != nullptr && has_async_receive(object.get());
  } catch (...) {
    set_error_from_current_exception();
    PyErr_Clear();
  }
  auto watch = std::make_shared<ReceiveWatch>(inbox);
  objects_ = std::make_shared<const ActorObjects>(
      ActorObjects{std::move(object), std::move(loop), std::move(inbox), async_receive, std::move(watch)});
}

// The actor's task owns its wrapper: it ends with it.
PythonActorWrapper::~PythonActorWrapper() { objects_->watch->actor_ended(); }

runtime::Task<Result<void>> PythonActorWrapper::on_start(actor::ActorContext& ctx) {
  return run_hook(objects_, kOnStart, ctx.actor_id());
}

runtime::Task<Result<void>> PythonActorWrapper::on_stop(actor::ActorContext& ctx) {
  return stop_after_work(objects_, ctx.actor_id());
}

runtime::Task<Result<Message>> PythonActorWrapper::receive(Message message, actor::ActorContext& ctx) {
  // The common case, a single message to a receive that is no coroutine
  // function, stays in this frame; the others have coroutines of their own,
  // so that this frame stays small enough to be recycled.
  objects_->watch->arm(ctx);
  if (message.is_stream() && message.msg_type() == zerocopy::kDescriptorType) {
    return receive_stream(objects_, std::move(message));
  }
  return receive_incoming(objects_, std::move(message));
}

system::ActorFactory python_actor_factory(PyRef factory, PyRef loop, std::shared_ptr<bridge::LoopInbox> inbox) {
  auto shared = std::make_shared<const ActorObjects>(ActorObjects{std::move(factory), std::move(loop), std::move(inbox)});
  return [shared]() -> Result<system::ActorPtr> {
    std::optional<Result<system::ActorPtr>> made;
    with_gil([&] {
      PyObject* object = PyObject_CallNoArgs(shared->object.get());
      if (object == nullptr) {
        PyRef exception = take_exception();
        made.emplace(RuntimeError::other("Python factory error: " + exception_debug(exception.get())));
        return;
      }
      made.emplace(system::ActorPtr(std::make_unique<PythonActorWrapper>(
          PyRef::steal(object), PyRef::borrow(shared->loop.get()), shared->inbox)));
    });
    if (!made) return RuntimeError::other("Python factory error: the interpreter is shutting down");
    return std::move(*made);
  };
}

std::string exception_debug(PyObject* exception) {
  auto repr_of = [](PyObject* object) -> std::string {
    if (object == nullptr) return "None";
    PyObject* repr = PyObject_Repr(object);
    if (repr == nullptr) {
      PyErr_Clear();
      return "<repr failed>";
    }
    nb::object owned = nb::steal(repr);
    const char* text = PyUnicode_AsUTF8(repr);
    if (text == nullptr) {
      PyErr_Clear();
      return "<repr failed>";
    }
    return text;
  };
  std::string traceback = "None";
  PyObject* tb = PyException_GetTraceback(exception);
  if (tb != nullptr) {
    nb::object owned_tb = nb::steal(tb);
    PyObject* lines = nullptr;
    try {
      lines = PyObject_CallOneArg(statics().format_exception, exception);
    } catch (const PyErrorSet&) {
    }
    if (lines != nullptr) {
      nb::object owned = nb::steal(lines);
      nb::object empty = nb::steal(PyUnicode_FromString(""));
      PyObject* joined = empty.is_valid() ? PyUnicode_Join(empty.ptr(), lines) : nullptr;
      traceback = repr_of(joined);
      Py_XDECREF(joined);
    } else {
      PyErr_Clear();
      traceback = repr_of(tb);
    }
  }
  return fmt::format("PyErr {{ type: {}, value: {}, traceback: {} }}",
                     repr_of(reinterpret_cast<PyObject*>(Py_TYPE(exception))), repr_of(exception), traceback);
}

}  // namespace korvane::python
