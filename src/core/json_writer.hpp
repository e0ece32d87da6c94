// Compact JSON written straight into a string, for documents served often:
// building an nlohmann value first costs an allocation per node. The caller
// writes object keys in byte order; the bytes are those of nlohmann's compact
// dump with invalid UTF-8 replaced (U+FFFD), so either way of writing a
// document gives the same text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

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

  std::string take() { return std::move(out_); }

 private:
  void separate();
  void string(std::string_view text);

  std::string out_;
  bool need_comma_ = false;
};

}  // namespace korvane
