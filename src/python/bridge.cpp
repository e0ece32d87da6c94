#include "bridge.hpp"

#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <vector>

#include "call_args.hpp"
#include "core/runtime/oneshot.hpp"
#include "spin.hpp"

namespace nb = nanobind;
using namespace nb::literals;

namespace korvane::python::bridge {

// Makes the type of the futures' cancellation watches; holding the lock.
void make_watch_type();

namespace {


// Leaked on purpose: module-level objects kept for the life of the process.
PyObject* g_get_running_loop = nullptr;
PyObject* g_copy_context = nullptr;
// An empty context, the one the futures' cancellation watches run in: they
// read no context variable, and the future would otherwise copy the caller's
// context for each of them.
PyObject* g_watch_context = nullptr;
// ("context",): the keyword names of add_done_callback(watch, context=...).
PyObject* g_context_kwnames = nullptr;
PyObject* g_settle = nullptr;
// Interned method and attribute names.
PyObject* g_done = nullptr;
PyObject* g_cancelled = nullptr;
PyObject* g_set_result = nullptr;
PyObject* g_set_exception = nullptr;
PyObject* g_create_future = nullptr;
PyObject* g_add_done_callback = nullptr;
PyObject* g_remove_done_callback = nullptr;
PyObject* g_inbox_attr = nullptr;
PyObject* g_ready_attr = nullptr;
PyObject* g_call_soon = nullptr;

PyObject* import_attr(const char* module, const char* name) {
  nb::object m = check(PyImport_ImportModule(module));
  return check(PyObject_GetAttrString(m.ptr(), name)).release().ptr();
}

using Ack = runtime::OneshotSender<bool>;
constexpr const char* kAckCapsule = "korvane.ack";

// On the loop: sets the value or exception unless the future is done; 1 when
// it was set, 0 when not. `watch` (may be null): a done-callback of the future
// that only acts on a cancellation, taken off before the value is set so that
// the loop does not run it for nothing. Throws PyErrorSet.
int settle(PyObject* future, PyObject* value, bool is_error, PyObject* watch = nullptr) {
  nb::object done = check(PyObject_CallMethodNoArgs(future, g_done));
  if (done.ptr() == Py_True) return 0;
  if (done.ptr() != Py_False) {
    const int truth = PyObject_IsTrue(done.ptr());
    if (truth < 0) throw PyErrorSet{};
    if (truth) return 0;
  }
  if (watch != nullptr) nb::object removed = check(PyObject_CallMethodOneArg(future, g_remove_done_callback, watch));
  nb::object set = check(PyObject_CallMethodOneArg(future, is_error ? g_set_exception : g_set_result, value));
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

// On the loop's thread, holding the lock: unless the future is done, runs the
// decision and sets its outcome; whether it ran. Throws PyErrorSet.
bool decide(PyObject* future, Decision& decision, PyObject* watch = nullptr) {
  nb::object done = check(PyObject_CallMethodNoArgs(future, g_done));
  const int truth = PyObject_IsTrue(done.ptr());
  if (truth < 0) throw PyErrorSet{};
  if (truth != 0) return false;
  Outcome outcome = decision.decide();
  nb::handle value = outcome.object ? nb::handle(outcome.object.get()) : nb::none();
  settle(future, value.ptr(), outcome.is_error, watch);
  return true;
}

// What a decision that reaches the loop through call_soon_threadsafe carries:
// the decision, and the sender through which the task hears whether it ran.
struct Decided {
  std::optional<Ack> ack;
  std::unique_ptr<Decision> decision;
};
constexpr const char* kDecidedCapsule = "korvane.decided";

// decide(future), bound to a capsule holding a Decided.
PyObject* decide_entry(PyObject* self, PyObject* future) {
  auto* decided = static_cast<Decided*>(PyCapsule_GetPointer(self, kDecidedCapsule));
  if (decided == nullptr) return nullptr;
  bool ran = false;
  try {
    // A decision runs once at most; what it holds goes now, not when the
    // loop drops the call.
    if (auto decision = std::move(decided->decision)) ran = decide(future, *decision);
  } catch (...) {
    set_error_from_current_exception();
  }
  if (decided->ack) std::move(*decided->ack).send(ran);
  decided->ack.reset();
  return PyErr_Occurred() ? nullptr : none();
}

PyMethodDef g_decide_def = {"decide", decide_entry, METH_O, nullptr};

void release_decided(PyObject* capsule) { delete static_cast<Decided*>(PyCapsule_GetPointer(capsule, kDecidedCapsule)); }

PyMethodDef g_settle_def = {"settle", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(settle_entry)),
                            METH_FASTCALL, nullptr};

void release_ack(PyObject* capsule) {
  delete static_cast<std::optional<Ack>*>(PyCapsule_GetPointer(capsule, kAckCapsule));
}

PyTypeObject* g_watch_type = nullptr;

void init_statics() {
  if (g_settle != nullptr) return;
  g_get_running_loop = import_attr("asyncio", "get_running_loop");
  g_copy_context = import_attr("contextvars", "copy_context");
  {
    nb::object context_type = check(import_attr("contextvars", "Context"));
    g_watch_context = check(PyObject_CallNoArgs(context_type.ptr())).release().ptr();
    g_context_kwnames = check(Py_BuildValue("(N)", interned("context"))).release().ptr();
  }
  g_done = interned("done");
  g_cancelled = interned("cancelled");
  g_set_result = interned("set_result");
  g_set_exception = interned("set_exception");
  g_create_future = interned("create_future");
  g_add_done_callback = interned("add_done_callback");
  g_remove_done_callback = interned("remove_done_callback");
  g_inbox_attr = interned("_korvane_inbox");
  g_ready_attr = interned("_ready");
  g_call_soon = interned("call_soon");
  make_watch_type();
  g_settle = check(PyCFunction_New(&g_settle_def, nullptr)).release().ptr();
}

}  // namespace

// Runs a call away from its loop, holding the lock; leaks it once the process
// is exiting.
static void run_elsewhere(std::unique_ptr<LoopCall> call) {
  if (!with_gil([&] {
        call->run(false);
        call.reset();
      })) {
    (void)call.release();
  }
}

class LoopInbox {
 public:
  explicit LoopInbox(int fd) : fd_(fd) {}
  LoopInbox(const LoopInbox&) = delete;
  LoopInbox& operator=(const LoopInbox&) = delete;
  ~LoopInbox() { ::close(fd_); }

