#include "core/json_writer.hpp"

#include <charconv>
#include <cstring>

#include <nlohmann/json.hpp>

namespace korvane {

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

// The high bit of a byte is set where a byte of the word is zero (and maybe
// above one): only "any zero byte?" may be read from it.
constexpr std::uint64_t zero_bytes(std::uint64_t word) { return (word - kOnes) & ~word; }

// Whether any of the eight bytes needs more than copying: a control byte, DEL,
// a byte with the high bit set, the quote or the backslash. Computed without a
// branch per kind.
constexpr bool word_needs_escape(std::uint64_t word) {
  const std::uint64_t control = (word - kOnes * 0x20) & ~word;
  const std::uint64_t marks = control | zero_bytes(word ^ (kOnes * 0x7f)) | zero_bytes(word ^ (kOnes * '"')) |
                              zero_bytes(word ^ (kOnes * '\\')) | word;
  return (marks & kHighs) != 0;
}

bool needs_escape(std::string_view text) {
  const char* p = text.data();
  std::size_t n = text.size();
  for (; n >= 8; p += 8, n -= 8) {
    std::uint64_t word;
    std::memcpy(&word, p, 8);
    if (word_needs_escape(word)) return true;
  }
  if (n == 0) return false;
  // The last few bytes as one word: padded with a letter when the text is
  // shorter than a word, or else the word that ends the text.
  std::uint64_t word = kOnes * 'a';
  if (text.size() >= 8) {
    std::memcpy(&word, text.data() + text.size() - 8, 8);
  } else {
    std::memcpy(&word, p, n);
  }
  return word_needs_escape(word);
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
  auto* at = room(text.size() + 2);
  at[0] = '"';
  if (!text.empty()) std::memcpy(at + 1, text.data(), text.size());
  at[text.size() + 1] = '"';
  size_ += text.size() + 2;
}

}  // namespace korvane
