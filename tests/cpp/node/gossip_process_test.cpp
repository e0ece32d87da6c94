// Gossip nodes as processes of their own, killed or paused under a node of
// this process that watches them.
#include <gtest/gtest.h>

#include "nodes.hpp"

namespace korvane::test {
namespace {

class GossipProcess : public testing::Test {
 protected:
  void SetUp() override {
    observer = std::make_unique<Node>(gossip_node());
    ASSERT_TRUE(*observer);
    peer = std::make_unique<NodeProcess>(
        concat(quick_gossip_options(), {"--seed", to_string(observer->addr()), "--echo", "echo"}));
    ASSERT_TRUE(peer->started());
    ASSERT_TRUE(eventually([&] { return observer->instances_of("actors/echo").size() == 1; }));
    ASSERT_EQ(observer->status_of(peer->id()), NodeStatus::Online);
    ASSERT_EQ(reply_text(observer->ask("actors/echo", "greeting", "hi")), "hi");
  }

  std::unique_ptr<Node> observer;
  std::unique_ptr<NodeProcess> peer;
};

TEST_F(GossipProcess, KilledNodeIsTombstonedAndNeverAliveAgainWhileSilent) {
  peer->signal(SIGKILL);
  ASSERT_TRUE(peer->wait_exit(10s).has_value());

  // The statuses the observer gives the dead node, each change recorded once.
  std::vector<NodeStatus> seen = {NodeStatus::Online};
  const auto record = [&] {
    const auto status = observer->status_of(peer->id());
    if (status && *status != seen.back()) seen.push_back(*status);
    return status;
  };
  ASSERT_TRUE(eventually([&] { return record() == NodeStatus::Tombstone; }, 20s));
  EXPECT_EQ(seen, (std::vector<NodeStatus>{NodeStatus::Online, NodeStatus::PFail, NodeStatus::Fail,
                                           NodeStatus::Tombstone}));
  EXPECT_TRUE(observer->instances_of("actors/echo").empty());
  for (const auto& record : run(system::all_named_actors(**observer))) {
    EXPECT_NE(record.path.as_str(), "actors/echo");
  }

  // Still silent and well within the recovery window: it stays a tombstone.
  const auto until = std::chrono::steady_clock::now() + 1500ms;
  while (std::chrono::steady_clock::now() < until) {
    ASSERT_EQ(record(), NodeStatus::Tombstone);
    ASSERT_FALSE(observer->lists_alive(peer->id()));
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(reply_text(observer->ask("actors/echo", "greeting", "hi")),
            "error: Runtime error: Named actor not found: actors/echo");
}

TEST_F(GossipProcess, PausedNodeReturnsOnlineWhenContinuedWithinTheRecoveryWindow) {
  peer->signal(SIGSTOP);
  EXPECT_TRUE(eventually([&] { return observer->status_of(peer->id()) == NodeStatus::Fail; }, 20s));
  peer->signal(SIGCONT);
  EXPECT_TRUE(eventually([&] { return observer->status_of(peer->id()) == NodeStatus::Online; }, 20s));
  EXPECT_TRUE(observer->lists_alive(peer->id()));
  EXPECT_TRUE(eventually([&] { return reply_text(observer->ask("actors/echo", "greeting", "back")) == "back"; }));
}

TEST_F(GossipProcess, TerminatedNodeShutsDownAndExitsCleanly) {
  peer->signal(SIGTERM);
  const auto status = peer->wait_exit(20s);
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(WIFEXITED(*status));
  EXPECT_EQ(WEXITSTATUS(*status), 0);
}

}  // namespace
}  // namespace korvane::test