  // Any thread: queues the call and wakes the loop unless a wake is pending.
  // Once the loop is closed, the call runs here at once, holding the lock, as
  // for a loop without an inbox (it then reports that the loop is closed).
  // Once the process is exiting, the call is dropped unrun (and leaked: its
  // destructor would touch Python objects) and no loop is woken.
  void post(std::unique_ptr<LoopCall> call) {
    if (!python::detail::enter_section()) {
      (void)call.release();
      return;
    }
    struct Leave {
      ~Leave() { python::detail::leave_section(); }
    } leave;
    bool wake = false;
    {
      std::lock_guard lock(mu_);
      if (!closed_) {
        calls_.push_back(std::move(call));
        wake = !signalled_;
        signalled_ = true;
        queued_.store(true, std::memory_order_release);
      }
    }
    if (call) {
      run_elsewhere(std::move(call));
      return;
    }
    if (wake) {
      const std::uint64_t one = 1;
      [[maybe_unused]] const auto written = ::write(fd_, &one, sizeof one);
    }
  }

  // The loop's thread, holding the lock: runs every queued call.
  void drain() {
    std::uint64_t count = 0;
    [[maybe_unused]] const auto read = ::read(fd_, &count, sizeof count);
    // The calls are taken into the spare list, whose storage (kept from the
    // last turn) the queue goes on with: queuing allocates nothing once the
    // lists have grown to the bursts they see. A drain inside a call of
    // another uses a list of its own.
    std::vector<std::unique_ptr<LoopCall>> own;
    std::vector<std::unique_ptr<LoopCall>>& calls = draining_ ? own : spare_;
    const bool outer = !std::exchange(draining_, true);
    {
      std::lock_guard lock(mu_);
      calls.swap(calls_);
      signalled_ = false;
      queued_.store(false, std::memory_order_relaxed);
    }
    struct Done {
      LoopInbox& inbox;
      std::vector<std::unique_ptr<LoopCall>>& calls;
      bool outer;
      bool entered;
      ~Done() {
        calls.clear();
        if (entered) python::detail::leave_section();
        if (outer) inbox.draining_ = false;
      }
    } done{*this, calls, outer, python::detail::enter_section()};
    if (!done.entered) {
      for (auto& call : calls) (void)call.release();
      return;
    }
    for (auto& call : calls) call->run(true);
  }

