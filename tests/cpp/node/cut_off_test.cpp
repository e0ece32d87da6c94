// Nodes cut off the network while they keep running. The node under test is a
// process inside a network namespace of its own; its link to this side goes
// down and, for gossip, comes back. Skipped where the machine allows no
// network namespaces.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>

#include "netns.hpp"
#include "nodes.hpp"

namespace korvane::test {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// A connection or a request to a silent peer gives up soon, as the peer in
// these tests is silent on purpose.
SystemConfig quick_transport(SystemConfig config) {
  config.http2_config.connect_timeout = 500ms;
  config.http2_config.request_timeout = 1000ms;
  return config;
}
const std::vector<std::string> kQuickTransportOptions = {"--connect-timeout-ms", "500", "--request-timeout-ms",
                                                         "1000"};

// Slack for detection on a loaded machine or under a sanitizer.
constexpr milliseconds kSlack = 3000ms;

milliseconds since(Clock::time_point start) {
  return std::chrono::duration_cast<milliseconds>(Clock::now() - start);
}

class CutOff : public testing::Test {
 protected:
  void SetUp() override {
    auto made = VethNamespace::create();
    if (auto* reason = std::get_if<std::string>(&made)) GTEST_SKIP() << *reason;
    net = std::move(std::get<std::unique_ptr<VethNamespace>>(made));
  }

