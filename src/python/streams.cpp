/*
 * Implements the Python stream types: StreamMessage.create builds a bounded channel, puts its
 * receiving end in a StreamMessage and its sending end in a StreamWriter, and a StreamReader reads
 * from a StreamSlot. Each writer and reader method returns an awaitable from the bridge, whose
 * task first takes the writer's or slot's async write lock, so calls on one writer or one reader
 * run in order. A cancelled write sends nothing, and a cancelled read keeps its item for the next
 * read. take_receiver hands a message's receiver out at most once, under its mutex.
 */
#include "streams.hpp"

#include <boost/asio/this_coro.hpp>

#include "bridge.hpp"
#include "call_args.hpp"
#include "codec.hpp"
#include "core/log.hpp"
#include "core/runtime/channel.hpp"
#include "errors.hpp"

namespace nb = nanobind;

namespace korvane::python {
namespace {

// Log target of the warning given when a writer is released still open.
constexpr std::string_view kTarget = "_core::stream";

// Keyword names in position order; a parameter not passed reads as null in Arguments.
constexpr const char* kCreateParams[] = {"msg_type", "buffer_size"};
constexpr const char* kWriteParams[] = {"obj"};
constexpr const char* kErrorParams[] = {"msg"};

using Writer = runtime::RwLock<WriterState>;

// Holding the lock: an exception instance as an outcome.
bridge::Outcome exception_outcome(PyObject* type, const char* text) {
  // Either call can fail, in which case the pending Python error becomes the outcome. The true
  // flag marks the instance as an exception; plain results in this file carry false.
  PyObject* exception = text == nullptr ? PyObject_CallNoArgs(type) : PyObject_CallFunction(type, "s", text);
  if (exception == nullptr) return bridge::outcome_from_error();
  return bridge::Outcome{PyRef::steal(exception), true};
}

// --- StreamMessage ------------------------------------------------------------

PyObject* stream_message_create(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  Arguments arguments("create", kCreateParams, 1, args, nargs, kwnames);
  std::string msg_type(to_str(arguments[0], "msg_type"));
  // An omitted buffer_size gives a capacity of 32.
  const std::uint64_t buffer_size = arguments[1] == nullptr ? 32 : to_u64(arguments[1], "buffer_size");
  // Zero is refused here; the channel can still refuse the size, and then its own error text
  // becomes the ValueError.
  if (buffer_size == 0) raise_value_error("buffer_size must be at least 1");
  auto channel = runtime::channel<actor::StreamItem>(static_cast<std::size_t>(buffer_size));
  if (!channel) raise_value_error(channel.error().inner_display());
  auto [sender, receiver] = std::move(channel).value();
  auto receiver_slot = std::make_shared<ReceiverSlot>();
  // The receiver waits in a mutex-guarded slot until take_receiver moves it out.
  receiver_slot->receiver.emplace(std::move(receiver));
  nb::object message = check(new_instance(PyStreamMessage{std::move(msg_type), std::move(receiver_slot)}));
  nb::object writer = check(new_instance(PyStreamWriter{std::make_shared<Writer>(std::move(sender))}));
  // The pair comes back as (message, writer); both were built before the tuple, so a failure in
  // check raises without a half-built pair.
  return PyTuple_Pack(2, message.ptr(), writer.ptr());
}

PyObject* stream_message_msg_type(PyObject* self) { return new_str(native<PyStreamMessage>(self).default_msg_type); }

PyObject* stream_message_repr(PyObject* self) {
  return new_str("StreamMessage(default_msg_type='" + native<PyStreamMessage>(self).default_msg_type + "')");
}

PyGetSetDef g_message_getset[] = {
    {"msg_type", entry_getter<stream_message_msg_type>, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMethodDef g_message_methods[] = {
    {"create", fastcall<stream_message_create>(), METH_FASTCALL | METH_KEYWORDS | METH_STATIC,
     "create(msg_type, buffer_size=32)\n--\n\n"
     "Create a new streaming message with a writer.\n"
     "\n"
     "The `msg_type` is the default message type for chunks that don't specify their own."},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot g_message_slots[] = {
    {Py_tp_repr, reinterpret_cast<void*>(entry_unary<stream_message_repr>)},
    {Py_tp_getset, g_message_getset},
    {Py_tp_methods, g_message_methods},
    {0, nullptr},
};

// --- StreamWriter -----------------------------------------------------------------

// One write. The item goes into the channel on the loop's thread, in the same
// step that finds the future not yet done and completes it: a write whose
// awaitable was cancelled, however late, has sent nothing. Until then the
// write only waits for room, which a cancellation ends at once.
runtime::Task<void> write_item(std::shared_ptr<Writer> writer, actor::Message message,
                               std::shared_ptr<bridge::Pending> pending) {
  // Holding the lock through the wait means a close or error call made meanwhile waits for this
  // write, and writes finish in the order they took the lock.
  auto guard = co_await writer->write();
  const char* error = nullptr;
  if (!guard->sender) {
    error = "Writer already closed";
  } else {
    // Room stays once found: every send of this channel holds the writer's lock.
    const bool open = co_await guard->sender->wait_for_room();
    if (!open) error = "Stream closed";
  }
  // False when the awaitable was already cancelled or settled; the message is dropped unsent and
  // nothing is reported.
  if (!pending->begin_settling()) co_return;
  if (error != nullptr) {
    with_gil([&] { pending->resolve(exception_outcome(PyExc_RuntimeError, error)); });
    co_return;
  }
  // The lambda runs on the loop's thread only if the future is still pending, so try_send is the
  // single point where the item leaves.
  auto send = [sender = *guard->sender, item = actor::StreamItem(std::move(message))]() mutable {
    const auto refused = sender.try_send(std::move(item));
    if (!refused) return bridge::Outcome{PyRef::borrow(Py_None), false};
    // Full cannot happen (see above); either way the item was not sent.
    return exception_outcome(PyExc_RuntimeError, "Stream closed");
  };
  co_await pending->deliver_decided(bridge::decision(std::move(send)));
}

// Dropping the sender ends the writer: a later write gets "Writer already closed", and the
// WriterState destructor no longer warns.
runtime::Task<void> close_writer(std::shared_ptr<Writer> writer) {
  auto guard = co_await writer->write();
  guard->sender.reset();
}

// The sender is taken out and the slot emptied before the error item is sent, so writes after this
// one fail at once. A writer already closed is left as it is, and no error is sent.
runtime::Task<void> fail_writer(std::shared_ptr<Writer> writer, std::string text) {
  auto guard = co_await writer->write();
  if (!guard->sender) co_return;
  runtime::Sender<actor::StreamItem> sender = std::move(*guard->sender);
  guard->sender.reset();
  actor::StreamItem item(RuntimeError::other(std::move(text)));
  // A reader that is gone drops the item; nothing to report.
  (void)co_await sender.send(std::move(item));
}

std::shared_ptr<Writer> writer_of(PyObject* self) { return native<PyStreamWriter>(self).slot; }

PyObject* writer_write(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  Arguments arguments("write", kWriteParams, 1, args, nargs, kwnames);
  // Encoding happens in the call itself, holding the interpreter lock, so an object that cannot be
  // encoded raises from write() rather than from the awaitable.
  actor::Message message = encode_python_payload(arguments[0]);
  return bridge::spawn_with([writer = writer_of(self), message = std::move(message)](
                                std::shared_ptr<bridge::Pending> pending) mutable {
           return write_item(std::move(writer), std::move(message), std::move(pending));
         })
      .release()
      .ptr();
}

// Returns an awaitable resolving to None once the sender is dropped.
PyObject* writer_close(PyObject* self) {
  return bridge::spawn(close_writer(writer_of(self)), none).release().ptr();
}

PyObject* writer_error(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  Arguments arguments("error", kErrorParams, 1, args, nargs, kwnames);
  std::string text(to_str(arguments[0], "msg"));
  return bridge::spawn(fail_writer(writer_of(self), std::move(text)), none).release().ptr();
}

PyObject* writer_repr(PyObject*) { return new_str("StreamWriter()"); }

PyMethodDef g_writer_methods[] = {
    {"write", fastcall<writer_write>(), METH_FASTCALL | METH_KEYWORDS,
     "write($self, obj)\n--\n\n"
     "Write any Python object to the stream (auto pickle)\n"
     "\n"
     "This is the recommended method for Python-to-Python streaming.\n"
     "Objects are automatically pickled and will be unpickled on the reader side."},
    {"close", entry_noargs<writer_close>, METH_NOARGS, "close($self)\n--\n\nClose the stream normally"},
    {"error", fastcall<writer_error>(), METH_FASTCALL | METH_KEYWORDS,
     "error($self, msg)\n--\n\nClose the stream with an error"},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot g_writer_slots[] = {
    {Py_tp_repr, reinterpret_cast<void*>(entry_unary<writer_repr>)},
    {Py_tp_methods, g_writer_methods},
    {0, nullptr},
};

// --- StreamReader -------------------------------------------------------------------

// One read: the next item decoded, an error item, or the end; an item whose
// read was cancelled before it reached the future is kept for the next read.
runtime::Task<void> next_item(std::shared_ptr<StreamSlot> slot, std::shared_ptr<bridge::Pending> pending) {
  // The lock serialises reads, so items reach concurrent anext calls in channel order.
  auto guard = co_await slot->write();
  bridge::Outcome outcome;
  bool is_item = true;
  // Items left by cancelled reads come before new ones from the channel.
  if (!guard->kept.empty()) {
    outcome = std::move(guard->kept.front());
    guard->kept.pop_front();
  } else if (!guard->stream) {
    is_item = false;
    with_gil([&] { outcome = exception_outcome(PyExc_StopAsyncIteration, "Stream already consumed"); });
  } else {
    auto item = co_await guard->stream->recv();
    // An empty receive is the end of the stream. The stream is dropped, and is_item stays false so
    // the end marker is never kept.
    if (!item) {
      is_item = false;
      guard->stream.reset();
      with_gil([&] { outcome = exception_outcome(PyExc_StopAsyncIteration, nullptr); });
    } else if (!item->ok()) {
      const std::string text = item->error().display();
      with_gil([&] { outcome = exception_outcome(PyExc_RuntimeError, text.c_str()); });
    } else {
      with_gil([&] {
        PyObject* value = decode_single(std::move(*item).value());
        // A decode failure is still an item, so the Python error it holds is kept and re-raised if
        // this read was cancelled.
        outcome = value != nullptr ? bridge::Outcome{PyRef::steal(value), false} : bridge::outcome_from_error();
      });
    }
  }
  // No pause between taking the item and claiming the future: a read cancelled
  // in between keeps the item without another pause, which could be cut short.
  bool delivered = false;
  if (pending->begin_settling()) delivered = co_await pending->deliver(outcome);
  // Pushed to the front so that a kept item is read again before anything kept later.
  if (!delivered && is_item) guard->kept.push_front(std::move(outcome));
}

// Drops the stream and every kept item; reads after this raise StopAsyncIteration "Stream already
// consumed".
runtime::Task<void> cancel_stream(std::shared_ptr<StreamSlot> slot) {
  auto guard = co_await slot->write();
  guard->stream.reset();
  guard->kept.clear();
}

std::shared_ptr<StreamSlot> reader_slot(PyObject* self) { return native<PyStreamReader>(self).slot; }

PyObject* reader_aiter(PyObject* self) {
  // The reader is its own async iterator, returned as a new reference.
  Py_INCREF(self);
  return self;
}

// Each anext starts its own task; the slot's lock makes them take items one after another.
PyObject* reader_anext(PyObject* self) {
  auto slot = reader_slot(self);
  return bridge::spawn_with([slot](std::shared_ptr<bridge::Pending> pending) {
           return next_item(slot, std::move(pending));
         })
      .release()
      .ptr();
}

// Like close and error, returns an awaitable that resolves to None.
PyObject* reader_cancel(PyObject* self) { return bridge::spawn(cancel_stream(reader_slot(self)), none).release().ptr(); }

PyObject* reader_repr(PyObject*) { return new_str("StreamReader()"); }

PyMethodDef g_reader_methods[] = {
    {"cancel", entry_noargs<reader_cancel>, METH_NOARGS, "cancel($self)\n--\n\nCancel the stream"},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot g_reader_slots[] = {
    {Py_am_aiter, reinterpret_cast<void*>(entry_unary<reader_aiter>)},
    {Py_am_anext, reinterpret_cast<void*>(entry_unary<reader_anext>)},
    {Py_tp_repr, reinterpret_cast<void*>(entry_unary<reader_repr>)},
    {Py_tp_methods, g_reader_methods},
    {0, nullptr},
};

}  // namespace

WriterState::~WriterState() {
  // Only a writer never closed and never failed still holds a sender at this point.
  if (sender) KLOG_WARN(kTarget, "Stream writer released without close; the stream ends here");
}

PyObject* new_stream_reader(std::shared_ptr<StreamSlot> slot) { return new_instance(PyStreamReader{std::move(slot)}); }

std::optional<actor::StreamReceiver> take_receiver(PyStreamMessage& message) {
  // Exchanging under the mutex lets exactly one caller get the receiver; every later call gets
  // nullopt.
  std::lock_guard lock(message.receiver->mu);
  return std::exchange(message.receiver->receiver, std::nullopt);
}

// Registers StreamReader on the module with the async-iteration slots above.
void add_stream_reader(nb::module_& module) {
  add_class<PyStreamReader>(module, "StreamReader",
                            "Async stream reader for consuming streaming messages from the native side.\n"
                            "\n"
                            "Reads `Message` items, giving access to the message type of each chunk.",
                            g_reader_slots);
}

// Registers StreamWriter with its write, close and error methods.
void add_stream_writer(nb::module_& module) {
  add_class<PyStreamWriter>(module, "StreamWriter",
                            "Stream writer for producing streaming responses.\n"
                            "\n"
                            "Now sends `Message::Single` items, allowing each chunk to have its own msg_type.",
                            g_writer_slots);
}

// Registers StreamMessage with its static create method and its msg_type getter.
void add_stream_message(nb::module_& module) {
  add_class<PyStreamMessage>(module, "StreamMessage",
                             "Streaming message for returning stream responses from Python actors.\n"
                             "\n"
                             "Now uses `Message` stream, allowing heterogeneous message types in the stream.",
                             g_message_slots);
}

}  // namespace korvane::python
