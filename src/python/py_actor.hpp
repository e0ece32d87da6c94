// A Python object as an actor.
//
// Every call of the object's own methods (on_start, receive, on_stop) runs on
// a thread of the Python executor, holding the interpreter lock. A method that
// returns a coroutine object does not keep that thread: the coroutine is
// scheduled on the node's event loop, the thread is freed, and the actor's task
// waits (suspended) until the coroutine is done, so the actor still handles one
// message at a time. Only coroutine objects are awaited; a generator is a
// stream.
//
// The result of receive becomes the reply: None an empty single message, a
// Message its type and payload, a StreamMessage its stream, a generator or an
// async generator a stream of its items (encoded one by one, at most 32 ahead
// of the reader), anything else the payload codec's message. An exception of
// receive becomes an ActorError; those of on_start and on_stop error texts.
#pragma once

#include <Python.h>

#include <cstddef>
#include <memory>
#include <string>

#include "core/actor/actor.hpp"
#include "core/result.hpp"
#include "core/system/run_loop.hpp"
#include "bridge.hpp"
#include "gil.hpp"

namespace korvane::python {

// Gives up on the receive in flight of an actor that a stop has left behind.
class ReceiveWatch;

// The actor object and the event loop its coroutines run on; shared by the
// wrapper and the jobs it starts, never changed.
struct ActorObjects {
  PyRef object;
  PyRef loop;
  // The loop's inbox when the loop takes native calls: coroutines are started
  // from there, without asyncio's thread-safe scheduling.
  std::shared_ptr<bridge::LoopInbox> inbox;
  // receive is a coroutine function: its calls only make a coroutine, so they
  // happen on the loop's thread and need no executor thread at all.
  bool async_receive = false;
  // One per wrapper; null in a factory's objects.
  std::shared_ptr<ReceiveWatch> watch;
};

class PythonActorWrapper final : public ::korvane::actor::Actor {
 public:
  // Holding the lock.
  PythonActorWrapper(PyRef object, PyRef loop, std::shared_ptr<bridge::LoopInbox> inbox);
  ~PythonActorWrapper() override;

  runtime::Task<Result<void>> on_start(::korvane::actor::ActorContext& ctx) override;
  runtime::Task<Result<::korvane::actor::Message>> receive(::korvane::actor::Message message,
                                                         ::korvane::actor::ActorContext& ctx) override;
  runtime::Task<Result<void>> on_stop(::korvane::actor::ActorContext& ctx) override;

 private:
  std::shared_ptr<const ActorObjects> objects_;
};

// A factory for supervised actors: calls `factory` with no arguments, holding
// the lock, at every start, and wraps the result with the loop.
system::ActorFactory python_actor_factory(PyRef factory, PyRef loop, std::shared_ptr<bridge::LoopInbox> inbox);

#ifdef KORVANE_TEST_HOOKS
// Test builds: while holding, the steps of async generators are listed for a
// give-up to cancel but not started; returns how many are held now.
std::size_t hold_async_steps(bool holding);
// Starts the steps held. Not holding the lock.
void release_async_steps();
#endif

// Holding the lock: the debug form of an exception instance (its type, value
// and traceback).
std::string exception_debug(PyObject* exception);

}  // namespace korvane::python
