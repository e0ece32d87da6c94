/*
 * Turns 128-bit values into decimal text and fixed-width hexadecimal, parses UUID text back into a
 * value, and makes random version-4 UUIDs. All four accepted UUID forms are reduced to the
 * hyphenated form or to 32 bare digits, so every form ends in the same digit check.
 */
#include "core/u128.hpp"

#include <algorithm>

#include "core/random.hpp"
#include "core/text.hpp"

namespace korvane {

std::string to_decimal(u128 value) {
  // Special-cased because the loop below would produce an empty string for zero.
  if (value == 0) return "0";
  std::string digits;
  while (value != 0) {
    digits.push_back(static_cast<char>('0' + static_cast<int>(value % 10)));
    value /= 10;
  }
  // Digits are produced least significant first, so they are reversed at the end.
  std::reverse(digits.begin(), digits.end());
  return digits;
}

void write_hex32(u128 value, char* out) {
  static constexpr char kDigits[] = "0123456789abcdef";
  // Fills from position 31 backward one nibble at a time, writing exactly 32 chars and no
  // terminator; for example 0x1f gives thirty zeros and then "1f".
  for (int i = 31; i >= 0; --i) {
    out[i] = kDigits[static_cast<int>(value & 0xf)];
    value >>= 4;
  }
}

std::string to_hex32(u128 value) {
  std::string out(32, '0');
  write_hex32(value, out.data());
  return out;
}

namespace {

std::optional<u128> parse_simple(std::string_view digits) {
  if (digits.size() != 32) return std::nullopt;
  u128 value = 0;
  for (char c : digits) {
    int v = hex_digit_value(c);
    if (v < 0) return std::nullopt;
    // 32 digits of 4 bits each fill exactly 128 bits, so no digit is shifted out.
    value = (value << 4) | static_cast<unsigned>(v);
  }
  return value;
}

std::optional<u128> parse_hyphenated(std::string_view text) {
  if (text.size() != 36) return std::nullopt;
  std::string digits;
  digits.reserve(32);
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Dashes must sit at indexes 8, 13, 18 and 23 and nowhere else; a digit in one of those places
    // or a dash anywhere else fails.
    const bool dash_position = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash_position != (text[i] == '-')) return std::nullopt;
    if (!dash_position) digits.push_back(text[i]);
  }
  return parse_simple(digits);
}

}  // namespace

std::optional<u128> parse_uuid(std::string_view text) {
  switch (text.size()) {
    case 32:
      return parse_simple(text);
    case 36:
      return parse_hyphenated(text);
    case 38:
      if (text.front() != '{' || text.back() != '}') return std::nullopt;
      // The braces are stripped and the 36 characters between them parsed.
      return parse_hyphenated(text.substr(1, 36));
    case 45:
      if (text.substr(0, 9) != "urn:uuid:") return std::nullopt;
      return parse_hyphenated(text.substr(9));
    default:
      return std::nullopt;
  }
}

u128 random_uuid_v4() {
  std::uint64_t high = random_u64();
  std::uint64_t low = random_u64();
  high = (high & ~0xf000ULL) | 0x4000ULL;              // version 4
  // Both fields are masked before being set, so the result does not depend on what random_u64
  // returned in those bits.
  low = (low & ~(0xc0ULL << 56)) | (0x80ULL << 56);    // RFC 4122 variant
  return make_u128(high, low);
}

}  // namespace korvane
