#include <gtest/gtest.h>

#include <map>
#include <set>

#include "core/cluster/gossip_state.hpp"
#include "support/async.hpp"
#include "support/log_capture.hpp"
#include "cluster/text_values.hpp"

namespace korvane::cluster {
namespace {

using test::run;

using text_values::addr;
using text_values::path;

const NodeId kSelf(100);
const NodeId kPeer(1);

// A state holding this node and the given records.
std::unique_ptr<ClusterState> state_with(std::vector<ClusterNode> records) {
  auto state = std::make_unique<ClusterState>(kSelf, addr("10.0.0.100:7000"));
  run([](ClusterState& s, std::vector<ClusterNode> records) -> runtime::Task<void> {
    auto table = co_await s.nodes.write();
    for (auto& r : records) {
      const NodeId id = r.node_id;
      const std::uint64_t seen = r.last_seen;
      table->insert_or_assign(id, NodeEntry{std::move(r), seen});
    }
  }(*state, std::move(records)));
  return state;
}

ClusterNode stored(const ClusterState& state, NodeId id) {
  return run([](const ClusterState& s, NodeId id) -> runtime::Task<ClusterNode> {
    auto table = co_await s.nodes.read();
    co_return table->at(id).node;
  }(state, id));
}

bool known(const ClusterState& state, NodeId id) {
  return run([](const ClusterState& s, NodeId id) -> runtime::Task<bool> {
    auto table = co_await s.nodes.read();
    co_return table->contains(id);
  }(state, id));
}

// A copy of the directory, by path.
using NamedCopy = std::unordered_map<std::string, NamedActorInfo>;
NamedCopy named(const ClusterState& state) {
  return run([](const ClusterState& s) -> runtime::Task<NamedCopy> {
    auto table = co_await s.named_actors.read();
    co_return NamedCopy(table->begin(), table->end());
  }(state));
}

TEST(ClusterStateTest, NewStateHoldsItsOwnRecordOnly) {
  ClusterState state(kSelf, addr("10.0.0.100:7000"));
  EXPECT_EQ(run(state.node_count()), 1u);
  const auto self = stored(state, kSelf);
  EXPECT_EQ(self.status, NodeStatus::Online);
  EXPECT_EQ(self.epoch, 0u);
  EXPECT_EQ(self.addr, addr("10.0.0.100:7000"));
  EXPECT_EQ(state.current_epoch(), 0u);
  EXPECT_LE(now_millis() - self.last_seen, 10'000u);
}

TEST(ClusterStateTest, FixAddr) {
  const auto v4_peer = boost::asio::ip::make_address("10.0.0.5");
  const auto v6_peer = boost::asio::ip::make_address("fe80::1%2");
  struct Case {
    const char* given;
    boost::asio::ip::address peer;
    const char* expected;
  } cases[] = {
      {"0.0.0.0:7000", v4_peer, "10.0.0.5:7000"},
      {"[::]:7000", v4_peer, "10.0.0.5:7000"},
      {"10.0.0.9:7000", v4_peer, "10.0.0.9:7000"},
      {"0.0.0.0:7000", v6_peer, "[fe80::1]:7000"},  // scope id dropped
  };
  for (const auto& c : cases) EXPECT_EQ(fix_addr(addr(c.given), c.peer), addr(c.expected)) << c.given;
}

TEST(ClusterStateTest, MergeNodeTakesNewerOrMoreSevereRecords) {
  struct Case {
    NodeStatus stored_status;
    std::uint64_t stored_epoch;
    NodeStatus received_status;
    std::uint64_t received_epoch;
    std::uint64_t received_seen;
    bool replaced;
  } cases[] = {
      {NodeStatus::PFail, 5, NodeStatus::Fail, 5, 2000, true},       // equal epoch, more severe
      {NodeStatus::PFail, 5, NodeStatus::Online, 5, 2000, false},    // equal epoch, less severe
      {NodeStatus::Online, 5, NodeStatus::Fail, 4, 2000, false},     // older, whatever the status
      {NodeStatus::Online, 5, NodeStatus::Online, 6, 2000, true},    // newer
      {NodeStatus::Online, 5, NodeStatus::Tombstone, 6, 2000, true},
      // The same epoch and status: the record stays, and its contact time
      // never moves back.
      {NodeStatus::Online, 5, NodeStatus::Online, 5, 500, false},
      {NodeStatus::PFail, 5, NodeStatus::PFail, 5, 500, false},
      {NodeStatus::Tombstone, 5, NodeStatus::Tombstone, 5, 500, false},
  };
  for (const auto& c : cases) {
    auto state = state_with({ClusterNode{kPeer, addr("10.0.0.1:7000"), c.stored_status, c.stored_epoch, 1000}});
    const ClusterNode received{kPeer, addr("0.0.0.0:7001"), c.received_status, c.received_epoch, c.received_seen};
    run(state->merge_node(received, addr("10.0.0.5:51234")));
    const auto after = stored(*state, kPeer);
    if (c.replaced) {
      EXPECT_EQ(after.status, c.received_status);
      EXPECT_EQ(after.epoch, c.received_epoch);
      EXPECT_EQ(after.last_seen, c.received_seen);  // an old last_seen comes along
      EXPECT_EQ(after.addr, addr("10.0.0.1:7000"));  // relayed by another node: the address stays
    } else {
      EXPECT_EQ(after.status, c.stored_status) << to_string(c.received_status) << " at " << c.received_epoch;
      EXPECT_EQ(after.epoch, c.stored_epoch);
      EXPECT_EQ(after.last_seen, 1000u) << to_string(c.received_status) << " at " << c.received_epoch;
    }
  }
}

TEST(ClusterStateTest, OnlyTheNodeItselfMovesItsAddress) {
  struct Case {
    const char* stored;
    const char* sender;
    const char* expected;
  } cases[] = {
      {"10.0.0.1:7000", "10.0.0.1:40000", "10.0.0.1:7500"},  // the node itself
      {"10.0.0.1:7000", "[::ffff:10.0.0.1]:40000", "10.0.0.1:7500"},  // the node itself, over IPv6
      {"10.0.0.1:7000", "10.0.0.9:40000", "10.0.0.1:7000"},  // another member relays it
      {"0.0.0.0:7000", "10.0.0.9:40000", "10.0.0.1:7500"},   // nothing known yet to keep
  };
  for (const auto& c : cases) {
    auto state = state_with({ClusterNode{kPeer, addr(c.stored), NodeStatus::Online, 5, 1000}});
    run(state->merge_node(ClusterNode{kPeer, addr("10.0.0.1:7500"), NodeStatus::PFail, 1ull << 63, 2000},
                          addr(c.sender)));
    const auto after = stored(*state, kPeer);
    EXPECT_EQ(after.addr, addr(c.expected)) << c.stored << " from " << c.sender;
    EXPECT_EQ(after.status, NodeStatus::PFail);  // the rest of the record is taken as before
  }
}

TEST(ClusterStateTest, MergeNodeAddsUnknownNodesAndNeverTouchesItsOwnRecord) {
  auto state = state_with({});
  test::LogCapture log;
  run(state->merge_node(ClusterNode{kPeer, addr("10.0.0.1:7000"), NodeStatus::PFail, 3, 5}, addr("10.0.0.1:1")));
  EXPECT_NE(log.take().find("Added new node from gossip"), std::string::npos);
  EXPECT_EQ(stored(*state, kPeer).status, NodeStatus::PFail);

  const auto before = stored(*state, kSelf);
  run(state->merge_node(ClusterNode{kSelf, addr("6.6.6.6:1"), NodeStatus::Fail, 99, 5}, addr("6.6.6.6:2")));
  run(state->handle_failure(FailureInfo{kSelf, NodeStatus::Fail, 99, kPeer}));
  run(state->touch_node(kSelf, addr("6.6.6.6:2")));
  run(state->touch_answering_node(kSelf, addr("10.0.0.100:7000")));
  EXPECT_EQ(stored(*state, kSelf), before);
}

TEST(ClusterStateTest, HandleFailureTakesReportsAtLeastAsNewAndMoreSevere) {
  struct Case {
    NodeStatus stored_status;
    std::uint64_t stored_epoch;
    NodeStatus reported;
    std::uint64_t epoch;
    NodeStatus expected;
    std::uint64_t expected_epoch;
  } cases[] = {
      {NodeStatus::PFail, 3, NodeStatus::Fail, 3, NodeStatus::Fail, 3},
      {NodeStatus::Online, 3, NodeStatus::PFail, 4, NodeStatus::PFail, 4},
      {NodeStatus::Online, 3, NodeStatus::Fail, 2, NodeStatus::Online, 3},        // older report
      {NodeStatus::Handshake, 3, NodeStatus::Fail, 9, NodeStatus::Handshake, 3},  // not more severe
      {NodeStatus::Tombstone, 3, NodeStatus::Fail, 9, NodeStatus::Tombstone, 3},
      {NodeStatus::PFail, 3, NodeStatus::PFail, 9, NodeStatus::PFail, 3},         // the same status
      {NodeStatus::Fail, 3, NodeStatus::Fail, 9, NodeStatus::Fail, 3},
      // Reports name only suspicion and failure: other statuses are no report.
      {NodeStatus::Online, 3, NodeStatus::Handshake, 9, NodeStatus::Online, 3},
      {NodeStatus::Fail, 3, NodeStatus::Handshake, 9, NodeStatus::Fail, 3},
      {NodeStatus::PFail, 3, NodeStatus::Tombstone, 9, NodeStatus::PFail, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(to_string(c.stored_status)) + " reported " + std::string(to_string(c.reported)));
    auto state = state_with({ClusterNode{kPeer, addr("10.0.0.1:7000"), c.stored_status, c.stored_epoch, 1000}});
    run(state->handle_failure(FailureInfo{kPeer, c.reported, c.epoch, NodeId(7)}));
    const auto after = stored(*state, kPeer);
    EXPECT_EQ(after.status, c.expected);
    EXPECT_EQ(after.epoch, c.expected_epoch);
    EXPECT_EQ(after.last_seen, 1000u);
  }
  auto state = state_with({});
  run(state->handle_failure(FailureInfo{NodeId(55), NodeStatus::Fail, 1, kPeer}));  // unknown: ignored
  EXPECT_FALSE(known(*state, NodeId(55)));
}

TEST(ClusterStateTest, ItsOwnRecordGoesOutWithThePresentTime) {
  // A seed that started long ago, answering a joiner: the joiner must not take
  // the seed for silent since its start.
  auto seed = state_with({});
  run([](ClusterState& s) -> runtime::Task<void> {
    auto table = co_await s.nodes.write();
    table->at(kSelf).node.last_seen = now_millis() - 600'000;
  }(*seed));
  const auto before = now_millis();
  const auto view = run(seed->get_partial_view(10));
  ASSERT_EQ(view.size(), 1u);
  EXPECT_GE(view[0].last_seen, before);

  ClusterState joiner(kPeer, addr("10.0.0.1:7000"));
  for (const auto& node : view) run(joiner.merge_node(node, addr("10.0.0.100:7000")));
  const FailureTimeouts timeouts{2'000, 2'000, 60'000, 300'000, 30'000};
  run(joiner.check_failures(timeouts, now_millis()));
  EXPECT_EQ(stored(joiner, kSelf).status, NodeStatus::Online);
}

TEST(ClusterStateTest, ContactTimesAheadOfThisClockCountAsNow) {
  auto state = state_with({});
  const auto before = now_millis();
  run(state->merge_node(ClusterNode{kPeer, addr("10.0.0.1:7000"), NodeStatus::Online, 1, UINT64_MAX},
                        addr("10.0.0.1:7000")));
  const auto seen = stored(*state, kPeer).last_seen;
  EXPECT_GE(seen, before);
  EXPECT_LE(seen, now_millis());
  // Silence counts from there as for any other record: down, then gone.
  const FailureTimeouts timeouts{15'000, 15'000, 60'000, 300'000, 30'000};
  run(state->check_failures(timeouts, seen + 15'001));
  EXPECT_EQ(stored(*state, kPeer).status, NodeStatus::PFail);
  run(state->check_failures(timeouts, seen + 60'001));
  run(state->check_failures(timeouts, seen + 60'002));
  run(state->check_failures(timeouts, seen + 300'001));
  EXPECT_FALSE(known(*state, kPeer));

  // A replacing record from the future is brought back to now as well.
  run(state->merge_node(ClusterNode{kPeer, addr("10.0.0.1:7000"), NodeStatus::Online, 1, 5}, addr("10.0.0.1:1")));
  run(state->merge_node(ClusterNode{kPeer, addr("10.0.0.1:7000"), NodeStatus::Online, 2, now_millis() + 3'600'000},
                        addr("10.0.0.1:1")));
  EXPECT_LE(stored(*state, kPeer).last_seen, now_millis());
}

TEST(ClusterStateTest, TouchNodeRecoversFailingNodesWithAFreshEpoch) {
  for (auto status : {NodeStatus::PFail, NodeStatus::Fail, NodeStatus::Tombstone, NodeStatus::Handshake}) {
    auto state = state_with({ClusterNode{kPeer, addr("10.0.0.1:7000"), status, 7, 1}});
    test::LogCapture log;
    run(state->touch_node(kPeer, addr("10.0.0.1:40000")));
    const auto after = stored(*state, kPeer);
    EXPECT_GT(after.last_seen, 1u);
    if (status == NodeStatus::Handshake) {
      EXPECT_EQ(after.status, NodeStatus::Handshake);
      EXPECT_EQ(after.epoch, 7u);
    } else {
      EXPECT_EQ(after.status, NodeStatus::Online);
      EXPECT_EQ(after.epoch, 1u);  // the counter's first value
      EXPECT_NE(log.take().find("Node recovered from " + std::string(to_string(status))), std::string::npos);
    }
  }
  auto state = state_with({});
  run(state->touch_node(NodeId(55), addr("10.0.0.1:40000")));
  EXPECT_FALSE(known(*state, NodeId(55)));
}

// Contact counts only where it proves the node alive: a message received
// from the node's own IP, or an answer to a message sent to the address
// recorded for it. A message from elsewhere that names it, or an answer from
// another address, neither refreshes nor revives its record.
TEST(ClusterStateTest, OnlyContactThatProvesTheNodeAliveTouchesIt) {
  struct Case {
    const char* from;
    bool answer;  // an answer to a message sent to `from`
    bool touched;
  } cases[] = {
      {"10.0.0.1:40000", false, true},
      {"[::ffff:10.0.0.1]:40000", false, true},
      {"10.0.0.9:40000", false, false},
      // Its connections leave from another IP, but it answers where it listens.
      {"10.0.0.1:7000", true, true},
      {"[::ffff:10.0.0.1]:7000", true, true},
      // Another node's answer, on its IP or elsewhere.
      {"10.0.0.1:7001", true, false},
      {"10.0.0.9:7000", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.from) + (c.answer ? " answered" : " sent"));
    auto state = state_with({ClusterNode{kPeer, addr("10.0.0.1:7000"), NodeStatus::Fail, 7, 1}});
    if (c.answer) {
      run(state->touch_answering_node(kPeer, addr(c.from)));
    } else {
      run(state->touch_node(kPeer, addr(c.from)));
    }
    const auto after = stored(*state, kPeer);
    EXPECT_EQ(after.status, c.touched ? NodeStatus::Online : NodeStatus::Fail);
    EXPECT_EQ(after.last_seen > 1, c.touched);
  }
}

// A removed node stays removed while only others speak of it: records that
// it has failed do not bring it back, its own word does.
TEST(ClusterStateTest, ARemovedNodeIsNotTakenBackFromRecordsOfItsFailure) {
  const FailureTimeouts timeouts{1'000, 1'000, 2'000, 3'000, 500};
  auto state = state_with({ClusterNode{kPeer, addr("10.0.0.1:7000"), NodeStatus::Tombstone, 4, 1'000}});
  run(state->check_failures(timeouts, 10'000));
  ASSERT_FALSE(known(*state, kPeer));

  for (auto status : {NodeStatus::Tombstone, NodeStatus::Fail}) {
    SCOPED_TRACE(to_string(status));
    run(state->merge_node(ClusterNode{kPeer, addr("10.0.0.1:7000"), status, 9, 1'000}, addr("10.0.0.2:7000")));
    EXPECT_FALSE(known(*state, kPeer));
    // Never known here either: not taken in.
    run(state->merge_node(ClusterNode{NodeId(56), addr("10.0.0.6:7000"), status, 9, 1'000}, addr("10.0.0.2:7000")));
    EXPECT_FALSE(known(*state, NodeId(56)));
  }
  // Instances of a node never known here still go with word of its tombstone,
  // so a named actor does not keep drawing a node that cannot answer.
  run(state->add_named_instance(path("svc/gone"), NodeId(57), std::nullopt));
  run(state->merge_node(ClusterNode{NodeId(57), addr("10.0.0.7:7000"), NodeStatus::Fail, 9, 1'000}, addr("10.0.0.2:7000")));
  EXPECT_TRUE(named(*state).contains("svc/gone"));  // failing is not gone yet
  run(state->merge_node(ClusterNode{NodeId(57), addr("10.0.0.7:7000"), NodeStatus::Tombstone, 9, 1'000},
                        addr("10.0.0.2:7000")));
  EXPECT_FALSE(known(*state, NodeId(57)));
  EXPECT_FALSE(named(*state).contains("svc/gone"));
  // The node speaks again: its own record, Online.
  run(state->merge_node(ClusterNode{kPeer, addr("10.0.0.1:7000"), NodeStatus::Online, 0, now_millis()},
                        addr("10.0.0.1:40000")));
  EXPECT_EQ(stored(*state, kPeer).status, NodeStatus::Online);
}

TEST(ClusterStateTest, ViewsAndFailureReports) {
  std::vector<ClusterNode> records;
  for (std::uint64_t i = 1; i <= 24; ++i) {
    records.push_back(ClusterNode{NodeId(i), addr("10.0.0.1:7000"), i <= 20 ? NodeStatus::Fail : NodeStatus::PFail,
                                  i, 0});
  }
  auto state = state_with(records);
  const auto view = run(state->get_partial_view(10));
  ASSERT_EQ(view.size(), 5u);  // 4 PFail and this node; never a Fail record
  for (const auto& n : view) EXPECT_NE(n.status, NodeStatus::Fail);

  const auto failures = run(state->get_failures());
  EXPECT_EQ(failures.size(), 24u);
  for (const auto& f : failures) EXPECT_EQ(f.reported_by, kSelf);

  auto quiet = state_with({ClusterNode{kPeer, addr("10.0.0.1:7000"), NodeStatus::Handshake, 1, 0}});
  EXPECT_TRUE(run(quiet->get_failures()).empty());
  EXPECT_EQ(run(quiet->get_partial_view(1)).size(), 1u);
}

// The records gossiped are drawn from the directory as it stands: ten distinct
// ones, never one removed (by its node's word or with a tombstoned node), and
// over many draws every record left.
TEST(ClusterStateTest, PartialNamedRecordsAreDrawnFromTheRecordsLeft) {
  auto state = state_with({});
  const NodeId gone(57);
  for (int i = 0; i < 40; ++i) {
    const NodeId node = i < 10 ? gone : kPeer;
    run(state->add_named_instance(path(("svc/n" + std::to_string(i)).c_str()), node, std::nullopt));
  }
  for (int i = 10; i < 20; ++i) run(state->remove_named_instance(path(("svc/n" + std::to_string(i)).c_str()), kPeer));
  run(state->merge_node(ClusterNode{gone, addr("10.0.0.7:7000"), NodeStatus::Tombstone, 9, 1'000},
                        addr("10.0.0.2:7000")));

  std::map<std::string, int> drawn;
  for (int round = 0; round < 300; ++round) {
    const auto records = run(state->get_partial_named_actors(10));
    ASSERT_EQ(records.size(), 10u);
    std::set<std::string> once;
    for (const auto& record : records) {
      const auto key = record.path.as_str();
      EXPECT_TRUE(once.insert(key).second) << key << " drawn twice";
      ++drawn[key];
    }
  }
  EXPECT_EQ(drawn.size(), 20u);
  for (const auto& [key, times] : drawn) EXPECT_GE(std::stoi(key.substr(5)), 20) << key << " was removed";
}

TEST(ClusterStateTest, NamedInstancesVersionRules) {
  ClusterState state(kSelf, addr("10.0.0.100:7000"));
  const auto p = path("svc/echo");
  run(state.add_named_instance(p, kSelf, std::nullopt));
  run(state.add_named_instance(p, kSelf, std::nullopt));
  EXPECT_EQ(named(state).at("svc/echo").version, 1u);  // the same node again: unchanged

  run(state.add_named_instance(p, kPeer, NamedActorInstance{kPeer, ActorId(1), {{"m", "1"}}}));
  run(state.add_named_instance(p, kPeer, NamedActorInstance{kPeer, ActorId(1), {{"m", "2"}}}));
  auto record = named(state).at("svc/echo");
  EXPECT_EQ(record.version, 3u);  // detailed: raised every time
  EXPECT_EQ(record.instances.at(kPeer).metadata.at("m"), "2");

  run(state.remove_named_instance(path("svc/unknown"), kSelf));
  run(state.remove_named_instance(p, kSelf));
  run(state.remove_named_instance(p, kPeer));
  EXPECT_TRUE(named(state).empty());  // the last instance takes the record with it
}

TEST(ClusterStateTest, MergedNamedRecordsNeverSpeakForThisNode) {
  ClusterState state(kSelf, addr("10.0.0.100:7000"));
  run(state.add_named_instance(path("own/hosted"), kSelf, NamedActorInstance{kSelf, ActorId(1), {{"m", "mine"}}}));

  auto hosted = NamedActorInfo::with_full_instance(path("own/hosted"), NamedActorInstance{kSelf, ActorId(9), {{"m", "stale"}}});
  hosted.instance_nodes.insert(kPeer);
  auto stale = NamedActorInfo::with_instance(path("own/stopped"), kSelf);
  auto shared = NamedActorInfo::with_instance(path("svc/shared"), kSelf);
  shared.instance_nodes.insert(kPeer);
  auto other = NamedActorInfo::with_instance(path("svc/other"), kPeer);
  other.version = 7;

  const auto disowned = run(state.merge_named_actors({hosted, stale, shared, other}));
  EXPECT_EQ(disowned, (std::vector<Disowned>{{path("own/stopped"), std::nullopt}, {path("svc/shared"), std::nullopt}}));

  const auto table = named(state);
  EXPECT_EQ(table.at("own/hosted").instances.at(kSelf).metadata.at("m"), "mine");
  EXPECT_TRUE(table.at("own/hosted").instance_nodes.contains(kPeer));
  EXPECT_FALSE(table.contains("own/stopped"));
  EXPECT_EQ(table.at("svc/shared").instance_nodes, std::unordered_set<NodeId>{kPeer});
  EXPECT_EQ(table.at("svc/other").version, 7u);
  // Merging into a stored record raises its version past both.
  run(state.merge_named_actors({other}));
  EXPECT_EQ(named(state).at("svc/other").version, 8u);
}

const NodeId kOther(2);

// The instances of the path in the table; none when it has no record.
std::unordered_set<NodeId> instance_nodes(const ClusterState& state, const char* key) {
  const auto table = named(state);
  auto it = table.find(key);
  return it == table.end() ? std::unordered_set<NodeId>{} : it->second.instance_nodes;
}

TEST(ClusterStateTest, ARemovedInstanceStaysRemovedUntilItsNodeRegistersThePathAgain) {
  auto state = state_with({ClusterNode{kPeer, addr("10.0.0.1:7000"), NodeStatus::Online, 1, 0},
                           ClusterNode{kOther, addr("10.0.0.2:7000"), NodeStatus::Online, 1, 0}});
  const auto p = path("svc/echo");
  run(state->add_named_instance(p, kPeer, std::nullopt));
  run(state->add_named_instance(p, kOther, std::nullopt));
  run(state->remove_named_instance(p, kPeer));
  // Copies relayed by members that had not heard of the removal, plain or in
  // detail: the removed instance stays out, the other stays in.
  auto relayed = NamedActorInfo::with_instance(p, kPeer);
  relayed.instance_nodes.insert(kOther);
  run(state->merge_named_actors({relayed}));
  run(state->merge_named_actors({NamedActorInfo::with_full_instance(p, NamedActorInstance{kPeer, ActorId(7), {}})}));
  EXPECT_EQ(instance_nodes(*state, "svc/echo"), std::unordered_set<NodeId>{kOther});

  // The node's own later registration (a new spawn under the name) counts,
  // and so do copies of it relayed afterwards.
  run(state->add_named_instance(p, kPeer, std::nullopt));
  EXPECT_EQ(instance_nodes(*state, "svc/echo"), (std::unordered_set<NodeId>{kPeer, kOther}));
  run(state->remove_named_instance(p, kOther));
  run(state->merge_named_actors({NamedActorInfo::with_instance(p, kPeer)}));
  EXPECT_EQ(instance_nodes(*state, "svc/echo"), std::unordered_set<NodeId>{kPeer});

  // Heard of the removal before the registration: a copy arriving late adds
  // nothing.
  run(state->remove_named_instance(path("svc/late"), kOther));
  run(state->merge_named_actors({NamedActorInfo::with_instance(path("svc/late"), kOther)}));
  EXPECT_FALSE(named(*state).contains("svc/late"));
}

TEST(ClusterStateTest, AnInstanceKnownByItsActorIdIsGoneForGoodOnceRemoved) {
  auto state = state_with({ClusterNode{kPeer, addr("10.0.0.1:7000"), NodeStatus::Online, 1, 0}});
  const auto p = path("svc/detailed");
  const auto instance = [](std::uint64_t actor) { return NamedActorInstance{kPeer, ActorId(actor), {{"m", "1"}}}; };
  run(state->add_named_instance(p, kPeer, instance(5)));
  run(state->remove_named_instance(p, kPeer));
  // A late announcement of the removed actor, even from its node, and its
  // node's own view listing it: nothing comes back.
  run(state->add_named_instance(p, kPeer, instance(5)));
  run(state->merge_named_actors({NamedActorInfo::with_full_instance(p, instance(5))},
                                ViewSender{kPeer, addr("10.0.0.1:40000")}));
  EXPECT_FALSE(named(*state).contains("svc/detailed"));

  // A new actor under the name: in, and relayed copies of it count; copies of
  // the removed one still do not.
  run(state->add_named_instance(p, kPeer, instance(6)));
  EXPECT_EQ(named(*state).at("svc/detailed").instances.at(kPeer).actor_id, ActorId(6));
  run(state->merge_named_actors({NamedActorInfo::with_full_instance(p, instance(5))}));
  EXPECT_EQ(named(*state).at("svc/detailed").instances.at(kPeer).actor_id, ActorId(6));
}

// A removal that names the actor it removes takes out that instance of the
// node, or a plain one; a newer instance of the node that a copy brought in
// before the removal arrived stays, and its node's word for it still counts.
TEST(ClusterStateTest, ARemovalNamingItsActorLeavesANewerInstanceOfTheNode) {
  auto state = state_with({ClusterNode{kPeer, addr("10.0.0.1:7000"), NodeStatus::Online, 1, 0}});
  const auto p = path("svc/again");
  const auto instance = [](std::uint64_t actor) { return NamedActorInstance{kPeer, ActorId(actor), {{"m", "1"}}}; };
  const auto actor_here = [&]() -> std::optional<ActorId> {
    const auto table = named(*state);
    auto it = table.find("svc/again");
    if (it == table.end() || !it->second.instances.contains(kPeer)) return std::nullopt;
    return it->second.instances.at(kPeer).actor_id;
  };
  run(state->add_named_instance(p, kPeer, instance(1)));
  // A copy of the node's new instance, relayed by a member that has heard of
  // it, comes before the removal of the old one.
  run(state->merge_named_actors({NamedActorInfo::with_full_instance(p, instance(2))}));
  EXPECT_EQ(run(state->remove_named_instance(p, kPeer, ActorId(1))), ActorId(2));
  EXPECT_EQ(actor_here(), ActorId(2));
  run(state->add_named_instance(p, kPeer, instance(2)));  // the node's own registration, after the removal
  EXPECT_EQ(actor_here(), ActorId(2));
  // The removed one stays out.
  run(state->merge_named_actors({NamedActorInfo::with_full_instance(p, instance(1))}));
  EXPECT_EQ(actor_here(), ActorId(2));

  // The instance named goes, and so does a plain one; a removal naming no
  // actor takes out whatever the node had.
  EXPECT_EQ(run(state->remove_named_instance(p, kPeer, ActorId(2))), ActorId(2));
  EXPECT_FALSE(named(*state).contains("svc/again"));
  run(state->add_named_instance(p, kPeer, std::nullopt));
  run(state->remove_named_instance(p, kPeer, ActorId(3)));
  EXPECT_FALSE(named(*state).contains("svc/again"));
  run(state->add_named_instance(p, kPeer, instance(4)));
  EXPECT_EQ(run(state->remove_named_instance(p, kPeer)), ActorId(4));
  EXPECT_FALSE(named(*state).contains("svc/again"));
  // Each removed actor is held as removed, even from its node.
  for (std::uint64_t removed : {1, 2, 3, 4}) {
    run(state->add_named_instance(p, kPeer, instance(removed)));
    EXPECT_FALSE(named(*state).contains("svc/again")) << removed;
  }
}

// A name stopped and spawned again many times on its node: however many
// restarts ago an instance was removed here, a copy of it relayed by a member
// still showing it does not take the place of the instance the node has
// registered last. Whether the node's registrations of the instances in
// between came in, or only their removals did.
TEST(ClusterStateTest, AfterManyRestartsNoRelayedCopyShowsAnEarlierInstance) {
  constexpr std::uint64_t kRestarts = 30;
  const auto p = path("svc/restarted");
  const auto instance = [](std::uint64_t actor) { return NamedActorInstance{kPeer, ActorId(actor), {{"m", "1"}}}; };
  for (const bool registrations_came : {true, false}) {
    auto state = state_with({ClusterNode{kPeer, addr("10.0.0.1:7000"), NodeStatus::Online, 1, 0},
                             ClusterNode{kOther, addr("10.0.0.2:7000"), NodeStatus::Online, 1, 0}});
    // The relayed copies that took the place of the last instance.
    const auto shown = run([](ClusterState& state, const ActorPath& p, const decltype(instance)& instance,
                              bool registrations_came) -> runtime::Task<std::vector<std::uint64_t>> {
      for (std::uint64_t actor = 1; actor <= kRestarts; ++actor) {
        if (registrations_came) co_await state.add_named_instance(p, kPeer, instance(actor));
        co_await state.remove_named_instance(p, kPeer, ActorId(actor));
      }
      const ActorId last(kRestarts + 1);
      co_await state.add_named_instance(p, kPeer, instance(kRestarts + 1));
      std::vector<std::uint64_t> shown;
      const ViewSender relay{kOther, addr("10.0.0.2:40000")};
      for (std::uint64_t actor = 1; actor <= kRestarts + 1; ++actor) {
        std::vector<NamedActorInfo> view{NamedActorInfo::with_full_instance(p, instance(actor))};
        co_await state.merge_named_actors(std::move(view), relay);
        const auto listed = co_await state.actor_of(p, kPeer);
        if (listed != last) {
          shown.push_back(actor);
          co_await state.add_named_instance(p, kPeer, instance(kRestarts + 1));
        }
      }
      co_return shown;
    }(*state, p, instance, registrations_came));
    EXPECT_EQ(shown, std::vector<std::uint64_t>{}) << (registrations_came ? "registrations came" : "removals alone");
  }
}

TEST(ClusterStateTest, OnlyTheNodesOwnViewPutsBackItsRemovedInstance) {
  auto state = state_with({ClusterNode{kPeer, addr("10.0.0.1:7000"), NodeStatus::Online, 1, 0},
                           ClusterNode{kOther, addr("10.0.0.2:7000"), NodeStatus::Online, 1, 0}});
  const auto p = path("svc/echo");
  run(state->remove_named_instance(p, kPeer));
  run(state->remove_named_instance(p, kOther));
  auto both = NamedActorInfo::with_instance(p, kPeer);
  both.instance_nodes.insert(kOther);
  // A view that names kPeer as its sender but comes from another IP is not its
  // word; one from its IP is, for its own instance alone.
  run(state->merge_named_actors({both}, ViewSender{kPeer, addr("10.0.0.9:40000")}));
  EXPECT_FALSE(named(*state).contains("svc/echo"));
  run(state->merge_named_actors({both}, ViewSender{kPeer, addr("10.0.0.1:40000")}));
  EXPECT_EQ(instance_nodes(*state, "svc/echo"), std::unordered_set<NodeId>{kPeer});
}

TEST(ClusterStateTest, RemovalsAreRememberedForTheRetentionOfTombstones) {
  auto state = state_with({});
  const auto p = path("svc/echo");
  run(state->remove_named_instance(p, kPeer));
  run(state->remove_named_instance(p, kSelf));  // this node speaks for itself: nothing to remember
  EXPECT_EQ(run(state->removals_remembered()), 1u);
  const FailureTimeouts timeouts{15'000, 15'000, 60'000, 300'000, 30'000};
  run(state->check_failures(timeouts, now_millis() + 250'000));
  EXPECT_EQ(run(state->removals_remembered()), 1u);
  run(state->merge_named_actors({NamedActorInfo::with_instance(p, kPeer)}));
  EXPECT_FALSE(named(*state).contains("svc/echo"));
  run(state->check_failures(timeouts, now_millis() + 301'000));
  EXPECT_EQ(run(state->removals_remembered()), 0u);
}

// The failure detector against a table whose silences are set by hand.
class FailureCheckTest : public testing::Test {
 protected:
  static constexpr FailureTimeouts kTimeouts{15'000, 15'000, 60'000, 300'000, 30'000};
  static constexpr std::uint64_t kT0 = 1'000'000;

  void check(std::uint64_t now) { run(state->check_failures(kTimeouts, now)); }
  NodeStatus status(NodeId id) { return stored(*state, id).status; }

  std::unique_ptr<ClusterState> state =
      state_with({ClusterNode{kPeer, addr("10.0.0.1:7000"), NodeStatus::Online, 0, kT0}});
};

TEST_F(FailureCheckTest, ASilentPeerGoesDownStepByStepAndNeverComesBackWhileSilent) {
  test::LogCapture log;
  check(kT0 + 15'000);
  EXPECT_EQ(status(kPeer), NodeStatus::Online);  // not past the timeout yet
  check(kT0 + 15'001);
  EXPECT_EQ(status(kPeer), NodeStatus::PFail);
  EXPECT_EQ(stored(*state, kPeer).epoch, 1u);
  check(kT0 + 15'501);
  EXPECT_EQ(status(kPeer), NodeStatus::Fail);
  EXPECT_EQ(stored(*state, kPeer).epoch, 2u);
  // Within the recovery window, but silent: it stays down.
  for (std::uint64_t t = kT0 + 16'000; t <= kT0 + 60'000; t += 500) {
    check(t);
    ASSERT_EQ(status(kPeer), NodeStatus::Fail) << t - kT0;
  }
  check(kT0 + 60'001);
  EXPECT_EQ(status(kPeer), NodeStatus::Tombstone);
  EXPECT_EQ(stored(*state, kPeer).epoch, 3u);
  check(kT0 + 300'000);
  EXPECT_TRUE(known(*state, kPeer));
  check(kT0 + 300'001);
  EXPECT_FALSE(known(*state, kPeer));

  const auto out = log.take();
  EXPECT_EQ(test::count_of(out, "Marked node as PFail"), 1u);
  EXPECT_EQ(test::count_of(out, "Marked node as Fail (may be false positive in high-load scenarios)"), 1u);
  EXPECT_EQ(test::count_of(out, "Tombstoned failed node (named actors cleared, node info retained)"), 1u);
  EXPECT_EQ(test::count_of(out, "Permanently removing tombstoned node after retention period"), 1u);
  EXPECT_EQ(test::count_of(out, "recovered"), 0u);
}

TEST_F(FailureCheckTest, AFailedPeerHeardFromAgainRecoversWithinTheWindow) {
  check(kT0 + 15'001);
  check(kT0 + 15'002);
  ASSERT_EQ(status(kPeer), NodeStatus::Fail);
  // A newer record, still Fail, that saw the peer after it was marked here.
  run(state->merge_node(ClusterNode{kPeer, addr("10.0.0.1:7000"), NodeStatus::Fail, 50, kT0 + 20'000},
                        addr("10.0.0.1:7000")));
  // ... is no news: the record's own time is its marking time now.
  check(kT0 + 21'000);
  EXPECT_EQ(status(kPeer), NodeStatus::Fail);

  test::LogCapture log;
  run([](ClusterState& s) -> runtime::Task<void> {  // heard from, status unchanged
    auto table = co_await s.nodes.write();
    table->at(kPeer).node.last_seen = kT0 + 25'000;
  }(*state));
  check(kT0 + 25'000 + 30'000);
  EXPECT_EQ(status(kPeer), NodeStatus::Online);
  EXPECT_EQ(stored(*state, kPeer).epoch, 3u);  // the counter's next value, not the merged one
  EXPECT_NE(log.take().find("Node recovered from Fail to Online"), std::string::npos);
}

TEST_F(FailureCheckTest, AStaleSoundRecordDoesNotReviveAFailedPeer) {
  check(kT0 + 15'001);
  ASSERT_EQ(status(kPeer), NodeStatus::PFail);
  // A peer's Online record with a higher epoch but no later contact.
  run(state->merge_node(ClusterNode{kPeer, addr("10.0.0.1:7000"), NodeStatus::Online, 90, kT0},
                        addr("10.0.0.1:7000")));
  EXPECT_EQ(status(kPeer), NodeStatus::PFail);
  // One that heard from it since is taken.
  run(state->merge_node(ClusterNode{kPeer, addr("10.0.0.1:7000"), NodeStatus::Online, 90, kT0 + 15'100},
                        addr("10.0.0.1:7000")));
  EXPECT_EQ(status(kPeer), NodeStatus::Online);
}

TEST_F(FailureCheckTest, TombstoningClearsTheNodesNamedInstances) {
  const NodeId other(2);
  run(state->add_named_instance(path("svc/only"), kPeer, std::nullopt));
  run(state->add_named_instance(path("svc/both"), kPeer, NamedActorInstance{kPeer, ActorId(1), {}}));
  run(state->add_named_instance(path("svc/both"), other, std::nullopt));
  const auto version = named(*state).at("svc/both").version;
  check(kT0 + 15'001);
  check(kT0 + 15'002);
  check(kT0 + 60'001);
  ASSERT_EQ(status(kPeer), NodeStatus::Tombstone);
  const auto table = named(*state);
  EXPECT_FALSE(table.contains("svc/only"));
  EXPECT_EQ(table.at("svc/both").instance_nodes, std::unordered_set<NodeId>{other});
  EXPECT_TRUE(table.at("svc/both").instances.empty());
  EXPECT_EQ(table.at("svc/both").version, version + 1);

  // A peer that has not cleared them yet cannot bring them back.
  auto stale = NamedActorInfo::with_instance(path("svc/only"), kPeer);
  stale.instance_nodes.insert(other);
  run(state->merge_named_actors({stale}));
  EXPECT_EQ(named(*state).at("svc/only").instance_nodes, std::unordered_set<NodeId>{other});
}

TEST_F(FailureCheckTest, ItsOwnRecordAndHandshakeRecordsAreLeftAlone) {
  run([](ClusterState& s) -> runtime::Task<void> {
    auto table = co_await s.nodes.write();
    table->at(kSelf).node.last_seen = 0;
    table->at(kPeer).node.status = NodeStatus::Handshake;
  }(*state));
  check(kT0 + 1'000'000);
  EXPECT_EQ(status(kSelf), NodeStatus::Online);
  EXPECT_EQ(status(kPeer), NodeStatus::Handshake);
  EXPECT_EQ(state->current_epoch(), 0u);
}

}  // namespace
}  // namespace korvane::cluster
