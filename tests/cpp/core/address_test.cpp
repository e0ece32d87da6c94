/*
 * Checks how actor paths are validated, parsed and stored as records, and how actor and node ids
 * are written as text, parsed and stored. `refusal` turns the validator's result into its message
 * or "ok", so one table can hold both accepted and refused paths. `read_segments` builds path
 * records by hand, without going through `parse`, to show that decoding applies the form check
 * again.
 */
#include <gtest/gtest.h>

#include <unordered_set>

#include "core/actor/address.hpp"

namespace korvane::actor {
namespace {

std::string refusal(std::string_view text) {
  auto r = ActorPath::validate_path_components(text);
  if (auto* e = std::get_if<AddressParseError>(&r)) return to_string(*e);
  return "ok";
}

TEST(ActorPathTest, ValidationTable) {
  // Thirty two-byte letters make 60 bytes and thirty-three make 66. The 66-byte segment is refused
  // as longer than 64 though it has only 33 letters, so the limit counts bytes.
  const std::string two_byte = "\xc3\xa9";  // é
  std::string sixty_bytes_of_letters, sixty_six_bytes_of_letters;
  for (int i = 0; i < 30; ++i) sixty_bytes_of_letters += two_byte;
  for (int i = 0; i < 33; ++i) sixty_six_bytes_of_letters += two_byte;
  const std::string too_short = "Named actor path must have at least namespace/name";
  const std::string invalid = "Invalid character in path";

  // The 256-byte case adds up as 64+1+64+1+64+1+61. The 257-byte case also has a segment longer
  // than 64, yet it gets the path-length message, so the whole path is checked before its
  // segments.
  const std::pair<std::string, std::string> cases[] = {
      {"/a/b/", "ok"},
      {"a", too_short},
      {"/", too_short},
      {"", too_short},
      {"///", too_short},
      {"a//b", "Path segment cannot be empty"},
      {"a/b c", invalid},
      {"a/b.c", invalid},
      {"a/b\xe2\x82\xac", invalid},  // euro sign
      {"a/b+c", invalid},
      {"services/\xc3\x9c" "berpr\xc3\xbc" "fung", "ok"},
      {"a/\xe6\x95\xb0\xe6\x8d\xae", "ok"},  // 数据
      {"a/x\xc2\xb2", "ok"},                // superscript two
      {"a/\xff", invalid},                  // malformed UTF-8
      {"a/" + std::string(64, 'x'), "ok"},
      {"a/" + std::string(65, 'x'), "Segment exceeds maximum length of 64 characters"},
      {"a/" + sixty_bytes_of_letters, "ok"},
      {"a/" + sixty_six_bytes_of_letters, "Segment exceeds maximum length of 64 characters"},
      {std::string(64, 'a') + "/" + std::string(64, 'b') + "/" + std::string(64, 'c') + "/" +
           std::string(61, 'd'),
       "ok"},  // exactly 256 bytes
      {"/" + std::string(257, 'a') + "/", "Path exceeds maximum length of 256 characters"},
      {std::string(200, '/') + "a/b", "ok"},
      {"system/core", "ok"},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(refusal(text), expected) << text;
}

TEST(ActorPathTest, ParseReservesSystemNamespace) {
  auto reserved = ActorPath::parse("system/core");
  ASSERT_FALSE(reserved.ok());
  EXPECT_EQ(reserved.error().display(),
            "Runtime error: Invalid actor path: Cannot use reserved system namespace for user actors");
  // The reserved namespace matches only the exact lowercase segment, not other casings or longer
  // names that contain it.
  EXPECT_TRUE(ActorPath::parse("System/core").ok());
  EXPECT_TRUE(ActorPath::parse("mysystem/core").ok());

  // Leading and trailing slashes are trimmed, and the path keeps only its segments.
  auto path = ActorPath::parse("/a/b/");
  ASSERT_TRUE(path.ok());
  EXPECT_EQ(path->as_str(), "a/b");
  EXPECT_EQ(path->segments(), (std::vector<std::string>{"a", "b"}));
}

TEST(ActorPathTest, RecordRoundTrip) {
  auto path = ActorPath::parse("svc/worker/1").value();
  RecordWriter w;
  path.write_record(w);
  const Bytes bytes = std::move(w).take();
  // For "svc/worker/1" this is an eight-byte count, three eight-byte lengths, then 3, 6 and 1
  // bytes of text.
  EXPECT_EQ(bytes.size(), 8u + 3 * 8 + 3 + 6 + 1);
  RecordReader r(bytes);
  auto back = ActorPath::read_record(r);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, path);
  EXPECT_TRUE(r.at_end());
}

// Decodes a path record holding these segments.
Result<ActorPath> read_segments(const std::vector<std::string>& segments) {
  // The count and strings are written directly, so segments that `parse` would never build can
  // reach `read_record`.
  RecordWriter w;
  w.count(segments.size());
  for (const auto& s : segments) w.string(s);
  const Bytes bytes = std::move(w).take();
  RecordReader r(bytes);
  return ActorPath::read_record(r);
}

TEST(ActorPathTest, RecordsHoldOnlyPathsThatPassTheFormCheck) {
  using Segments = std::vector<std::string>;
  // "system/core" decodes from a record though `parse` refuses it, so the reserved-namespace rule
  // is not part of the record's form check.
  for (const Segments& accepted : {Segments{"svc", "worker"}, Segments{"system", "core"}, Segments{"a", "数据", "x²"},
                                   Segments{std::string(64, 'a'), "b"}}) {
    auto path = read_segments(accepted);
    ASSERT_TRUE(path.ok()) << path.error().display();
    EXPECT_EQ(path->segments(), accepted);
  }
  // Nine 30-byte segments joined by eight slashes make 278 bytes, past the 256-byte path limit.
  const Segments refused[] = {
      {},
      {"a"},
      {"a/b", "c"},
      {"a", "b/c"},
      {"", "a", "b"},
      {"a", "b", ""},
      {"a", ""},
      {"a b", "c"},
      {"a", "b.c"},
      {std::string(65, 'a'), "b"},
      Segments(9, std::string(30, 'a')),  // 278 bytes joined
  };
  for (const auto& segments : refused) {
    auto path = read_segments(segments);
    ASSERT_FALSE(path.ok()) << path->as_str();
    EXPECT_EQ(path.error().display().rfind("Runtime error: Serialization error: invalid actor path: ", 0), 0u)
        << path.error().display();
  }
}

TEST(IdentifierTest, TextForms) {
  // Actor ids always print as 32 zero-padded hex digits. Node id zero prints as "0", while a large
  // node id prints all 32 digits.
  EXPECT_EQ(to_string(ActorId(1)), std::string(31, '0') + "1");
  EXPECT_EQ(to_string(ActorId(0)), std::string(32, '0'));
  EXPECT_EQ(to_string(NodeId(0)), "0");
  EXPECT_EQ(to_string(NodeId(make_u128(0xABCDEF, 1))), "0000000000abcdef0000000000000001");
  // The first argument of `make_u128` is the high half: 1 in the high half is 2^64, which is
  // 18446744073709551616.
  EXPECT_EQ(NodeId(make_u128(1, 0)).to_decimal(), "18446744073709551616");
}

TEST(IdentifierTest, ParsesEveryUuidForm) {
  const auto expected = ActorId::parse("550e8400e29b41d4a716446655440000");
  ASSERT_TRUE(expected.has_value());
  // Uppercase digits, braces and a lowercase "urn:uuid:" prefix are accepted. An uppercase prefix,
  // 31 digits, misplaced hyphens, a non-hex digit or empty text is refused.
  for (const char* text : {"550E8400-E29B-41D4-A716-446655440000", "{550e8400-e29b-41d4-a716-446655440000}",
                           "urn:uuid:550e8400-e29b-41d4-a716-446655440000"}) {
    EXPECT_EQ(ActorId::parse(text), expected) << text;
  }
  for (const char* text : {"URN:UUID:550e8400-e29b-41d4-a716-446655440000", "550e8400e29b41d4a71644665544000",
                           "550e8400-e29b41d4-a716-446655440000-", "g50e8400e29b41d4a716446655440000", ""}) {
    EXPECT_FALSE(ActorId::parse(text).has_value()) << text;
  }
  EXPECT_EQ(to_string(*expected), "550e8400e29b41d4a716446655440000");
}

TEST(IdentifierTest, GenerateDrawsVersion4Uuids) {
  std::unordered_set<ActorId> seen;
  for (int i = 0; i < 1000; ++i) {
    const auto id = ActorId::generate();
    const std::string text = to_string(id);
    // In the 32-digit text, index 12 holds the version digit and index 16 the variant digit (8 to
    // b).
    EXPECT_EQ(text[12], '4');
    EXPECT_NE(std::string("89ab").find(text[16]), std::string::npos);
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 1000u);
}

TEST(IdentifierTest, RecordFormIsLittleEndian) {
  RecordWriter w;
  ActorId(make_u128(0x0102030405060708ULL, 0x090a0b0c0d0e0f10ULL)).write_record(w);
  // The sixteen bytes go least significant first, so the low half's last byte, 0x10, leads.
  // Reading them back as a `NodeId` shows both id types share one record form.
  const Bytes expected{0x10, 0x0f, 0x0e, 0x0d, 0x0c, 0x0b, 0x0a, 0x09,
                       0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01};
  EXPECT_EQ(w.data(), expected);
  RecordReader r(w.data());
  EXPECT_EQ(NodeId::read_record(r).value(), NodeId(make_u128(0x0102030405060708ULL, 0x090a0b0c0d0e0f10ULL)));
}

}  // namespace
}  // namespace korvane::actor