  int fd() const noexcept { return fd_; }

  // Holding the lock, once the loop is closed (or gone): no call waits for
  // it any more; those queued run now (unless the process is exiting: they
  // are then leaked like the calls post drops), those posted later at once.
  void close() {
    std::vector<std::unique_ptr<LoopCall>> left;
    {
      std::lock_guard lock(mu_);
      closed_ = true;
      left.swap(calls_);
    }
    if (!python::detail::enter_section()) {
      for (auto& call : left) (void)call.release();
      return;
    }
    struct Leave {
      ~Leave() { python::detail::leave_section(); }
    } leave;
    for (auto& call : left) call->run(false);
  }

  // The loop's thread, without the lock: see bridge::linger.
  void linger() {
    if (queued_.load(std::memory_order_acquire)) return;
    const bool came = spin_until([this] { return queued_.load(std::memory_order_acquire); },
                                 std::chrono::steady_clock::now() + linger_.get());
    linger_.found(came);
  }

 private:
  const int fd_;
  std::mutex mu_;
  std::vector<std::unique_ptr<LoopCall>> calls_;
  // Used on the loop's thread only, by drain.
  std::vector<std::unique_ptr<LoopCall>> spare_;
  bool draining_ = false;
  bool signalled_ = false;
  // Whether calls are queued, readable without the lock; written under it.
  std::atomic<bool> queued_{false};
  // Once set, calls are no longer queued; written under mu_.
  bool closed_ = false;
  // Used on the loop's thread only.
  SpinWindow linger_{std::chrono::microseconds(5), std::chrono::microseconds(60)};
};

namespace {

constexpr const char* kInboxCapsule = "korvane.loop_inbox";
constexpr const char* kInboxAttr = "_korvane_inbox";

void release_inbox(PyObject* capsule) {
  auto* inbox = static_cast<std::shared_ptr<LoopInbox>*>(PyCapsule_GetPointer(capsule, kInboxCapsule));
  if (inbox == nullptr) {
    PyErr_Clear();
    return;
  }
  // The loop is gone: nothing it would have run can wait for it.
  (*inbox)->close();
  delete inbox;
}

// The loop's close, set on the loop itself: runs the loop type's own close,
// then closes the inbox when the loop is closed. Bound to (capsule, loop).
PyObject* close_entry(PyObject* self, PyObject* /*unused*/) {
  PyObject* capsule = PyTuple_GET_ITEM(self, 0);
  PyObject* loop = PyTuple_GET_ITEM(self, 1);
  nb::object closing = nb::steal(PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(loop)), "close"));
  if (!closing.is_valid()) return nullptr;
  PyObject* result = PyObject_CallOneArg(closing.ptr(), loop);
  if (result == nullptr) return nullptr;
  nb::object owned = nb::steal(result);
  nb::object closed = nb::steal(PyObject_CallMethod(loop, "is_closed", nullptr));
  if (!closed.is_valid()) return nullptr;
  if (closed.ptr() == Py_True) {
    if (auto* inbox = static_cast<std::shared_ptr<LoopInbox>*>(PyCapsule_GetPointer(capsule, kInboxCapsule))) {
      (*inbox)->close();
    }
    PyErr_Clear();
  }
  return owned.release().ptr();
}

PyMethodDef g_close_def = {"close", close_entry, METH_NOARGS, nullptr};

