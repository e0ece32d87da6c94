/*
 * Binds the Message and SealedPyMessage Python types. Message's constructor and from_json turn
 * Python input into a byte payload: the constructor copies bytes, and from_json converts Python
 * values to JSON text. to_json parses that payload back into fresh lists, dicts and scalars. A
 * Message holds either a payload or a shared stream slot, and from_actor_message is how received
 * messages enter Python; payload and to_json raise when no payload is held, and stream_reader
 * raises when no slot is held. SealedPyMessage instead carries the pickle bytes made by seal,
 * which unseal reads back.
 */
#include "message.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include <nlohmann/json.hpp>

#include "call_args.hpp"
#include "codec.hpp"
#include "core/json_text.hpp"
#include "errors.hpp"
#include "streams.hpp"

namespace nb = nanobind;
using nlohmann::json;

namespace korvane::python {
namespace {

// Parameter names in positional order for Arguments; the count passed with each list is how many
// are required, so Message needs only msg_type and may have no payload, while from_json needs
// both.
constexpr const char* kNewParams[] = {"msg_type", "payload"};
constexpr const char* kFromJsonParams[] = {"msg_type", "data"};
constexpr const char* kSealParams[] = {"obj"};

// A payload from bytes, bytearray or any other sequence of ints 0 to 255.
Bytes to_payload(PyObject* value) {
  // bytes and bytearray are copied straight from their buffers; every other accepted sequence is
  // read item by item below.
  if (PyBytes_Check(value)) {
    const char* data = PyBytes_AsString(value);
    return Bytes(data, data + PyBytes_Size(value));
  }
  if (PyByteArray_Check(value)) {
    const char* data = PyByteArray_AsString(value);
    return Bytes(data, data + PyByteArray_Size(value));
  }
  // str passes PySequence_Check but is refused here, as is anything that is not a sequence at all.
  if (PyUnicode_Check(value) || !PySequence_Check(value)) {
    raise(PyExc_TypeError, "argument 'payload': expected a sequence of int, got '" + type_name(value) + "'");
  }
  // A negative size means the size call itself set a Python error, which PyErrorSet carries out.
  const Py_ssize_t n = PySequence_Size(value);
  if (n < 0) throw PyErrorSet{};
  Bytes out;
  out.reserve(static_cast<std::size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    nb::object item = check(PySequence_GetItem(value, i));
    // Each item goes through to_u64 and is then range-checked, so [104, 105] gives two bytes and
    // [256] raises OverflowError.
    const std::uint64_t byte = to_u64(item.ptr(), "payload");
    if (byte > 255) raise(PyExc_OverflowError, "argument 'payload': byte value out of range 0..255");
    out.push_back(static_cast<std::uint8_t>(byte));
  }
  return out;
}

// --- Python values to JSON ------------------------------------------------

// The containers being converted, outermost first: a value that holds itself
// is refused instead of followed round, and so is nesting deeper than JSON
// text from a peer may be (to_json keeps the same limit), before the native
// stack runs out.
class ContainerPath {
 public:
  // Scope guard returned by enter: its destructor pops the container that enter pushed, so the
  // path shrinks both on normal return and while an exception unwinds.
  class Entered {
   public:
    explicit Entered(ContainerPath& path) : path_(path) {}
    Entered(const Entered&) = delete;
    Entered& operator=(const Entered&) = delete;
    ~Entered() { path_.open_.pop_back(); }

   private:
    ContainerPath& path_;
  };

  // Raises ValueError for a container already on the path or one level too many.
  [[nodiscard]] Entered enter(PyObject* container) {
    // The check compares pointers, so a = []; a.append(a) is refused, but [x, x] with the same
    // inner list is accepted, because x is popped again before its second visit.
    if (std::find(open_.begin(), open_.end(), container) != open_.end()) {
      raise_value_error("circular reference detected");
    }
    // The container is refused when the path already holds kMaxJsonDepth entries, so at most
    // kMaxJsonDepth containers are ever open at once.
    if (open_.size() >= kMaxJsonDepth) {
      raise_value_error("nesting deeper than " + std::to_string(kMaxJsonDepth) + " levels");
    }
    open_.push_back(container);
    return Entered(*this);
  }

