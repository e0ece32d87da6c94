#include <gtest/gtest.h>

#include "core/cluster/missed_peers.hpp"

namespace korvane::cluster {
namespace {

using actor::ActorId;
using actor::ActorPath;
using actor::NodeId;
using Removal = MissedPeers::Removal;

Removal removal(const char* path, std::optional<ActorId> actor = std::nullopt) {
  return Removal{ActorPath::parse(path).value(), actor};
}

TEST(MissedPeersTest, APeerIsOwedTheRemovalsSinceItFirstMissedAnAnnouncement) {
  MissedPeers missed;
  const NodeId early(1), late(2), never(3);
  missed.missed({});
  missed.missed({}, removal("svc/before"));  // nobody missed it: not kept
  EXPECT_EQ(missed.removals(), 0u);
  missed.missed({early});  // a registration
  missed.missed({early}, removal("svc/a", ActorId(1)));
  // A stop's failure notice and unregistration of one instance count once.
  missed.missed({early}, removal("svc/a", ActorId(1)));
  missed.missed({early, late}, removal("svc/b"));
  missed.missed({late}, removal("svc/a", ActorId(2)));
  EXPECT_EQ(missed.peers(), 2u);
  EXPECT_EQ(missed.removals(), 3u);

  EXPECT_FALSE(missed.back(never).has_value());
  const auto owed_late = missed.back(late);
  ASSERT_TRUE(owed_late.has_value());
  EXPECT_EQ(owed_late->removals, (std::vector<Removal>{removal("svc/b"), removal("svc/a", ActorId(2))}));
  EXPECT_FALSE(owed_late->lost);
  const auto owed_early = missed.back(early);
  ASSERT_TRUE(owed_early.has_value());
  EXPECT_EQ(owed_early->removals,
            (std::vector<Removal>{removal("svc/a", ActorId(1)), removal("svc/b"), removal("svc/a", ActorId(2))}));
  // Owed once; nothing is kept for nobody.
  EXPECT_FALSE(missed.back(early).has_value());
  EXPECT_EQ(missed.peers(), 0u);
  EXPECT_EQ(missed.removals(), 0u);
}

TEST(MissedPeersTest, RemovalsAreKeptOnlyWhileAPeerNotedIsOwedThem) {
  MissedPeers missed;
  const NodeId first(1), second(2);
  missed.missed({first}, removal("svc/a"));
  missed.missed({first, second}, removal("svc/b"));
  ASSERT_EQ(missed.back(first)->removals.size(), 2u);
  EXPECT_EQ(missed.removals(), 1u);  // svc/a was owed to the first alone
  // A peer that is no member any more is forgotten, and what it was owed.
  missed.retain([&](NodeId id) { return id != second; });
  EXPECT_FALSE(missed.noted(second));
  EXPECT_EQ(missed.removals(), 0u);
}

TEST(MissedPeersTest, BoundsOnPeersAndRemovals) {
  MissedPeers missed;
  std::vector<NodeId> peers;
  for (std::uint64_t i = 1; i <= MissedPeers::kMaxPeers + 5; ++i) peers.emplace_back(i);
  missed.missed(peers);
  EXPECT_EQ(missed.peers(), MissedPeers::kMaxPeers);
  EXPECT_FALSE(missed.noted(peers.back()));

  const std::vector<NodeId> one{peers.front()};
  for (std::size_t i = 0; i < MissedPeers::kMaxRemovals + 1; ++i) {
    missed.missed(one, removal(("svc/n" + std::to_string(i)).c_str()));
  }
  EXPECT_EQ(missed.removals(), MissedPeers::kMaxRemovals);
  const auto owed = missed.back(peers.front());
  ASSERT_TRUE(owed.has_value());
  EXPECT_TRUE(owed->lost);
  EXPECT_EQ(owed->removals.size(), MissedPeers::kMaxRemovals);
  EXPECT_EQ(owed->removals.front(), removal("svc/n1"));
  // The others were noted before the first removal: they lost it too.
  EXPECT_TRUE(missed.back(peers[1])->lost);
}

}  // namespace
}  // namespace korvane::cluster
