// 128-bit unsigned integers: the value type of actor and node identifiers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/keyed_hash.hpp"

namespace korvane {

using u128 = unsigned __int128;

constexpr u128 make_u128(std::uint64_t high, std::uint64_t low) {
  return (static_cast<u128>(high) << 64) | low;
}
constexpr std::uint64_t high64(u128 v) { return static_cast<std::uint64_t>(v >> 64); }
constexpr std::uint64_t low64(u128 v) { return static_cast<std::uint64_t>(v); }

// Plain decimal digits.
std::string to_decimal(u128 value);
// 32 lowercase hexadecimal digits, most significant first.
std::string to_hex32(u128 value);
// The same 32 digits written to `out`.
void write_hex32(u128 value, char* out);
// Any standard UUID text form: 32 digits, 8-4-4-4-12, braced, or after "urn:uuid:".
std::optional<u128> parse_uuid(std::string_view text);
// A random version-4 UUID read most significant byte first.
u128 random_uuid_v4();

// Ids key tables that peers can fill: the hash is keyed per process.
struct U128Hash {
  std::size_t operator()(u128 v) const noexcept { return static_cast<std::size_t>(keyed_hash(low64(v), high64(v))); }
};

}  // namespace korvane
