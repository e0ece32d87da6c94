#include "scalar_pickle.hpp"

#include <bit>
#include <cstdint>
#include <cstring>

#include "core/buffer_pool.hpp"

namespace korvane::python {
namespace {

// The opcodes of pickle's protocol 4 that these values use.
constexpr std::uint8_t kProto = 0x80;
constexpr std::uint8_t kVersion = 4;
constexpr std::uint8_t kFrame = 0x95;
constexpr std::uint8_t kStop = '.';
constexpr std::uint8_t kNone = 'N';
constexpr std::uint8_t kTrue = 0x88;
constexpr std::uint8_t kFalse = 0x89;
constexpr std::uint8_t kInt1 = 'K';  // unsigned, 1 byte
constexpr std::uint8_t kInt2 = 'M';  // unsigned, 2 bytes
constexpr std::uint8_t kInt4 = 'J';  // signed, 4 bytes
constexpr std::uint8_t kLong1 = 0x8a;  // count byte, then signed little-endian bytes
constexpr std::uint8_t kFloat = 'G';  // 8 bytes, big-endian
constexpr std::uint8_t kShortStr = 0x8c;  // count byte, then UTF-8
constexpr std::uint8_t kShortBytes = 'C';  // count byte, then the bytes
constexpr std::uint8_t kMemoize = 0x94;
// A frame opcode and its 8-byte length: pickle frames a body of this many
// bytes or more.
constexpr std::size_t kFrameHeader = 9;
constexpr std::size_t kFrameMin = 4;
constexpr std::size_t kMaxShort = 255;
// The longest body: a count byte, 255 bytes, the memo opcode and the stop.
constexpr std::size_t kMaxBody = 1 + 1 + kMaxShort + 1 + 1;

// The body of a pickle (everything after the protocol and the frame header).
struct Body {
  std::uint8_t bytes[kMaxBody];
  std::size_t size = 0;
  void put(std::uint8_t b) { bytes[size++] = b; }
  void put(const void* data, std::size_t n) {
    std::memcpy(bytes + size, data, n);
    size += n;
  }
  void put_le(std::uint64_t v, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) put(static_cast<std::uint8_t>(v >> (8 * i)));
  }
};

void put_int(Body& body, long long v) {
  if (v >= 0 && v < 0x100) {
    body.put(kInt1);
    body.put_le(static_cast<std::uint64_t>(v), 1);
  } else if (v >= 0 && v < 0x10000) {
    body.put(kInt2);
    body.put_le(static_cast<std::uint64_t>(v), 2);
  } else if (v >= INT32_MIN && v <= INT32_MAX) {
    body.put(kInt4);
    body.put_le(static_cast<std::uint64_t>(v), 4);
  } else {
    // As pickle writes it: one byte more than the magnitude's bits need, then
    // a redundant sign byte of a negative value dropped.
    const std::uint64_t magnitude = v < 0 ? 0 - static_cast<std::uint64_t>(v) : static_cast<std::uint64_t>(v);
    std::size_t n = static_cast<std::size_t>(std::bit_width(magnitude)) / 8 + 1;
    std::uint8_t out[9];
    for (std::size_t i = 0; i < 9; ++i) {
      out[i] = i < 8 ? static_cast<std::uint8_t>(static_cast<std::uint64_t>(v) >> (8 * i)) : (v < 0 ? 0xff : 0);
    }
    if (v < 0 && n > 1 && out[n - 1] == 0xff && (out[n - 2] & 0x80) != 0) --n;
    body.put(kLong1);
    body.put(static_cast<std::uint8_t>(n));
    body.put(out, n);
  }
}

void put_float(Body& body, double v) {
  std::uint64_t bits = 0;
  std::memcpy(&bits, &v, sizeof bits);
  body.put(kFloat);
  for (int i = 7; i >= 0; --i) body.put(static_cast<std::uint8_t>(bits >> (8 * i)));
}

// False when the value has none of the forms.
bool put_value(Body& body, PyObject* obj) {
  if (obj == Py_None) {
    body.put(kNone);
  } else if (obj == Py_True || obj == Py_False) {
    body.put(obj == Py_True ? kTrue : kFalse);
  } else if (PyLong_CheckExact(obj)) {
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(obj, &overflow);
    if (overflow != 0 || (v == -1 && PyErr_Occurred())) {
      PyErr_Clear();
      return false;
    }
    put_int(body, v);
  } else if (PyFloat_CheckExact(obj)) {
    put_float(body, PyFloat_AsDouble(obj));
  } else if (PyUnicode_CheckExact(obj)) {
    Py_ssize_t size = 0;
    const char* text = PyUnicode_AsUTF8AndSize(obj, &size);
    if (text == nullptr) {
      // Lone surrogates: pickle has a form of its own for them.
      PyErr_Clear();
      return false;
    }
    if (static_cast<std::size_t>(size) > kMaxShort) return false;
    body.put(kShortStr);
    body.put(static_cast<std::uint8_t>(size));
    body.put(text, static_cast<std::size_t>(size));
    body.put(kMemoize);
  } else if (PyBytes_CheckExact(obj)) {
    const Py_ssize_t size = PyBytes_Size(obj);
    if (size < 0 || static_cast<std::size_t>(size) > kMaxShort) return false;
    body.put(kShortBytes);
    body.put(static_cast<std::uint8_t>(size));
    body.put(PyBytes_AsString(obj), static_cast<std::size_t>(size));
    body.put(kMemoize);
  } else {
    return false;
  }
  body.put(kStop);
  return true;
}

std::uint64_t read_le(const std::uint8_t* at, std::size_t n) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < n; ++i) v |= static_cast<std::uint64_t>(at[i]) << (8 * i);
  return v;
}