 private:
  std::vector<PyObject*> open_;
};

json to_json_value(PyObject* value, ContainerPath& path);

// Names the type by its __qualname__ when that is a str; otherwise it falls back to type_name and
// clears any error the lookup left behind.
[[noreturn]] void unsupported(PyObject* value) {
  nb::object qualname = nb::steal(PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(value)), "__qualname__"));
  std::string name = type_name(value);
  if (qualname.is_valid() && PyUnicode_Check(qualname.ptr())) {
    name = to_str(qualname.ptr(), "data");
  } else {
    PyErr_Clear();
  }
  raise(PyExc_TypeError, "unsupported type: '" + name + "'");
}

// The guard is held in a named local so that the container stays on the path until the whole array
// is built.
json array_of(PyObject* iterable, ContainerPath& path) {
  auto entered = path.enter(iterable);
  json out = json::array();
  nb::object iterator = check(PyObject_GetIter(iterable));
  // PyIter_Next returns null both at the end and on failure, so the PyErr_Occurred check after the
  // loop tells the two apart.
  while (PyObject* item = PyIter_Next(iterator.ptr())) {
    nb::object owned = nb::steal(item);
    out.push_back(to_json_value(item, path));
  }
  if (PyErr_Occurred()) throw PyErrorSet{};
  return out;
}

// Goes through PyMapping_Items, so it accepts dict subclasses and other mappings alike; a key that
// is not str raises TypeError, and a later duplicate key overwrites an earlier one.
json object_of(PyObject* mapping, ContainerPath& path) {
  auto entered = path.enter(mapping);
  json out = json::object();
  nb::object items = check(PyMapping_Items(mapping));
  nb::object iterator = check(PyObject_GetIter(items.ptr()));
  while (PyObject* pair = PyIter_Next(iterator.ptr())) {
    nb::object owned = nb::steal(pair);
    nb::object key = check(PySequence_GetItem(pair, 0));
    nb::object item = check(PySequence_GetItem(pair, 1));
    if (!PyUnicode_Check(key.ptr())) raise(PyExc_TypeError, "dictionary keys must be str, got '" + type_name(key.ptr()) + "'");
    out[std::string(to_str(key.ptr(), "data"))] = to_json_value(item.ptr(), path);
  }
  if (PyErr_Occurred()) throw PyErrorSet{};
  return out;
}

// The order of the checks matters: bool comes before int because bool subclasses int, str comes
// before the generic sequence test, and bytes and bytearray are refused before that test would
// accept them; sets, other sequences and other mappings come last.
json to_json_value(PyObject* value, ContainerPath& path) {
  if (value == Py_None) return nullptr;
  if (PyBool_Check(value)) return value == Py_True;
  // Values that fit in a signed 64-bit integer stay signed; an overflow retries as unsigned, so
  // 2^63 becomes an unsigned number. Values below -2^63 or at 2^64 and above make the unsigned
  // conversion raise OverflowError.
  if (PyLong_Check(value)) {
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(value, &overflow);
    if (v == -1 && PyErr_Occurred()) throw PyErrorSet{};
    if (overflow == 0) return v;
    const unsigned long long u = PyLong_AsUnsignedLongLong(value);
    if (u == static_cast<unsigned long long>(-1) && PyErr_Occurred()) throw PyErrorSet{};
    return u;
  }
  if (PyList_Check(value) || PyTuple_Check(value)) return array_of(value, path);
  if (PyDict_Check(value)) return object_of(value, path);
  if (PyUnicode_Check(value)) return std::string(to_str(value, "data"));
  if (PyBytes_Check(value) || PyByteArray_Check(value)) unsupported(value);
  // JSON has no NaN or infinity, so float('inf') and float('nan') both become null.
  if (PyFloat_Check(value)) {
    const double d = PyFloat_AsDouble(value);
    if (!std::isfinite(d)) return nullptr;
    return d;
  }
  if (PyAnySet_Check(value)) return array_of(value, path);
  if (PySequence_Check(value)) return array_of(value, path);
  if (PyMapping_Check(value)) return object_of(value, path);
  unsupported(value);
}

// --- JSON to Python values ------------------------------------------------