// Holding the lock: makes the loop's close close the inbox too. A loop that
// takes no attribute keeps its own close.
void watch_close(PyObject* loop, PyObject* capsule) {
  PyObject* bound = Py_BuildValue("(OO)", capsule, loop);
  PyObject* close = bound != nullptr ? PyCFunction_New(&g_close_def, bound) : nullptr;
  Py_XDECREF(bound);
  if (close == nullptr || PyObject_SetAttrString(loop, "close", close) < 0) PyErr_Clear();
  Py_XDECREF(close);
}

PyObject* drain_entry(PyObject* self, PyObject* /*unused*/) {
  if (auto* inbox = static_cast<std::shared_ptr<LoopInbox>*>(PyCapsule_GetPointer(self, kInboxCapsule))) {
    (*inbox)->drain();
  }
  PyErr_Clear();
  Py_RETURN_NONE;
}

PyMethodDef g_drain_def = {"drain_korvane_inbox", drain_entry, METH_NOARGS, nullptr};

}  // namespace

// Holding the lock: whether this is the interpreter's main thread. Loops of
// other threads get no inbox: a daemon thread's loop may still be woken while
// the main thread finalises the interpreter, and must then find nothing to
// run, which the gated path through call_soon_threadsafe guarantees.
static bool on_main_thread() {
  static unsigned long main_ident = 0;
  if (main_ident == 0) {
    nb::object threading = check(PyImport_ImportModule("threading"));
    nb::object main = check(PyObject_CallMethod(threading.ptr(), "main_thread", nullptr));
    nb::object ident = check(PyObject_GetAttrString(main.ptr(), "ident"));
    main_ident = PyLong_AsUnsignedLong(ident.ptr());
    if (PyErr_Occurred()) {
      PyErr_Clear();
      main_ident = 0;
      return false;
    }
  }
  return PyThread_get_thread_ident() == main_ident;
}

std::shared_ptr<LoopInbox> inbox_of(PyObject* loop) {
  try {
    init_statics();
    if (!on_main_thread()) return nullptr;
  } catch (const PyErrorSet&) {
    PyErr_Clear();
    return nullptr;
  }
  if (PyObject* found = PyObject_GetAttr(loop, g_inbox_attr)) {
    nb::object owned = nb::steal(found);
    if (auto* inbox = static_cast<std::shared_ptr<LoopInbox>*>(PyCapsule_GetPointer(found, kInboxCapsule))) {
      return *inbox;
    }
  }
  PyErr_Clear();
  const int fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (fd < 0) return nullptr;
  auto inbox = std::make_shared<LoopInbox>(fd);
  auto* held = new std::shared_ptr<LoopInbox>(inbox);
  PyObject* capsule = PyCapsule_New(held, kInboxCapsule, release_inbox);
  if (capsule == nullptr) {
    delete held;
    PyErr_Clear();
    return nullptr;
  }
  nb::object owned_capsule = nb::steal(capsule);
  PyObject* drain = PyCFunction_New(&g_drain_def, capsule);
  if (drain == nullptr) {
    PyErr_Clear();
    return nullptr;
  }
  nb::object owned_drain = nb::steal(drain);
  PyObject* added = PyObject_CallMethod(loop, "add_reader", "iO", fd, drain);
  if (added == nullptr || PyObject_SetAttrString(loop, kInboxAttr, capsule) < 0) {
    Py_XDECREF(added);
    PyErr_Clear();
    return nullptr;
  }
  Py_DECREF(added);
  watch_close(loop, capsule);
  return inbox;
}

void post(LoopInbox& inbox, std::unique_ptr<LoopCall> call) { inbox.post(std::move(call)); }