// A counted item (count byte, bytes, optional memo opcode) followed by the stop.
bool counted(ByteView op, ByteView& item) {
  if (op.size() < 2) return false;
  const std::size_t n = op[1];
  if (op.size() < 2 + n + 1) return false;
  item = op.subspan(2, n);
  std::size_t rest = op.size() - 2 - n;
  if (rest == 2 && op[2 + n] == kMemoize) --rest;
  return rest == 1;
}

}  // namespace

std::optional<Bytes> pickle_scalar(PyObject* obj) {
  Body body;
  if (!put_value(body, obj)) return std::nullopt;
  const bool framed = body.size >= kFrameMin;
  Bytes out = take_buffer(2 + (framed ? kFrameHeader : 0) + body.size);
  out.push_back(kProto);
  out.push_back(kVersion);
  if (framed) {
    out.push_back(kFrame);
    for (std::size_t i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(body.size >> (8 * i)));
  }
  out.insert(out.end(), body.bytes, body.bytes + body.size);
  return out;
}

bool unpickle_scalar(ByteView data, PyObject*& value) {
  if (data.size() < 3 || data[0] != kProto || data[1] != kVersion) return false;
  ByteView op = data.subspan(2);
  if (op[0] == kFrame) {
    if (op.size() < kFrameHeader || read_le(op.data() + 1, 8) != op.size() - kFrameHeader) return false;
    op = op.subspan(kFrameHeader);
  }
  if (op.empty() || op.back() != kStop) return false;
  // The operand bytes between the opcode and the stop.
  const std::size_t operand = op.size() - 2;
  switch (op[0]) {
    case kNone:
      if (operand != 0) return false;
      value = Py_NewRef(Py_None);
      return true;
    case kTrue:
    case kFalse:
      if (operand != 0) return false;
      value = Py_NewRef(op[0] == kTrue ? Py_True : Py_False);
      return true;
    case kInt1:
    case kInt2:
    case kInt4: {
      const std::size_t n = op[0] == kInt1 ? 1 : op[0] == kInt2 ? 2 : 4;
      if (operand != n) return false;
      const std::uint64_t raw = read_le(op.data() + 1, n);
      value = n == 4 ? PyLong_FromLong(static_cast<std::int32_t>(static_cast<std::uint32_t>(raw)))
                     : PyLong_FromUnsignedLong(static_cast<unsigned long>(raw));
      return true;
    }
    case kLong1: {
      if (operand < 1) return false;
      const std::size_t n = op[1];
      if (n < 1 || n > 8 || operand != 1 + n) return false;
      std::uint64_t raw = read_le(op.data() + 2, n);
      // Sign-extends from the top byte given.
      if (n < 8 && (op[1 + n] & 0x80) != 0) raw |= ~std::uint64_t{0} << (8 * n);
      value = PyLong_FromLongLong(static_cast<long long>(raw));
      return true;
    }
    case kFloat: {
      if (operand != 8) return false;
      std::uint64_t bits = 0;
      for (std::size_t i = 0; i < 8; ++i) bits = (bits << 8) | op[1 + i];
      double v = 0;
      std::memcpy(&v, &bits, sizeof v);
      value = PyFloat_FromDouble(v);
      return true;
    }
    case kShortStr:
    case kShortBytes: {
      ByteView item;
      if (!counted(op, item)) return false;
      const char* at = reinterpret_cast<const char*>(item.data());
      const auto n = static_cast<Py_ssize_t>(item.size());
      value = op[0] == kShortStr ? PyUnicode_DecodeUTF8(at, n, "surrogatepass") : PyBytes_FromStringAndSize(at, n);
      return true;
    }
    default:
      return false;
  }
}

}  // namespace korvane::python
