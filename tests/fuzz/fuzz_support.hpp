// What every fuzz target shares: a failed property aborts with its text, and
// a small reader that splits the fuzzer's input into choices and pieces.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "core/bytes.hpp"
#include "core/result.hpp"

namespace korvane::fuzz {

// A property that does not hold is a finding: report it where the fuzzer
// stops, so the crash file and the text go together.
[[noreturn]] inline void fail(const char* what, const char* file, int line) {
  std::fprintf(stderr, "fuzz property failed at %s:%d: %s\n", file, line, what);
  std::abort();
}
#define FUZZ_CHECK(cond) \
  do {                   \
    if (!(cond)) ::korvane::fuzz::fail(#cond, __FILE__, __LINE__); \
  } while (0)

// Takes choices from the front of the input; what is left is the payload.
class Input {
 public:
  Input(const std::uint8_t* data, std::size_t size) : bytes_(data, size) {}

  std::uint8_t byte() {
    if (bytes_.empty()) return 0;
    const auto b = bytes_.front();
    bytes_ = bytes_.subspan(1);
    return b;
  }
  ByteView rest() const noexcept { return bytes_; }
  std::string_view rest_text() const noexcept { return as_text(bytes_); }

 private:
  ByteView bytes_;
};

// The bytes a successful read consumed: those between the start and `remaining`.
inline ByteView consumed(ByteView all, std::size_t remaining) { return all.first(all.size() - remaining); }

inline bool same(ByteView a, ByteView b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
}

}  // namespace korvane::fuzz
