/*
 * Tests the binary frame codec for HTTP/2 streams. StreamFrame::to_binary and from_binary convert
 * frames to and from bytes. frame_to_item, encode_item_frame and take_item_frame convert between
 * frames and runtime stream items. BinaryFrameParser rebuilds frames from arbitrary chunks. As the
 * fixed frames show, a frame is a 4-byte big-endian length of the rest, a flags byte (0x01 end,
 * 0x02 error), a 16-bit type length and the type, a 32-bit data length and the data, and, when the
 * error flag is set, a 16-bit text length and the text. Parser tests push chunks and drain each
 * with parse_all, then expect the same output however the body is split and nothing left in
 * buffered().
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/buffer_pool.hpp"
#include "core/runtime/channel.hpp"
#include "core/transport/http2/stream.hpp"

namespace korvane::transport::http2 {
namespace {

// Records a test failure when to_binary refuses and returns empty bytes, so the caller's
// comparison fails instead of reading an absent value.
Bytes encode(const StreamFrame& frame) {
  auto bytes = frame.to_binary();
  EXPECT_TRUE(bytes.ok()) << bytes.error();
  return bytes.ok() ? std::move(bytes).value() : Bytes{};
}

// Joins the byte vectors in order; builds multi-frame bodies and reassembles the head and data
// pieces of take_item_frame.
Bytes concat(const std::vector<Bytes>& parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Every frame or error text the parser yields for `chunks`, in order.
std::vector<std::string> parse_chunks(const std::vector<ByteView>& chunks, BinaryFrameParser& parser) {
  std::vector<std::string> out;
  for (ByteView chunk : chunks) {
    // The parser is drained after every push, so frames completed by a chunk come out with it
    // while an incomplete tail stays buffered.
    parser.push(chunk);
    for (auto& frame : parser.parse_all()) {
      if (!frame.ok()) {
        out.push_back("error: " + frame.error().display());
        continue;
      }
      const StreamFrame& f = frame.value();
      // Renders "type|data|error|end", with "-" for no error and an empty last field when end is
      // false, so an empty frame reads "||-|".
      out.push_back(f.msg_type + "|" + std::string(as_text(f.data)) + "|" + f.error.value_or("-") + "|" +
                    (f.end ? "end" : ""));
    }
  }
  return out;
}

TEST(StreamFrame, EncodesTheFixedFrames) {
  // Length 7 covers flags (1), the empty type's length (2) and the zero data length (4); with the
  // prefix that is 11 bytes.
  EXPECT_EQ(encode(StreamFrame{}), (Bytes{0, 0, 0, 7, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(encode(StreamFrame::end_frame()), (Bytes{0, 0, 0, 7, 1, 0, 0, 0, 0, 0, 0}));
  // Flags 3 set both end and error, and the text follows as length 1 and 'x', so the length is 7 +
  // 2 + 1 = 10.
  EXPECT_EQ(encode(StreamFrame::error_frame("x")), (Bytes{0, 0, 0, 0x0A, 3, 0, 0, 0, 0, 0, 0, 0, 1, 0x78}));

  const Bytes nested = encode(StreamFrame::error_frame(std::string(kNestedStreamError)));
  // The 32-byte text gives length 7 + 2 + 32 = 41 and 45 bytes in all; the text starts after 4 + 1
  // + 2 + 4 + 2 = 13 bytes.
  ASSERT_EQ(nested.size(), 45u);
  EXPECT_EQ((Bytes{nested.begin(), nested.begin() + 5}), (Bytes{0, 0, 0, 41, 3}));
  EXPECT_EQ(as_text(ByteView(nested).subspan(13)), "Nested streams are not supported");

  const Bytes item = encode(StreamFrame::data_frame("t", to_bytes("ab"), "default"));
  // Length 10 = flags 1 + type length 2 + "t" 1 + data length 4 + "ab" 2; "default" is unused
  // because the frame's own type is not empty.
  EXPECT_EQ(item, (Bytes{0, 0, 0, 10, 0, 0, 1, 't', 0, 0, 0, 2, 'a', 'b'}));
}

TEST(StreamFrame, DataFrameTakesTheDefaultTypeOnlyWhenItsOwnIsEmpty) {
  EXPECT_EQ(StreamFrame::data_frame("", to_bytes("p"), "chunk").msg_type, "chunk");
  EXPECT_EQ(StreamFrame::data_frame("own", to_bytes("p"), "chunk").msg_type, "own");
  const StreamFrame frame = StreamFrame::data_frame("own", to_bytes("p"), "chunk");
  EXPECT_FALSE(frame.end);
  EXPECT_FALSE(frame.error.has_value());
  EXPECT_EQ(frame.data, to_bytes("p"));
}

TEST(StreamFrame, RoundTripsEveryKindOfFrame) {
  // Every field is set, with non-ASCII UTF-8 in type and error and data bytes at both ends of the
  // byte range.
  StreamFrame all;
  all.msg_type = "tÿpe";
  all.data = Bytes{0, 1, 2, 255};
  all.error = "bröken";
  all.end = true;
  for (const StreamFrame& frame :
       {StreamFrame{}, StreamFrame::end_frame(), StreamFrame::error_frame("x"),
        StreamFrame::data_frame("t", to_bytes("payload"), ""), all}) {
    auto decoded = StreamFrame::from_binary(encode(frame));
    ASSERT_TRUE(decoded.ok()) << decoded.error();
    EXPECT_EQ(decoded.value(), frame);
  }
}

TEST(StreamFrame, ItemOfAFrame) {
  // The error wins over any payload.
  StreamFrame failed = StreamFrame::error_frame("boom");
  failed.data = to_bytes("ignored");
  // The error comes back as RuntimeErrorKind::Other, whose display puts "Runtime error: " before
  // the frame's text.
  auto item = frame_to_item(failed);
  ASSERT_FALSE(item.ok());
  EXPECT_TRUE(item.error().is(RuntimeErrorKind::Other));
  EXPECT_EQ(item.error().display(), "Runtime error: boom");

  item = frame_to_item(StreamFrame::end_frame());
  ASSERT_TRUE(item.ok());
  // An end frame without data gives an ok result holding no item, which marks the end of the
  // stream.
  EXPECT_FALSE(item->has_value());

  StreamFrame end_with_data = StreamFrame::end_frame();
  end_with_data.data = to_bytes("last");
  item = frame_to_item(end_with_data);
  ASSERT_TRUE(item.ok() && item->has_value());
  // An end frame that carries data still yields that data as an item, with an empty type.
  EXPECT_EQ(**item, (FrameItem{"", to_bytes("last")}));

  // No default type applies on reading.
  item = frame_to_item(StreamFrame{});
  ASSERT_TRUE(item.ok() && item->has_value());
  EXPECT_EQ(**item, (FrameItem{"", {}}));
}

TEST(StreamFrame, LargeReceivedDataComesFromTheBufferPoolAndItsItemKeepsIt) {
  StreamFrame sent;
  sent.msg_type = "__zc_chunk__";
  // The payload is just under twice kPooledBufferMin, so the recycled buffer of twice that size
  // can hold it.
  sent.data = Bytes(kPooledBufferMin * 2 - 100, 7);
  // Encoded first: the encoder takes its buffer from the pool too.
  const Bytes encoded = encode(sent);

  // A buffer that held a payload read earlier, given back to the pool.
  Bytes earlier = take_buffer(kPooledBufferMin * 2);
  // Filled to full size before recycling, so the pool then holds at least twice kPooledBufferMin,
  // as the assertion below checks.
  earlier.resize(kPooledBufferMin * 2);
  const std::uint8_t* reused = earlier.data();
  recycle_buffer(std::move(earlier));
  const std::size_t pooled = pooled_buffer_bytes();
  ASSERT_GE(pooled, kPooledBufferMin * 2);

  auto frame = StreamFrame::from_binary(encoded);
  ASSERT_TRUE(frame.ok());
  EXPECT_EQ(frame->data, sent.data);
  // Decoding reused the recycled buffer: same address, and the pool holds fewer bytes than before.
  EXPECT_EQ(frame->data.data(), reused);
  EXPECT_LT(pooled_buffer_bytes(), pooled);
  // Moving the frame in hands its buffer to the item without a copy, which the matching address
  // below shows.
  auto item = frame_to_item(std::move(frame).value());
  ASSERT_TRUE(item.ok() && item->has_value());
  EXPECT_EQ((*item)->data.data(), reused);
  EXPECT_EQ((*item)->data, sent.data);
}

TEST(StreamFrame, ItemFramesEncodeAsTheirFramesDo) {
  // The direct encoding of an outgoing item gives exactly the bytes of the frame it stands for.
  const std::string long_type(70000, 't');
  // 70000 bytes cannot fit the 16-bit type length, so to_binary refuses; the item encoders must
  // emit that refusal's text as an error frame.
  const StreamFrame too_long = StreamFrame::data_frame(long_type, to_bytes("p"), "");
  // Each case pairs an outgoing item with the frame whose encoding its bytes must equal; "dflt"
  // fills in an empty type.
  struct {
    actor::StreamItem item;
    StreamFrame frame;
  } cases[] = {
      {actor::Message::single("", to_bytes("payload")), StreamFrame::data_frame("", to_bytes("payload"), "dflt")},
      {actor::Message::single("own", Bytes(100000, 7)), StreamFrame::data_frame("own", Bytes(100000, 7), "dflt")},
      {actor::Message::single("", Bytes()), StreamFrame::data_frame("", Bytes(), "dflt")},
      {RuntimeError::other("boom"), StreamFrame::error_frame("Runtime error: boom")},
      {actor::Message::single(long_type, to_bytes("p")),
       StreamFrame::error_frame(too_long.to_binary().error().display())},
  };
  for (auto& c : cases) {
    EXPECT_EQ(encode_item_frame(c.item, "dflt"), encode(c.frame));
    // In two pieces: the same bytes, and large data moved, not copied.
    const auto* single = c.item.ok() ? c.item.value().as_single() : nullptr;
    const std::uint8_t* data = single != nullptr ? single->data.data() : nullptr;
    // Only a single message whose payload is at least kSeparateFrameData gets a separate data
    // piece; smaller payloads, errors and refused items come entirely in the head.
    const bool separate = single != nullptr && single->data.size() >= kSeparateFrameData;
    ItemFrame pieces = take_item_frame(c.item, "dflt");
    EXPECT_EQ(concat({pieces.head, pieces.data}), encode(c.frame));
    EXPECT_EQ(!pieces.data.empty(), separate);
    if (separate) {
      // The data piece is the item's own buffer, moved rather than copied.
      EXPECT_EQ(pieces.data.data(), data);
    }
  }
  // The receiver of a one-slot channel serves as the inner stream of a message.
  auto channel = runtime::channel<actor::StreamItem>(1);
  auto [sender, receiver] = std::move(channel).value();
  const actor::StreamItem nested = actor::Message::from_channel("inner", std::move(receiver));
  // A message carrying a channel cannot be framed, so it becomes the fixed nested-stream error
  // frame.
  EXPECT_EQ(encode_item_frame(nested, "dflt"), encode(StreamFrame::error_frame(std::string(kNestedStreamError))));
  // encode_data builds data frame bytes straight from type, data and default type, matching a
  // built frame.
  EXPECT_EQ(StreamFrame::encode_data("", to_bytes("ab"), "t").value(),
            encode(StreamFrame::data_frame("", to_bytes("ab"), "t")));
}

TEST(StreamFrame, ItemOfAFrameTakenOverMatchesTheCopy) {
  StreamFrame failed = StreamFrame::error_frame("boom");
  // The rvalue overload, given a copy, must report the same error text as the lvalue overload.
  EXPECT_EQ(frame_to_item(StreamFrame(failed)).error().display(), frame_to_item(failed).error().display());
  for (const StreamFrame& frame : {StreamFrame::end_frame(), StreamFrame::data_frame("t", Bytes(5000, 1), "")}) {
    // A 5000-byte payload checks that taking the frame over gives an item equal to copying it.
    auto taken = frame_to_item(StreamFrame(frame));
    auto copied = frame_to_item(frame);
    ASSERT_TRUE(taken.ok() && copied.ok());
    EXPECT_EQ(taken.value(), copied.value());
  }
}

TEST(StreamFrame, ErrorFlagWithoutRoomForTheTextDecodesWithoutError) {
  // Flags 0x03 but the frame ends right after data, then with an error length
  // pointing past the end.
  for (const Bytes& bytes : {Bytes{0, 0, 0, 7, 3, 0, 0, 0, 0, 0, 0}, Bytes{0, 0, 0, 10, 3, 0, 0, 0, 0, 0, 0, 0, 5, 'x'}}) {
    auto frame = StreamFrame::from_binary(bytes);
    ASSERT_TRUE(frame.ok()) << frame.error();
    EXPECT_FALSE(frame->error.has_value());
    EXPECT_TRUE(frame->end);
  }
}

TEST(StreamFrame, RefusesMalformedFrames) {
  // Each case pairs malformed bytes with the text of the error they must raise; for example
  // {0,0,0,4,0,0,2,'a'} declares a 2-byte type with one byte left.
  const struct {
    Bytes bytes;
    std::string error;
  } cases[] = {
      {{0, 0, 7}, "Buffer too short for length"},
      {{0, 0, 0, 7, 0, 0}, "Incomplete frame: expected 7 bytes"},
      {{0, 0, 0, 0}, "Frame too short for flags and msg_type length"},
      {{0, 0, 0, 2, 0, 0}, "Frame too short for flags and msg_type length"},
      {{0, 0, 0, 4, 0, 0, 2, 'a'}, "Invalid msg_type length"},
      {{0, 0, 0, 6, 0, 0, 0, 0, 0, 0}, "Missing data length"},
      {{0, 0, 0, 6, 0, 0, 1, 'a', 0, 0}, "Missing data length"},
      {{0, 0, 0, 8, 0, 0, 0, 0, 0, 0, 2, 'a'}, "Invalid data length"},
      {{0, 0, 0, 8, 0, 0, 1, 0xC3, 0, 0, 0, 0}, "Invalid UTF-8 in msg_type: invalid UTF-8 sequence at byte 0"},
      {{0, 0, 0, 11, 2, 0, 0, 0, 0, 0, 0, 0, 2, 'a', 0xFF}, "Invalid UTF-8 in error: invalid UTF-8 sequence at byte 1"},
  };
  for (const auto& c : cases) {
    auto frame = StreamFrame::from_binary(c.bytes);
    ASSERT_FALSE(frame.ok()) << c.error;
    EXPECT_TRUE(frame.error().is(RuntimeErrorKind::Other));
    // Every refusal is RuntimeErrorKind::Other, so its display carries the "Runtime error: "
    // prefix.
    EXPECT_EQ(frame.error().display(), "Runtime error: " + c.error);
  }
}

TEST(StreamFrame, EncoderKeepsLengthFieldsTruthful) {
  StreamFrame long_type;
  // 65536 is one past the largest 16-bit type length, so encoding is refused; 65535 is accepted.
  long_type.msg_type.assign(65536, 't');
  auto refused = long_type.to_binary();
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(refused.error().is(RuntimeErrorKind::Other));
  long_type.msg_type.resize(65535);
  EXPECT_TRUE(long_type.to_binary().ok());

  // A long error text is cut at a character boundary and still decodes.
  std::string text = "x";
  while (text.size() < 70000) text += "é";  // two bytes each, so 65535 falls inside one
  // The text runs past 70000 bytes; the encoded error must decode to exactly its first 65535
  // bytes.
  auto decoded = StreamFrame::from_binary(encode(StreamFrame::error_frame(text)));
  ASSERT_TRUE(decoded.ok()) << decoded.error();
  ASSERT_TRUE(decoded->error.has_value());
  EXPECT_EQ(decoded->error->size(), 65535u);
  EXPECT_EQ(*decoded->error, text.substr(0, 65535));
}

// A sample body: frames of every kind, one of them malformed.
Bytes sample_body() {
  // The malformed frame declares length 1, under the 3 bytes that flags and type length need; its
  // 5 bytes are dropped and the next frame parses.
  return concat({encode(StreamFrame::data_frame("a", to_bytes("one"), "")), encode(StreamFrame{}),
                 Bytes{0, 0, 0, 1, 0},  // refused, then parsing goes on
                 encode(StreamFrame::error_frame("bad")), encode(StreamFrame::data_frame("bb", to_bytes("two"), "")),
                 encode(StreamFrame::end_frame())});
}

TEST(BinaryFrameParser, SameFramesWhereverTheBodyIsSplit) {
  const Bytes body = sample_body();
  BinaryFrameParser whole_parser;
  const auto whole = parse_chunks({ByteView(body)}, whole_parser);
  // One entry per frame, with the malformed one as an error entry in its place.
  const std::vector<std::string> expected{
      "a|one|-|",
      "||-|",
      "error: Runtime error: Frame too short for flags and msg_type length",
      "||bad|end",
      "bb|two|-|",
      "||-|end",
  };
  EXPECT_EQ(whole, expected);
  EXPECT_EQ(whole_parser.buffered(), 0u);

  // Every split point, including 0 and body.size() where one of the two chunks is empty.
  for (std::size_t split = 0; split <= body.size(); ++split) {
    BinaryFrameParser parser;
    const ByteView all(body);
    EXPECT_EQ(parse_chunks({all.first(split), all.subspan(split)}, parser), expected) << "split at " << split;
    EXPECT_EQ(parser.buffered(), 0u);
  }
  // And one byte at a time.
  std::vector<ByteView> bytes;
  // Each view covers one byte of the body, so every frame is completed across many pushes.
  for (std::size_t i = 0; i < body.size(); ++i) bytes.push_back(ByteView(body).subspan(i, 1));
  BinaryFrameParser parser;
  EXPECT_EQ(parse_chunks(bytes, parser), expected);
}

// A frame of the wire format written field by field: `extra` follows the data
// inside the frame's length.
Bytes raw_frame(std::uint8_t flags, std::string_view type, const Bytes& data, const Bytes& extra = {}) {
  Bytes out;
  // Writes v as 4 big-endian bytes, as the length prefix and data length need.
  auto u32 = [&](std::size_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
  };
  // The length counts flags 1 + type length 2 + type + data length 4 + data + extra.
  u32(3 + type.size() + 4 + data.size() + extra.size());
  out.push_back(flags);
  // The type length is written as 16 bits; a longer type would be cut by the casts.
  out.push_back(static_cast<std::uint8_t>(type.size() >> 8));
  out.push_back(static_cast<std::uint8_t>(type.size()));
  out.insert(out.end(), type.begin(), type.end());
  u32(data.size());
  out.insert(out.end(), data.begin(), data.end());
  out.insert(out.end(), extra.begin(), extra.end());
  return out;
}

TEST(BinaryFrameParser, LargeFramesComeOutTheSameInAnyChunks) {
  // 1000 bytes past kDirectFrameData, with a varying byte pattern so that any misplaced or lost
  // byte changes the digest.
  Bytes large(BinaryFrameParser::kDirectFrameData + 1000);
  for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<std::uint8_t>(i * 7 + i / 251);
  // A 16-bit length of 3 and "bad", the error text that follows data under flag 0x02.
  const Bytes error_text{0, 3, 'b', 'a', 'd'};
  const Bytes body = concat({
      encode(StreamFrame::data_frame("a", to_bytes("one"), "")),
      raw_frame(0, "big", large),
      raw_frame(0x01, "last", large, Bytes(10, 'x')),  // ignored bytes after the data
      raw_frame(0x02, "err", large, error_text),       // an error after large data
      raw_frame(0, "\xff", large),                     // a type that is not UTF-8
      raw_frame(0, "", Bytes(BinaryFrameParser::kDirectFrameData - 1, 'e')),
      encode(StreamFrame::end_frame()),
  });
  // Pushes the body in fixed chunk sizes and shows data as its size and a base-131 digest instead
  // of its bytes.
  auto summary = [](BinaryFrameParser& parser, ByteView all, std::size_t chunk) {
    std::vector<std::string> out;
    for (std::size_t at = 0; at < all.size(); at += chunk) {
      parser.push(all.subspan(at, std::min(chunk, all.size() - at)));
      for (auto& frame : parser.parse_all()) {
        if (!frame.ok()) {
          out.push_back("error: " + frame.error().display());
          continue;
        }
        const StreamFrame& f = frame.value();
        std::uint64_t digest = 0;
        for (std::uint8_t b : f.data) digest = digest * 131 + b;
        out.push_back(f.msg_type + "|" + std::to_string(f.data.size()) + ":" + std::to_string(digest) + "|" +
                      f.error.value_or("-") + "|" + (f.end ? "end" : ""));
      }
    }
    return out;
  };
  BinaryFrameParser whole;
  // Parsing the body in one chunk gives the reference output.
  const auto expected = summary(whole, body, body.size());
  ASSERT_EQ(expected.size(), 7u);
  // The 0x02 frame has error "bad" and an empty end field; the text after its digest reads
  // "|bad|".
  EXPECT_EQ(expected[3].substr(expected[3].find('|', 4)), "|bad|");
  // The frame whose type is not UTF-8 is refused, but the frames after it still come out, making 7
  // entries.
  EXPECT_EQ(expected[4], "error: Runtime error: Invalid UTF-8 in msg_type: invalid UTF-8 sequence at byte 0");
  // Sizes 1 and 7 cut at almost every offset; 16384 and 65539 cut the large frames at assorted
  // points.
  for (std::size_t chunk : {std::size_t{1}, std::size_t{7}, std::size_t{16384}, std::size_t{65539}}) {
    BinaryFrameParser parser;
    EXPECT_EQ(summary(parser, body, chunk), expected) << "chunks of " << chunk;
    EXPECT_EQ(parser.buffered(), 0u);
  }
  // While a large frame arrives, it counts as buffered and its size is known.
  const Bytes big = raw_frame(0, "big", large);
  BinaryFrameParser parser;
  // Neither push completes the frame, so nothing comes out; buffered counts all 50000 bytes
  // received, and next_frame_size gives the full encoded size from the length prefix.
  parser.push(ByteView(big).first(20000));
  EXPECT_TRUE(parser.parse_all().empty());
  parser.push(ByteView(big).subspan(20000, 30000));
  EXPECT_TRUE(parser.parse_all().empty());
  EXPECT_EQ(parser.buffered(), 50000u);
  EXPECT_EQ(parser.next_frame_size(), big.size());
}

TEST(BinaryFrameParser, KeepsIncompleteFramesForTheNextChunk) {
  const Bytes third = encode(StreamFrame::data_frame("c", to_bytes("three"), ""));
  const Bytes body = concat({encode(StreamFrame::data_frame("a", to_bytes("1"), "")), encode(StreamFrame::end_frame()), third});
  // The cut falls inside the third frame: its 17 bytes (length 13) lose 8 to the first chunk,
  // leaving 9 buffered.
  const std::size_t cut = body.size() - third.size() / 2;
  BinaryFrameParser parser;
  parser.push(ByteView(body).first(cut));
  EXPECT_EQ(parser.parse_all().size(), 2u);
  EXPECT_EQ(parser.buffered(), third.size() - third.size() / 2);
  parser.push(ByteView(body).subspan(cut));
  auto rest = parser.parse_all();
  ASSERT_EQ(rest.size(), 1u);
  ASSERT_TRUE(rest[0].ok());
  EXPECT_EQ(rest[0]->msg_type, "c");

  BinaryFrameParser short_parser;
  // Three bytes cannot hold the length prefix, so they stay buffered with no error.
  short_parser.push(Bytes{0, 0, 0});
  EXPECT_TRUE(short_parser.parse_all().empty());
  EXPECT_EQ(short_parser.buffered(), 3u);
}

TEST(BinaryFrameParser, BuffersOnlyWhatArrivedForAHugeDeclaredLength) {
  BinaryFrameParser parser;
  // A declared length of 0xFFFFFFFF is not allocated up front; buffered tracks only the bytes
  // received, 6 and then 106.
  parser.push(Bytes{0xFF, 0xFF, 0xFF, 0xFF, 0, 0});
  EXPECT_TRUE(parser.parse_all().empty());
  EXPECT_EQ(parser.buffered(), 6u);
  parser.push(Bytes(100, 0));
  EXPECT_TRUE(parser.parse_all().empty());
  EXPECT_EQ(parser.buffered(), 106u);
}

}  // namespace
}  // namespace korvane::transport::http2
