// The bridge between the task runtime and asyncio, used by every awaitable
// method of the binding.
//
// A method converts its arguments on the caller's thread (holding the lock),
// then calls spawn(work, convert): it takes the event loop running in the
// calling thread (asyncio's own RuntimeError when there is none) and a copy of
// the caller's context, creates a future on that loop, starts `work` as a task
// on the runtime and returns the future. When the work ends, `convert` turns
// its value into a Python object on the runtime thread, holding the lock, and
// the result (or the exception) is set through loop.call_soon_threadsafe,
// unless the future is done by then. Cancelling the future cancels the task at
// its next pause (the task's own cancellation slot is signalled on its runtime
// thread); its work is dropped and nothing is reported.
//
// Work that takes something it must not lose when the future is cancelled (a
// stream item) uses spawn_with and settles the future itself: begin_settling
// claims the future (false once it was cancelled: the work keeps what it took
// and ends without another pause), then deliver says whether the value reached
// the future.
#pragma once

#include <Python.h>

#include <atomic>
#include <exception>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/system_error.hpp>
#include <nanobind/nanobind.h>

#include "call_args.hpp"
#include "core/runtime/runtime.hpp"
#include "gil.hpp"

namespace korvane::python::bridge {

// What a future is given: a value, or an exception instance.
struct Outcome {
  PyRef object;
  bool is_error = false;
};

// Holding the lock: the Python error currently set, taken (and cleared) as an
// exception instance.
Outcome outcome_from_error();
// Holding the lock, inside a catch block: the exception being handled
// (PyErrorSet, nanobind's python_error, anything else as RuntimeError).
Outcome outcome_from_current_exception();

// Work that runs on an event loop's own thread, holding the lock; `on_loop`
// is false when it runs elsewhere (a loop that cannot take native calls).
class LoopCall {
 public:
  virtual ~LoopCall() = default;
  virtual void run(bool on_loop) = 0;
};

template <class F>
std::unique_ptr<LoopCall> loop_call(F f) {
  struct Call final : LoopCall {
    explicit Call(F body) : body(std::move(body)) {}
    void run(bool on_loop) override { body(on_loop); }
    F body;
  };
  return std::make_unique<Call>(std::move(f));
}

// Calls that runtime threads hand to one event loop: they are queued, and the
// loop's thread, woken through a descriptor it watches, runs them all at its
// next turn. Runtime threads never wait for the interpreter lock to complete
// an awaitable.
class LoopInbox;

// Holding the lock on a loop's own thread: the loop's inbox (made on first
// use), or null when the loop cannot watch a descriptor.
std::shared_ptr<LoopInbox> inbox_of(PyObject* loop);
// From any thread: queues the call for the inbox's loop.
void post(LoopInbox& inbox, std::unique_ptr<LoopCall> call);
// Holding the lock on the loop's own thread, when it has just sent work whose
// answer comes back through the loop's inbox within microseconds (the end of
// an actor's coroutine): once the callbacks ready now have run, and unless
// more are ready by then, the loop waits for a call a short while with the
// lock released, spinning, so that it finds the call at its next turn instead
// of putting its thread to sleep, and the runtime thread that posts the call
// need not wake it. How long it waits adapts: longer after a wait that saw a
// call come, shorter after one that did not. Nothing for a loop without an
// inbox.
void linger(PyObject* loop);

// Work whose effect must not happen once its future is done (a stream write
// whose awaitable was cancelled sends nothing): see Pending::deliver_decided.
class Decision {
 public:
  virtual ~Decision() = default;
  // On the loop's thread, holding the lock, only while the future is not done:
  // does the work and returns the outcome the future is then set to.
  virtual Outcome decide() = 0;
};

template <class F>
std::unique_ptr<Decision> decision(F f) {
  struct Made final : Decision {
    explicit Made(F body) : body(std::move(body)) {}
    Outcome decide() override { return body(); }
    F body;
  };
  return std::make_unique<Made>(std::move(f));
}

// One pending awaitable: the future, its loop and the caller's context.
class Pending : public std::enable_shared_from_this<Pending> {
 public:
  // Holding the lock, on the caller's thread: see the file comment. Throws
  // PyErrorSet without a running loop. `settles_itself`: the work settles the
  // future through deliver or resolve (spawn_with).
  static std::shared_ptr<Pending> create(runtime::Executor executor, bool settles_itself = false);