  std::unique_ptr<VethNamespace> net;
};

// Severity order of the gossip statuses a silent node goes through.
int severity(NodeStatus status) {
  switch (status) {
    case NodeStatus::Online: return 0;
    case NodeStatus::PFail: return 1;
    case NodeStatus::Fail: return 2;
    case NodeStatus::Tombstone: return 3;
    case NodeStatus::Handshake: return -1;
  }
  return -1;
}

TEST_F(CutOff, GossipPeerIsDeadWhileSilentAndBackWhenTheLinkIs) {
  Node observer(quick_transport(gossip_node({}, net->host())));
  ASSERT_TRUE(observer);
  Node witness(quick_transport(gossip_node({observer.addr()}, net->host())));
  ASSERT_TRUE(witness);
  NodeProcess peer(concat(concat(quick_gossip_options(), kQuickTransportOptions),
                          {"--listen", to_string(net->peer()), "--seed", to_string(observer.addr()), "--echo", "echo"}),
                   net->launcher());
  ASSERT_TRUE(peer.started());
  const std::vector<const Node*> watchers = {&observer, &witness};
  ASSERT_TRUE(eventually(
      [&] {
        return std::all_of(watchers.begin(), watchers.end(), [&](const Node* w) {
          return w->status_of(peer.id()) == NodeStatus::Online && w->instances_of("actors/echo").size() == 1;
        });
      },
      20s));
  ASSERT_EQ(reply_text(witness.ask("actors/echo", "greeting", "hi")), "hi");

  ASSERT_TRUE(net->cut());
  const auto cut_at = Clock::now();
  // How long each watcher had not heard from the peer when the link went down.
  std::vector<milliseconds> quiet_at_cut;
  for (const Node* w : watchers) quiet_at_cut.push_back(w->silence_of(peer.id()).value_or(0ms));

  // What each watcher makes of the silent peer: every change of status with
  // the time since the cut. Once it has seen the peer fail, it must neither
  // list it as alive nor resolve its named actor.
  struct Change {
    NodeStatus status;
    milliseconds at;
  };
  std::vector<std::vector<Change>> seen(watchers.size(), {{NodeStatus::Online, 0ms}});
  std::vector<int> alive_after_detection(watchers.size(), 0), resolved_after_detection(watchers.size(), 0);
  const auto tombstoned = [&](std::size_t i) { return seen[i].back().status == NodeStatus::Tombstone; };
  const auto until = cut_at + 20s;
  while (Clock::now() < until) {
    for (std::size_t i = 0; i < watchers.size(); ++i) {
      const Node& w = *watchers[i];
      const auto status = w.status_of(peer.id());
      ASSERT_TRUE(status.has_value()) << "the peer was removed, not tombstoned";
      if (*status != seen[i].back().status) seen[i].push_back({*status, since(cut_at)});
      if (seen[i].size() == 1) continue;
      alive_after_detection[i] += w.lists_alive(peer.id()) ? 1 : 0;
      resolved_after_detection[i] += run(w->resolve_named(path_of("actors/echo"), std::nullopt)).ok() ? 1 : 0;
    }
    if (tombstoned(0) && tombstoned(1)) break;
    std::this_thread::sleep_for(10ms);
  }

  const auto quick = quick_gossip();
  for (std::size_t i = 0; i < watchers.size(); ++i) {
    SCOPED_TRACE(i == 0 ? "observer" : "witness");
    ASSERT_TRUE(tombstoned(i));
    EXPECT_EQ(alive_after_detection[i], 0);
    EXPECT_EQ(resolved_after_detection[i], 0);
    // Ever more severe: a node that has failed is not revived by what the
    // other live node gossips about it.
    for (std::size_t k = 1; k < seen[i].size(); ++k) {
      EXPECT_GT(severity(seen[i][k].status), severity(seen[i][k - 1].status));
    }
    const auto detected = seen[i][1].at;
    const auto tombstone = seen[i].back().at;
    std::printf("[ cut-off  ] gossip %s: last heard %lld ms before the cut; suspect after %lld ms (pfail %lld ms), "
                "tombstone after %lld ms (%lld ms)\n",
                i == 0 ? "observer" : "witness", static_cast<long long>(quiet_at_cut[i].count()),
                static_cast<long long>(detected.count()),
                static_cast<long long>(std::chrono::duration_cast<milliseconds>(quick.pfail_timeout).count()),
                static_cast<long long>(tombstone.count()),
                static_cast<long long>(std::chrono::duration_cast<milliseconds>(quick.tombstone_timeout).count()));
    // Not before the peer has been silent for the full timeout. A watcher
    // may take over the other's record of the peer, with the other's older
    // time of last hearing from it: the oldest of the two counts, less a
    // gossip round.
    const auto oldest_news = *std::max_element(quiet_at_cut.begin(), quiet_at_cut.end());
    EXPECT_GE(detected + oldest_news + quick.gossip_interval, quick.pfail_timeout);
    EXPECT_LE(detected, quick.pfail_timeout + quick.failure_check_interval + kSlack);
    EXPECT_LE(tombstone, quick.tombstone_timeout + quick.failure_check_interval + kSlack);
  }

  // Back on the network within the recovery window: the peer's pings to its
  // seed bring it back Online on both sides, with its named actor.
  ASSERT_TRUE(net->restore());
  const auto restored_at = Clock::now();
  for (const Node* w : watchers) {
    EXPECT_TRUE(eventually(
        [&] {
          return w->status_of(peer.id()) == NodeStatus::Online && w->lists_alive(peer.id()) &&
                 reply_text(w->ask("actors/echo", "greeting", "back")) == "back";
        },
        20s));
  }
  std::printf("[ cut-off  ] gossip: online again and answering %lld ms after the link came back\n",
              static_cast<long long>(since(restored_at).count()));
}

TEST_F(CutOff, HeadDropsACutOffWorkerAndTheWorkerStops) {
  // Heartbeats every 200 ms, a worker silent for 2 s dropped at the head's
  // next sweep (every 5 s).
  const system::HeadNodeConfig timings{200ms, 200ms, 2000ms};
  const auto config = [&](std::optional<SocketAddr> head_addr) {
    auto c = quick_transport(head_mode_node(head_addr, net->host()));
    c.head_node_config = timings;
    return c;
  };
  Node head(config(std::nullopt));
  ASSERT_TRUE(head);
  Node local(config(head.addr()));
  ASSERT_TRUE(local);
  NodeProcess remote(concat(kQuickTransportOptions,
                            {"--sync-ms", "200", "--heartbeat-ms", "200", "--heartbeat-timeout-ms", "2000", "--listen",
                             to_string(net->peer()), "--head", to_string(head.addr()), "--echo", "echo"}),
                     net->launcher());
  ASSERT_TRUE(remote.started());
  const auto lists = [](const Node& n, NodeId id) {
    const auto members = n.members();
    return std::any_of(members.begin(), members.end(), [&](const auto& m) { return m.node_id == id; });
  };
  ASSERT_TRUE(eventually([&] { return local.instances_of("actors/echo") == std::vector<NodeId>{remote.id()}; }, 20s));
  ASSERT_EQ(reply_text(local.ask("actors/echo", "greeting", "hi")), "hi");
  ASSERT_TRUE(get_json(remote.addr(), "/health").is_object());

  ASSERT_TRUE(net->cut());
  const auto cut_at = Clock::now();
  ASSERT_TRUE(eventually([&] { return !lists(head, remote.id()); }, 20s));
  const auto dropped = since(cut_at);
  std::printf("[ cut-off  ] head: worker dropped %lld ms after the cut (timeout 2000 ms, sweep every 5000 ms)\n",
              static_cast<long long>(dropped.count()));
  // Not at once: only after a silence of about the timeout (less a heartbeat
  // or a few that a loaded machine may have delayed).
  EXPECT_GE(dropped, timings.heartbeat_timeout - 1000ms);
  EXPECT_LE(dropped, timings.heartbeat_timeout + 5000ms + kSlack);
  EXPECT_TRUE(head.instances_of("actors/echo").empty());
  ASSERT_TRUE(eventually([&] { return !lists(local, remote.id()); }));

  // From here on neither the head nor the other worker lists or resolves the
  // cut-off worker, also after its link is back: it has stopped itself and
  // does not register again.
  int listed = 0, resolved = 0;
  const auto watch_for = [&](milliseconds span) {
    const auto end = Clock::now() + span;
    while (Clock::now() < end) {
      listed += lists(head, remote.id()) || lists(local, remote.id()) ? 1 : 0;
      resolved += run(local->resolve_named(path_of("actors/echo"), std::nullopt)).ok() ? 1 : 0;
      std::this_thread::sleep_for(20ms);
    }
  };
  watch_for(1000ms);
  ASSERT_TRUE(net->restore());
  watch_for(2000ms);
  EXPECT_EQ(listed, 0);
  EXPECT_EQ(resolved, 0);
  EXPECT_EQ(reply_text(local.ask("actors/echo", "greeting", "anyone?")),
            "error: Runtime error: Named actor not found: actors/echo");
  // Its server has stopped with it.
  EXPECT_TRUE(eventually([&] { return get_json(remote.addr(), "/health").is_null(); }, 10s));
}

}  // namespace
}  // namespace korvane::test
