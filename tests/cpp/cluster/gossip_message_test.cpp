#include <gtest/gtest.h>

#include "core/cluster/gossip_message.hpp"
#include "cluster/text_values.hpp"

namespace korvane::cluster {
namespace {

using text_values::addr;
using text_values::path;

Bytes hex(std::initializer_list<int> bytes) {
  Bytes out;
  for (int b : bytes) out.push_back(static_cast<std::uint8_t>(b));
  return out;
}

ViewExchange full_exchange() {
  ViewExchange x;
  x.from = NodeId(make_u128(5, 6));
  x.current_epoch = 42;
  x.partial_view = {ClusterNode{NodeId(1), addr("10.0.0.1:7000"), NodeStatus::PFail, 3, 99},
                    ClusterNode{NodeId(2), addr("[::1]:7001"), NodeStatus::Tombstone, 4, 100}};
  x.failures = {FailureInfo{NodeId(1), NodeStatus::PFail, 3, NodeId(9)}};
  auto info = NamedActorInfo::with_full_instance(path("svc/echo"), NamedActorInstance{NodeId(1), ActorId(7), {{"k", "v"}}});
  info.instance_nodes.insert(NodeId(2));
  x.named_actors = std::vector<NamedActorInfo>{info, NamedActorInfo::with_instance(path("svc/other"), NodeId(3))};
  return x;
}

TEST(GossipMessageTest, FixedLayouts) {
  const Meet meet{NodeId(1), addr("10.0.0.1:7000"), 0};
  Bytes expected = hex({0, 0, 0, 0, 1});
  expected.resize(expected.size() + 15, 0);
  const Bytes tail = hex({0, 0, 0, 0, 0x0a, 0, 0, 1, 0x58, 0x1b, 0, 0, 0, 0, 0, 0, 0, 0});
  expected.insert(expected.end(), tail.begin(), tail.end());
  EXPECT_EQ(encode_gossip(meet), expected);

  Bytes unregistered = hex({4, 0, 0, 0, 1});
  unregistered.resize(20, 0);
  EXPECT_EQ(encode_gossip(ActorUnregistered{ActorId(1)}), unregistered);

  const Bytes v6 = encode_gossip(Meet{NodeId(1), addr("[2001:db8::1]:7000"), 0});
  ASSERT_EQ(v6.size(), 50u);
  EXPECT_EQ(v6[20], 1);  // address tag

  const Bytes registered = encode_gossip(ActorRegistered{ActorId(1), NodeId(2), 77});
  ASSERT_EQ(registered.size(), 44u);
  EXPECT_EQ(Bytes(registered.end() - 8, registered.end()), Bytes(8, 0));  // the reserved word goes out as 0

  Ping bare;
  EXPECT_EQ(encode_gossip(bare).size(), 45u);
}

TEST(GossipMessageTest, EveryVariantRoundTrips) {
  Ping ping{full_exchange()};
  Pong pong{full_exchange()};
  Pong absent{full_exchange()};
  absent.named_actors.reset();
  const std::vector<GossipMessage> messages = {
      Meet{NodeId(make_u128(1, 2)), addr("10.1.2.3:9"), 8},
      ping,
      pong,
      absent,
      ActorRegistered{ActorId(3), NodeId(4), 0},
      ActorUnregistered{ActorId(3)},
      NamedActorRegistered{path("a/b"), NodeId(4), ActorId(5), {{"x", "1"}, {"y", "ü"}}},
      NamedActorRegistered{path("a/b"), NodeId(4), std::nullopt, {}},
      NamedActorUnregistered{path("a/b"), NodeId(4)},
      NamedActorFailed{path("a/b"), NodeId(4), "Failed: boom"},
  };
  for (const auto& message : messages) {
    const Bytes bytes = encode_gossip(message);
    auto back = decode_gossip(bytes);
    ASSERT_TRUE(back.ok()) << back.error().display();
    EXPECT_EQ(back.value(), message) << "variant " << message.index();

    // Trailing bytes are ignored.
    Bytes longer = bytes;
    longer.push_back(0xff);
    auto with_tail = decode_gossip(longer);
    ASSERT_TRUE(with_tail.ok());
    EXPECT_EQ(with_tail.value(), message);

    // Every cut of the message fails with the end-of-input error.
    for (std::size_t n = 0; n < bytes.size(); ++n) {
      auto cut = decode_gossip(ByteView(bytes.data(), n));
      ASSERT_FALSE(cut.ok()) << "variant " << message.index() << " cut at " << n;
      EXPECT_EQ(cut.error().display(), "Runtime error: Serialization error: unexpected end of file");
    }
  }
}

// A removal may name the actor it removes: the tag 1 and the id after its
// fields, where a node that does not know of it stops reading. Without it the
// bytes are those a removal always had.
TEST(GossipMessageTest, ARemovalNamesItsActorAfterItsFields) {
  const ActorId actor(make_u128(0x0102, 0x0304));
  Bytes id(16, 0);
  for (std::size_t i = 0; i < 16; ++i) id[i] = static_cast<std::uint8_t>((actor.value() >> (8 * i)) & 0xff);
  const std::vector<std::pair<GossipMessage, GossipMessage>> pairs = {
      {NamedActorUnregistered{path("a/b"), NodeId(4)}, NamedActorUnregistered{path("a/b"), NodeId(4), actor}},
      {NamedActorFailed{path("a/b"), NodeId(4), "Killed"}, NamedActorFailed{path("a/b"), NodeId(4), "Killed", actor}},
  };
  for (const auto& [plain, named] : pairs) {
    const Bytes fields = encode_gossip(plain);
    Bytes expected = fields;
    expected.push_back(1);
    expected.insert(expected.end(), id.begin(), id.end());
    const Bytes bytes = encode_gossip(named);
    EXPECT_EQ(bytes, expected) << plain.index();
    EXPECT_EQ(decode_gossip(bytes).value(), named);
    // What a node that reads the fields alone takes from it.
    EXPECT_EQ(decode_gossip(ByteView(bytes.data(), fields.size())).value(), plain);
    // Bytes after the id, and bytes after the fields that are no id, change nothing.
    Bytes longer = bytes;
    longer.push_back(0xff);
    EXPECT_EQ(decode_gossip(longer).value(), named);
    for (const Bytes& tail : {Bytes{0xff}, Bytes(17, 0), Bytes{1, 2, 3}}) {
      Bytes other = fields;
      other.insert(other.end(), tail.begin(), tail.end());
      EXPECT_EQ(decode_gossip(other).value(), plain) << tail.size();
    }
  }
}

TEST(GossipMessageTest, RefusesMalformedInput) {
  auto bad_index = decode_gossip(hex({8, 0, 0, 0}));
  ASSERT_FALSE(bad_index.ok());
  EXPECT_NE(bad_index.error().display().find("integer `8`, expected variant index 0 <= i < 8"), std::string::npos);

  // The named_actors tag of a bare Ping is its last byte.
  Bytes ping = encode_gossip(Ping{});
  ping.back() = 2;
  EXPECT_FALSE(decode_gossip(ping).ok());
  ping.back() = 0;
  auto absent = decode_gossip(ping);
  ASSERT_TRUE(absent.ok());
  EXPECT_FALSE(std::get<Ping>(absent.value()).named_actors.has_value());

  // Counts claiming more elements than bytes follow are refused before
  // anything is kept for them.
  for (std::size_t field : {28u, 36u}) {  // partial_view, failures
    Bytes forged = encode_gossip(Ping{});
    for (int i = 0; i < 8; ++i) forged[field + i] = 0xff;
    auto refused = decode_gossip(forged);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().display(), "Runtime error: Serialization error: unexpected end of file");
  }

  Bytes bad_text = encode_gossip(NamedActorFailed{path("a/b"), NodeId(1), "ok"});
  bad_text[bad_text.size() - 1] = 0xff;
  EXPECT_NE(decode_gossip(bad_text).error().display().find("utf-8"), std::string::npos);

  Pong pong{full_exchange()};
  Bytes bad_status = encode_gossip(pong);
  bad_status[4 + 16 + 8 + 8 + 16 + 10] = 5;  // status of the first view entry
  EXPECT_NE(decode_gossip(bad_status).error().display().find("expected variant index 0 <= i < 5"),
            std::string::npos);
}

}  // namespace
}  // namespace korvane::cluster
