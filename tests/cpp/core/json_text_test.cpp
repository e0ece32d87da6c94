/*
 * Tests parse_json_text. It reads JSON text into an nlohmann value, but refuses nesting deeper
 * than a limit, 512 by default, with a fixed serialization error given before the reader runs.
 * Malformed text gives a serialization error that carries the reader's own "parse error" message.
 * Actor message payloads are parsed under the same limit.
 */
#include "core/json_text.hpp"

#include <gtest/gtest.h>

#include <string>

#include "core/actor/message.hpp"

namespace korvane {
namespace {

// Builds depth openers followed by as many closers; for example nested(2) is "[[]]".
std::string nested(std::size_t depth, char open = '[', char close = ']') {
  return std::string(depth, open) + std::string(depth, close);
}

// Wraps the number 1 in depth objects keyed k, so only the objects count as nesting.
std::string nested_objects(std::size_t depth) {
  std::string text;
  for (std::size_t i = 0; i < depth; ++i) text += "{\"k\":";
  text += "1";
  text += std::string(depth, '}');
  return text;
}

TEST(JsonTextTest, NestingUpToTheLimitReadsAndDeeperIsRefusedBeforeReading) {
  struct Case {
    std::string text;
    bool ok;
  };
  const std::string deep_refusal = "nesting deeper than 512 levels";
  // The key written in C++ as "a\\\\" is an escaped backslash, so the quote after it really closes
  // the key. Nesting is then 1 object plus 511 arrays, which makes 512 and is read; 512 arrays
  // make 513 and are refused.
  const Case cases[] = {
      {nested(512), true},
      {nested(513), false},
      {nested_objects(512), true},
      {nested_objects(513), false},
      // Brackets inside strings, escaped quotes included, are text.
      {"[\"" + std::string(600, '[') + "\\\"" + std::string(600, '{') + "\"]", true},
      {"{\"a\\\\\":" + nested(511) + "}", true},
      {"{\"a\\\\\":" + nested(512) + "}", false},
      // A peer's payload deep enough to exhaust any stack in a recursive walk.
      {nested(1000000), false},
      // The reader ends the text at a NUL byte, so brackets after it are not nesting.
      {std::string("1\0", 2) + std::string(600, '['), true},
  };
  for (const auto& c : cases) {
    auto value = parse_json_text(c.text);
    EXPECT_EQ(value.ok(), c.ok) << c.text.substr(0, 40);
    if (!c.ok) {
      EXPECT_EQ(value.error().display(), "Runtime error: Serialization error: " + deep_refusal);
    }
  }
  // The second argument replaces the limit: with 3, a depth of 3 reads and a depth of 4 is
  // refused.
  EXPECT_TRUE(parse_json_text(nested(3), 3).ok());
  EXPECT_FALSE(parse_json_text(nested(4), 3).ok());
}

TEST(JsonTextTest, MalformedTextCarriesTheReadersMessage) {
  // The cases are empty text, an unclosed object, a trailing token, an extra closer and an
  // unterminated string.
  for (const char* text : {"", "{nope", "[1] x", "[1]]", "\"unterminated"}) {
    auto value = parse_json_text(text);
    ASSERT_FALSE(value.ok()) << text;
    EXPECT_TRUE(value.error().is(RuntimeErrorKind::SerializationError));
    EXPECT_NE(value.error().display().find("parse error"), std::string::npos) << value.error().display();
  }
  EXPECT_EQ(parse_json_text(" [1, {\"a\": null}] \n\t").value(), nlohmann::json::parse("[1,{\"a\":null}]"));
}

TEST(JsonTextTest, MessagePayloadsAreReadWithTheLimit) {
  // A payload sent to Message::parse_json gets the same depth refusal and message as text parsed
  // directly.
  const auto deep = actor::Message::single("t", to_bytes(nested(100000)));
  auto refused = deep.parse_json();
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().display(), "Runtime error: Serialization error: nesting deeper than 512 levels");
  EXPECT_EQ(actor::Message::single("t", to_bytes(nested(512))).parse_json().ok(), true);
}

}  // namespace
}  // namespace korvane
