/*
 * Turns Python objects into actor messages and back. On encoding, if KORVANE_ZEROCOPY allows it,
 * an object's __zerocopy__ hook is tried first. The descriptor's buffers go out as one single
 * message, or as a chunked stream once they reach a size threshold; anything else is pickled, with
 * fast paths for scalars and large bytes. On decoding, pickled payloads are unpickled, single
 * zero-copy payloads become a new ZeroCopyDescriptor, and descriptor streams are reassembled in a
 * coroutine. When the total is at most 1 GiB, those chunks are written straight into preallocated
 * bytes objects. pickle.dumps and pickle.loads are looked up once and cached in globals.
 */
#include "codec.hpp"

#include <cstdlib>
#include <cstring>
#include <iterator>
#include <optional>
#include <span>

#include <fmt/format.h>

#include "call_args.hpp"
#include "core/buffer_pool.hpp"
#include "core/zerocopy.hpp"
#include "errors.hpp"
#include "gil.hpp"
#include "large_bytes.hpp"
#include "message.hpp"
#include "scalar_pickle.hpp"

namespace nb = nanobind;
namespace zc = korvane::zerocopy;

namespace korvane::python {
namespace {

// Off never looks for a hook, Force requires one, and Auto uses it when present and pickles
// otherwise.
enum class Mode { Off, Force, Auto };

// Leaked on purpose: kept for the life of the process.
PyObject* g_dumps = nullptr;
PyObject* g_loads = nullptr;

void import_pickle() {
  if (g_dumps != nullptr) return;
  nb::object pickle = check(PyImport_ImportModule("pickle"));
  nb::object dumps = check(PyObject_GetAttrString(pickle.ptr(), "dumps"));
  nb::object loads = check(PyObject_GetAttrString(pickle.ptr(), "loads"));
  // g_dumps is assigned last because it is the done flag. If either lookup throws, neither global
  // is set and the next call retries.
  g_loads = loads.release().ptr();
  g_dumps = dumps.release().ptr();
}

// Environment reads happen holding the lock, as os.environ writes do.
Mode payload_mode() {
  const char* value = std::getenv("KORVANE_ZEROCOPY");
  // An unset or unrecognised value means Auto. Matching ignores ASCII case, so "FORCE" selects
  // Force.
  if (value == nullptr) return Mode::Auto;
  std::string lower(value);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (lower == "off") return Mode::Off;
  if (lower == "force") return Mode::Force;
  return Mode::Auto;
}

std::optional<std::uint64_t> setting(const char* name) {
  const char* value = std::getenv(name);
  // An unset variable gives no value, letting the caller's default apply.
  if (value == nullptr) return std::nullopt;
  return zc::parse_setting(value);
}

ByteView bytes_view(PyObject* bytes) {
  // The view borrows the bytes object's storage and is valid only while that object lives. The
  // caller must pass an actual bytes object.
  return ByteView(reinterpret_cast<const std::uint8_t*>(PyBytes_AsString(bytes)),
                  static_cast<std::size_t>(PyBytes_Size(bytes)));
}

// The descriptor the object's hook gives; null when it has no usable hook.
nb::object try_zerocopy_descriptor(PyObject* obj) {
  // The lookup fails by raising: it is skipped where no hook can be.
  if (is_plain_builtin(obj)) return {};
  PyObject* hook = PyObject_GetAttrString(obj, "__zerocopy__");
  // A missing attribute counts as having no hook, and so does a non-callable one below. Errors
  // raised by the hook itself, or a wrong return type, are raised to the caller.
  if (hook == nullptr) {
    PyErr_Clear();
    return {};
  }
  nb::object owned = nb::steal(hook);
  if (!PyCallable_Check(hook)) return {};
  nb::object result = check(PyObject_CallOneArg(hook, Py_None));
  if (!nb::isinstance<PyZeroCopyDescriptor>(result)) {
    raise_value_error("__zerocopy__ must return ZeroCopyDescriptor");
  }
  return result;
}

zc::Header to_header(const PyZeroCopyDescriptor& d) {
  zc::Header h;
  h.version = d.version;
  // The buffer count and lengths come from the bytes objects themselves; every other field is
  // copied from the descriptor.
  h.buffer_count = d.buffers.size();
  h.buffer_lengths.reserve(d.buffers.size());
  for (const auto& b : d.buffers) h.buffer_lengths.push_back(static_cast<std::uint64_t>(PyBytes_Size(b.ptr())));
  h.dtype = d.dtype;
  h.shape = d.shape;
  h.strides = d.strides;
  h.transport = d.transport;
  h.checksum = d.checksum;
  return h;
}

Bytes encode_header(const PyZeroCopyDescriptor& d) {
  Bytes header = zc::encode_header(to_header(d));
  // A header over 0xffffffff bytes is refused with ValueError.
  if (header.size() > 0xffffffffULL) raise_value_error("Zerocopy header too large");
  return header;
}

actor::Message encode_zerocopy_message(const PyZeroCopyDescriptor& d) {
  std::uint64_t total = 0;
  for (const auto& b : d.buffers) total += static_cast<std::uint64_t>(PyBytes_Size(b.ptr()));
  const std::uint64_t threshold = setting("KORVANE_ZEROCOPY_STREAM_THRESHOLD").value_or(zc::kDefaultThreshold);
  // Below the threshold, every buffer is copied into one single payload. At or above it, the
  // buffers are streamed in chunks of the configured size.
  if (total < threshold) {
    const Bytes header = encode_header(d);
    std::vector<ByteView> views;
    views.reserve(d.buffers.size());
    for (const auto& b : d.buffers) views.push_back(bytes_view(b.ptr()));
    return actor::Message::single(zc::kSingleType, zc::encode_single(header, views));
  }
  const std::uint64_t chunk = zc::chunk_bytes_from(setting("KORVANE_ZEROCOPY_CHUNK_BYTES"));
  Bytes header = encode_header(d);
  // The feeder copies each chunk as it goes, from bytes objects (whose
  // contents never change) that it keeps until it stops; it takes the lock
  // only to let them go.
  auto keeper = std::make_shared<std::vector<PyRef>>();
  std::vector<ByteView> views;
  views.reserve(d.buffers.size());
  for (const auto& b : d.buffers) {
    keeper->push_back(PyRef::borrow(b.ptr()));
    views.push_back(bytes_view(b.ptr()));
  }
  auto started = zc::start_stream(std::move(header), views, static_cast<std::size_t>(chunk), std::move(keeper));
  // A refusal to start the stream becomes a RuntimeError carrying its text.
  if (auto* refusal = std::get_if<zc::Refusal>(&started)) raise(PyExc_RuntimeError, refusal->text);
  return std::move(std::get<actor::Message>(started));
}

// A bytes object of the pieces, back to back.
nb::object joined_bytes(std::span<const ByteView> pieces) {
  std::size_t size = 0;
  for (ByteView piece : pieces) size += piece.size();
  // The new bytes object starts unwritten. The loop below fills every byte, since its size is the
  // exact sum of the pieces.
  nb::object out = check(unwritten_bytes(size));
  char* at = PyBytes_AsString(out.ptr());
  for (ByteView piece : pieces) {
    std::memcpy(at, piece.data(), piece.size());
    at += piece.size();
  }
  return out;
}

// A descriptor from a received header and its buffers' bytes objects.
PyObject* new_descriptor(zc::Header header, std::vector<nb::object> buffers) {
  PyZeroCopyDescriptor d;
  // The header's buffer lengths are not kept, because the bytes objects carry their own sizes.
  d.buffers = std::move(buffers);
  d.version = header.version;
  d.dtype = std::move(header.dtype);
  d.shape = std::move(header.shape);
  d.strides = std::move(header.strides);
  d.transport = std::move(header.transport);
  d.checksum = std::move(header.checksum);
  return new_instance(std::move(d));
}

[[noreturn]] void raise_refusal(const zc::Refusal& refusal) {
  // Value refusals become ValueError; every other kind becomes RuntimeError with the same text.
  if (refusal.kind == zc::Refusal::Kind::Value) raise_value_error(refusal.text);
  nb::object text = check(new_str(refusal.text));
  PyErr_SetObject(PyExc_RuntimeError, text.ptr());
  throw PyErrorSet{};
}

// Calls f, turning its failure into a set Python error and null.
template <class F>
PyObject* guarded(F&& f) {
  try {
    // Lets decode paths return null with an error set instead of throwing out to their callers.
    return f();
  } catch (...) {
    return set_error_from_current_exception();
  }
}

// --- ZeroCopyDescriptor class ---------------------------------------------------

constexpr const char* kNewParams[] = {"buffers", "dtype", "shape", "strides", "transport", "checksum", "version"};
constexpr const char* kContiguousError =
    "ZeroCopyDescriptor.buffers items must expose a contiguous Python buffer (bytes/bytearray/memoryview/tensor)";

// Iterates a sequence argument, which may not be a str.
template <class F>
void for_each_item(PyObject* value, const char* name, F&& f) {
  // A str is a sequence but is refused, so "abc" is not taken as three items.
  if (PyUnicode_Check(value) || !PySequence_Check(value)) {
    raise(PyExc_TypeError, "argument '" + std::string(name) + "': expected a sequence, got '" + type_name(value) + "'");
  }
  const Py_ssize_t n = PySequence_Size(value);
  // A size of -1 means the sequence raised, and its error is already set.
  if (n < 0) throw PyErrorSet{};
  for (Py_ssize_t i = 0; i < n; ++i) {
    nb::object item = check(PySequence_GetItem(value, i));
    // The item is owned only for this call; f also receives the length so it can reserve space.
    f(item.ptr(), n);
  }
}

nb::object ensure_contiguous_buffer(PyObject* item) {
  // bytes and its subclasses are kept as they are; anything else goes through
  // builtins.bytes(item). Every failure of that conversion, including a result that is not bytes,
  // becomes the same ValueError.
  if (PyBytes_Check(item)) return nb::borrow(item);
  nb::object builtins = check(PyImport_ImportModule("builtins"));
  nb::object bytes_type = check(PyObject_GetAttrString(builtins.ptr(), "bytes"));
  PyObject* converted = PyObject_CallOneArg(bytes_type.ptr(), item);
  if (converted == nullptr || !PyBytes_Check(converted)) {
    Py_XDECREF(converted);
    PyErr_Clear();
    raise_value_error(kContiguousError);
  }
  return nb::steal(converted);
}

template <class T>
std::optional<std::vector<T>> optional_ints(PyObject* value, const char* name, T (*convert)(PyObject*, const char*)) {
  // None or an omitted argument gives absence. Otherwise every item is converted, so shape=[2, -1]
  // raises OverflowError from to_u64.
  if (value == nullptr || value == Py_None) return std::nullopt;
  std::vector<T> out;
  for_each_item(value, name, [&](PyObject* item, Py_ssize_t) { out.push_back(convert(item, name)); });
  return out;
}

std::optional<std::string> optional_text(PyObject* value, const char* name) {
  auto text = to_optional_str(value, name);
  if (!text) return std::nullopt;
  return std::string(*text);
}

PyObject* descriptor_new(PyTypeObject*, PyObject* args, PyObject* kwargs) {
  // One parameter is required and keyword_only is 1, so only `buffers` can be given by position.
  Arguments arguments("ZeroCopyDescriptor", kNewParams, 1, args, kwargs, 1);
  PyZeroCopyDescriptor d;
  // Arguments convert in declaration order; the buffers' own checks follow.
  PyObject* buffers = arguments[0];
  // Only the type of `buffers` is checked here. Its items are converted last, after every other
  // argument.
  if (PyUnicode_Check(buffers) || !PySequence_Check(buffers)) {
    raise(PyExc_TypeError, "argument 'buffers': expected a sequence, got '" + type_name(buffers) + "'");
  }
  d.dtype = optional_text(arguments[1], "dtype");
  d.shape = optional_ints<std::uint64_t>(arguments[2], "shape", to_u64);
  d.strides = optional_ints<std::int64_t>(arguments[3], "strides", to_i64);
  d.transport = optional_text(arguments[4], "transport");
  d.checksum = optional_text(arguments[5], "checksum");
  // When omitted, version keeps PyZeroCopyDescriptor's own default.
  if (arguments[6] != nullptr) d.version = to_u32(arguments[6], "version");
  if (PySequence_Size(buffers) == 0) raise_value_error("ZeroCopyDescriptor requires at least one buffer");
  for_each_item(buffers, "buffers", [&](PyObject* item, Py_ssize_t n) {
    // Reserves space once, on the first item, using the sequence length.
    if (d.buffers.empty()) d.buffers.reserve(static_cast<std::size_t>(n));
    d.buffers.push_back(ensure_contiguous_buffer(item));
  });
  return new_instance(std::move(d));
}

PyZeroCopyDescriptor& descriptor(PyObject* self) { return native<PyZeroCopyDescriptor>(self); }

PyObject* get_buffers(PyObject* self) {
  const auto& buffers = descriptor(self).buffers;
  nb::object list = check(PyList_New(static_cast<Py_ssize_t>(buffers.size())));
  for (std::size_t i = 0; i < buffers.size(); ++i) {
    // PyList_SetItem steals the reference, so a new one is taken for it. Each access builds a
    // fresh list, and changing that list leaves the descriptor unchanged.
    PyList_SetItem(list.ptr(), static_cast<Py_ssize_t>(i), nb::object(buffers[i]).release().ptr());
  }
  return list.release().ptr();
}

PyObject* text_or_none(const std::optional<std::string>& text) { return text ? new_str(*text) : none(); }

template <class T, PyObject* (*Convert)(T)>
PyObject* list_or_none(const std::optional<std::vector<T>>& values) {
  if (!values) return none();
  nb::object list = check(PyList_New(0));
  for (T v : *values) {
    nb::object item = check(Convert(v));
    // PyList_Append does not steal, so `item` still drops its own reference.
    if (PyList_Append(list.ptr(), item.ptr()) < 0) throw PyErrorSet{};
  }
  return list.release().ptr();
}

PyObject* from_u64(std::uint64_t v) { return PyLong_FromUnsignedLongLong(v); }
PyObject* from_i64(std::int64_t v) { return PyLong_FromLongLong(v); }

PyObject* get_dtype(PyObject* self) { return text_or_none(descriptor(self).dtype); }
PyObject* get_transport(PyObject* self) { return text_or_none(descriptor(self).transport); }
PyObject* get_checksum(PyObject* self) { return text_or_none(descriptor(self).checksum); }
PyObject* get_shape(PyObject* self) { return list_or_none<std::uint64_t, from_u64>(descriptor(self).shape); }
PyObject* get_strides(PyObject* self) { return list_or_none<std::int64_t, from_i64>(descriptor(self).strides); }
PyObject* get_version(PyObject* self) { return PyLong_FromUnsignedLong(descriptor(self).version); }

PyObject* descriptor_repr(PyObject* self) {
  const auto& d = descriptor(self);
  // {:?} writes the string quoted and escaped, for example Some("tcp").
  const std::string transport = d.transport ? fmt::format("Some({:?})", *d.transport) : "None";
  return new_str(fmt::format("ZeroCopyDescriptor(version={}, buffers={}, transport={})", d.version,
                             d.buffers.size(), transport));
}

// Every setter is null, so all attributes are read-only. The null row ends the table.
PyGetSetDef g_getset[] = {
    {"buffers", entry_getter<get_buffers>, nullptr, "", nullptr},
    {"dtype", entry_getter<get_dtype>, nullptr, "", nullptr},
    {"shape", entry_getter<get_shape>, nullptr, "", nullptr},
    {"strides", entry_getter<get_strides>, nullptr, "", nullptr},
    {"transport", entry_getter<get_transport>, nullptr, "", nullptr},
    {"checksum", entry_getter<get_checksum>, nullptr, "", nullptr},
    {"version", entry_getter<get_version>, nullptr, "", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Static, because the slots must outlive every use of the class. tp_new builds the whole object,
// and init_done ignores the constructor arguments.
PyType_Slot g_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(entry_new<descriptor_new>)},
    {Py_tp_init, reinterpret_cast<void*>(init_done)},
    {Py_tp_repr, reinterpret_cast<void*>(entry_unary<descriptor_repr>)},
    {Py_tp_getset, g_getset},
    {0, nullptr},
};

// The pickle of a large bytes object exactly as pickle.dumps writes it with
// its default protocol (4): the header, BINBYTES with a 4-byte length, the
// payload (outside any frame, being that large), MEMOIZE and STOP. Made here
// the payload is copied once, straight into the message, instead of into a new
// bytes object first and then again. Nothing for other objects.
std::optional<Bytes> pickle_large_bytes(PyObject* obj) {
  constexpr std::size_t kUnframed = 64 * 1024;  // pickle's frame size target
  // Only exact bytes objects from 64 KiB up to 0xffffffff bytes are handled here; below 64 KiB
  // pickle would frame the payload.
  if (!PyBytes_CheckExact(obj)) return std::nullopt;
  const ByteView data = bytes_view(obj);
  if (data.size() < kUnframed || data.size() > 0xffffffffULL) return std::nullopt;
  // The buffer holds 3 header bytes, 4 length bytes, the payload and 2 trailing bytes. For
  // example, a 100000-byte payload gives 100009 bytes.
  Bytes out = take_buffer(7 + data.size() + 2);
  const std::uint8_t head[] = {0x80, 0x04, 'B'};
  out.insert(out.end(), std::begin(head), std::end(head));
  // The length is written little-endian; 100000 (0x000186A0) is written as A0 86 01 00.
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(data.size() >> (8 * i)));
  out.insert(out.end(), data.begin(), data.end());
  out.push_back(0x94);
  out.push_back('.');
  return out;
}

}  // namespace

