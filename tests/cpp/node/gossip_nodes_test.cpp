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
  ASSERT_TRUE(eventually([&] { return everywhere([](const Node& n) { return n.instances_of("actors/echo").empty(); }); }));
  EXPECT_EQ(reply_text(a->ask("actors/echo", "greeting", "anyone?")),
            "error: Runtime error: Named actor not found: actors/echo");

  // a takes up the old record again and gossips it; c, the authority on its
  // own instances, announces the unregistration anew.
  run(a->gossip()->cluster()->state().add_named_instance(path_of("actors/echo"), c->id(), std::nullopt));
  EXPECT_TRUE(eventually([&] { return everywhere([](const Node& n) { return n.instances_of("actors/echo").empty(); }); }));
}

}  // namespace
}  // namespace korvane::test
