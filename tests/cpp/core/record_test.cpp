/*
 * Tests RecordWriter and RecordReader, a binary encoding that is read back in the same order it
 * was written. Every field shape must round-trip. A socket address is stored as a tag, the address
 * bytes and a little-endian port. Truncated or malformed input fails with a serialization error,
 * length counts are checked against the bytes left before anything is allocated, and finish()
 * rejects unread bytes. Variant bounds and the text form of socket addresses are also covered.
 */
#include <gtest/gtest.h>

#include "core/record.hpp"

namespace korvane {
namespace {

TEST(RecordTest, RoundTripsEveryShape) {
  RecordWriter w;
  w.u8(7);
  w.u16(0x1234);
  w.u32(0xdeadbeef);
  w.u64(1ULL << 40);
  w.i64(-5);
  w.u128(make_u128(1, 2));
  w.boolean(true);
  w.f64(1.5);
  w.variant(3);
  w.present(false);
  w.string("h\xc3\xa9llo");
  w.bytes(to_bytes("raw"));
  w.socket_addr(SocketAddr(boost::asio::ip::make_address("127.0.0.1"), 8080));
  w.socket_addr(SocketAddr(boost::asio::ip::make_address("::1"), 9));

  // take() is called on an rvalue, which moves the buffer out of the writer.
  const Bytes data = std::move(w).take();
  // Fields carry no type, so reads must follow the order of the writes exactly.
  RecordReader r(data);
  EXPECT_EQ(r.u8().value(), 7);
  EXPECT_EQ(r.u16().value(), 0x1234);
  EXPECT_EQ(r.u32().value(), 0xdeadbeefu);
  EXPECT_EQ(r.u64().value(), 1ULL << 40);
  EXPECT_EQ(r.i64().value(), -5);
  EXPECT_TRUE(r.u128().value() == make_u128(1, 2));
  EXPECT_TRUE(r.boolean().value());
  EXPECT_EQ(r.f64().value(), 1.5);
  EXPECT_EQ(r.variant().value(), 3u);
  EXPECT_FALSE(r.present().value());
  EXPECT_EQ(r.string().value(), "h\xc3\xa9llo");
  EXPECT_EQ(r.bytes().value(), to_bytes("raw"));
  EXPECT_EQ(r.socket_addr().value(), SocketAddr(boost::asio::ip::make_address("127.0.0.1"), 8080));
  EXPECT_EQ(r.socket_addr().value(), SocketAddr(boost::asio::ip::make_address("::1"), 9));
  EXPECT_TRUE(r.finish().ok());
}

TEST(RecordTest, Ipv4AddressTakesTenBytes) {
  RecordWriter w;
  w.socket_addr(SocketAddr(boost::asio::ip::make_address("10.0.0.1"), 0x1f90));
  EXPECT_EQ(w.data(), (Bytes{0, 0, 0, 0, 10, 0, 0, 1, 0x90, 0x1f}));
}

TEST(RecordTest, EveryTruncationIsAnError) {
  RecordWriter w;
  w.string("abcdef");
  w.u64(9);
  const Bytes full = std::move(w).take();
  // Every prefix shorter than the whole record, from empty to one byte short, must fail, either in
  // the string or in the u64 after it.
  for (std::size_t n = 0; n < full.size(); ++n) {
    const Bytes cut(full.begin(), full.begin() + static_cast<long>(n));
    RecordReader r(cut);
    auto s = r.string();
    // A failed string carries its error forward, so each cut is judged by a single Result.
    auto v = s.ok() ? r.u64() : Result<std::uint64_t>(s.error());
    ASSERT_FALSE(v.ok()) << n;
    EXPECT_TRUE(v.error().is(RuntimeErrorKind::SerializationError));
  }
}

TEST(RecordTest, RefusesBadInputBeforeAllocating) {
  {
    RecordWriter w;
    // The claimed length is compared with the two bytes left, so the read reports end of file
    // instead of reserving 2^64-1 bytes.
    w.count(~0ULL);  // a string claiming 2^64-1 bytes
    w.raw(to_bytes("ab"));
    RecordReader r(w.data());
    auto s = r.string();
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().display(), "Runtime error: Serialization error: unexpected end of file");
  }
  {
    RecordWriter w;
    w.count(3);  // three 16-byte ids in 20 bytes
    w.raw(Bytes(20, 0));
    RecordReader r(w.data());
    // The count is multiplied by the element size: 3 times 16 gives 48, which is more than the 20
    // bytes left, so the read fails.
    EXPECT_FALSE(r.count(16).ok());
  }
  {
    // Only 0 and 1 are valid booleans.
    const Bytes bad_bool{2};
    RecordReader r(bad_bool);
    EXPECT_FALSE(r.boolean().ok());
  }
  {
    // Tag 2 is not an accepted address tag.
    const Bytes bad_addr{2, 0, 0, 0, 1, 2, 3, 4, 0, 0};
    RecordReader r(bad_addr);
    EXPECT_FALSE(r.socket_addr().ok());
  }
  {
    RecordWriter w;
    // bytes() accepts any content, while string() checks that it is UTF-8.
    w.bytes(Bytes{0xff, 0xfe});  // not UTF-8: fine as bytes, refused as text
    RecordReader as_bytes(w.data());
    EXPECT_TRUE(as_bytes.bytes().ok());
    RecordReader as_text(w.data());
    EXPECT_FALSE(as_text.string().ok());
  }
  {
    const Bytes trailing{1, 2};
    RecordReader r(trailing);
    ASSERT_TRUE(r.u8().ok());
    // finish() fails while any byte is still unread, here the 2.
    EXPECT_FALSE(r.finish().ok());
  }
}

}  // namespace
}  // namespace korvane

namespace korvane {
namespace {

TEST(RecordTest, VariantIndexIsBounded) {
  const Bytes five{5, 0, 0, 0};
  RecordReader r(five);
  // variant(5) accepts indices 0 to 4, and the error names the bound.
  auto v = r.variant(5);
  ASSERT_FALSE(v.ok());
  EXPECT_EQ(v.error().display(),
            "Runtime error: Serialization error: invalid value: integer `5`, expected variant index 0 <= i < 5");
}

TEST(SocketAddrTest, TextForms) {
  const std::pair<const char*, const char*> cases[] = {
      {"127.0.0.1:8080", "127.0.0.1:8080"}, {"[::1]:9", "[::1]:9"}, {"0.0.0.0:0", "0.0.0.0:0"},
      {"[fe80::1%2]:80", "[fe80::1%2]:80"},
  };
  for (const auto& [text, shown] : cases) {
    auto addr = parse_socket_addr(text);
    ASSERT_TRUE(addr.has_value()) << text;
    EXPECT_EQ(to_string(*addr), shown);
  }
  // Refused inputs: no port, an empty port, a port above 65535, unbracketed IPv6, bracketed IPv4,
  // a host name, and a port with trailing junk.
  for (const char* bad : {"", "1.2.3.4", "1.2.3.4:", "1.2.3.4:65536", "::1:80", "[1.2.3.4]:80", "host:80", "1.2.3.4:8x"}) {
    EXPECT_FALSE(parse_socket_addr(bad).has_value()) << bad;
  }
}

}  // namespace
}  // namespace korvane
