// The draining of the generators that actors reply with into their streams.
//
// A sync generator is drained on a thread of its own (generator_threads.hpp),
// an async one by a task whose every step runs on the actor's event loop.
// Either runs at most kGeneratorBuffer items ahead of its reader. A generator
// that raises, or yields an item that cannot be encoded, ends its stream with
// an error item ("Generator error: ...").
#pragma once

#include <Python.h>

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>

#include "core/actor/message.hpp"
#include "core/runtime/channel.hpp"
#include "core/runtime/oneshot.hpp"
#include "core/runtime/task.hpp"
#include "gil.hpp"

namespace korvane::python {

// The capacity of a generator's stream.
inline constexpr std::size_t kGeneratorBuffer = 32;

using ItemSender = runtime::Sender<actor::StreamItem>;

// Starts the draining of a plain generator on a thread of its own; `keep` is
// held until the generator is done with.
void drain_plain(PyRef generator, ItemSender sender, std::shared_ptr<void> keep = nullptr);

// One step of an async generator, made on the loop's thread.
struct AsyncStep {
  std::optional<actor::StreamItem> item;
  bool last = false;
};

// Holding the lock: the step that the end of one __anext__ makes, from its
// value or its exception (exactly one is not null).
AsyncStep async_step(PyObject* value, PyObject* exception);

// Holding the lock: asks the generator for its next step and hands the
// awaitable to `schedule`, which runs it on the loop. When either fails, the
// step that ends the stream: with no error item when __anext__ fails, with the
// error when the loop refuses the step (it is closed), so that the reader is
// not told the generator ended.
std::optional<AsyncStep> start_next(PyObject* generator, const std::function<void(PyObject*)>& schedule);

// Starts the next step of an async generator on its loop (see start_next);
// the step comes on the returned channel, which closes without one when it
// is lost (the interpreter is shutting down, the loop went away).
using StartStep = std::function<runtime::OneshotReceiver<AsyncStep>(PyObject* generator)>;

// Drains an async generator: each __anext__ runs on the event loop, and no
// executor thread waits for it.
runtime::Task<void> drain_async(PyRef generator, StartStep start_step, ItemSender sender);

}  // namespace korvane::python
