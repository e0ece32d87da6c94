// Compact JSON written straight into a byte buffer, for documents served often:
// building an nlohmann value first costs an allocation per node. The caller
// writes object keys in byte order; the bytes are those of nlohmann's compact
// dump with invalid UTF-8 replaced (U+FFFD), so either way of writing a
// document gives the same text.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace korvane {

class JsonWriter {
 public:
  // `expected` bytes are made room for up front: growing the text step by
  // step costs more than writing it.
  explicit JsonWriter(std::size_t expected = 512) : out_(std::max<std::size_t>(expected, 16)) {}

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

  std::string take() { return std::string(out_.begin(), out_.begin() + static_cast<std::ptrdiff_t>(size_)); }
  // The text as bytes, without a copy.
  std::vector<std::uint8_t> take_bytes() {
    out_.resize(size_);
    size_ = 0;
    return std::move(out_);
  }

 private:
  void separate() {
    if (need_comma_) put(',');
    need_comma_ = false;
  }
  void string(std::string_view text);
  // Room for `n` more bytes at out_[size_].
  std::uint8_t* room(std::size_t n) {
    if (out_.size() - size_ < n) out_.resize(std::max(out_.size() * 2, size_ + n));
    return out_.data() + size_;
  }
  void put(char c) {
    *room(1) = static_cast<std::uint8_t>(c);
    ++size_;
  }
  void put(std::string_view text) {
    if (text.empty()) return;
    std::memcpy(room(text.size()), text.data(), text.size());
    size_ += text.size();
  }

  // The text is out_[0, size_); the bytes after it are room to write into.
  std::vector<std::uint8_t> out_;
  std::size_t size_ = 0;
  bool need_comma_ = false;
};

}  // namespace korvane
