/*
 * Checks the binary record encoding of cluster types and the named-actor record's own rules.
 * round_trip writes a value, reads it back, and asserts an optional exact size and full
 * consumption of the bytes. Further tests corrupt, truncate or forge bytes to see reads fail with
 * given errors, and check that a forged list count does not drive memory reservation. The rest
 * cover NamedActorInfo's filtering of instances, removal, merge and selection, MemberInfo's JSON
 * form, and the mapping from node status to member status.
 */
#include <gtest/gtest.h>

#include <array>

#include "core/cluster/member.hpp"
#include "core/cluster/records.hpp"
#include "cluster/text_values.hpp"

namespace korvane::cluster {
namespace {

using text_values::addr;

template <class T>
T round_trip(const T& value, std::size_t expected_size = 0) {
  RecordWriter w;
  value.write_record(w);
  if (expected_size != 0) {
    EXPECT_EQ(w.data().size(), expected_size);
  }
  RecordReader r(w.data());
  auto back = T::read_record(r);
  EXPECT_TRUE(back.ok()) << back.error().display();
  EXPECT_TRUE(r.at_end());
  return std::move(back).value();
}

TEST(ClusterRecordTest, EncodedSizesAndRoundTrips) {
  const NodeId a(make_u128(1, 2));
  const NodeId b(make_u128(3, 4));
  const ClusterNode v4{a, addr("10.0.0.1:7000"), NodeStatus::PFail, 9, 1234};
  // The IPv6 record is 12 bytes longer than the IPv4 one, 58 against 46, as an IPv6 address is 12
  // bytes longer than an IPv4 one.
  EXPECT_EQ(round_trip(v4, 46), v4);
  const ClusterNode v6{a, addr("[::1]:7000"), NodeStatus::Tombstone, 9, 1234};
  EXPECT_EQ(round_trip(v6, 58), v6);
  const FailureInfo failure{a, NodeStatus::Fail, 3, b};
  EXPECT_EQ(round_trip(failure, 44), failure);
  const MemberInfo member{a, addr("10.0.0.1:7000"), addr("[::1]:1"), MemberStatus::Suspect, 5, std::nullopt};
  EXPECT_EQ(round_trip(member, 16 + 10 + 22 + 4 + 8), member);
  const NamedActorInstance instance{a, ActorId(7), {{"k", "vv"}}};
  EXPECT_EQ(round_trip(instance, 40 + 16 + 1 + 2), instance);

  auto info = NamedActorInfo::with_full_instance(ActorPath::parse("svc/echo").value(), instance);
  info.instance_nodes.insert(b);
  // A node listed without details round-trips alongside a detailed instance. Size is not checked
  // here.
  EXPECT_EQ(round_trip(info), info);
}

TEST(ClusterRecordTest, RefusesBadInput) {
  RecordWriter w;
  ClusterNode{NodeId(1), addr("1.2.3.4:5"), NodeStatus::Online, 0, 0}.write_record(w);
  Bytes bytes = std::move(w).take();
  bytes[26] = 5;  // status index
  RecordReader r(bytes);
  auto bad = ClusterNode::read_record(r);
  ASSERT_FALSE(bad.ok());
  // Five node status variants make 0 to 4 valid, so 5 is rejected at decode with the index in the
  // message.
  EXPECT_NE(bad.error().display().find("integer `5`, expected variant index 0 <= i < 5"), std::string::npos);

  RecordWriter m;
  MemberInfo{NodeId(1), addr("1.2.3.4:5"), addr("1.2.3.4:5"), MemberStatus::Alive, 0, std::nullopt}.write_record(m);
  Bytes member = std::move(m).take();
  // Byte 36 is read as the member status index. 4 is one past the last of its four variants.
  member[36] = 4;
  RecordReader mr(member);
  auto bad_member = MemberInfo::read_record(mr);
  ASSERT_FALSE(bad_member.ok());
  EXPECT_NE(bad_member.error().display().find("expected variant index 0 <= i < 4"), std::string::npos);

  // The valid status is restored so that only the cut length makes decoding fail. Every proper
  // prefix, the empty one included, reports end of file.
  bytes[26] = 0;
  for (std::size_t n = 0; n < bytes.size(); ++n) {
    RecordReader cut(ByteView(bytes.data(), n));
    auto partial = ClusterNode::read_record(cut);
    ASSERT_FALSE(partial.ok());
    EXPECT_EQ(partial.error().display(), "Runtime error: Serialization error: unexpected end of file");
  }

  RecordWriter forged;  // a path claiming 2^40 segments
  // A count of 2^40 with no segment bytes after it must fail to decode.
  forged.count(1ULL << 40);
  RecordReader fr(forged.data());
  EXPECT_FALSE(NamedActorInfo::read_record(fr).ok());
}

// An item much larger in memory than on the wire: one byte each, 0 for a
// good item.
struct WideItem {
  // Makes each item 64 KiB in memory though it reads from a single byte.
  std::array<std::uint8_t, 64 * 1024> room{};
  static Result<WideItem> read_record(RecordReader& r) {
    KORVANE_TRY(tag, r.u8());
    if (tag != 0) return RuntimeError::serialization_error("bad item");
    return WideItem{};
  }
};

TEST(ClusterRecordTest, AForgedCountReservesLittle) {
  // A count that the bytes left could hold, at one byte an item: taken at its
  // word, 2^20 items of 64 KiB would reserve 64 GiB before the third fails.
  RecordWriter w;
  w.count(std::size_t{1} << 20);
  Bytes body = std::move(w).take();
  // Pads the body with 2^20 zero bytes, enough for the count at one byte an item, so the count
  // cannot be refused for exceeding what is left.
  body.resize(body.size() + (std::size_t{1} << 20), 0);
  // Index 10 is the third item after the 8-byte count, so the read fails there with "bad item".
  body[8 + 2] = 1;
  RecordReader r(body);
  auto list = read_list<WideItem>(r, 1);
  ASSERT_FALSE(list.ok());
  EXPECT_NE(list.error().display().find("bad item"), std::string::npos);

  std::vector<WideItem> items;
  // The reservation for a large count stays within kMaxReservedBytes. A count of 100 small items
  // is reserved in full.
  reserve_for_count(items, std::size_t{1} << 20);
  EXPECT_LE(items.capacity() * sizeof(WideItem), kMaxReservedBytes);
  std::vector<std::uint64_t> small;
  reserve_for_count(small, 100);
  EXPECT_GE(small.capacity(), 100u);
}

TEST(NamedActorInfoTest, DecodingDropsInstancesFiledUnderTheWrongNode) {
  const NodeId a(1), b(2), c(3);
  // The record's version is 4.
  NamedActorInfo sent{ActorPath::parse("svc/echo").value(), {}, {a, b}, 4};
  sent.instances.emplace(a, NamedActorInstance{a, ActorId(10), {{"k", "v"}}});  // sound
  sent.instances.emplace(b, NamedActorInstance{c, ActorId(11), {}});            // names another node
  sent.instances.emplace(c, NamedActorInstance{c, ActorId(12), {}});            // not an instance node
  RecordWriter w;
  sent.write_record(w);
  RecordReader r(w.data());
  // Decoding keeps an instance only when its key is in instance_nodes and the instance names that
  // same node. So only a's instance survives, while instance_nodes and the version come through as
  // sent.
  const auto got = NamedActorInfo::read_record(r);
  ASSERT_TRUE(got.ok()) << got.error().display();
  EXPECT_TRUE(r.at_end());
  EXPECT_EQ(got->instance_nodes, (std::unordered_set<NodeId>{a, b}));
  ASSERT_EQ(got->instances.size(), 1u);
  EXPECT_EQ(got->instances.at(a), (NamedActorInstance{a, ActorId(10), {{"k", "v"}}}));
  EXPECT_EQ(got->version, 4u);
}

TEST(NamedActorInfoTest, RemoveMergeSelect) {
  const auto path = ActorPath::parse("svc/echo").value();
  const NodeId a(1), b(2), c(3);

  auto info = NamedActorInfo::with_instance(path, a);
  EXPECT_EQ(info.version, 1u);
  // Removing an absent node returns false and leaves the version at 1.
  EXPECT_FALSE(info.remove_instance(c));
  EXPECT_EQ(info.version, 1u);
  EXPECT_TRUE(info.remove_instance(a));
  EXPECT_EQ(info.version, 2u);
  // With no instance left, nothing can be selected.
  EXPECT_FALSE(info.select_instance().has_value());

  auto full = NamedActorInfo::with_full_instance(path, NamedActorInstance{b, ActorId(9), {{"m", "1"}}});
  // Removal takes the node from both the node set and the details, yet raises the version once.
  EXPECT_TRUE(full.remove_instance(b));  // in both collections: one raise
  EXPECT_EQ(full.version, 2u);

  auto local = NamedActorInfo::with_full_instance(path, NamedActorInstance{a, ActorId(1), {{"m", "old"}}});
  local.instance_nodes.insert(c);
  auto other = NamedActorInfo::with_full_instance(path, NamedActorInstance{a, ActorId(1), {{"m", "new"}}});
  other.instance_nodes.insert(b);
  other.version = 7;
  // The node sets are united and other's metadata wins for a. The version becomes 8, one past
  // other's 7.
  local.merge(other);
  EXPECT_EQ(local.version, 8u);
  EXPECT_EQ(local.instance_nodes, (std::unordered_set<NodeId>{a, b, c}));
  EXPECT_EQ(local.instances.at(a).metadata.at("m"), "new");
  const auto copy = local;
  // Merging an identical copy still raises the version: 8 becomes 9.
  local.merge(copy);
  EXPECT_EQ(local.version, 9u);

  auto single = NamedActorInfo::with_instance(path, b);
  // A single instance is selected every time.
  for (int i = 0; i < 10; ++i) EXPECT_EQ(single.select_instance(), b);
}

TEST(MemberInfoTest, JsonForm) {
  const MemberInfo v4{NodeId(make_u128(1, 0)), addr("127.0.0.1:80"), addr("127.0.0.1:80"), MemberStatus::Suspect, 3,
                      std::nullopt};
  EXPECT_EQ(v4.to_json(),
            R"({"addr":"127.0.0.1:80","gossip_addr":"127.0.0.1:80","incarnation":3,"node_id":18446744073709551616,"status":"Suspect"})");
  const MemberInfo v6{NodeId(0), addr("[::1]:9"), addr("[::1]:9"), MemberStatus::Alive, 0, std::nullopt};
  EXPECT_EQ(v6.to_json(), R"({"addr":"[::1]:9","gossip_addr":"[::1]:9","incarnation":0,"node_id":0,"status":"Alive"})");
}

TEST(MemberInfoTest, EveryNodeStatusMapsToItsMemberStatus) {
  // Handshake counts as Alive and Tombstone as Dead, alongside the direct Online, PFail and Fail
  // mappings.
  const std::pair<NodeStatus, MemberStatus> table[] = {
      {NodeStatus::Online, MemberStatus::Alive},     {NodeStatus::PFail, MemberStatus::Suspect},
      {NodeStatus::Fail, MemberStatus::Dead},        {NodeStatus::Handshake, MemberStatus::Alive},
      {NodeStatus::Tombstone, MemberStatus::Dead},
  };
  for (const auto& [node, member] : table) {
    EXPECT_EQ(to_member_status(node), member) << to_string(node);
    const ClusterNode record{NodeId(1), addr("10.0.0.1:7000"), node, 4, 0};
    // from_cluster_node takes its status through the same mapping as to_member_status.
    EXPECT_EQ(MemberInfo::from_cluster_node(record).status, member) << to_string(node);
  }
}

}  // namespace
}  // namespace korvane::cluster
