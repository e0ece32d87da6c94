// Compact JSON written straight into a byte buffer, for documents served often:
// building an nlohmann value first costs an allocation per node. The caller
// writes object keys in byte order; the bytes are those of nlohmann's compact
// dump with invalid UTF-8 replaced (U+FFFD), so either way of writing a
// document gives the same text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace korvane {

class JsonWriter {
 public:
  // `expected` bytes are reserved up front: growing the text step by step
  // costs more than writing it.
  explicit JsonWriter(std::size_t expected = 512) { out_.reserve(expected); }

  JsonWriter& begin_object();
  JsonWriter& end_object();
  JsonWriter& begin_array();
  JsonWriter& end_array();
  // The key of the next member of the current object.
  JsonWriter& key(std::string_view name);
  JsonWriter& value(std::string_view text);
  JsonWriter& value(const char* text) { return value(std::string_view(text)); }
  JsonWriter& value(std::uint64_t number);
  JsonWriter& null();

  std::string take() { return std::string(out_.begin(), out_.end()); }
  // The text as bytes, without a copy.
  std::vector<std::uint8_t> take_bytes() { return std::move(out_); }

 private:
  void separate();
  void string(std::string_view text);
  void put(char c) { out_.push_back(static_cast<std::uint8_t>(c)); }
  void put(std::string_view text) { out_.insert(out_.end(), text.begin(), text.end()); }

  std::vector<std::uint8_t> out_;
  bool need_comma_ = false;
};

}  // namespace korvane
