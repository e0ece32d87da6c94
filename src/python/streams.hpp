// StreamMessage, StreamWriter and StreamReader of _core: the two ends of one
// bounded item channel, as Python produces and consumes streamed messages.
//
// Writes and reads are awaitables (see bridge.hpp). A read holds the readers'
// lock across its wait for an item; a read cancelled before it could hand its
// item over keeps that item for the next read.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <nanobind/nanobind.h>

#include "core/actor/message.hpp"
#include "core/runtime/rw_lock.hpp"
#include "message.hpp"

namespace korvane::python {

// The receiving end of a StreamMessage until an actor's reply takes it.
struct ReceiverSlot {
  std::mutex mu;
  std::optional<::korvane::actor::StreamReceiver> receiver;
};

struct PyStreamMessage {
  std::string default_msg_type;
  std::shared_ptr<ReceiverSlot> receiver;
};

// The sending end of a StreamWriter; a writer released without close ends the
// stream as close does, and says so in the log.
struct WriterState {
  std::optional<runtime::Sender<::korvane::actor::StreamItem>> sender;
  WriterState() = default;
  explicit WriterState(runtime::Sender<::korvane::actor::StreamItem> s) : sender(std::move(s)) {}
  WriterState(WriterState&&) = default;
  ~WriterState();
};

struct PyStreamWriter {
  std::shared_ptr<runtime::RwLock<WriterState>> slot;
};

struct PyStreamReader {
  std::shared_ptr<StreamSlot> slot;
};

// Holding the lock: a new StreamReader over a message's shared stream slot.
PyObject* new_stream_reader(std::shared_ptr<StreamSlot> slot);

// Holding the lock: takes the receiving end out of a StreamMessage; absent
// when an earlier reply took it.
std::optional<::korvane::actor::StreamReceiver> take_receiver(PyStreamMessage& message);

void add_stream_reader(nanobind::module_& module);
void add_stream_writer(nanobind::module_& module);
void add_stream_message(nanobind::module_& module);

}  // namespace korvane::python