PyObject* to_python(const json& value) {
  // Returns a new reference. Each converted child is owned by an nb::object until it is appended,
  // so an exception midway drops the partial list or dict with it.
  switch (value.type()) {
    case json::value_t::null:
      return none();
    case json::value_t::boolean:
      return PyBool_FromLong(value.get<bool>());
    case json::value_t::number_integer:
      return PyLong_FromLongLong(value.get<std::int64_t>());
    case json::value_t::number_unsigned:
      return PyLong_FromUnsignedLongLong(value.get<std::uint64_t>());
    case json::value_t::number_float:
      return PyFloat_FromDouble(value.get<double>());
    case json::value_t::string: {
      const auto& s = value.get_ref<const std::string&>();
      return new_str(s);
    }
    case json::value_t::array: {
      nb::object list = check(PyList_New(0));
      for (const auto& item : value) {
        nb::object converted = check(to_python(item));
        if (PyList_Append(list.ptr(), converted.ptr()) < 0) throw PyErrorSet{};
      }
      return list.release().ptr();
    }
    case json::value_t::object: {
      nb::object dict = check(PyDict_New());
      for (const auto& [key, item] : value.items()) {
        nb::object k = check(new_str(key));
        nb::object converted = check(to_python(item));
        if (PyDict_SetItem(dict.ptr(), k.ptr(), converted.ptr()) < 0) throw PyErrorSet{};
      }
      return dict.release().ptr();
    }
    // Any other JSON kind, such as binary or discarded, becomes None.
    default:
      return none();
  }
}

// --- Message ----------------------------------------------------------------

PyMessage& message(PyObject* self) { return native<PyMessage>(self); }

// Leaving payload out or passing None leaves the payload absent, so .payload and to_json raise
// ValueError, and repr reports payload_len=0.
PyObject* message_new(PyTypeObject*, PyObject* args, PyObject* kwargs) {
  Arguments arguments("Message", kNewParams, 1, args, kwargs);
  PyMessage m;
  m.msg_type = std::string(to_str(arguments[0], "msg_type"));
  if (arguments[1] != nullptr && arguments[1] != Py_None) m.payload = to_payload(arguments[1]);
  return new_instance(std::move(m));
}

PyObject* message_from_json(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  Arguments arguments("from_json", kFromJsonParams, 2, args, nargs, kwnames);
  PyMessage m;
  m.msg_type = std::string(to_str(arguments[0], "msg_type"));
  // A fresh path for each call, so containers from a previous conversion never count as circular.
  ContainerPath path;
  const json value = to_json_value(arguments[1], path);
  try {
    // dump writes compact text, and nlohmann's default object keeps its keys sorted, so
    // from_json("t", {"b": 1, "a": 2}) stores {"a":2,"b":1}. A json::exception thrown by dump
    // becomes ValueError.
    m.payload = to_bytes(value.dump());
  } catch (const json::exception& e) {
    raise_value_error(e.what());
  }
  return new_instance(std::move(m));
}

// Unlike Message(t), this has a present but empty payload, so .payload returns b"" instead of
// raising.
PyObject* message_empty(PyObject*) { return new_instance(PyMessage{"", Bytes{}, nullptr}); }

PyObject* get_msg_type(PyObject* self) { return new_str(message(self).msg_type); }
// A message is a stream message exactly when it holds a stream slot, whatever its payload.
PyObject* get_is_stream(PyObject* self) { return PyBool_FromLong(message(self).stream != nullptr); }

PyObject* get_payload(PyObject* self) {
  const auto& payload = message(self).payload;
  // An absent payload raises here, both for a stream message and for a Message built without a
  // payload.
  if (!payload) raise_value_error("Cannot get payload from stream message, use stream_reader() instead");
  return new_bytes(payload->data(), payload->size());
}

PyObject* message_to_json(PyObject* self) {
  const auto& payload = message(self).payload;
  if (!payload) raise_value_error("Cannot parse stream message as JSON, use stream_reader() instead");
  // Depth-limited: to_python recurses once per level of the peer's value.
  auto value = parse_json_text(as_text(*payload));
  if (!value) raise_value_error(value.error().runtime().text(0));
  return to_python(*value);
}

PyObject* message_stream_reader(PyObject* self) {
  const auto& stream = message(self).stream;
  if (!stream) raise_value_error("This is not a stream message, access payload directly");
  return new_stream_reader(stream);
}

// payload_len is 0 both for an absent payload and for an empty one, so repr does not tell them
// apart.
PyObject* message_repr(PyObject* self) {
  const PyMessage& m = message(self);
  if (m.stream) return new_str("Message(msg_type='" + m.msg_type + "', stream=True)");
  return new_str("Message(msg_type='" + m.msg_type + "', payload_len=" +
                 std::to_string(m.payload ? m.payload->size() : 0) + ")");
}