Bytes pickle_object(PyObject* obj) {
  // Scalars are tried first, then large bytes, then pickle.dumps for everything else.
  if (auto scalar = pickle_scalar(obj)) return std::move(*scalar);
  if (auto large = pickle_large_bytes(obj)) return std::move(*large);
  import_pickle();
  nb::object pickled = check(PyObject_CallOneArg(g_dumps, obj));
  // The result is checked before being read as bytes.
  if (!PyBytes_Check(pickled.ptr())) {
    raise(PyExc_TypeError, "pickle.dumps returned '" + type_name(pickled.ptr()) + "', expected bytes");
  }
  // The pickle is copied into a pooled buffer, because the bytes object is released on return.
  return pooled_copy(bytes_view(pickled.ptr()));
}

namespace {

// The payload of a pickle in the form pickle_large_bytes writes (and
// pickle.dumps too, for bytes that large); nothing for anything else.
std::optional<ByteView> large_bytes_of_pickle(ByteView data) {
  constexpr std::size_t kOverhead = 7 + 2;
  // Requires a payload of at least 64 KiB, matching what pickle_large_bytes writes; shorter
  // pickles go through pickle.loads.
  if (data.size() < kOverhead + 64 * 1024 || data[0] != 0x80 || data[1] != 0x04 || data[2] != 'B') return std::nullopt;
  std::size_t length = 0;
  for (int i = 0; i < 4; ++i) length |= std::size_t{data[3 + static_cast<std::size_t>(i)]} << (8 * i);
  // The stated length must exactly fill the space between the 7-byte head and the 2-byte trailer.
  if (length != data.size() - kOverhead || data[data.size() - 2] != 0x94 || data.back() != '.') return std::nullopt;
  return data.subspan(7, length);
}

}  // namespace

