#include "core/json_writer.hpp"

#include <charconv>
#include <cstring>

#include <nlohmann/json.hpp>

namespace korvane {

void JsonWriter::separate() {
  if (need_comma_) put(',');
  need_comma_ = false;
}

JsonWriter& JsonWriter::begin_object() {
  separate();
  put('{');
  return *this;
}

JsonWriter& JsonWriter::end_object() {
  put('}');
  need_comma_ = true;
  return *this;
}

JsonWriter& JsonWriter::begin_array() {
  separate();
  put('[');
  return *this;
}

JsonWriter& JsonWriter::end_array() {
  put(']');
  need_comma_ = true;
  return *this;
}

JsonWriter& JsonWriter::key(std::string_view name) {
  separate();
  string(name);
  put(':');
  return *this;
}

JsonWriter& JsonWriter::value(std::string_view text) {
  separate();
  string(text);
  need_comma_ = true;
  return *this;
}

JsonWriter& JsonWriter::value(std::uint64_t number) {
  separate();
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof digits, number).ptr;
  put(std::string_view(digits, static_cast<std::size_t>(end - digits)));
  need_comma_ = true;
  return *this;
}

JsonWriter& JsonWriter::null() {
  separate();
  put("null");
  need_comma_ = true;
  return *this;
}

namespace {

constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
constexpr std::uint64_t kHighs = 0x8080808080808080ULL;

// Whether any byte of the word is zero.
constexpr bool has_zero_byte(std::uint64_t word) { return ((word - kOnes) & ~word & kHighs) != 0; }

// Whether any of the eight bytes needs more than copying: a control byte, DEL,
// a byte with the high bit set, the quote or the backslash.
constexpr bool word_needs_escape(std::uint64_t word) {
  const bool control = ((word - kOnes * 0x20) & ~word & kHighs) != 0;
  return control || (word & kHighs) != 0 || has_zero_byte(word ^ (kOnes * 0x7f)) ||
         has_zero_byte(word ^ (kOnes * '"')) || has_zero_byte(word ^ (kOnes * '\\'));
}

bool needs_escape(std::string_view text) {
  const char* p = text.data();
  std::size_t n = text.size();
  for (; n >= 8; p += 8, n -= 8) {
    std::uint64_t word;
    std::memcpy(&word, p, 8);
    if (word_needs_escape(word)) return true;
  }
  for (; n > 0; ++p, --n) {
    const auto c = static_cast<unsigned char>(*p);
    if (c < 0x20 || c > 0x7e || c == '"' || c == '\\') return true;
  }
  return false;
}

}  // namespace

void JsonWriter::string(std::string_view text) {
  // Printable ASCII other than the quote and the backslash stands as it is;
  // anything else (escapes, UTF-8, invalid bytes) takes nlohmann's own path,
  // so that the bytes cannot differ from its dump.
  if (needs_escape(text)) {
    put(nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    return;
  }
  put('"');
  put(text);
  put('"');
}

}  // namespace korvane
