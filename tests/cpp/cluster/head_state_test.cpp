/*
 * Checks the head's bookkeeping of members and named actors, and the worker's synced caches.
 * HeadNodeState tests seed members through with_members, drive heartbeats, stale removal and named
 * registration, and read the public fields back. Version numbers are asserted after each step to
 * show which calls count as a change. WorkerNodeState is checked for wholesale replacement of its
 * caches by a sync reply. SyncOperation is checked for its request mapping and for which later
 * operations supersede or share a subject with earlier ones.
 */
#include <gtest/gtest.h>

#include "core/cluster/head_state.hpp"
#include "cluster/text_values.hpp"

namespace korvane::cluster {
namespace {

using text_values::addr;

// The two node ids differ only in the low word. kPath and kOther are distinct paths, so one can
// lose its record while the other keeps it.
const NodeId kA(make_u128(0, 0xA));
const NodeId kB(make_u128(0, 0xB));
const ActorId kActor1(make_u128(1, 1));
const ActorId kActor2(make_u128(2, 2));
const ActorPath kPath = ActorPath::parse("svc/echo").value();
const ActorPath kOther = ActorPath::parse("svc/other").value();

HeadNodeState with_members(std::initializer_list<std::pair<NodeId, std::uint64_t>> members) {
  HeadNodeState state;
  for (const auto& [node, last] : members) state.members.emplace(node, MemberEntry{node, addr("10.0.0.1:1"), last});
  return state;
}

TEST(HeadNodeStateTest, MembersAreReportedAliveAsRegistered) {
  auto state = with_members({{kA, 5}});
  // Changed after seeding to show that all_members reads the stored entry as it is now.
  state.members.at(kA).addr = addr("0.0.0.0:7000");
  const auto members = state.all_members();
  ASSERT_EQ(members.size(), 1u);
  // The stored address fills both addr and gossip_addr. Status is Alive and incarnation 0 whatever
  // the heartbeat.
  EXPECT_EQ(members[0], (MemberInfo{kA, addr("0.0.0.0:7000"), addr("0.0.0.0:7000"), MemberStatus::Alive, 0, {}}));
}

TEST(HeadNodeStateTest, HeartbeatRefreshesOnlyMembers) {
  auto state = with_members({{kA, 5}});
  // An unknown node is refused and not added, and the same holds for an empty state.
  EXPECT_FALSE(state.update_heartbeat(kB, 100));
  EXPECT_EQ(state.members.size(), 1u);
  EXPECT_TRUE(state.update_heartbeat(kA, 100));
  // A heartbeat sets only last_heartbeat and leaves the address as it was.
  EXPECT_EQ(state.members.at(kA).last_heartbeat, 100u);
  EXPECT_EQ(state.members.at(kA).addr, addr("10.0.0.1:1"));
  HeadNodeState empty;
  EXPECT_FALSE(empty.update_heartbeat(kA, 100));
  EXPECT_TRUE(empty.members.empty());
}

TEST(HeadNodeStateTest, StalenessIsStrictlyLongerThanTheTimeout) {
  struct Case {
    const char* name;
    std::uint64_t last;
    std::uint64_t now;
    bool removed;
  };
  // A member is removed only when now minus last exceeds the timeout. 40,000 − 10,000 = 30,000
  // equals the 30,000 timeout, so the member is kept. 40,001 gives 30,001, so it is removed. A
  // heartbeat later than now, or a now of 0, is never stale, so the difference must not wrap to a
  // huge silence.
  const Case cases[] = {
      {"silent exactly the timeout", 10'000, 40'000, false},
      {"silent one millisecond longer", 10'000, 40'001, true},
      {"heartbeat in the future", 50'000, 40'000, false},
      {"clock before 1970", 0, 0, false},
      {"clock before 1970, old entry", 10'000, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto state = with_members({{kA, c.last}});
    const auto removed = state.remove_stale_nodes(30'000, c.now);
    EXPECT_EQ(removed.size(), c.removed ? 1u : 0u);
    EXPECT_EQ(state.members.contains(kA), !c.removed);
  }
}

TEST(HeadNodeStateTest, RemovingAStaleNodeTakesItsInstancesAndActors) {
  // A has been silent for 100,000 ms, beyond the 30,000 timeout, and B for 0 ms, so only A is
  // stale.
  auto state = with_members({{kA, 0}, {kB, 100'000}});
  state.register_named_actor(kPath, kA, kActor1, {});
  state.register_named_actor(kPath, kB, std::nullopt, {});
  state.register_named_actor(kOther, kA, std::nullopt, {});
  // Assigned directly to seed the actor table, which named registration does not fill.
  state.actors = {{kActor1, kA}, {kActor2, kB}};
  // Read before removal, to check that it rises by exactly one.
  const auto shared_version = state.named_actors.at("svc/echo").version;

  // svc/echo loses A both from instance_nodes and from its detailed instances, yet its version
  // rises by one only. svc/other, whose only instance was A, loses its whole record. A's entries
  // leave the actor table.
  EXPECT_EQ(state.remove_stale_nodes(30'000, 100'000), std::vector<NodeId>{kA});
  const auto& shared = state.named_actors.at("svc/echo");
  EXPECT_EQ(shared.instance_nodes, std::unordered_set<NodeId>{kB});
  EXPECT_TRUE(shared.instances.empty());
  EXPECT_EQ(shared.version, shared_version + 1);
  EXPECT_FALSE(state.named_actors.contains("svc/other"));
  EXPECT_EQ(state.actors, (std::unordered_map<ActorId, NodeId>{{kActor2, kB}}));
}

TEST(HeadNodeStateTest, NamedRegistrationRules) {
  HeadNodeState state;
  const auto version = [&] { return state.named_actors.at("svc/echo").version; };

  // Metadata without an actor id is not stored. The record starts at version 1 with A listed and
  // no details.
  state.register_named_actor(kPath, kA, std::nullopt, {{"ignored", "x"}});
  state.register_named_actor(kPath, kA, std::nullopt, {});
  EXPECT_EQ(version(), 1u) << "a bare registration of a known node changes nothing";
  EXPECT_TRUE(state.named_actors.at("svc/echo").instances.empty());

  // Adding an actor id to a node listed without details is a change.
  state.register_named_actor(kPath, kA, kActor1, {{"k", "1"}});
  EXPECT_EQ(version(), 2u) << "details for a node listed without them";
  // New details for the same node replace the old ones and raise the version.
  state.register_named_actor(kPath, kA, kActor2, {{"k", "2"}});
  EXPECT_EQ(version(), 3u);
  EXPECT_EQ(state.named_actors.at("svc/echo").instances.at(kA), (NamedActorInstance{kA, kActor2, {{"k", "2"}}}));

  state.register_named_actor(kPath, kA, std::nullopt, {});
  EXPECT_EQ(version(), 3u);
  EXPECT_EQ(state.named_actors.at("svc/echo").instances.at(kA).actor_id, kActor2) << "details stay";

  // A new node is a change even without details.
  state.register_named_actor(kPath, kB, std::nullopt, {});
  EXPECT_EQ(version(), 4u);

  // Neither an unknown path nor an unknown node changes the version.
  state.unregister_named_actor(kOther, kA);
  state.unregister_named_actor(kPath, NodeId(make_u128(9, 9)));
  EXPECT_EQ(version(), 4u) << "nothing to remove";
  state.unregister_named_actor(kPath, kA);
  EXPECT_EQ(version(), 5u);
  // Removing the last instance deletes the whole record.
  state.unregister_named_actor(kPath, kB);
  EXPECT_TRUE(state.named_actors.empty());

  // So a later registration starts a new record from version 1.
  state.register_named_actor(kPath, kB, kActor1, {});
  EXPECT_EQ(state.named_actors.at("svc/echo").instance_nodes, std::unordered_set<NodeId>{kB});
  EXPECT_EQ(version(), 1u);
}

// A removal naming an actor takes out the node's instance only when that is
// the actor's, or not known in detail.
TEST(HeadNodeStateTest, ARemovalNamingAnActorLeavesAnInstanceOfAnotherActor) {
  HeadNodeState state;
  state.register_named_actor(kPath, kA, kActor2, {});
  state.register_named_actor(kPath, kB, std::nullopt, {});
  // kActor1 does not match A's detailed actor kActor2, so A keeps its place and its details.
  state.unregister_named_actor(kPath, kA, kActor1);
  EXPECT_EQ(state.named_actors.at("svc/echo").instances.at(kA).actor_id, kActor2);
  EXPECT_TRUE(state.named_actors.at("svc/echo").instance_nodes.contains(kA));
  // B has no details to compare, so a removal naming any actor takes it out.
  state.unregister_named_actor(kPath, kB, kActor1);
  EXPECT_FALSE(state.named_actors.at("svc/echo").instance_nodes.contains(kB)) << "no details: nothing to compare";
  // The matching actor removes A, the last instance, which deletes the record.
  state.unregister_named_actor(kPath, kA, kActor2);
  EXPECT_TRUE(state.named_actors.empty());
}

TEST(WorkerNodeStateTest, SyncReplacesTheCachesAndKeepsTheQueue) {
  WorkerNodeState worker;
  // A queued operation that a sync reply must leave in place.
  worker.pending.push_back(SyncOperation{SyncOperation::RegisterActor{kActor1}});
  worker.members[kB] = MemberInfo{kB, addr("10.0.0.2:1"), addr("10.0.0.2:1"), MemberStatus::Alive, 0, {}};
  worker.actors[kActor2] = kB;
  register_named_instance(worker.named_actors, kOther, kB, std::nullopt, {});

  SyncResponse reply;
  reply.members.push_back(MemberInfo{kA, addr("10.0.0.1:1"), addr("10.0.0.1:1"), MemberStatus::Alive, 0, {}});
  reply.named_actors.push_back(NamedActorInfo::with_instance(kPath, kA));
  reply.actors.emplace_back(kActor1, kA);
  // The reply replaces members, named actors and actors outright. Entries only in the old caches
  // (B, svc/other, kActor2) disappear rather than being merged.
  worker.update_from_sync(reply);

  EXPECT_EQ(worker.members.size(), 1u);
  EXPECT_TRUE(worker.members.contains(kA));
  EXPECT_EQ(worker.named_actors.size(), 1u);
  EXPECT_TRUE(worker.named_actors.contains("svc/echo"));
  EXPECT_EQ(worker.actors, (std::unordered_map<ActorId, NodeId>{{kActor1, kA}}));
  EXPECT_EQ(worker.pending.size(), 1u);

  // An empty reply therefore empties the caches.
  worker.update_from_sync(SyncResponse{});
  EXPECT_TRUE(worker.members.empty());
}

TEST(SyncOperationTest, RequestsAndSupersession) {
  using Op = SyncOperation;
  const Op bare{Op::RegisterNamedActor{kPath, std::nullopt, {}}};
  const Op full{Op::RegisterNamedActor{kPath, kActor1, {{"k", "v"}}}};
  const Op unreg{Op::UnregisterNamedActor{kPath}};
  const Op other{Op::UnregisterNamedActor{kOther}};
  const Op reg_actor{Op::RegisterActor{kActor1}};
  const Op unreg_actor{Op::UnregisterActor{kActor1}};
  const Op other_actor{Op::UnregisterActor{kActor2}};

  // body() fills in the sending node, here kA, next to the operation's own fields and encodes the
  // matching request record.
  EXPECT_EQ(full.path(), "/cluster/head/named_actor/register");
  EXPECT_EQ(full.message_type(), "register_named_actor");
  EXPECT_EQ(full.body(kA), (RegisterNamedActorRequest{kPath, kA, kActor1, {{"k", "v"}}}.encode()));
  EXPECT_EQ(unreg.path(), "/cluster/head/named_actor/unregister");
  EXPECT_EQ(unreg.body(kA), (UnregisterNamedActorRequest{kPath, kA}.encode()));
  EXPECT_EQ(reg_actor.message_type(), "register_actor");
  EXPECT_EQ(unreg_actor.path(), "/cluster/head/actor/unregister");
  // Unregistering an actor sends an ActorLocation pairing the actor with the sending node.
  EXPECT_EQ(unreg_actor.body(kA), (ActorLocation{kActor1, kA}.encode()));

  // A later change that does not supersede an earlier one of the same subject
  // must reach the head after it: when the earlier one is sent again, so is it.
  struct Case {
    const char* name;
    const Op& later;
    const Op& earlier;
    bool supersedes;
    bool same_subject;
  };
  // A bare registration supersedes neither a detailed one nor an unregistration, yet does
  // supersede another bare one. Supersession is one-way: detailed over bare holds but not the
  // reverse. same_subject is asserted both ways to show it is symmetric. An actor operation and a
  // path operation never share a subject.
  const Case cases[] = {
      {"unregistration after registration", unreg, full, true, true},
      {"registration after unregistration", full, unreg, true, true},
      {"detailed registration after bare", full, bare, true, true},
      {"bare registration after detailed", bare, full, false, true},
      {"bare registration after unregistration", bare, unreg, false, true},
      {"bare after bare", bare, bare, true, true},
      {"another path", other, full, false, false},
      {"actor unregistration after registration", unreg_actor, reg_actor, true, true},
      {"another actor", other_actor, reg_actor, false, false},
      {"actor against path", unreg_actor, unreg, false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.later.supersedes(c.earlier), c.supersedes) << c.name;
    EXPECT_EQ(c.later.same_subject(c.earlier), c.same_subject) << c.name;
    EXPECT_EQ(c.earlier.same_subject(c.later), c.same_subject) << c.name;
  }
}

}  // namespace
}  // namespace korvane::cluster
