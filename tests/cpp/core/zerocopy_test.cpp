/*
 * Checks the zerocopy framing of buffers and of a Header describing them. encode_header and
 * decode_header turn a Header into a record and back, and encode_single and parse_single put the
 * header and all buffers in one payload. start_stream sends a descriptor message followed by chunk
 * messages, which reassemble gathers into an Assembled, optionally writing them into spans that a
 * Destination supplies. Every failure comes back as a Refusal with a kind and a text, and
 * coroutines are driven to completion by test::run.
 */
#include <gtest/gtest.h>

#include <limits>
#include <memory>

#include "core/record.hpp"
#include "core/zerocopy.hpp"
#include "support/async.hpp"

namespace korvane::zerocopy {
namespace {

using actor::Message;
using actor::StreamItem;

// Fills every optional field, so a round trip exercises each present branch of the encoder and
// decoder; buffer_count is kept equal to the number of lengths.
Header sample_header(std::vector<std::uint64_t> lengths) {
  Header h;
  h.version = 7;
  h.buffer_count = lengths.size();
  h.buffer_lengths = std::move(lengths);
  h.dtype = "float32";
  h.shape = std::vector<std::uint64_t>{2, 3};
  h.strides = std::vector<std::int64_t>{-12, 4};
  h.checksum = "crc";
  return h;
}

Bytes bytes_of(std::string_view text) { return to_bytes(text); }

// Marks the test failed when the outcome holds no Refusal; std::get then throws, so a wrong
// alternative never passes silently.
Refusal refusal_of(const auto& outcome) {
  EXPECT_TRUE(std::holds_alternative<Refusal>(outcome));
  return std::get<Refusal>(outcome);
}

TEST(ZerocopyHeaderTest, FieldOrderOnTheWire) {
  Header h;
  h.version = 1;
  h.buffer_count = 1;
  h.buffer_lengths = {3};
  h.transport = "shm";
  // The expected record, field by field: version as u32, buffer_count as u64, the count and each
  // length, then one presence flag per optional field, with only the fourth present and followed
  // by its string.
  RecordWriter w;
  w.u32(1);
  w.u64(1);
  w.count(1);
  w.u64(3);
  w.present(false);
  w.present(false);
  w.present(false);
  w.present(true);
  w.string("shm");
  w.present(false);
  EXPECT_EQ(encode_header(h), w.data());
}

TEST(ZerocopyHeaderTest, RoundTripAndTrailingBytesIgnored) {
  const Header h = sample_header({10, 0, 5});
  Bytes encoded = encode_header(h);
  encoded.push_back(0xaa);
  // The decoder stops after the last field it knows, so the extra 0xaa byte after the header is
  // left unread.
  auto decoded = decode_header(encoded);
  ASSERT_TRUE(std::holds_alternative<Header>(decoded));
  EXPECT_EQ(std::get<Header>(decoded), h);
}

TEST(ZerocopyHeaderTest, HugeCountsAreRefusedBeforeAllocating) {
  RecordWriter w;
  w.u32(1);
  w.u64(1);
  // Declaring that many 8-byte lengths would need far more bytes than the record has left, so the
  // decoder must refuse with a value error.
  w.u64(std::numeric_limits<std::uint64_t>::max() / 8);  // lengths that the bytes cannot hold
  w.u64(1);
  EXPECT_EQ(refusal_of(decode_header(w.data())).kind, Refusal::Kind::Value);
}

TEST(ZerocopySingleTest, RoundTrip) {
  const Bytes a = bytes_of("hello"), b, c = bytes_of("xyz");
  const Header h = sample_header({a.size(), b.size(), c.size()});
  const Bytes header = encode_header(h);
  const ByteView buffers[] = {a, b, c};
  Bytes payload = encode_single(header, buffers);
  // A 4-byte header length, the header, then the 5 + 0 + 3 = 8 buffer bytes back to back, since
  // the header already carries each buffer's length.
  EXPECT_EQ(payload.size(), 4 + header.size() + 8);
  payload.push_back(1);  // ignored
  auto parsed = parse_single(payload);
  ASSERT_TRUE(std::holds_alternative<View>(parsed));
  const View& view = std::get<View>(parsed);
  EXPECT_EQ(view.header, h);
  ASSERT_EQ(view.buffers.size(), 3u);
  EXPECT_EQ(as_text(view.buffers[0]), "hello");
  EXPECT_TRUE(view.buffers[1].empty());
  EXPECT_EQ(as_text(view.buffers[2]), "xyz");
}

// Payloads that lie about their lengths: every one is refused with a value
// error, and nothing is read outside the payload (checked by the sanitizers).
TEST(ZerocopySingleTest, HostilePayloads) {
  // Builds a payload whose header declares the given lengths but which carries only data_bytes
  // bytes of data, so each case can lie about how much follows.
  auto with_lengths = [](std::vector<std::uint64_t> lengths, std::size_t data_bytes) {
    Header h;
    h.buffer_count = lengths.size();
    h.buffer_lengths = std::move(lengths);
    const Bytes header = encode_header(h);
    const Bytes data(data_bytes, 7);
    const ByteView buffers[] = {data};
    return encode_single(header, buffers);
  };
  Bytes long_header = with_lengths({1}, 1);
  long_header[0] = 0xff;  // header length beyond the payload
  Bytes max_header = with_lengths({1}, 1);
  // All four bytes of the header length set to 0xff declare a header of 2^32-1 bytes.
  for (int i = 0; i < 4; ++i) max_header[static_cast<std::size_t>(i)] = 0xff;
  const auto max = std::numeric_limits<std::uint64_t>::max();
  // "lengths that wrap" declares max + 2, which is 1 modulo 2^64 and so would match the one data
  // byte if the lengths were summed unchecked; it must still be refused as truncated.
  const struct {
    const char* name;
    Bytes payload;
    const char* text;
  } cases[] = {
      {"three bytes", Bytes{1, 2, 3}, "Zerocopy payload too short"},
      {"header beyond payload", long_header, "Zerocopy payload truncated"},
      {"header length 2^32-1", max_header, "Zerocopy payload truncated"},
      {"buffer beyond payload", with_lengths({5}, 4), "Zerocopy payload truncated"},
      {"second buffer beyond payload", with_lengths({2, 3}, 4), "Zerocopy payload truncated"},
      {"lengths that wrap", with_lengths({max, 2}, 1), "Zerocopy payload truncated"},
      {"length 2^64-1", with_lengths({max}, 8), "Zerocopy payload truncated"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Refusal r = refusal_of(parse_single(c.payload));
    EXPECT_EQ(r.kind, Refusal::Kind::Value);
    EXPECT_EQ(r.text, c.text);
  }
  // A header that cannot be decoded is a value error with the decoder's text.
  Bytes broken{2, 0, 0, 0, 1, 0};
  EXPECT_EQ(refusal_of(parse_single(broken)).kind, Refusal::Kind::Value);
}

TEST(ZerocopySettingTest, Parsing) {
  const std::pair<std::string_view, std::optional<std::uint64_t>> cases[] = {
      {"100", 100},
      {"+100", 100},
      {"0", 0},
      {"18446744073709551615", std::numeric_limits<std::uint64_t>::max()},
      {"18446744073709551616", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"-1", std::nullopt},
      {" 100", std::nullopt},
      {"100 ", std::nullopt},
      {"64k", std::nullopt},
      {"1MB", std::nullopt},
  };
  // Only decimal digits with an optional leading '+' that fit in 64 bits are accepted; spaces, a
  // minus sign and unit suffixes are refused.
  for (const auto& [text, expected] : cases) EXPECT_EQ(parse_setting(text), expected) << text;
  // No setting gives 1048576-byte chunks; any setting below 4096 is raised to 4096, and 4097 is
  // kept as given.
  EXPECT_EQ(chunk_bytes_from(std::nullopt), 1048576u);
  EXPECT_EQ(chunk_bytes_from(0), 4096u);
  EXPECT_EQ(chunk_bytes_from(100), 4096u);
  EXPECT_EQ(chunk_bytes_from(4097), 4097u);
}

// Reads every item of a stream message.
runtime::Task<std::vector<StreamItem>> drain(actor::StreamReceiver items) {
  // recv yields an empty optional once the channel is closed and drained, which ends the loop.
  std::vector<StreamItem> out;
  while (auto item = co_await items.recv()) out.push_back(std::move(*item));
  co_return out;
}

// The views point into buffers without copying, so buffers must outlive every use of them.
std::vector<ByteView> views_of(const std::vector<Bytes>& buffers) {
  return std::vector<ByteView>(buffers.begin(), buffers.end());
}

// Collects each buffer's bytes through Assembled::joined, in buffer order.
std::vector<Bytes> joined(const Assembled& a) {
  std::vector<Bytes> out;
  for (std::size_t i = 0; i < a.buffers.size(); ++i) out.push_back(a.joined(i));
  return out;
}

TEST(ZerocopyStreamTest, ChunksFollowBufferBoundaries) {
  std::vector<Bytes> buffers{Bytes(10000, 1), Bytes(), Bytes(5000, 2)};
  const Header h = sample_header({10000, 0, 5000});
  auto started = start_stream(encode_header(h), views_of(buffers), 4096);
  ASSERT_TRUE(std::holds_alternative<Message>(started));
  Message message = std::move(std::get<Message>(started));
  ASSERT_TRUE(message.is_stream());
  EXPECT_EQ(message.msg_type(), kDescriptorType);
  auto items = test::run(drain(std::move(message.as_stream()->items)));
  std::vector<std::size_t> sizes;
  for (auto& item : items) {
    ASSERT_TRUE(item.ok());
    sizes.push_back(item->data().size());
    EXPECT_EQ(item->msg_type(), sizes.size() == 1 ? kDescriptorType : kChunkType);
  }
  // The descriptor comes first, then chunks of at most 4096 bytes that never cross a buffer: 10000
  // bytes give 4096, 4096 and 1808, the empty buffer gives none, and 5000 give 4096 and 904.
  const std::vector<std::size_t> expected{encode_header(h).size(), 4096, 4096, 1808, 4096, 904};
  EXPECT_EQ(sizes, expected);
}

// Sends a stream of the given items, then ends it.
actor::StreamReceiver stream_of(std::vector<StreamItem> items) {
  // One slot more than the items, so every try_send succeeds without a reader; the sender is
  // dropped on return, which closes the channel after the last item.
  auto [sender, receiver] = runtime::channel<StreamItem>(items.size() + 1).value();
  for (auto& item : items) EXPECT_FALSE(sender.try_send(std::move(item)).has_value());
  return std::move(receiver);
}

// A descriptor frame whose header carries only the buffer count and lengths.
StreamItem descriptor(std::vector<std::uint64_t> lengths) {
  Header h;
  h.buffer_count = lengths.size();
  h.buffer_lengths = std::move(lengths);
  return Message::single(kDescriptorType, encode_header(h));
}
StreamItem chunk(std::string_view text) { return Message::single(kChunkType, to_bytes(text)); }

TEST(ZerocopyStreamTest, RoundTripThroughTheFeeder) {
  std::vector<Bytes> buffers{Bytes(9000, 3), Bytes(), Bytes(100, 4)};
  const Header h = sample_header({9000, 0, 100});
  auto started = start_stream(encode_header(h), views_of(buffers), 4096);
  buffers[0][0] = 9;  // the stream holds copies
  auto out = test::run(reassemble(std::move(std::get<Message>(started).as_stream()->items)));
  ASSERT_TRUE(std::holds_alternative<Assembled>(out));
  EXPECT_EQ(std::get<Assembled>(out).header, h);
  // Restored so the expectation is the data as it was when the stream started.
  buffers[0][0] = 3;
  EXPECT_EQ(joined(std::get<Assembled>(out)), buffers);
}

TEST(ZerocopyStreamTest, AFeederWithAKeeperCopiesAsItSendsAndThenLetsTheKeeperGo) {
  auto kept = std::make_shared<std::vector<Bytes>>(std::vector<Bytes>{Bytes(9000, 3), Bytes(), Bytes(100, 4)});
  const Header h = sample_header({9000, 0, 100});
  std::weak_ptr<std::vector<Bytes>> watch = kept;
  // The shared_ptr passed as the keeper keeps the vector the views point into alive after the
  // caller's reset below, until the feeder lets it go.
  auto started = start_stream(encode_header(h), views_of(*kept), 4096, kept);
  // Copied before the reset, since afterwards only the feeder holds the vector.
  const std::vector<Bytes> expected = *kept;
  kept.reset();
  auto out = test::run(reassemble(std::move(std::get<Message>(started).as_stream()->items)));
  ASSERT_TRUE(std::holds_alternative<Assembled>(out));
  EXPECT_EQ(joined(std::get<Assembled>(out)), expected);
  // The feeder thread lets the keeper go once it has stopped.
  EXPECT_TRUE(test::eventually([&] { return watch.expired(); }));
}

TEST(ZerocopyStreamTest, ChunksAreWrittenIntoADestinationOfTheDeclaredLengths) {
  struct Case {
    const char* name;
    std::vector<std::size_t> sizes;  // of the destination's spans; none: no destination
    bool written;
  };
  const Case cases[] = {
      {"declared lengths", {3, 0, 4}, true},
      {"declines", {}, false},
      {"a span of another length", {3, 0, 5}, false},
      {"too few spans", {3, 0}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Bytes> memory;
    // Called with the decoded header. Returning no spans declines, and spans whose count or sizes
    // differ from the declared lengths are not written into; in both cases the data stays in the
    // Assembled instead.
    Destination destination = [&](const Header& header) {
      std::optional<std::vector<std::span<std::uint8_t>>> spans;
      EXPECT_EQ(header.buffer_lengths, (std::vector<std::uint64_t>{3, 0, 4}));
      if (c.sizes.empty()) return spans;
      spans.emplace();
      for (std::size_t n : c.sizes) spans->emplace_back(memory.emplace_back(n, '.').data(), n);
      return spans;
    };
    std::vector<StreamItem> items;
    items.push_back(descriptor({3, 0, 4}));
    items.push_back(chunk("abcde"));
    items.push_back(chunk("fgXYZ"));
    // Reserved before reassemble calls the destination, so emplace_back never reallocates memory
    // and the spans keep pointing at live bytes.
    memory.reserve(4);
    auto out = test::run(reassemble(stream_of(std::move(items)), destination));
    ASSERT_TRUE(std::holds_alternative<Assembled>(out));
    const auto& assembled = std::get<Assembled>(out);
    EXPECT_EQ(assembled.written, c.written);
    if (c.written) {
      EXPECT_TRUE(assembled.chunks.empty());
      EXPECT_EQ(as_text(memory[0]), "abc");
      EXPECT_EQ(as_text(memory[2]), "defg");
    } else {
      EXPECT_EQ(as_text(joined(assembled)[2]), "defg");
    }
  }
}

TEST(ZerocopyStreamTest, ChunksMaySpanBuffersAndExcessIsDropped) {
  std::vector<StreamItem> items;
  items.push_back(descriptor({3, 0, 4}));
  items.push_back(chunk("abcde"));
  items.push_back(chunk("fgXYZ"));
  items.push_back(chunk("never read"));
  auto out = test::run(reassemble(stream_of(std::move(items))));
  ASSERT_TRUE(std::holds_alternative<Assembled>(out));
  // The 7 declared bytes are cut from the chunks in order: "abc" to the first buffer, none to the
  // second, "de" and "fg" to the third. "XYZ" past the total is dropped, and the last chunk is
  // never read once all bytes are in.
  const auto buffers = joined(std::get<Assembled>(out));
  ASSERT_EQ(buffers.size(), 3u);
  EXPECT_EQ(as_text(buffers[0]), "abc");
  EXPECT_TRUE(buffers[1].empty());
  EXPECT_EQ(as_text(buffers[2]), "defg");
}

TEST(ZerocopyStreamTest, AllEmptyBuffersNeedOnlyTheDescriptor) {
  std::vector<StreamItem> items;
  items.push_back(descriptor({0, 0}));
  // The lengths sum to zero, so assembly finishes with the descriptor alone and each buffer is
  // empty.
  auto out = test::run(reassemble(stream_of(std::move(items))));
  ASSERT_TRUE(std::holds_alternative<Assembled>(out));
  EXPECT_EQ(joined(std::get<Assembled>(out)), (std::vector<Bytes>{{}, {}}));
}

TEST(ZerocopyStreamTest, Failures) {
  const auto max = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    const char* name;
    std::vector<StreamItem> items;
    Refusal expected;
  };
  std::vector<Case> cases;
  auto add = [&](const char* name, Refusal expected, auto... items) {
    std::vector<StreamItem> list;
    (list.push_back(std::move(items)), ...);
    cases.push_back(Case{name, std::move(list), std::move(expected)});
  };
  using K = Refusal::Kind;
  add("empty", Refusal{K::Runtime, "Empty zerocopy stream"});
  add("error first", Refusal{K::Runtime, "Runtime error: boom"}, StreamItem(RuntimeError::other("boom")));
  add("chunk first", Refusal{K::Runtime, "First frame of zerocopy stream must be descriptor"}, chunk("x"));
  add("ends early", Refusal{K::Runtime, "Runtime error: Zerocopy stream ended before all data received"},
      descriptor({4}), chunk("ab"));
  add("error item", Refusal{K::Runtime, "Runtime error: cut"}, descriptor({4}),
      StreamItem(RuntimeError::other("cut")));
  add("stray frame", Refusal{K::Runtime, "Runtime error: Unexpected frame in zerocopy stream: \"x\\\"y\""},
      descriptor({4}), StreamItem(Message::single("x\"y", {})));
  // max + 2 wraps in 64 bits; the stream form refuses this at the descriptor with its own overflow
  // text.
  add("lengths that wrap", Refusal{K::Value, "Zerocopy buffer lengths overflow"}, descriptor({max, 2}));
  add("undecodable header", Refusal{K::Value, "unexpected end of file"},
      StreamItem(Message::single(kDescriptorType, Bytes{1, 0})));
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = test::run(reassemble(stream_of(std::move(c.items))));
    const Refusal r = refusal_of(out);
    EXPECT_EQ(r.kind, c.expected.kind);
    // Runtime texts must match whole; value texts need only contain the expected part, as the
    // decoder's message may surround it.
    if (c.expected.kind == K::Runtime) {
      EXPECT_EQ(r.text, c.expected.text);
    } else {
      EXPECT_NE(r.text.find(c.expected.text), std::string::npos) << r.text;
    }
  }
}

TEST(ZerocopyStreamTest, FeederStopsWhenTheReaderGoes) {
  // 64 items of 4 KiB against a channel of 32: the feeder blocks until the
  // reader goes, then ends; the sanitizers see its buffers released.
  std::vector<Bytes> buffers{Bytes(64 * 4096, 5)};
  Header h;
  h.buffer_count = 1;
  h.buffer_lengths = {buffers[0].size()};
  // After one item is read, the message and with it the receiving end are dropped while the feeder
  // is still blocked on the full channel.
  auto started = start_stream(encode_header(h), views_of(buffers), 4096);
  Message message = std::move(std::get<Message>(started));
  auto first = test::run(message.as_stream()->items.recv());
  ASSERT_TRUE(first.has_value());
  { Message dropped = std::move(message); }
}

}  // namespace
}  // namespace korvane::zerocopy