PyObject* unpickle_object(ByteView data) {
  if (PyObject* value = nullptr; unpickle_scalar(data, value)) return value;
  if (auto payload = large_bytes_of_pickle(data)) {
    // What pickle.loads would make, written once into memory advised for huge pages.
    return guarded([&] { return joined_bytes(std::span(&*payload, 1)).release().ptr(); });
  }
  return guarded([&] {
    import_pickle();
    // pickle.loads reads the payload in place through a read-only view; the
    // objects it makes own copies of what they need.
    nb::object view = check(PyMemoryView_FromMemory(
        reinterpret_cast<char*>(const_cast<std::uint8_t*>(data.data())), static_cast<Py_ssize_t>(data.size()),
        PyBUF_READ));
    // On failure value is null with pickle's error set, and that null is returned below.
    PyObject* value = PyObject_CallOneArg(g_loads, view.ptr());
    if (Py_REFCNT(view.ptr()) > 1) {
      // Someone kept the view: cut it off from memory this call does not own.
      PyObject* released = PyObject_CallMethod(view.ptr(), "release", nullptr);
      // If releasing fails, for example while a buffer is still exported, the decoded value is
      // dropped and the release error is returned.
      if (released == nullptr) {
        Py_XDECREF(value);
        return static_cast<PyObject*>(nullptr);
      }
      Py_DECREF(released);
    }
    return value;
  });
}

