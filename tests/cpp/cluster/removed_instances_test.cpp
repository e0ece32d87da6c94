#include <gtest/gtest.h>

#include "core/cluster/removed_instances.hpp"

namespace korvane::cluster {
namespace {

using actor::ActorId;
using actor::NodeId;

const NodeId kNode(1);

TEST(RemovedInstancesTest, WhatARemovalHoldsBack) {
  RemovedInstances removed;
  removed.remember("svc/a", kNode, ActorId(5), 1000);
  struct Case {
    const char* path;
    std::optional<ActorId> actor;
    bool owner_says;
    bool held;
  } cases[] = {
      {"svc/a", std::nullopt, false, true},  // a relayed plain copy
      {"svc/a", ActorId(6), false, true},    // a relayed copy of another actor
      {"svc/a", ActorId(5), true, true},     // the removed actor, even from its node
      {"svc/a", ActorId(6), true, false},    // a new actor, from its node
      {"svc/a", std::nullopt, true, false},  // the node itself says it hosts the path
      {"svc/b", std::nullopt, false, false}, // another path
  };
  for (const auto& c : cases) EXPECT_EQ(removed.holds(c.path, kNode, c.actor, c.owner_says), c.held) << c.path;
  EXPECT_FALSE(removed.holds("svc/a", NodeId(2), std::nullopt, false));

  // Once its node has put the path back as actor 6, relayed copies count
  // again: plain ones and those of actor 6, not those of another actor (the
  // removed one, or any other the node has not named).
  removed.restored("svc/a", kNode, ActorId(6));
  EXPECT_FALSE(removed.holds("svc/a", kNode, std::nullopt, false));
  EXPECT_FALSE(removed.holds("svc/a", kNode, ActorId(6), false));
  EXPECT_TRUE(removed.holds("svc/a", kNode, ActorId(5), false));
  EXPECT_TRUE(removed.holds("svc/a", kNode, ActorId(4), false));
  EXPECT_FALSE(removed.holds("svc/a", kNode, ActorId(4), true));
  // Put back plainly: relayed plain copies count, copies of an actor do not.
  removed.restored("svc/a", kNode, std::nullopt);
  EXPECT_FALSE(removed.holds("svc/a", kNode, std::nullopt, false));
  EXPECT_TRUE(removed.holds("svc/a", kNode, ActorId(6), false));
  // A new removal: no relayed copy counts until the node speaks again.
  removed.restored("svc/a", kNode, ActorId(6));
  removed.remember("svc/a", kNode, std::nullopt, 1000);
  EXPECT_TRUE(removed.holds("svc/a", kNode, std::nullopt, false));
  EXPECT_TRUE(removed.holds("svc/a", kNode, ActorId(6), false));
  // A memory without actor ids goes when its node puts the path back plainly,
  // and stays, for the actor named, when it puts it back in detail.
  removed.remember("svc/b", kNode, std::nullopt, 1000);
  removed.restored("svc/b", kNode, std::nullopt);
  EXPECT_EQ(removed.size(), 1u);
  removed.remember("svc/b", kNode, std::nullopt, 1000);
  removed.restored("svc/b", kNode, ActorId(9));
  EXPECT_EQ(removed.size(), 2u);
  EXPECT_TRUE(removed.holds("svc/b", kNode, ActorId(8), false));
  EXPECT_FALSE(removed.holds("svc/b", kNode, ActorId(9), false));

  // The actor ids kept per instance are bounded; the oldest go first.
  for (std::uint64_t a = 10; a < 10 + RemovedInstances::kActorsPerInstance; ++a) {
    removed.remember("svc/a", kNode, ActorId(a), 1000);
  }
  EXPECT_FALSE(removed.holds("svc/a", kNode, ActorId(5), true));
  EXPECT_TRUE(removed.holds("svc/a", kNode, ActorId(10), true));
}

TEST(RemovedInstancesTest, MemoriesAreBoundedAndExpireOldestFirst) {
  RemovedInstances removed(3);
  removed.remember("p/1", kNode, std::nullopt, 100);
  removed.remember("p/2", kNode, std::nullopt, 200);
  removed.remember("p/3", kNode, std::nullopt, 300);
  removed.remember("p/1", kNode, std::nullopt, 400);  // removed again: the youngest now
  removed.remember("p/4", kNode, std::nullopt, 500);  // over capacity: the oldest, p/2, goes
  EXPECT_EQ(removed.size(), 3u);
  EXPECT_FALSE(removed.holds("p/2", kNode, std::nullopt, false));
  for (const char* p : {"p/1", "p/3", "p/4"}) EXPECT_TRUE(removed.holds(p, kNode, std::nullopt, false)) << p;

  removed.forget_before(450);
  EXPECT_EQ(removed.size(), 1u);
  EXPECT_TRUE(removed.holds("p/4", kNode, std::nullopt, false));
  removed.forget_before(501);
  EXPECT_EQ(removed.size(), 0u);

  // Many removals of one instance keep one memory.
  for (std::uint64_t t = 0; t < 10'000; ++t) removed.remember("p/5", kNode, std::nullopt, 1000 + t);
  EXPECT_EQ(removed.size(), 1u);
  removed.forget_before(10'999);
  EXPECT_EQ(removed.size(), 1u);
  removed.forget_before(11'000);
  EXPECT_EQ(removed.size(), 0u);
}

}  // namespace
}  // namespace korvane::cluster
