// The draining of the generators that actors reply with into their streams.
//
// A sync generator is drained on a thread of its own (generator_threads.hpp),
// an async one by a task whose every step runs on the actor's event loop.
// Either runs at most kGeneratorBuffer items ahead of its reader. A generator
// that raises, or yields an item that cannot be encoded, ends its stream with
// an error item ("Generator error: ...").
//
// Each draining also watches a stop token, cancelled when the actor that
// replied with the generator stops: the draining then ends at the generator's
// next step, or at once when it waits for its reader to make room, and closes
// the generator where it runs (so its finally blocks and async with exits
// run); the stream ends after the items already sent with the stop's error
// item, so that its reader never takes it for finished. A step under way is
// waited for; a generator that finished in it still ends plainly. A draining
// started once the stop has begun ends at once the same way.
#pragma once

#include <Python.h>

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>

#include "core/actor/message.hpp"
#include "core/error.hpp"
#include "core/runtime/cancellation.hpp"
#include "core/runtime/channel.hpp"
#include "core/runtime/oneshot.hpp"
#include "core/runtime/task.hpp"
#include "gil.hpp"

namespace korvane::python {

// The capacity of a generator's stream.
inline constexpr std::size_t kGeneratorBuffer = 32;

using ItemSender = runtime::Sender<actor::StreamItem>;

// What ends a draining before its generator has finished: the token the stop
// of the actor that replied with it cancels, and the error the stream then
// ends with (actor_stopped, with the actor's path or id).
struct DrainStop {
  runtime::CancellationToken token;
  KorvaneError error;
};

// Ends a stream cut short by the stop with its error item, which takes no
// slot: a reader that holds a full stream sees it after the items there.
void end_stopped(const ItemSender& sender, const DrainStop& stop);

// Starts the draining of a plain generator on a thread of its own; `keep` is
// held until the generator is done with (closed, once `stop` is cancelled).
void drain_plain(PyRef generator, ItemSender sender, DrainStop stop, std::shared_ptr<void> keep = nullptr);

// One step of an async generator, made on the loop's thread. `cancelled`: the
// step ended with the CancelledError of a cancelled await (the give-up of a
// stopped actor cancels the step under way).
struct AsyncStep {
  std::optional<actor::StreamItem> item;
  bool last = false;
  bool cancelled = false;
};

// Holding the lock: the step that the end of one __anext__ makes, from its
// value or its exception (exactly one is not null).
AsyncStep async_step(PyObject* value, PyObject* exception);

// Holding the lock, on the loop's thread: the end of an aclose; an exception
// the generator raised while closing is reported as unraisable.
AsyncStep closed_step(PyObject* value, PyObject* exception);

// What an async generator is asked for: its next item, or to close.
enum class AsyncCall { Next, Close };

// Holding the lock: asks the generator for its next step (or its closing) and
// hands the awaitable to `schedule`, which runs it on the loop. When either
// fails, the step that ends the stream: with no error item when __anext__
// fails, with the error when the loop refuses the step (it is closed), so that
// the reader is not told the generator ended.
std::optional<AsyncStep> start_next(PyObject* generator, AsyncCall call,
                                    const std::function<void(PyObject*)>& schedule);

// Starts the next step (or the closing) of an async generator on its loop
// (see start_next); the step comes on the returned channel, which closes
// without one when it is lost (the interpreter is shutting down, the loop
// went away).
using StartStep = std::function<runtime::OneshotReceiver<AsyncStep>(PyObject* generator, AsyncCall call)>;

// Drains an async generator: each __anext__ runs on the event loop, and no
// executor thread waits for it. Once `stop` is cancelled the generator's
// aclose runs there too, and the draining ends when it has. A step cancelled
// once the stop has begun ends the stream with the stop's error, as the stop
// cut it.
runtime::Task<void> drain_async(PyRef generator, StartStep start_step, ItemSender sender, DrainStop stop);

}  // namespace korvane::python
