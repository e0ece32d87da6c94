// Gossip nodes as processes of their own, killed or paused under a node of
// this process that watches them.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "nodes.hpp"
#include "support/log_capture.hpp"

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

// Stopping a named actor while a member is paused returns before that member
// has answered, and the members that answer hear of it meanwhile.
TEST_F(GossipProcess, StopReturnsAtOnceWhileAPeerIsPaused) {
  Node other(gossip_node({observer->addr()}));
  ASSERT_TRUE(other);
  ASSERT_TRUE(observer->spawn_echo("actors/local").ok());
  ASSERT_TRUE(eventually([&] {
    return other.alive_count() == 3 && other.instances_of("actors/local").size() == 1;
  }, 20s));
  auto& cluster = *observer->gossip()->cluster();
  ASSERT_TRUE(run(cluster.flush(20s)));
  peer->signal(SIGSTOP);
  ASSERT_TRUE(run(system::stop(**observer, "actors/local")).ok());
  // What the stop announced is still on its way to the paused peer.
  EXPECT_FALSE(run(cluster.flush(0s)));
  EXPECT_TRUE(eventually([&] { return other.instances_of("actors/local").empty(); }, 20s));
  EXPECT_FALSE(run(cluster.flush(0s)));
  peer->signal(SIGCONT);
  EXPECT_TRUE(run(cluster.flush(20s)));
}

// A node program that is terminated takes its hundred names with it: the
// members list none of them, because it said it left, long before they could
// take it for failed.
TEST(GossipProcessShutdown, ATerminatedNodeTakesItsNamesWithIt) {
  auto config = gossip_node();
  config.gossip_config.pfail_timeout = 30s;
  config.gossip_config.fail_timeout = 30s;
  config.gossip_config.tombstone_timeout = 60s;
  Node observer(std::move(config));
  ASSERT_TRUE(observer);
  std::vector<std::string> options = concat(quick_gossip_options(), {"--seed", to_string(observer.addr())});
  for (int i = 0; i < 100; ++i) options = concat(options, {"--echo", "e" + std::to_string(i)});
  NodeProcess peer(options);
  ASSERT_TRUE(peer.started());
  const auto listed = [&] {
    std::size_t n = 0;
    for (const auto& record : run(observer.backend()->all_named_actors())) n += record.instance_nodes.contains(peer.id());
    return n;
  };
  ASSERT_TRUE(eventually([&] { return listed() == 101; }, 30s));  // and its system actor

  peer.signal(SIGTERM);
  const auto status = peer.wait_exit(30s);
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
  EXPECT_TRUE(eventually([&] { return listed() == 0; }, 20s)) << listed();
  const auto record = observer.record_of(peer.id());
  ASSERT_TRUE(record.has_value());
  EXPECT_TRUE(cluster::said_farewell(*record)) << to_string(record->status) << " at epoch " << record->epoch;
}

// A node killed in a cluster where four members survive is removed by each
// of them once its removal time has passed, and stays removed: the records
// of its failure that the others still gossip do not bring it back.
TEST(GossipRemoval, AKilledNodeOnceRemovedIsListedByNoSurvivorAgain) {
  auto timings = quick_gossip();
  timings.failure_check_interval = 300ms;
  timings.removal_timeout = 4s;
  auto survivors = gossip_nodes(4, timings);
  ASSERT_EQ(survivors.size(), 4u);
  ASSERT_TRUE(*survivors.back());
  const SocketAddr seed = survivors.front()->addr();
  NodeProcess victim(concat(quick_gossip_options(), {"--seed", to_string(seed)}));
  ASSERT_TRUE(victim.started());
  ASSERT_TRUE(eventually(
      [&] {
        return std::all_of(survivors.begin(), survivors.end(), [&](const auto& n) { return n->lists_alive(victim.id()); });
      },
      20s));
  const auto lists = [&](const Node& n) {
    if (n.status_of(victim.id()).has_value()) return true;
    const auto members = n.members();
    return std::any_of(members.begin(), members.end(), [&](const auto& m) { return m.node_id == victim.id(); });
  };

  const std::string removal = "Permanently removing tombstoned node after retention period node_id=" +
                              actor::to_string(victim.id());
  bool removed_everywhere = false;
  std::vector<int> listed_again(survivors.size(), 0);
  std::string logged;
  {
    // Failures are reported once the log is no longer captured.
    test::LogTail log;
    victim.signal(SIGKILL);
    // Each survivor removes it once its silence has passed the removal time.
    removed_everywhere = victim.wait_exit(10s).has_value() && log.wait_for(removal, survivors.size(), 30s);
    // Another removal period and more: no survivor takes it in again.
    const auto until = std::chrono::steady_clock::now() + timings.removal_timeout + 1s;
    while (removed_everywhere && std::chrono::steady_clock::now() < until) {
      for (std::size_t i = 0; i < survivors.size(); ++i) listed_again[i] += lists(*survivors[i]) ? 1 : 0;
      std::this_thread::sleep_for(20ms);
    }
    logged = log.output();
  }
  ASSERT_TRUE(removed_everywhere);
  for (std::size_t i = 0; i < survivors.size(); ++i) {
    EXPECT_EQ(listed_again[i], 0) << "survivor " << i << " listed the removed node again";
  }
  EXPECT_EQ(test::count_of(logged, removal), survivors.size());
}

}  // namespace
}  // namespace korvane::test