bool is_plain_builtin(PyObject* obj) {
  // Only exact types are listed (bool cannot be subclassed), so subclasses still get their
  // __zerocopy__ looked up.
  return obj == Py_None || PyLong_CheckExact(obj) || PyUnicode_CheckExact(obj) || PyBytes_CheckExact(obj) ||
         PyFloat_CheckExact(obj) || PyBool_Check(obj) || PyTuple_CheckExact(obj) || PyList_CheckExact(obj) ||
         PyDict_CheckExact(obj);
}

actor::Message encode_python_payload(PyObject* obj) {
  const Mode mode = payload_mode();
  if (mode != Mode::Off) {
    nb::object descriptor = try_zerocopy_descriptor(obj);
    if (descriptor.is_valid()) return encode_zerocopy_message(native<PyZeroCopyDescriptor>(descriptor.ptr()));
    // In Auto mode, an object without a hook falls through to pickling.
    if (mode == Mode::Force) raise_value_error("KORVANE_ZEROCOPY=force but object does not provide __zerocopy__");
  }
  return actor::Message::single(zc::kPickledType, pickle_object(obj));
}

PyObject* parse_zerocopy_single(ByteView payload) {
  return guarded([&] {
    auto parsed = zc::parse_single(payload);
    if (auto* refusal = std::get_if<zc::Refusal>(&parsed)) raise_refusal(*refusal);
    auto& view = std::get<zc::View>(parsed);
    std::vector<nb::object> buffers;
    buffers.reserve(view.buffers.size());
    // Each buffer is copied out of the payload, so the descriptor never refers to the message's
    // memory.
    for (const ByteView& buffer : view.buffers) buffers.push_back(joined_bytes(std::span(&buffer, 1)));
    return new_descriptor(std::move(view.header), std::move(buffers));
  });
}

