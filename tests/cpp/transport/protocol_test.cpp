/*
 * Tests the HTTP/2 header helpers. It covers the strict, case-insensitive parsers for modes and
 * request types, and the lenient readers a receiving node uses, which fall back to defaults. It
 * also covers the byte rules for readable and sendable header values, and the exact-match check
 * for a streamed reply.
 */
#include <gtest/gtest.h>

#include "core/transport/http2/protocol.hpp"

namespace korvane::transport::http2 {
namespace {

TEST(Protocol, ParsesModesAndRequestTypesIgnoringCase) {
  EXPECT_EQ(parse_message_mode("ask"), MessageMode::Ask);
  EXPECT_EQ(parse_message_mode("TELL"), MessageMode::Tell);
  EXPECT_EQ(parse_message_mode("Stream"), MessageMode::Stream);
  // A prefix such as "tel" does not match; only a whole name parses.
  EXPECT_EQ(parse_message_mode("tel"), std::nullopt);
  EXPECT_EQ(parse_message_mode(""), std::nullopt);
  EXPECT_EQ(parse_request_type("SiNgLe"), RequestType::Single);
  EXPECT_EQ(parse_request_type("sTREAM"), RequestType::Stream);
  EXPECT_EQ(parse_request_type("streams"), std::nullopt);
  // Every mode's text form parses back to the same mode.
  for (MessageMode m : {MessageMode::Ask, MessageMode::Tell, MessageMode::Stream}) {
    EXPECT_EQ(parse_message_mode(to_string(m)), m);
  }
  EXPECT_EQ(to_string(RequestType::Stream), "stream");
  EXPECT_EQ(to_string(RequestType::Single), "single");
}

TEST(Protocol, ReceivingNodeReadsHeadersWithDefaults) {
  using Raw = std::optional<std::string_view>;
  EXPECT_EQ(read_message_mode(Raw("TELL")), MessageMode::Tell);
  // "stream", unknown, unreadable or missing: handled like an ask.
  EXPECT_EQ(read_message_mode(Raw("stream")), MessageMode::Stream);
  EXPECT_EQ(read_message_mode(Raw("whisper")), MessageMode::Ask);
  // A control byte makes the value unreadable, so even a valid mode name falls back to Ask.
  EXPECT_EQ(read_message_mode(Raw("tell\x01")), MessageMode::Ask);
  EXPECT_EQ(read_message_mode(std::nullopt), MessageMode::Ask);

  EXPECT_EQ(read_request_type(Raw("StReAm")), RequestType::Stream);
  EXPECT_EQ(read_request_type(Raw("single")), RequestType::Single);
  // An unknown request type falls back to Single rather than failing.
  EXPECT_EQ(read_request_type(Raw("chunked")), RequestType::Single);
  EXPECT_EQ(read_request_type(std::nullopt), RequestType::Single);

  // Tab counts as readable, so this type text passes through unchanged.
  EXPECT_EQ(read_message_type(Raw("my.Type\twith tab")), "my.Type\twith tab");
  EXPECT_EQ(read_message_type(Raw("caf\xC3\xA9")), "");  // bytes above 0x7E
  EXPECT_EQ(read_message_type(std::nullopt), "");
}

TEST(Protocol, HeaderValueRules) {
  // Space, tilde and tab are readable, while 0x7F and any byte above it are not.
  EXPECT_TRUE(is_readable_header_value(" ~\t"));
  EXPECT_FALSE(is_readable_header_value("\x7F"));
  EXPECT_FALSE(is_readable_header_value("\x80"));
  // Bytes above 0x7F can be sent, though the receiver then reads an empty type.
  EXPECT_TRUE(is_sendable_header_value("caf\xC3\xA9\t"));
  // A line feed is refused for sending, although tab is allowed.
  EXPECT_FALSE(is_sendable_header_value("line\nfeed"));
  EXPECT_FALSE(is_sendable_header_value("\x7F"));
}

TEST(Protocol, OnlyTheExactValueStreamMakesAStreamedReply) {
  using Raw = std::optional<std::string_view>;
  EXPECT_TRUE(is_stream_response(Raw("stream")));
  // Unlike the parsers, this check is case-sensitive.
  EXPECT_FALSE(is_stream_response(Raw("Stream")));
  EXPECT_FALSE(is_stream_response(Raw("single")));
  EXPECT_FALSE(is_stream_response(std::nullopt));
}

}  // namespace
}  // namespace korvane::transport::http2
