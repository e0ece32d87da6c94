/*
 * Converts between UTF-8 and char32_t strings and tests the White_Space property, using ICU macros
 * and properties along with next_utf8. decode_utf8 copies ASCII in eight-byte blocks and hands
 * every other byte to next_utf8, which advances the index past one sequence. encode_utf8 writes
 * each character with U8_APPEND.
 */
#include "core/policies/unicode.hpp"

#include <cstdint>
#include <cstring>

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "core/text.hpp"

namespace korvane::policies {

std::u32string decode_utf8(std::string_view text) {
  // Never more characters than bytes.
  std::u32string out(text.size(), U'\0');
  char32_t* dst = out.data();
  const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
  const std::size_t n = text.size();
  std::size_t i = 0;
  while (i < n) {
    // Runs of ASCII eight bytes at a time.
    while (i + 8 <= n) {
      std::uint64_t block;
      std::memcpy(&block, s + i, sizeof block);
      // Any byte with its high bit set ends the fast path, and next_utf8 takes over from that
      // byte.
      if ((block & 0x8080808080808080ULL) != 0) break;
      for (int k = 0; k < 8; ++k) *dst++ = s[i + k];
      i += 8;
    }
    if (i >= n) break;
    const std::int32_t c = next_utf8(text, i);
    *dst++ = c < 0 ? U'\uFFFD' : static_cast<char32_t>(c);
  }
  // Shrinks the buffer to the characters actually written.
  out.resize(static_cast<std::size_t>(dst - out.data()));
  return out;
}

std::string encode_utf8(std::u32string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char32_t c : text) {
    std::uint8_t buf[U8_MAX_LENGTH];
    std::int32_t len = 0;
    UBool error = false;
    U8_APPEND(buf, len, U8_MAX_LENGTH, static_cast<UChar32>(c), error);
    // U8_APPEND flags values it cannot encode, such as surrogates or values past U+10FFFF. Each is
    // written as the replacement sequence and the loop moves on.
    if (error) {
      out += "\xEF\xBF\xBD";
      continue;
    }
    out.append(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(len));
  }
  return out;
}

bool is_white_space(char32_t c) { return u_isUWhiteSpace(static_cast<UChar32>(c)) != 0; }

std::string_view trim_white_space_start(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t start = i;
    const std::int32_t c = next_utf8(text, i);
    // Returns the rest of the text from where the first non-white or malformed character starts. A
    // text that is all white space gives an empty view.
    if (c < 0 || !u_isUWhiteSpace(c)) return text.substr(start);
  }
  return {};
}

}  // namespace korvane::policies