PyObject* decode_single(actor::Message message) {
  if (auto* single = message.as_single()) {
    PyObject* value = nullptr;
    // Dispatch is on the message type; any other type is handed, with the message, to
    // from_actor_message.
    if (single->msg_type == zc::kPickledType) {
      value = unpickle_object(single->data);
    } else if (single->msg_type == zc::kSingleType) {
      value = parse_zerocopy_single(single->data);
    } else {
      return guarded([&] { return from_actor_message(std::move(message)); });
    }
    // The payload has been copied out: the message gives its memory back to
    // the pool as it goes.
    return value;
  }
  return guarded([&] { return from_actor_message(std::move(message)); });
}

// Largest zero-copy stream whose buffers are made when its header arrives and
// written in place; a larger one is kept as its chunks and joined at the end.
constexpr std::uint64_t kWrittenInPlaceLimit = std::uint64_t{1} << 30;

runtime::Task<bridge::Outcome> decode_message_to_pyobject(actor::Message message) {
  bridge::Outcome outcome;
  if (message.is_stream() && message.msg_type() == zc::kDescriptorType) {
    // The buffers' bytes objects, made once the header has come and written
    // as the chunks arrive; released under the lock however this ends.
    std::vector<PyRef> made;
    // reassemble calls this with the header to learn where the buffers should be written. No value
    // means the chunks are kept instead, and the GIL is taken only while the bytes objects are
    // made.
    auto destination = [&made](const zc::Header& header) {
      std::optional<std::vector<std::span<std::uint8_t>>> spans;
      const auto total = zc::total_length(header.buffer_lengths);
      if (!total || *total > kWrittenInPlaceLimit) return spans;
      with_gil([&] {
        std::vector<std::span<std::uint8_t>> out;
        for (std::uint64_t length : header.buffer_lengths) {
          PyObject* bytes = unwritten_bytes(static_cast<std::size_t>(length));
          if (bytes == nullptr) {
            // Too large to make now: the chunks are kept and joined at the end.
            PyErr_Clear();
            // The spans stay empty, so reassembly keeps its chunks. Any bytes objects already made
            // stay in `made` until the release below.
            return;
          }
          made.push_back(PyRef::steal(bytes));
          out.emplace_back(reinterpret_cast<std::uint8_t*>(PyBytes_AS_STRING(bytes)), length);
        }
        spans = std::move(out);
      });
      return spans;
    };
    // Reassembly runs without the GIL, which is taken only in the callback above and in the block
    // below.
    auto assembled = co_await zc::reassemble(std::move(message.as_stream()->items), destination);
    with_gil([&] {
      PyObject* result = guarded([&] {
        if (auto* refusal = std::get_if<zc::Refusal>(&assembled)) raise_refusal(*refusal);
        auto& parts = std::get<zc::Assembled>(assembled);
        std::vector<nb::object> buffers;
        // When written is true, the chunks are already inside the bytes objects in `made`, and
        // ownership moves out of it. Otherwise each buffer's chunks are joined into a new bytes
        // object.
        if (parts.written) {
          for (PyRef& bytes : made) buffers.push_back(nb::steal(bytes.release()));
        } else {
          for (const auto& pieces : parts.buffers) buffers.push_back(joined_bytes(pieces));
        }
        return new_descriptor(std::move(parts.header), std::move(buffers));
      });
      // Drops whatever `made` still holds, for example after a refusal. Entries already released
      // are null, and Py_XDECREF ignores them.
      for (PyRef& bytes : made) Py_XDECREF(bytes.release());
      // A null result becomes an outcome built from the Python error currently set.
      outcome = result != nullptr ? bridge::Outcome{PyRef::steal(result), false} : bridge::outcome_from_error();
    });
    if (auto* parts = std::get_if<zc::Assembled>(&assembled)) {
      // Chunks kept for joining go back to the buffer pool, outside the GIL.
      for (Bytes& chunk : parts->chunks) recycle_buffer(std::move(chunk));
    }
    co_return outcome;
  }
  with_gil([&] {
    PyObject* result = decode_single(std::move(message));
    outcome = result != nullptr ? bridge::Outcome{PyRef::steal(result), false} : bridge::outcome_from_error();
  });
  co_return outcome;
}

void add_zero_copy_descriptor(nb::module_& module) {
  // The text before "\n--\n\n" in the doc string becomes the class's text signature in CPython.
  add_class<PyZeroCopyDescriptor>(
      module, "ZeroCopyDescriptor",
      "ZeroCopyDescriptor(buffers, *, dtype=None, shape=None, strides=None, transport=None, checksum=None, "
      "version=1)\n--\n\nDescriptor object for optional zerocopy payload transport.",
      g_slots);
}

}  // namespace korvane::python
