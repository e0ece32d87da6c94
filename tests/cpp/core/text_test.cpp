#include "core/text.hpp"

#include <sys/mman.h>

#include <gtest/gtest.h>

#include <random>
#include <string>

#include <unicode/utf8.h>

#include "core/policies/unicode.hpp"

namespace korvane {
namespace {

// Our decoder against ICU's on one byte sequence: the same character (or the
// same refusal) and the same number of bytes taken, at every position.
void expect_same_as_icu(const std::string& text) {
  const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto n = static_cast<std::int32_t>(text.size());
  std::size_t ours = 0;
  std::int32_t theirs = 0;
  while (theirs < n) {
    UChar32 expected;
    U8_NEXT(s, theirs, n, expected);
    const std::int32_t got = next_utf8(text, ours);
    ASSERT_EQ(got, expected < 0 ? -1 : expected) << testing::PrintToString(text);
    ASSERT_EQ(ours, static_cast<std::size_t>(theirs)) << testing::PrintToString(text);
  }
  EXPECT_EQ(ours, text.size());
}

TEST(Utf8Test, DecodesLikeIcuOnEveryTwoByteSequenceAndOnRandomLongerOnes) {
  for (int a = 0; a < 256; ++a) {
    for (int b = 0; b < 256; ++b) expect_same_as_icu({static_cast<char>(a), static_cast<char>(b)});
  }
  std::mt19937 random(7);
  // Lead bytes of multi-byte forms followed by bytes around the trail range.
  std::uniform_int_distribution<int> lead(0xC0, 0xFF);
  std::uniform_int_distribution<int> trail(0x70, 0xC5);
  for (int i = 0; i < 200'000; ++i) {
    std::string text;
    for (int k = 0; k < 6; ++k) text.push_back(static_cast<char>(k % 3 == 0 ? lead(random) : trail(random)));
    expect_same_as_icu(text);
  }
  expect_same_as_icu("plain \xF0\x9F\x98\x80 \xE2\x82\xAC \xC3\xA9 \xF4\x8F\xBF\xBF \xED\x9F\xBF");
}

// A read-only view of `size` bytes, all zero except the given prefix; only the
// first page is ever touched, so a view of several GiB costs no memory.
class LargeView {
 public:
  LargeView(std::size_t size, std::string_view prefix) : size_(size) {
    void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (p == MAP_FAILED) return;
    data_ = static_cast<char*>(p);
    std::copy(prefix.begin(), prefix.end(), data_);
  }
  ~LargeView() {
    if (data_ != nullptr) munmap(data_, size_);
  }
  bool ok() const { return data_ != nullptr; }
  std::string_view view() const { return {data_, size_}; }

 private:
  char* data_ = nullptr;
  std::size_t size_;
};

TEST(Utf8Test, TextsOfTwoGibibytesAndMoreAreReadWhole) {
  for (const std::size_t size : {(std::size_t{1} << 31) + 64, (std::size_t{1} << 32) + 4}) {
    const LargeView bad(size, "ab\xFF");
    ASSERT_TRUE(bad.ok());
    EXPECT_EQ(invalid_utf8_at(bad.view()), 2u) << size;

    const LargeView spaced(size, " \t\xE2\x80\x83x");  // an em space among them
    ASSERT_TRUE(spaced.ok());
    const std::string_view trimmed = policies::trim_white_space_start(spaced.view());
    EXPECT_EQ(trimmed.size(), size - 5) << size;
    EXPECT_EQ(trimmed.substr(0, 1), "x");
  }
}

}  // namespace
}  // namespace korvane
