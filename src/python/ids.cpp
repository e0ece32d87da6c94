/*
 * Wraps native 128-bit node and actor ids as the Python types NodeId and ActorId, and converts
 * between Python ints and u128. Both constructors go through id_from_argument, which takes None or
 * no argument as a random id, then UUID text, then an int in range; ActorId.from_str also accepts
 * decimal text through parse_decimal. ActorId compares and hashes by its numeric value, so equal
 * ids hash alike. The slot, method and getter tables route each Python entry point through the
 * entry wrappers, and add_node_id and add_actor_id register the two types on the module.
 */
#include "ids.hpp"

#include <array>
#include <optional>

#include "call_args.hpp"
#include "core/keyed_hash.hpp"

namespace nb = nanobind;

namespace korvane::python {
namespace {

// Parses decimal digits with an optional leading '+', up to 2^128 - 1.
std::optional<u128> parse_decimal(std::string_view text) {
  // The sign is stripped before the empty check, so "+" alone is refused, and a leading '-' fails
  // the digit check below.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  const u128 max = ~static_cast<u128>(0);
  u128 value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<unsigned>(c - '0');
    // value * 10 + digit stays within max exactly when value <= (max - digit) / 10; for an 8-bit
    // max of 255, value 25 and digit 6 give 249 / 10 = 24, so 256 is refused.
    if (value > (max - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

// The id that the constructor makes of `id`: None or absent a random one, a
// UUID text, or an int in range; absent for anything else (no error set).
template <class Id>
std::optional<Id> id_from_argument(PyObject* value) {
  // A null value means the argument was not passed at all.
  if (value == nullptr || value == Py_None) return Id::generate();
  if (PyUnicode_Check(value)) {
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(value, &size);
    // Text that cannot be encoded as UTF-8 is not an error here; like text that is not a UUID, it
    // falls through to the int conversion.
    if (data == nullptr) {
      PyErr_Clear();
    } else if (auto parsed = Id::parse(std::string_view(data, static_cast<std::size_t>(size)))) {
      return parsed;
    }
  }
  // A str reaches this point only when it is not a UUID, and u128_from_int refuses it as not an
  // int, so the constructor rejects decimal text that from_str accepts.
  try {
    return Id(u128_from_int(value, "id"));
  } catch (const PyErrorSet&) {
    PyErr_Clear();
    return std::nullopt;
  }
}

constexpr const char* kIdParams[] = {"id"};
constexpr const char* kFromStrParams[] = {"s"};

template <class T, class Id>
PyObject* new_id(PyTypeObject*, PyObject* args, PyObject* kwargs, const char* name, const char* error) {
  Arguments arguments(name, kIdParams, 0, args, kwargs);
  auto id = id_from_argument<Id>(arguments[0]);
  // Every refusal, whether a bad type, a negative number or an overflow, is reported as this one
  // ValueError message.
  if (!id) raise(PyExc_ValueError, error);
  return new_instance(T{*id});
}

PyObject* node_id_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return new_id<PyNodeId, actor::NodeId>(type, args, kwargs, "NodeId", "NodeId must be a UUID string or integer");
}
PyObject* actor_id_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return new_id<PyActorId, actor::ActorId>(type, args, kwargs, "ActorId",
                                           "ActorId must be a UUID string or integer");
}

template <class T>
PyObject* get_id(PyObject* self) {
  return int_from_u128(native<T>(self).id.value());
}

template <class T>
PyObject* text_form(PyObject* self) {
  return new_str(actor::to_string(native<T>(self).id));
}

PyObject* node_id_repr(PyObject* self) {
  return new_str("NodeId(" + native<PyNodeId>(self).id.to_decimal() + ")");
}
PyObject* actor_id_repr(PyObject* self) {
  return new_str("ActorId(" + native<PyActorId>(self).id.to_decimal() + ")");
}

PyObject* node_id_generate(PyObject*) { return new_node_id(actor::NodeId::generate()); }
PyObject* node_id_local(PyObject*) { return new_node_id(actor::NodeId(0)); }
// True exactly for the value 0, the id that local() builds.
PyObject* node_id_is_local(PyObject* self) { return PyBool_FromLong(native<PyNodeId>(self).id.value() == 0); }
PyObject* actor_id_generate(PyObject*) { return new_actor_id(actor::ActorId::generate()); }

PyObject* actor_id_from_str(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  Arguments arguments("from_str", kFromStrParams, 1, args, nargs, kwnames);
  const std::string_view text = to_str(arguments[0], "s");
  if (auto uuid = actor::ActorId::parse(text)) return new_actor_id(*uuid);
  // The UUID form is tried first, so text that parses both ways is read as a UUID.
  if (auto number = parse_decimal(text)) return new_actor_id(actor::ActorId(*number));
  raise(PyExc_ValueError,
        "Invalid ActorId format: '" + std::string(text) + "'. Expected UUID string or integer");
}

PyObject* actor_id_richcompare(PyObject* self, PyObject* other, int op) {
  PyActorId* theirs = native_if<PyActorId>(other);
  // Only == and != between two ActorIds are answered; any other operator or operand returns
  // NotImplemented and is left to Python.
  if (theirs == nullptr || (op != Py_EQ && op != Py_NE)) Py_RETURN_NOTIMPLEMENTED;
  const bool equal = native<PyActorId>(self).id == theirs->id;
  return PyBool_FromLong(op == Py_EQ ? equal : !equal);
}

// The hash is taken from the same value that equality compares, so ids that are equal hash alike.
Py_hash_t actor_id_hash(PyObject* self) { return id_hash(native<PyActorId>(self).id.value()); }


PyGetSetDef g_node_getset[] = {
    {"id", entry_getter<get_id<PyNodeId>>, nullptr, "Get the raw u128 value", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};
PyGetSetDef g_actor_getset[] = {
    {"id", entry_getter<get_id<PyActorId>>, nullptr, "Get the raw u128 value", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMethodDef g_node_methods[] = {
    {"uuid", entry_noargs<text_form<PyNodeId>>, METH_NOARGS,
     "uuid($self)\n--\n\nGet the UUID string representation"},
    {"generate", entry_noargs<node_id_generate>, METH_NOARGS | METH_STATIC, "generate()\n--\n\n"},
    {"local", entry_noargs<node_id_local>, METH_NOARGS | METH_STATIC, "local()\n--\n\n"},
    {"is_local", entry_noargs<node_id_is_local>, METH_NOARGS, "is_local($self)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};
PyMethodDef g_actor_methods[] = {
    {"uuid", entry_noargs<text_form<PyActorId>>, METH_NOARGS,
     "uuid($self)\n--\n\nGet the UUID string representation"},
    {"generate", entry_noargs<actor_id_generate>, METH_NOARGS | METH_STATIC,
     "generate()\n--\n\nGenerate a new random ActorId"},
    {"from_str", fastcall<actor_id_from_str>(), METH_FASTCALL | METH_KEYWORDS | METH_STATIC,
     "from_str(s)\n--\n\nParse ActorId from string (UUID format)"},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot g_node_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(entry_new<node_id_new>)},
    {Py_tp_init, reinterpret_cast<void*>(init_done)},
    {Py_tp_repr, reinterpret_cast<void*>(entry_unary<node_id_repr>)},
    {Py_tp_str, reinterpret_cast<void*>(entry_unary<text_form<PyNodeId>>)},
    {Py_tp_getset, g_node_getset},
    {Py_tp_methods, g_node_methods},
    {0, nullptr},
};
PyType_Slot g_actor_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(entry_new<actor_id_new>)},
    {Py_tp_init, reinterpret_cast<void*>(init_done)},
    {Py_tp_repr, reinterpret_cast<void*>(entry_unary<actor_id_repr>)},
    {Py_tp_str, reinterpret_cast<void*>(entry_unary<text_form<PyActorId>>)},
    {Py_tp_richcompare, reinterpret_cast<void*>(actor_id_richcompare)},
    {Py_tp_hash, reinterpret_cast<void*>(actor_id_hash)},
    {Py_tp_getset, g_actor_getset},
    {Py_tp_methods, g_actor_methods},
    {0, nullptr},
};

}  // namespace

PyObject* int_from_u128(u128 value) {
  // Python has no C call that builds an int from 128 bits, so the int is built as (high << 64) |
  // low.
  nb::object high = check(PyLong_FromUnsignedLongLong(high64(value)));
  nb::object low = check(PyLong_FromUnsignedLongLong(low64(value)));
  nb::object shift = check(PyLong_FromLong(64));
  nb::object shifted = check(PyNumber_Lshift(high.ptr(), shift.ptr()));
  return PyNumber_Or(shifted.ptr(), low.ptr());
}

u128 u128_from_int(PyObject* value, const char* name) {
  if (!PyIndex_Check(value)) {
    raise(PyExc_TypeError, "argument '" + std::string(name) + "': expected int, got '" + type_name(value) + "'");
  }
  nb::object index = check(PyNumber_Index(value));
  nb::object zero = check(PyLong_FromLong(0));
  // -1 means the comparison itself failed, and the pending Python error is passed on as
  // PyErrorSet.
  const int negative = PyObject_RichCompareBool(index.ptr(), zero.ptr(), Py_LT);
  if (negative < 0) throw PyErrorSet{};
  if (negative == 1) raise(PyExc_OverflowError, "can't convert negative int to unsigned");
  nb::object shift = check(PyLong_FromLong(64));
  nb::object high = check(PyNumber_Rshift(index.ptr(), shift.ptr()));
  // Any value of 2^128 or more has a high part of at least 2^64, which does not fit here; 2^128
  // itself gives exactly 2^64 and so raises OverflowError.
  const unsigned long long h = PyLong_AsUnsignedLongLong(high.ptr());
  // A real high part of 2^64 - 1 also returns -1, so only a pending error marks a failure.
  if (h == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
    PyErr_Clear();
    raise(PyExc_OverflowError, "int too big to convert");
  }
  nb::object mask = check(PyLong_FromUnsignedLongLong(~0ULL));
  // Masking with 2^64 - 1 keeps the low 64 bits, so this conversion cannot overflow.
  nb::object low_part = check(PyNumber_And(index.ptr(), mask.ptr()));
  const unsigned long long l = PyLong_AsUnsignedLongLong(low_part.ptr());
  if (l == static_cast<unsigned long long>(-1) && PyErr_Occurred()) throw PyErrorSet{};
  return make_u128(h, l);
}

Py_hash_t id_hash(u128 value) noexcept {
  // SipHash-1-3 of the 16 little-endian bytes under the zero key: the same
  // value on every run, as Python's own hash of those bytes with seed 0.
  const auto h = static_cast<Py_hash_t>(siphash13(HashKey{0, 0}, low64(value), high64(value)));
  // CPython treats a hash of -1 as an error signal, so that one result is mapped to -2.
  return h == -1 ? -2 : h;
}

PyObject* new_node_id(actor::NodeId id) { return new_instance(PyNodeId{id}); }
PyObject* new_actor_id(actor::ActorId id) { return new_instance(PyActorId{id}); }

void add_node_id(nb::module_& module) {
  add_class<PyNodeId>(module, "NodeId", "NodeId(id=None)\n--\n\nPython wrapper for NodeId", g_node_slots);
}

void add_actor_id(nb::module_& module) {
  add_class<PyActorId>(module, "ActorId", "ActorId(id=None)\n--\n\nPython wrapper for ActorId", g_actor_slots);
}

}  // namespace korvane::python
