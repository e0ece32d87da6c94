// The record encoding: the compact binary form of gossip and head-node bodies,
// termination notices and the zero-copy header.
//
// Little-endian fixed-width integers; 128-bit ids as 16 bytes; strings,
// sequences and maps prefixed by a 64-bit count; enum variants as a 32-bit
// index; optional values as a one-byte tag (0 absent, 1 present); a socket
// address as a 32-bit variant (0 IPv4, 1 IPv6), the address bytes and a
// 16-bit port.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/bytes.hpp"
#include "core/result.hpp"
#include "core/socket_addr.hpp"
#include "core/u128.hpp"

namespace korvane {

class RecordWriter {
 public:
  void u8(std::uint8_t v) { out_.push_back(v); }
  void u16(std::uint16_t v) { put_le(v, 2); }
  void u32(std::uint32_t v) { put_le(v, 4); }
  void u64(std::uint64_t v) { put_le(v, 8); }
  void i64(std::int64_t v) { put_le(static_cast<std::uint64_t>(v), 8); }
  void u128(korvane::u128 v) {
    put_le(low64(v), 8);
    put_le(high64(v), 8);
  }
  void boolean(bool v) { u8(v ? 1 : 0); }
  void f64(double v);
  // Prefix of a string, sequence or map.
  void count(std::size_t n) { u64(n); }
  void variant(std::uint32_t index) { u32(index); }
  void present(bool is_present) { u8(is_present ? 1 : 0); }
  void string(std::string_view s);
  void bytes(ByteView b);
  void socket_addr(const SocketAddr& addr);
  // Raw bytes with no prefix.
  void raw(ByteView b) { out_.insert(out_.end(), b.begin(), b.end()); }

  const Bytes& data() const noexcept { return out_; }
  Bytes take() && { return std::move(out_); }

 private:
  void put_le(std::uint64_t v, int width) {
    for (int i = 0; i < width; ++i) out_.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  }
  Bytes out_;
};

// Bounds-checked reader. Every failure is a SerializationError; input that ends
// early, or a count that cannot fit in the bytes left, is "unexpected end of
// file", found before anything is allocated for it. Texts must be valid UTF-8.
class RecordReader {
 public:
  explicit RecordReader(ByteView input) : in_(input) {}

  Result<std::uint8_t> u8();
  Result<std::uint16_t> u16();
  Result<std::uint32_t> u32();
  Result<std::uint64_t> u64();
  Result<std::int64_t> i64();
  Result<korvane::u128> u128();
  Result<bool> boolean();
  Result<double> f64();
  // A 64-bit count of items that each take at least min_item_bytes bytes; a
  // count that cannot fit in the bytes left is refused.
  Result<std::size_t> count(std::size_t min_item_bytes);
  Result<std::uint32_t> variant() { return u32(); }
  // A variant index below `count`.
  Result<std::uint32_t> variant(std::uint32_t count);
  // Optional tag: true when a value follows.
  Result<bool> present();
  Result<std::string> string();
  Result<Bytes> bytes();
  Result<SocketAddr> socket_addr();
  Result<ByteView> raw(std::size_t n);

  std::size_t remaining() const noexcept { return in_.size() - pos_; }
  bool at_end() const noexcept { return remaining() == 0; }
  // Fails when bytes are left over after a complete record.
  Result<void> finish() const;

 private:
  Result<std::uint64_t> le(int width);
  Result<void> need(std::size_t n) const;

  ByteView in_;
  std::size_t pos_ = 0;
};

}  // namespace korvane
