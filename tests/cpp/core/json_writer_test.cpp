#include "core/json_writer.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace korvane {
namespace {

std::string nlohmann_text(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Every kind of text comes out as nlohmann's compact dump writes it.
TEST(JsonWriterTest, TextsMatchNlohmannDump) {
  const std::string texts[] = {
      "",
      "plain/path_1",
      "quote \" and backslash \\",
      std::string("nul \0 tab \t newline \n bell \x07 del \x7f", 35),
      "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80",
      "lone \xff byte",
      "cut \xe2\x82",
      "overlong \xc0\xaf surrogate \xed\xa0\x80",
  };
  for (const auto& text : texts) {
    JsonWriter out;
    out.begin_object().key(text).value(text).end_object();
    EXPECT_EQ(out.take(), nlohmann_text(nlohmann::json{{text, text}})) << text;
  }
}

// Texts are checked several bytes at a time: a byte that needs escaping is
// found wherever it stands, also next to the edges of those steps.
TEST(JsonWriterTest, ByteNeedingEscapeIsFoundAtEveryPosition) {
  const char specials[] = {'\0', '\x1f', '"', '\\', '\x7f', '\x80', '\xff', ' ', '~'};
  for (const char special : specials) {
    for (std::size_t at = 0; at < 19; ++at) {
      std::string text(19, 'a');
      text[at] = special;
      JsonWriter out;
      out.value(text);
      EXPECT_EQ(out.take(), nlohmann_text(nlohmann::json(text))) << int(special) << " at " << at;
    }
  }
}

TEST(JsonWriterTest, NestedDocumentHasCommasOnlyBetweenItems) {
  JsonWriter out;
  out.begin_object()
      .key("a")
      .begin_array()
      .value(std::uint64_t{0})
      .value("x")
      .null()
      .begin_object()
      .end_object()
      .begin_array()
      .end_array()
      .end_array()
      .key("b")
      .begin_object()
      .key("n")
      .value(std::uint64_t{18446744073709551615u})
      .end_object()
      .key("c")
      .null()
      .end_object();
  const auto expected = nlohmann::json{{"a", {0, "x", nullptr, nlohmann::json::object(), nlohmann::json::array()}},
                                       {"b", {{"n", 18446744073709551615u}}},
                                       {"c", nullptr}};
  EXPECT_EQ(out.take(), nlohmann_text(expected));
}

}  // namespace
}  // namespace korvane