  Pending(const Pending&) = delete;
  Pending& operator=(const Pending&) = delete;
  virtual ~Pending();

  // Holding the lock, on the caller's thread: what create does past the
  // allocation, for a pending awaitable made otherwise (see spawn_on).
  static void attach(const std::shared_ptr<Pending>& pending, bool settles_itself = false);
  // On the task's runtime thread: starts the work of a pending awaitable that
  // carries it (see spawn_on); nothing for the others.
  virtual void start() {}

  // Borrowed; the lock must be held.
  PyObject* future() const noexcept { return future_.get(); }
  const runtime::Executor& executor() const noexcept { return executor_; }
  // On the task's runtime thread: the slot the task is started with, and the
  // task's end, after which no cancellation is delivered to it.
  boost::asio::cancellation_slot cancellation_slot() noexcept { return signal_.slot(); }
  void task_ended() noexcept { task_ended_ = true; }

  // Holding the lock, once: sets the outcome on the future through its loop
  // unless the future is done by the time the loop gets to it.
  void resolve(Outcome outcome);
  // Holding the lock on the loop's thread, once: the same, at once.
  void settle_here(Outcome outcome);
  // Holding the lock, once, from a loop call: settle_here when the call runs
  // on the loop's thread, else resolve.
  void settle_from(Outcome outcome, bool on_loop) {
    if (on_loop) {
      settle_here(std::move(outcome));
    } else {
      resolve(std::move(outcome));
    }
  }
  // From any thread, without the lock: runs the call on the loop's thread
  // (through its inbox), or here holding the lock when the loop has no inbox.
  void on_loop(std::unique_ptr<LoopCall> call);
  // On the task: claims the future, after which a cancellation of the future
  // no longer cancels the task. False when the future was cancelled first.
  bool begin_settling() noexcept;
  // On the task, without the lock, after begin_settling, once: sends the
  // outcome and completes with true once the loop has set it, false when the
  // future was done first (or the loop is gone).
  runtime::Task<bool> deliver(const Outcome& outcome);
  // The same, for work that must happen only if the future takes its outcome:
  // on the loop's thread the future is found not done, the decision runs and
  // its outcome is set, in one step, so that no cancellation comes between.
  // Completes with true once the decision ran, false when the future was done
  // first (or the loop is gone): then nothing of it happened.
  runtime::Task<bool> deliver_decided(std::unique_ptr<Decision> decision);
  // Whether the future was cancelled before the work claimed it.
  bool cancel_requested() const noexcept { return state_.load() == kCancelled; }

 protected:
  explicit Pending(runtime::Executor executor) : executor_(std::move(executor)) {}

 private:
  enum State : int { kRunning, kSettling, kCancelled };

  friend struct CancelWatch;
  // On the loop, when the future is cancelled.
  void cancel_from_future();
  // Holding the lock, once the outcome is on its way: drops the Python objects.
  void release_python() noexcept;

  runtime::Executor executor_;
  PyRef future_;
  PyRef loop_;
  PyRef context_;
  // The future's done-callback that passes a cancellation on.
  PyRef watch_;
  // Used on the task's runtime thread only.
  boost::asio::cancellation_signal signal_;
  bool task_ended_ = false;
  std::shared_ptr<LoopInbox> inbox_;
  std::atomic<int> state_{kRunning};
};

namespace detail {
// Holding the lock or not, from any thread: queues the pending awaitable for
// runtime context `context`, whose thread starts it (Pending::start). The
// queue is handed to the context in one go, so that a burst of calls costs
// the caller one hand-off, not one each.
void hand_over(std::size_t context, std::shared_ptr<Pending> pending);

// Logs an exception that escaped a bridge task (none should).
void log_escaped(std::exception_ptr error) noexcept;

// From the task's side, without the lock: sets `failure` on the future through
// its loop, unless the future was cancelled first.
void fail(const std::shared_ptr<Pending>& pending, std::exception_ptr failure);

// The task is started with the pending awaitable's cancellation slot; its end
// is recorded on its own thread, and the pending state (which holds the slot's
// handler) is kept until the task's thread of execution is gone.
template <class Work>
void start(const std::shared_ptr<Pending>& pending, Work work) {
  boost::asio::co_spawn(pending->executor(), std::move(work),
                        boost::asio::bind_cancellation_slot(
                            pending->cancellation_slot(), [pending](std::exception_ptr error) mutable {
                              pending->task_ended();
                              if (error) log_escaped(error);
                              auto executor = pending->executor();
                              boost::asio::post(executor, [kept = std::move(pending)] {});
                            }));
}

template <class T, class Convert>
runtime::Task<void> run(runtime::Task<T> work, Convert convert, std::shared_ptr<Pending> pending) {
  using Value = std::conditional_t<std::is_void_v<T>, bool, T>;
  std::optional<Value> value;
  std::exception_ptr failure;
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(work);
      value = true;
    } else {
      value.emplace(co_await std::move(work));
    }
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    fail(pending, failure);
    co_return;
  }
  // The value becomes a Python object on the loop's thread, which holds the
  // lock anyway when it sets the future.
  pending->on_loop(loop_call([convert = std::move(convert), value = std::move(value),
                              pending](bool on_loop) mutable {
    Outcome outcome;
    try {
      PyObject* result = nullptr;
      if constexpr (std::is_void_v<T>) {
        result = convert();
      } else {
        result = convert(std::move(*value));
      }
      if (result == nullptr) throw PyErrorSet{};
      outcome.object = PyRef::steal(result);
    } catch (...) {
      outcome = outcome_from_current_exception();
    }
    pending->settle_from(std::move(outcome), on_loop);
  }));
}

