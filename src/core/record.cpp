/*
 * Implements the out-of-line parts of RecordWriter and RecordReader. The writer appends to its own
 * byte buffer. The reader advances pos_ through a borrowed view, and each primitive read checks
 * need before pos_ moves, so a failed primitive read leaves the position unchanged. Compound reads
 * such as string and socket_addr chain these reads and pass the first error up.
 */
#include "core/record.hpp"
#include "core/text.hpp"

#include <bit>
#include <cstring>

#include <fmt/format.h>

namespace korvane {


// Writes the IEEE bit pattern as a little-endian u64; RecordReader::f64 reverses it bit for bit.
void RecordWriter::f64(double v) { u64(std::bit_cast<std::uint64_t>(v)); }

void RecordWriter::string(std::string_view s) {
  count(s.size());
  out_.insert(out_.end(), s.begin(), s.end());
}

void RecordWriter::bytes(ByteView b) {
  count(b.size());
  raw(b);
}

// Writes variant 0 and 4 address bytes, or variant 1 and 16, then the port. An IPv4 address takes
// 4 + 4 + 2 = 10 bytes.
void RecordWriter::socket_addr(const SocketAddr& addr) {
  const auto ip = addr.address();
  if (ip.is_v4()) {
    variant(0);
    const auto octets = ip.to_v4().to_bytes();
    raw(ByteView(octets.data(), octets.size()));
  } else {
    variant(1);
    const auto octets = ip.to_v6().to_bytes();
    raw(ByteView(octets.data(), octets.size()));
  }
  u16(addr.port());
}

Result<void> RecordReader::need(std::size_t n) const {
  // n is compared against remaining() rather than adding it to pos_, so a huge n cannot overflow
  // the sum.
  if (n > remaining()) {
    return RuntimeError::serialization_error("unexpected end of file");
  }
  return {};
}

Result<std::uint64_t> RecordReader::le(int width) {
  if (auto r = need(static_cast<std::size_t>(width)); !r) return std::move(r).error();
  std::uint64_t v = 0;
  // Byte i is shifted left by 8*i, so bytes 34 12 read at width 2 give 0x1234.
  for (int i = 0; i < width; ++i) v |= static_cast<std::uint64_t>(in_[pos_ + i]) << (8 * i);
  pos_ += static_cast<std::size_t>(width);
  return v;
}

Result<std::uint8_t> RecordReader::u8() {
  auto v = le(1);
  if (!v) return std::move(v).error();
  return static_cast<std::uint8_t>(*v);
}
Result<std::uint16_t> RecordReader::u16() {
  auto v = le(2);
  if (!v) return std::move(v).error();
  return static_cast<std::uint16_t>(*v);
}
Result<std::uint32_t> RecordReader::u32() {
  auto v = le(4);
  if (!v) return std::move(v).error();
  return static_cast<std::uint32_t>(*v);
}
Result<std::uint64_t> RecordReader::u64() { return le(8); }
Result<std::int64_t> RecordReader::i64() {
  auto v = le(8);
  if (!v) return std::move(v).error();
  return static_cast<std::int64_t>(*v);
}
Result<korvane::u128> RecordReader::u128() {
  auto low = le(8);
  if (!low) return std::move(low).error();
  auto high = le(8);
  if (!high) return std::move(high).error();
  // The low half comes first on the wire, matching RecordWriter::u128.
  return make_u128(*high, *low);
}
Result<double> RecordReader::f64() {
  auto v = le(8);
  if (!v) return std::move(v).error();
  return std::bit_cast<double>(*v);
}

Result<std::uint32_t> RecordReader::variant(std::uint32_t count) {
  auto v = u32();
  if (!v) return std::move(v).error();
  // For example, count 2 accepts indices 0 and 1 and refuses 2.
  if (*v >= count) {
    return RuntimeError::serialization_error(
        fmt::format("invalid value: integer `{}`, expected variant index 0 <= i < {}", *v, count));
  }
  return *v;
}

Result<bool> RecordReader::boolean() {
  auto v = u8();
  if (!v) return std::move(v).error();
  if (*v > 1) return RuntimeError::serialization_error(fmt::format("invalid bool value {}", *v));
  return *v == 1;
}

Result<bool> RecordReader::present() {
  auto v = u8();
  if (!v) return std::move(v).error();
  if (*v > 1) return RuntimeError::serialization_error(fmt::format("invalid option tag {}", *v));
  return *v == 1;
}

Result<std::size_t> RecordReader::count(std::size_t min_item_bytes) {
  auto n = u64();
  if (!n) return std::move(n).error();
  const std::uint64_t left = remaining();
  // Dividing avoids overflowing n * min_item_bytes. With 10 bytes left and 4-byte items, at most 2
  // items pass. A min_item_bytes of 0 never refuses.
  const bool too_many = min_item_bytes == 0 ? false : *n > left / min_item_bytes;
  // A count that cannot fit in what is left is refused before anything is
  // reserved for it.
  if (too_many) return RuntimeError::serialization_error("unexpected end of file");
  return static_cast<std::size_t>(*n);
}

Result<ByteView> RecordReader::raw(std::size_t n) {
  if (auto r = need(n); !r) return std::move(r).error();
  ByteView view = in_.subspan(pos_, n);
  pos_ += n;
  return view;
}

Result<std::string> RecordReader::string() {
  // Each string byte takes one input byte, so count(1) refuses a length longer than what is left.
  auto n = count(1);
  if (!n) return std::move(n).error();
  auto view = raw(*n);
  if (!view) return std::move(view).error();
  // The text is validated against the view before any string is built.
  if (!is_valid_utf8(as_text(*view))) return RuntimeError::serialization_error("invalid utf-8 sequence in text");
  return std::string(as_text(*view));
}

Result<Bytes> RecordReader::bytes() {
  auto n = count(1);
  if (!n) return std::move(n).error();
  auto view = raw(*n);
  if (!view) return std::move(view).error();
  return Bytes(view->begin(), view->end());
}

Result<SocketAddr> RecordReader::socket_addr() {
  // The unchecked variant() is used here; any tag other than 0 or 1 is refused below with its own
  // message.
  auto tag = variant();
  if (!tag) return std::move(tag).error();
  boost::asio::ip::address ip;
  if (*tag == 0) {
    auto octets = raw(4);
    if (!octets) return std::move(octets).error();
    boost::asio::ip::address_v4::bytes_type b;
    // raw has already ensured that 4 bytes are present.
    std::memcpy(b.data(), octets->data(), 4);
    ip = boost::asio::ip::address_v4(b);
  } else if (*tag == 1) {
    auto octets = raw(16);
    if (!octets) return std::move(octets).error();
    boost::asio::ip::address_v6::bytes_type b;
    std::memcpy(b.data(), octets->data(), 16);
    ip = boost::asio::ip::address_v6(b);
  } else {
    return RuntimeError::serialization_error(fmt::format("invalid socket address variant {}", *tag));
  }
  auto port = u16();
  if (!port) return std::move(port).error();
  return SocketAddr(ip, *port);
}

// Meant to be called after the last field, to refuse any trailing bytes.
Result<void> RecordReader::finish() const {
  if (!at_end()) {
    return RuntimeError::serialization_error(fmt::format("{} trailing bytes after record", remaining()));
  }
  return {};
}

}  // namespace korvane
