/*
 * Pins the byte layout of the head API bodies and checks their decoders against round trips,
 * trailing and missing bytes, bad tags and variants, invalid UTF-8 and forged counts. id_bytes and
 * concat build the expected bodies from the same RecordWriter encoding of 16-byte ids. decoders()
 * pairs each body type with a well-formed sample, so the truncation checks run over all six types.
 */
#include <gtest/gtest.h>

#include <functional>

#include "core/cluster/head_bodies.hpp"
#include "cluster/text_values.hpp"

namespace korvane::cluster {
namespace {

using text_values::addr;

const NodeId kNode(make_u128(0x1112131415161718ULL, 0x0102030405060708ULL));
const ActorId kActor(make_u128(0x2122232425262728ULL, 0x3132333435363738ULL));

// Encodes one 128-bit id through RecordWriter, which takes 16 bytes, as the offsets below count
// it.
Bytes id_bytes(korvane::u128 v) {
  RecordWriter w;
  w.u128(v);
  return std::move(w).take();
}

Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST(HeadBodiesTest, RawBodiesHaveTheDocumentedBytes) {
  const Bytes id = id_bytes(kNode.value());
  // The node id, then a four-byte address variant, four IPv4 bytes and two port bytes: 26 bytes in
  // all.
  EXPECT_EQ(RegisterNodeRequest({kNode, addr("10.0.0.5:9000")}).encode(),
            concat({id, {0, 0, 0, 0}, {0x0A, 0, 0, 5}, {0x28, 0x23}}));
  // 16 id bytes + 4 variant + 16 IPv6 bytes + 2 port bytes = 38.
  EXPECT_EQ(RegisterNodeRequest({kNode, addr("[2001:db8::1]:9000")}).encode().size(), 38u);
  EXPECT_EQ(HeartbeatRequest{kNode}.encode(), id);
  EXPECT_EQ(ActorLocation({kActor, kNode}).encode(), concat({id_bytes(kActor.value()), id}));

  const auto system_core = ActorPath::from_segments({"system", "core"});
  // A path is an 8-byte segment count, then for each segment an 8-byte length and its text: 8 + (8
  // + 6) + (8 + 4) = 34 bytes; with the 16-byte node id, 50.
  Bytes expected = {2, 0, 0, 0, 0, 0, 0, 0, 6, 0, 0, 0, 0, 0, 0, 0, 's', 'y', 's', 't', 'e', 'm',
                    4, 0, 0, 0, 0, 0, 0, 0, 'c', 'o', 'r', 'e'};
  expected = concat({expected, id});
  EXPECT_EQ(UnregisterNamedActorRequest({system_core, kNode}).encode(), expected);
  EXPECT_EQ(expected.size(), 50u);

  // The optional actor id is a tag byte, then the id when present.
  const RegisterNamedActorRequest bare{system_core, kNode, std::nullopt, {}};
  // Tag 0 means no actor id follows; the eight zero bytes are the metadata count.
  EXPECT_EQ(bare.encode(), concat({Bytes(expected.begin(), expected.end()), {0}, Bytes(8, 0)}));
  const RegisterNamedActorRequest full{system_core, kNode, kActor, {{"k", "v"}}};
  // Tag 1, the actor id, a metadata count of 1, then the key and the value, each as length and
  // text.
  EXPECT_EQ(full.encode(),
            concat({expected, {1}, id_bytes(kActor.value()), {1, 0, 0, 0, 0, 0, 0, 0}, {1, 0, 0, 0, 0, 0, 0, 0, 'k'},
                    {1, 0, 0, 0, 0, 0, 0, 0, 'v'}}));
}

TEST(HeadBodiesTest, RoundTripsKeepEveryField) {
  const auto path = ActorPath::parse("svc/echo").value();
  const RegisterNamedActorRequest full{path, kNode, kActor, {{"a", "1"}, {"b", ""}}};
  // An empty metadata value must survive the round trip too.
  EXPECT_EQ(RegisterNamedActorRequest::decode(full.encode()).value(), full);
  const RegisterNamedActorRequest bare{path, kNode, std::nullopt, {}};
  EXPECT_EQ(RegisterNamedActorRequest::decode(bare.encode()).value(), bare);
  const RegisterNodeRequest v6{kNode, addr("[::1]:1")};
  EXPECT_EQ(RegisterNodeRequest::decode(v6.encode()).value(), v6);

  SyncResponse sync;
  sync.members.push_back(MemberInfo{kNode, addr("1.2.3.4:5"), addr("1.2.3.4:5"), MemberStatus::Alive, 0, {}});
  sync.named_actors.push_back(NamedActorInfo::with_full_instance(path, NamedActorInstance{kNode, kActor, {}}));
  sync.actors.emplace_back(kActor, kNode);
  const auto back = SyncResponse::decode(sync.encode()).value();
  EXPECT_EQ(back.members, sync.members);
  EXPECT_EQ(back.named_actors, sync.named_actors);
  EXPECT_EQ(back.actors, sync.actors);
  EXPECT_EQ(decode_members(encode_members(sync.members)).value(), sync.members);
  EXPECT_EQ(decode_named_actors(encode_named_actors(sync.named_actors)).value(), sync.named_actors);
  EXPECT_TRUE(SyncResponse::decode(SyncResponse{}.encode()).value().members.empty());
}

// Each body's decoder, with a well-formed sample body.
struct Decoder {
  const char* name;
  Bytes sample;
  std::function<Result<void>(ByteView)> decode;
};

template <class T>
std::function<Result<void>(ByteView)> decoder_of() {
  // Dropping the decoded value down to Result<void> lets different body types share one vector.
  return [](ByteView b) -> Result<void> {
    auto r = T::decode(b);
    if (!r) return std::move(r).error();
    return {};
  };
}

std::vector<Decoder> decoders() {
  const auto path = ActorPath::parse("svc/echo").value();
  SyncResponse sync;
  // The second address is IPv6, so the sample covers both address variants.
  sync.members.push_back(MemberInfo{kNode, addr("1.2.3.4:5"), addr("[::1]:5"), MemberStatus::Alive, 0, {}});
  sync.actors.emplace_back(kActor, kNode);
  return {
      {"register", RegisterNodeRequest{kNode, addr("10.0.0.5:9000")}.encode(), decoder_of<RegisterNodeRequest>()},
      {"heartbeat", HeartbeatRequest{kNode}.encode(), decoder_of<HeartbeatRequest>()},
      {"actor", ActorLocation{kActor, kNode}.encode(), decoder_of<ActorLocation>()},
      {"named register", RegisterNamedActorRequest{path, kNode, kActor, {{"k", "v"}}}.encode(),
       decoder_of<RegisterNamedActorRequest>()},
      {"named unregister", UnregisterNamedActorRequest{path, kNode}.encode(),
       decoder_of<UnregisterNamedActorRequest>()},
      {"sync", sync.encode(), decoder_of<SyncResponse>()},
  };
}

TEST(HeadBodiesTest, TrailingBytesAreIgnoredAndTruncationFails) {
  for (const auto& d : decoders()) {
    SCOPED_TRACE(d.name);
    Bytes longer = d.sample;
    // Two extra bytes after a complete body are ignored.
    longer.push_back(0xFF);
    longer.push_back(0x01);
    EXPECT_TRUE(d.decode(longer).ok());
    // Removing one byte, or all of them, must fail with the end-of-file error and not another
    // kind.
    for (std::size_t size : {d.sample.size() - 1, std::size_t{0}}) {
      auto cut = d.decode(ByteView(d.sample.data(), size));
      ASSERT_FALSE(cut.ok());
      EXPECT_TRUE(cut.error().is(RuntimeErrorKind::SerializationError));
      EXPECT_EQ(cut.error().display(), "Runtime error: Serialization error: unexpected end of file");
    }
  }
}

TEST(HeadBodiesTest, RefusesBadTagsVariantsAndText) {
  const auto path = ActorPath::parse("svc/echo").value();
  const Bytes named = RegisterNamedActorRequest{path, kNode, kActor, {{"k", "v"}}}.encode();
  // 31 bytes for "svc/echo": segment count, two lengths and 3 + 4 text bytes; the tag follows the
  // 16-byte node id at 47.
  const std::size_t path_bytes = 8 + 2 * 8 + 3 + 4;
  const std::size_t tag_at = path_bytes + 16;
  const MemberInfo member{kNode, addr("1.2.3.4:5"), addr("1.2.3.4:5"), MemberStatus::Alive, 0, {}};

  struct Case {
    const char* name;
    Bytes body;
    std::size_t at;
    std::uint8_t value;
    std::function<Result<void>(ByteView)> decode;
  };
  // Offsets traced from the layout: 16 is the first text byte of the path's first segment; the
  // metadata key byte comes after the tag, the 16-byte actor id, the metadata count and the key
  // length; in a RegisterNodeRequest, 16 is the address variant after the node id; in a sync, 8 +
  // 16 + 10 + 10 = 44 skips the member count, the node id and two 10-byte IPv4 addresses to reach
  // the status.
  const std::vector<Case> cases = {
      {"actor id tag 2", named, tag_at, 2, decoder_of<RegisterNamedActorRequest>()},
      {"path text not UTF-8", named, 8 + 8, 0xC3, decoder_of<RegisterNamedActorRequest>()},
      {"metadata key not UTF-8", named, tag_at + 1 + 16 + 8 + 8, 0xFF, decoder_of<RegisterNamedActorRequest>()},
      {"address variant 2", RegisterNodeRequest{kNode, addr("10.0.0.5:9000")}.encode(), 16, 2,
       decoder_of<RegisterNodeRequest>()},
      {"member status 4", SyncResponse{{member}, {}, {}}.encode(), 8 + 16 + 10 + 10, 4, decoder_of<SyncResponse>()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The untouched body must decode, so the failure comes only from the changed byte.
    ASSERT_TRUE(c.decode(c.body).ok());
    Bytes bad = c.body;
    bad[c.at] = c.value;
    auto r = c.decode(bad);
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().is(RuntimeErrorKind::SerializationError)) << r.error().display();
  }
}

TEST(HeadBodiesTest, ForgedCountsFailWithoutReserving) {
  RecordWriter w;
  // A count of 2^60 members with no data after it must end in the end-of-file error, since the
  // decoder runs out of bytes.
  w.count(std::size_t{1} << 60);  // members
  auto r = SyncResponse::decode(w.data());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().display(), "Runtime error: Serialization error: unexpected end of file");
}

}  // namespace
}  // namespace korvane::cluster