namespace {

// linger_korvane_inbox(loop), bound to the inbox's capsule: a callback of the
// loop, which runs it after the callbacks that were ready before it.
PyObject* linger_entry(PyObject* self, PyObject* loop) {
  auto* inbox = static_cast<std::shared_ptr<LoopInbox>*>(PyCapsule_GetPointer(self, kInboxCapsule));
  // The loop's queue of ready callbacks: when it holds any, the loop has work
  // to do before it could sleep. A loop without one is not waited on.
  PyObject* ready = inbox != nullptr ? PyObject_GetAttr(loop, g_ready_attr) : nullptr;
  if (ready == nullptr) {
    PyErr_Clear();
    Py_RETURN_NONE;
  }
  const Py_ssize_t waiting = PyObject_Length(ready);
  Py_DECREF(ready);
  if (waiting != 0) {
    PyErr_Clear();
    Py_RETURN_NONE;
  }
  Py_BEGIN_ALLOW_THREADS
  (*inbox)->linger();
  Py_END_ALLOW_THREADS
  Py_RETURN_NONE;
}

PyMethodDef g_linger_def = {"linger_korvane_inbox", linger_entry, METH_O, nullptr};

}  // namespace

void linger(PyObject* loop) {
  PyObject* capsule = PyObject_GetAttr(loop, g_inbox_attr);
  if (capsule == nullptr) {
    PyErr_Clear();
    return;
  }
  nb::object owned_capsule = nb::steal(capsule);
  PyObject* callback = PyCFunction_New(&g_linger_def, capsule);
  if (callback == nullptr) {
    PyErr_Clear();
    return;
  }
  nb::object owned_callback = nb::steal(callback);
  PyObject* args[] = {loop, callback, loop};
  PyObject* handle = PyObject_VectorcallMethod(g_call_soon, args, 3 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
  if (handle == nullptr) {
    PyErr_Clear();
    return;
  }
  Py_DECREF(handle);
}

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
  set_error_from_current_exception();
  return outcome_from_error();
}

// The done-callback of a pending awaitable's future: passes a cancellation of
// the future on to the task. One small object per awaitable.
struct CancelWatch {
  PyObject_HEAD
  std::weak_ptr<Pending> pending;

  static PyObject* call(PyObject* self, PyObject* args, PyObject* kwargs) {
    try {
      if (kwargs != nullptr || PyTuple_Size(args) != 1) raise(PyExc_TypeError, "expected the future");
      nb::object cancelled = check(PyObject_CallMethodNoArgs(PyTuple_GetItem(args, 0), g_cancelled));
      const int truth = PyObject_IsTrue(cancelled.ptr());
      if (truth < 0) throw PyErrorSet{};
      if (truth == 1) {
        if (auto p = reinterpret_cast<CancelWatch*>(self)->pending.lock()) p->cancel_from_future();
      }
      return none();
    } catch (...) {
      return set_error_from_current_exception();
    }
  }

  static void dealloc(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    reinterpret_cast<CancelWatch*>(self)->pending.~weak_ptr();
    PyObject_Free(self);
    Py_DECREF(type);
  }
};

void make_watch_type() {
  static PyType_Slot slots[] = {
      {Py_tp_call, reinterpret_cast<void*>(CancelWatch::call)},
      {Py_tp_dealloc, reinterpret_cast<void*>(CancelWatch::dealloc)},
      {0, nullptr},
  };
  static PyType_Spec spec = {"korvane._core._CancelWatch", static_cast<int>(sizeof(CancelWatch)), 0,
                             Py_TPFLAGS_DEFAULT, slots};
  g_watch_type = reinterpret_cast<PyTypeObject*>(check(PyType_FromSpec(&spec)).release().ptr());
}

nb::object new_watch(const std::shared_ptr<Pending>& pending) {
  auto* watch = PyObject_New(CancelWatch, g_watch_type);
  if (watch == nullptr) throw PyErrorSet{};
  new (&watch->pending) std::weak_ptr<Pending>(pending);
  return nb::steal(reinterpret_cast<PyObject*>(watch));
}

std::shared_ptr<Pending> Pending::create(runtime::Executor executor, bool settles_itself) {
  std::shared_ptr<Pending> pending(new Pending(std::move(executor)));
  attach(pending, settles_itself);
  return pending;
}

