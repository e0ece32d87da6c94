#include <gtest/gtest.h>

#include <algorithm>

#include "nodes.hpp"

namespace korvane::test {
namespace {

class GossipNodes : public testing::Test {
 protected:
  void SetUp() override {
    a = std::make_unique<Node>(gossip_node());
    ASSERT_TRUE(*a);
    b = std::make_unique<Node>(gossip_node({a->addr()}));
    c = std::make_unique<Node>(gossip_node({a->addr()}));
    ASSERT_TRUE(*b && *c);
    nodes = {a.get(), b.get(), c.get()};
    ASSERT_TRUE(eventually([&] {
      return std::all_of(nodes.begin(), nodes.end(), [](const Node* n) { return n->alive_count() == 3; });
    }));
  }
  bool everywhere(const std::function<bool(const Node&)>& condition) const {
    return std::all_of(nodes.begin(), nodes.end(), [&](const Node* n) { return condition(*n); });
  }

  std::unique_ptr<Node> a, b, c;
  std::vector<Node*> nodes;
};

TEST_F(GossipNodes, JoinThroughSeedsAndAskANamedActorOnAnotherNode) {
  ASSERT_TRUE(c->spawn_echo("actors/echo").ok());
  ASSERT_TRUE(eventually([&] { return everywhere([&](const Node& n) { return n.instances_of("actors/echo").size() == 1; }); }));
  EXPECT_EQ(a->instances_of("actors/echo"), std::vector<NodeId>{c->id()});
  EXPECT_EQ(reply_text(a->ask("actors/echo", "greeting", "hello from a")), "hello from a");
  EXPECT_EQ(reply_text(b->ask("actors/echo", "greeting", "hello from b")), "hello from b");

  // Every node announced its own system actor, and each answers when pinned.
  EXPECT_EQ(a->instances_of("system/core").size(), 3u);
  for (const Node* n : nodes) {
    const auto pong = nlohmann::json::parse(reply_text(a->ask("system/core", "", R"({"type":"Ping"})", n->id())));
    EXPECT_EQ(pong["node_id"], n->id().to_decimal());
  }
}

TEST_F(GossipNodes, OperatorEndpointsListTheMembers) {
  const auto members = get_json(b->addr(), "/cluster/members");
  ASSERT_TRUE(members.is_array());
  ASSERT_EQ(members.size(), 3u);
  std::vector<std::string> ids;
  for (const auto& member : members) {
    EXPECT_EQ(member["status"], "Alive");
    ids.push_back(member["node_id"]);
    if (member["node_id"] == actor::to_string(a->id())) {
      EXPECT_EQ(member["addr"], to_string(a->addr()));
    }
  }
  std::sort(ids.begin(), ids.end());
  std::vector<std::string> expected;
  for (const Node* n : nodes) expected.push_back(actor::to_string(n->id()));
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(ids, expected);

  const auto health = get_json(c->addr(), "/health");
  ASSERT_TRUE(health.is_object());
  EXPECT_EQ(health["node_id"], actor::to_string(c->id()));
  EXPECT_EQ(health["cluster"]["members_count"], 3);
}

// A stopped named actor is unregistered everywhere, even when a node keeps
// gossiping a stale record that still lists it.
TEST_F(GossipNodes, UnregistrationConvergesDespiteAStaleRecord) {
  ASSERT_TRUE(c->spawn_echo("actors/echo").ok());
  ASSERT_TRUE(eventually([&] { return everywhere([](const Node& n) { return n.instances_of("actors/echo").size() == 1; }); }));

  ASSERT_TRUE(run(system::stop(**c, "actors/echo")).ok());
  ASSERT_TRUE(eventually([&] { return everywhere([](const Node& n) { return n.instances_of("actors/echo").empty(); }); }, 30s));
  // A copy of the old record still under way may show on a for a moment, and
  // an ask then goes to c, which has no such actor any more; once c's renewed
  // unregistration is in, a knows of none itself.
  std::string answer;
  EXPECT_TRUE(eventually([&] {
    answer = reply_text(a->ask("actors/echo", "greeting", "anyone?"));
    return answer == "error: Runtime error: Named actor not found: actors/echo";
  }, 30s)) << answer;

  // A copy of the old record relayed after the removal adds nothing.
  run(a->gossip()->cluster()->state().merge_named_actors(
      {cluster::NamedActorInfo::with_instance(path_of("actors/echo"), c->id())}));
  EXPECT_TRUE(a->instances_of("actors/echo").empty());

  // a takes up the old record again and gossips it; c, the authority on its
  // own instances, announces the unregistration anew.
  run(a->gossip()->cluster()->state().add_named_instance(path_of("actors/echo"), c->id(), std::nullopt));
  EXPECT_TRUE(eventually([&] { return everywhere([](const Node& n) { return n.instances_of("actors/echo").empty(); }); }, 30s));
}

// An actor stopped and spawned again at once under its name, round after
// round: every node lists the new instance, and none the old one.
TEST_F(GossipNodes, ANameStoppedAndSpawnedAgainAtOnceIsListedEverywhereAsItsNewInstance) {
  const auto spawn = [&] {
    system::ActorPtr echo = std::make_unique<EchoActor>();
    auto ref = run(system::spawning(**b).path(path_of("actors/again")).metadata({{"role", "echo"}}).spawn(std::move(echo)));
    EXPECT_TRUE(ref.ok());
    return ref.ok() ? ref.value().actor_id() : actor::ActorId();
  };
  // Whether the node lists b's instance of that actor, and no other.
  const auto lists_only = [&](const Node& n, actor::ActorId actor) {
    const auto detailed = run(n.backend()->get_named_actor_instances_detailed(path_of("actors/again")));
    return detailed.size() == 1 && detailed[0].first.node_id == b->id() && detailed[0].second &&
           detailed[0].second->actor_id == actor;
  };
  auto actor = spawn();
  for (int round = 0; round < 5; ++round) {
    ASSERT_TRUE(eventually([&] { return everywhere([&](const Node& n) { return lists_only(n, actor); }); }, 30s));
    ASSERT_TRUE(run(system::stop(**b, "actors/again")).ok());
    actor = spawn();
    EXPECT_TRUE(eventually([&] { return everywhere([&](const Node& n) { return lists_only(n, actor); }); }, 30s))
        << "round " << round;
  }
  EXPECT_EQ(reply_text(a->ask("actors/again", "greeting", "still there")), "still there");
}

// A node that shuts down takes its names with it, however many it hosts and
// whatever else it has to tell on its way out: the other members of a
// five-node cluster no longer list them, because the node said it left (long
// before they could take it for failed), and none lists them again.
void names_go_with_a_leaving_node(std::size_t named, std::size_t anonymous) {
  auto timings = quick_gossip();
  timings.pfail_timeout = 30s;
  timings.fail_timeout = 30s;
  timings.tombstone_timeout = 60s;
  auto nodes = gossip_nodes(5, timings);
  ASSERT_EQ(nodes.size(), 5u);
  ASSERT_TRUE(*nodes.back());
  Node& leaving = *nodes.back();
  std::vector<std::string> names;
  for (std::size_t i = 0; i < named; ++i) names.push_back("actors/n" + std::to_string(i));
  for (const auto& name : names) ASSERT_TRUE(leaving.spawn_echo(name.c_str()).ok());
  for (std::size_t i = 0; i < anonymous; ++i) {
    system::ActorPtr echo = std::make_unique<EchoActor>();
    ASSERT_TRUE(run(system::spawning(*leaving).spawn(std::move(echo))).ok());
  }
  // The names of the leaving node each member lists, its system actor's too.
  const auto listed_on = [&](const Node& n) {
    std::size_t listed = 0;
    for (const auto& record : run(n.backend()->all_named_actors())) listed += record.instance_nodes.contains(leaving.id());
    return listed;
  };
  const auto others = [&] { return std::vector<Node*>{nodes[0].get(), nodes[1].get(), nodes[2].get(), nodes[3].get()}; };
  ASSERT_TRUE(eventually([&] {
    const auto o = others();
    return std::all_of(o.begin(), o.end(), [&](const Node* n) { return listed_on(*n) == named + 1; });
  }, 60s));

  const NodeId id = leaving.id();
  ASSERT_TRUE(run(system::shutdown(*leaving)).ok());
  const auto gone_everywhere = [&] {
    const auto o = others();
    return std::all_of(o.begin(), o.end(), [&](const Node* n) { return listed_on(*n) == 0; });
  };
  EXPECT_TRUE(eventually(gone_everywhere, 20s));
  // Each member holds the node as one that left, which its failure detector
  // could not have decided yet.
  for (const Node* n : others()) {
    const auto record = n->record_of(id);
    ASSERT_TRUE(record.has_value());
    EXPECT_TRUE(cluster::said_farewell(*record)) << to_string(record->status) << " at epoch " << record->epoch;
  }
  std::size_t shown_again = 0;
  const auto until = std::chrono::steady_clock::now() + 1s;
  while (std::chrono::steady_clock::now() < until) {
    shown_again += gone_everywhere() ? 0 : 1;
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(shown_again, 0u);
}

TEST(GossipShutdown, ALeavingNodesNamesAreGoneOnEveryOtherNode) { names_go_with_a_leaving_node(3, 0); }

TEST(GossipShutdown, ALeavingNodesNamesGoHoweverManyItHostsBesideAnonymousActors) {
  names_go_with_a_leaving_node(300, 2000);
}

// Nodes on other loopback addresses than their seed: the kernel sends their
// connections to 127.0.0.1 from 127.0.0.1, and the IPv6 node's peers reach it
// from ::1, so no message they send comes from the IP they listen on. They
// stay Online on every member all the same, for several suspicion periods,
// and a named actor on 127.0.0.2 answers throughout.
TEST(GossipAddresses, NodesWhoseConnectionsLeaveFromAnotherIpStayOnlineAndTheirNamesAnswer) {
  auto timings = quick_gossip();
  timings.pfail_timeout = 1500ms;
  timings.fail_timeout = 1500ms;
  const auto config = [&](std::vector<SocketAddr> seeds, const char* ip) {
    auto c = gossip_node(std::move(seeds), SocketAddr(boost::asio::ip::make_address(ip), 0));
    c.gossip_config = timings;
    return c;
  };
  std::vector<std::unique_ptr<Node>> nodes;
  nodes.push_back(std::make_unique<Node>(config({}, "127.0.0.1")));
  ASSERT_TRUE(*nodes.front());
  const SocketAddr seed = nodes.front()->addr();
  for (const char* ip : {"127.0.0.1", "127.0.0.2", "::1"}) {
    nodes.push_back(std::make_unique<Node>(config({seed}, ip)));
    ASSERT_TRUE(*nodes.back()) << ip;
  }
  ASSERT_TRUE(nodes[2]->spawn_echo("actors/aliased").ok());

  // What is wrong now: a member not Online somewhere, or an ask unanswered.
  const auto faults = [&] {
    std::vector<std::string> found;
    for (const auto& n : nodes) {
      for (const auto& other : nodes) {
        const auto status = n->status_of(other->id());
        if (n == other || status == NodeStatus::Online) continue;
        found.push_back(to_string(n->addr()) + " holds " + to_string(other->addr()) + " as " +
                        (status ? std::string(to_string(*status)) : std::string("unknown")));
      }
      const auto reply = reply_text(n->ask("actors/aliased", "greeting", "hello"));
      if (reply != "hello") found.push_back("asked from " + to_string(n->addr()) + ": " + reply);
    }
    return found;
  };
  ASSERT_TRUE(eventually([&] { return faults().empty(); }));

  // Three suspicion periods and more.
  const auto until = std::chrono::steady_clock::now() + 3 * timings.pfail_timeout + 1s;
  int polls = 0;
  int failed = 0;
  std::vector<std::string> first;
  while (std::chrono::steady_clock::now() < until) {
    ++polls;
    auto found = faults();
    if (!found.empty() && failed++ == 0) first = std::move(found);
    std::this_thread::sleep_for(20ms);
  }
  std::string shown;
  for (const auto& fault : first) shown += "\n  " + fault;
  EXPECT_EQ(failed, 0) << "polls with a fault: " << failed << " of " << polls << "; the first:" << shown;
}

}  // namespace
}  // namespace korvane::test
