// Message and SealedPyMessage of _core.
//
// A Message is a type text with either a byte payload or a stream of items.
// The stream lives in a slot shared by every copy of the message and every
// StreamReader made from it, so each item is read once, by whichever reader
// takes it first.
#pragma once

#include <deque>
#include <memory>
#include <optional>
#include <string>

#include <nanobind/nanobind.h>

#include "bridge.hpp"
#include "core/actor/message.hpp"
#include "core/runtime/rw_lock.hpp"

namespace korvane::python {

// What the readers of one stream share, under the readers' lock.
struct ReadState {
  // Empty once the stream has ended or was cancelled.
  std::optional<::korvane::actor::StreamReceiver> stream;
  // Items taken for reads that were cancelled before they could deliver them:
  // handed to the next reads, first in first out.
  std::deque<bridge::Outcome> kept;
};
// An asynchronous lock, held by a read across its wait for the next item.
using StreamSlot = runtime::RwLock<ReadState>;

struct PyMessage {
  std::string msg_type;
  std::optional<Bytes> payload;  // absent for a stream message and for Message(t)
  std::shared_ptr<StreamSlot> stream;
};

struct PySealedMessage {
  Bytes data;
};

// Holding the lock: a new Message object taking the message over (a stream
// message's items go into a new shared slot).
PyObject* from_actor_message(::korvane::actor::Message message);

void add_message(nanobind::module_& module);
void add_sealed_message(nanobind::module_& module);

}  // namespace korvane::python