void Pending::attach(const std::shared_ptr<Pending>& pending, bool settles_itself) {
  init_statics();
  nb::object loop = check(PyObject_CallNoArgs(g_get_running_loop));
  pending->inbox_ = inbox_of(loop.ptr());
  // The context is given to call_soon_threadsafe, which only settles through
  // the inbox's absence or the work's own deliveries use.
  nb::object context;
  if (settles_itself || !pending->inbox_) context = check(PyObject_CallNoArgs(g_copy_context));
  nb::object future = check(PyObject_CallMethodNoArgs(loop.ptr(), g_create_future));
  nb::object watch = new_watch(pending);
  PyObject* args[] = {future.ptr(), watch.ptr(), g_watch_context};
  nb::object added = check(PyObject_VectorcallMethod(g_add_done_callback, args, 2 | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                                     g_context_kwnames));
  pending->loop_ = PyRef::steal(loop.release().ptr());
  pending->watch_ = PyRef::steal(watch.release().ptr());
  if (context.is_valid()) pending->context_ = PyRef::steal(context.release().ptr());
  pending->future_ = PyRef::steal(future.release().ptr());
}

Pending::~Pending() = default;

void Pending::cancel_from_future() {
  int expected = kRunning;
  if (!state_.compare_exchange_strong(expected, kCancelled)) return;
  // The signal belongs to the task's thread: it is emitted there, and not once
  // the task has ended.
  boost::asio::post(executor_, [self = shared_from_this()] {
    if (!self->task_ended_) self->signal_.emit(boost::asio::cancellation_type::terminal);
  });
}

bool Pending::begin_settling() noexcept {
  int expected = kRunning;
  return state_.compare_exchange_strong(expected, kSettling) || expected == kSettling;
}

void Pending::resolve(Outcome outcome) {
  if (!loop_) return;  // settled before
  try {
    nb::handle value = outcome.object ? nb::handle(outcome.object.get()) : nb::none();
    nb::handle context = context_ ? nb::handle(context_.get()) : nb::none();
    nb::handle(loop_.get())
        .attr("call_soon_threadsafe")(nb::handle(g_settle), nb::handle(future_.get()), value, outcome.is_error,
                                      "context"_a = context);
  } catch (nb::python_error& e) {
    // The loop is closed: nobody is left to tell.
    e.restore();
    PyErr_Clear();
  }
  release_python();
}

void Pending::settle_here(Outcome outcome) {
  if (!loop_) return;  // settled before
  nb::handle value = outcome.object ? nb::handle(outcome.object.get()) : nb::none();
  try {
    settle(future_.get(), value.ptr(), outcome.is_error, watch_.get());
  } catch (...) {
    // A future that refuses the value has nobody left to tell.
    set_error_from_current_exception();
    PyErr_Clear();
  }
  release_python();
}

void Pending::on_loop(std::unique_ptr<LoopCall> call) {
  if (inbox_) {
    inbox_->post(std::move(call));
    return;
  }
  with_gil([&] { call->run(false); });
}

void Pending::release_python() noexcept {
  // While the lock is held anyway: the task may outlive the interpreter.
  future_.reset();
  loop_.reset();
  context_.reset();
  watch_.reset();
}

namespace {

// Holding the lock: loop.call_soon_threadsafe(f, args..., context=context),
// where f is `def` bound to a new capsule that owns `held` (freed by
// `release`). False when the call could not be queued (a closed loop): the
// capsule and what it holds are gone then.
template <class Held, class... Args>
bool call_soon_bound(PyObject* loop, PyObject* context, PyMethodDef* def, const char* capsule_name, Held* held,
                     PyCapsule_Destructor release, Args&&... args) {
  try {
    PyObject* capsule = PyCapsule_New(held, capsule_name, release);
    if (capsule == nullptr) {
      delete held;
      throw nb::python_error();
    }
    nb::object owned_capsule = nb::steal(capsule);
    nb::object function = check(PyCFunction_New(def, capsule));
    nb::handle(loop).attr("call_soon_threadsafe")(function, std::forward<Args>(args)...,
                                                  "context"_a = nb::handle(context));
    return true;
  } catch (nb::python_error& e) {
    e.restore();
    PyErr_Clear();
  } catch (const PyErrorSet&) {
    PyErr_Clear();
  }
  return false;
}

}  // namespace