// Every attribute has a null setter, so msg_type, is_stream and payload are read-only from Python.
PyGetSetDef g_message_getset[] = {
    {"msg_type", entry_getter<get_msg_type>, nullptr, nullptr, nullptr},
    {"is_stream", entry_getter<get_is_stream>, nullptr, "Check if this is a streaming message", nullptr},
    {"payload", entry_getter<get_payload>, nullptr, "Get payload bytes (only for single messages)", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// The "--" line in each docstring is CPython's signature marker, which gives inspect a signature
// for these C methods; from_json and empty are static and need no instance.
PyMethodDef g_message_methods[] = {
    {"from_json", fastcall<message_from_json>(), METH_FASTCALL | METH_KEYWORDS | METH_STATIC,
     "from_json(msg_type, data)\n--\n\nCreate a single message from JSON data"},
    {"empty", entry_noargs<message_empty>, METH_NOARGS | METH_STATIC, "empty()\n--\n\nCreate an empty message"},
    {"to_json", entry_noargs<message_to_json>, METH_NOARGS,
     "to_json($self)\n--\n\nParse payload as JSON (only for single messages)"},
    {"stream_reader", entry_noargs<message_stream_reader>, METH_NOARGS,
     "stream_reader($self)\n--\n\nGet stream reader (only for stream messages)"},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot g_message_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(entry_new<message_new>)},
    {Py_tp_init, reinterpret_cast<void*>(init_done)},
    {Py_tp_repr, reinterpret_cast<void*>(entry_unary<message_repr>)},
    {Py_tp_getset, g_message_getset},
    {Py_tp_methods, g_message_methods},
    {0, nullptr},
};

// --- SealedPyMessage ------------------------------------------------------------

PyObject* sealed_seal(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  Arguments arguments("seal", kSealParams, 1, args, nargs, kwnames);
  return new_instance(PySealedMessage{pickle_object(arguments[0])});
}

// Unpickles the stored bytes on each call rather than caching the object, so each call yields its
// own object.
PyObject* sealed_unseal(PyObject* self) { return unpickle_object(native<PySealedMessage>(self).data); }

PyObject* sealed_data(PyObject* self) {
  const Bytes& data = native<PySealedMessage>(self).data;
  return new_bytes(data.data(), data.size());
}

PyObject* sealed_repr(PyObject* self) {
  return new_str("SealedPyMessage(data_len=" + std::to_string(native<PySealedMessage>(self).data.size()) + ")");
}

PyGetSetDef g_sealed_getset[] = {
    {"data", entry_getter<sealed_data>, nullptr, "Get raw pickle bytes", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMethodDef g_sealed_methods[] = {
    {"seal", fastcall<sealed_seal>(), METH_FASTCALL | METH_KEYWORDS | METH_STATIC,
     "seal(obj)\n--\n\nCreate a SealedPyMessage by pickling any Python object"},
    {"unseal", entry_noargs<sealed_unseal>, METH_NOARGS,
     "unseal($self)\n--\n\nUnseal (unpickle) the message back to a Python object"},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot g_sealed_slots[] = {
    {Py_tp_repr, reinterpret_cast<void*>(entry_unary<sealed_repr>)},
    {Py_tp_getset, g_sealed_getset},
    {Py_tp_methods, g_sealed_methods},
    {0, nullptr},
};

}  // namespace

// Consumes the message. A single message's data moves into the payload; a stream message's items
// move into a new slot with no kept outcomes, which every copy and reader of this Message then
// shares.
PyObject* from_actor_message(actor::Message message) {
  PyMessage m;
  m.msg_type = message.msg_type();
  if (auto* single = message.as_single()) {
    m.payload = std::move(single->data);
  } else {
    m.stream = std::make_shared<StreamSlot>(ReadState{std::move(message.as_stream()->items), {}});
  }
  return new_instance(std::move(m));
}

void add_message(nb::module_& module) {
  add_class<PyMessage>(module, "Message",
                       "Message(msg_type, payload=None)\n--\n\n"
                       "Python wrapper for Message (unified, supports both single and stream)",
                       g_message_slots);
}

void add_sealed_message(nb::module_& module) {
  add_class<PySealedMessage>(module, "SealedPyMessage",
                             "Pickle-encoded Python object wrapper for transparent Python object passing.\n"
                             "\n"
                             "This allows Python actors to send and receive arbitrary Python objects\n"
                             "without the need for JSON serialization. The object is serialized using\n"
                             "Python's pickle module.",
                             g_sealed_slots);
}

}  // namespace korvane::python