template <class Work>
runtime::Task<void> run_with(Work make_work, std::shared_ptr<Pending> pending) {
  std::exception_ptr failure;
  try {
    co_await make_work(pending);
  } catch (...) {
    failure = std::current_exception();
  }
  if (!failure || pending->cancel_requested()) co_return;
  with_gil([&] {
    Outcome outcome;
    try {
      std::rethrow_exception(failure);
    } catch (...) {
      outcome = outcome_from_current_exception();
    }
    pending->resolve(std::move(outcome));
  });
}
}  // namespace detail

// Holding the lock: the future of `work`, whose value `convert` (called with
// the lock held) makes into a new Python reference, or null with the error set,
// or throws. Throws PyErrorSet when there is no running loop.
template <class T, class Convert>
nanobind::object spawn(runtime::Task<T> work, Convert convert) {
  auto pending = Pending::create(runtime::Runtime::get().next_executor());
  nanobind::object future = nanobind::borrow(pending->future());
  detail::start(pending, detail::run(std::move(work), std::move(convert), pending));
  return future;
}

namespace detail {
// A pending awaitable that carries its work until its context starts it.
template <class MakeWork, class Convert>
class Carried final : public Pending {
 public:
  Carried(runtime::Executor executor, MakeWork make_work, Convert convert)
      : Pending(std::move(executor)), make_work_(std::move(make_work)), convert_(std::move(convert)) {}

  void start() override {
    std::shared_ptr<Pending> self = shared_from_this();
    try {
      auto work = make_work_();
      detail::start(self, run(std::move(work), std::move(convert_), self));
    } catch (...) {
      // The work could not even start (out of memory): the caller still
      // hears of it, as of a failure of the work.
      fail(self, std::current_exception());
    }
  }

 private:
  MakeWork make_work_;
  Convert convert_;
};
}  // namespace detail

// The same on a chosen runtime context (work that talks to one actor does
// best beside it), with the work made there: make_work() is called on that
// context's thread and returns the task. The task's frames are then allocated
// and freed by the one thread that runs them, and the caller's side costs one
// allocation, which carries the work until it starts.
template <class MakeWork, class Convert>
nanobind::object spawn_on(std::size_t context, MakeWork make_work, Convert convert) {
  auto pending = std::make_shared<detail::Carried<MakeWork, Convert>>(runtime::Runtime::get().executor(context),
                                                                      std::move(make_work), std::move(convert));
  Pending::attach(pending);
  nanobind::object future = nanobind::borrow(pending->future());
  detail::hand_over(context, std::move(pending));
  return future;
}

// Holding the lock: the future of the task made by make_work(pending), which
// settles the future itself through pending->deliver or pending->resolve. An
// exception that escapes it is reported like one of spawn's work.
template <class MakeWork>
nanobind::object spawn_with(MakeWork make_work) {
  auto pending = Pending::create(runtime::Runtime::get().next_executor(), true);
  nanobind::object future = nanobind::borrow(pending->future());
  detail::start(pending, detail::run_with(std::move(make_work), pending));
  return future;
}

}  // namespace korvane::python::bridge