runtime::Task<bool> Pending::deliver(const Outcome& outcome) {
  auto [sender, receiver] = runtime::oneshot<bool>();
  bool sent = false;
  with_gil([&] {
    if (!loop_) return;  // settled before
    nb::handle value = outcome.object ? nb::handle(outcome.object.get()) : nb::none();
    sent = call_soon_bound(loop_.get(), context_.get(), &g_settle_def, kAckCapsule,
                           new std::optional<Ack>(std::move(sender)), release_ack, nb::handle(future_.get()), value,
                           outcome.is_error);
    release_python();
  });
  if (!sent) co_return false;
  auto delivered = co_await receiver.recv();
  co_return delivered.value_or(false);
}

runtime::Task<bool> Pending::deliver_decided(std::unique_ptr<Decision> decision) {
  auto [sender, receiver] = runtime::oneshot<bool>();
  if (inbox_) {
    // Through the inbox, without the lock here: the loop's thread runs it. The
    // inbox is let go first: a loop that is gone before it runs the call then
    // frees the call with the inbox, and the task hears that nothing ran.
    const std::shared_ptr<LoopInbox> inbox = std::move(inbox_);
    inbox->post(loop_call([self = shared_from_this(), decision = std::move(decision),
                           ack = std::optional<Ack>(std::move(sender))](bool) mutable {
      bool ran = false;
      if (self->loop_) {
        try {
          ran = decide(self->future_.get(), *decision, self->watch_.get());
        } catch (...) {
          set_error_from_current_exception();
          PyErr_Clear();
        }
        self->release_python();
      }
      decision.reset();
      std::move(*ack).send(ran);
    }));
  } else {
    bool sent = false;
    with_gil([&] {
      if (!loop_) return;  // settled before
      sent = call_soon_bound(loop_.get(), context_.get(), &g_decide_def, kDecidedCapsule,
                             new Decided{std::move(sender), std::move(decision)}, release_decided,
                             nb::handle(future_.get()));
      release_python();
    });
    if (!sent) co_return false;
  }
  auto ran = co_await receiver.recv();
  co_return ran.value_or(false);
}

namespace detail {

namespace {

// The pending awaitables queued for one runtime context, and whether a turn of
// its thread that takes them is on its way.
struct StartQueue {
  std::mutex mu;
  std::vector<std::shared_ptr<Pending>> items;
  bool posted = false;
};

// One queue per context, made on first use and kept for the process's life.
StartQueue& start_queue(std::size_t context) {
  static StartQueue* const queues = new StartQueue[runtime::Runtime::get().size()];
  return queues[context % runtime::Runtime::get().size()];
}

// On the context's thread: starts everything queued. The batch's storage is
// swapped back into the queue, so that after the first bursts queuing
// allocates nothing.
void start_queued(StartQueue& queue) {
  thread_local std::vector<std::shared_ptr<Pending>> batch;
  {
    std::lock_guard lock(queue.mu);
    batch.swap(queue.items);
    queue.posted = false;
  }
  for (auto& pending : batch) {
    try {
      pending->start();
    } catch (...) {
      log_escaped(std::current_exception());
    }
  }
  batch.clear();
}

}  // namespace

void hand_over(std::size_t context, std::shared_ptr<Pending> pending) {
  StartQueue& queue = start_queue(context);
  bool post = false;
  {
    std::lock_guard lock(queue.mu);
    queue.items.push_back(std::move(pending));
    post = !std::exchange(queue.posted, true);
  }
  if (post) boost::asio::post(runtime::Runtime::get().executor(context), [&queue] { start_queued(queue); });
}

void log_escaped(std::exception_ptr error) noexcept { runtime::log_task_exception(error); }

void fail(const std::shared_ptr<Pending>& pending, std::exception_ptr failure) {
  if (pending->cancel_requested()) return;
  pending->on_loop(loop_call([failure, pending](bool on_loop) {
    Outcome outcome;
    try {
      std::rethrow_exception(failure);
    } catch (...) {
      outcome = outcome_from_current_exception();
    }
    pending->settle_from(std::move(outcome), on_loop);
  }));
}

}  // namespace detail

}  // namespace korvane::python::bridge
