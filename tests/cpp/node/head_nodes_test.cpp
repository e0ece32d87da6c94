// A head node and two workers: one in this process, one a process of its own
// that the test kills.
#include <gtest/gtest.h>

#include <algorithm>

#include "nodes.hpp"

namespace korvane::test {
namespace {

bool lists(const std::vector<cluster::MemberInfo>& members, NodeId node) {
  return std::any_of(members.begin(), members.end(), [&](const auto& m) { return m.node_id == node; });
}

TEST(HeadNodes, WorkersNameAndResolveThroughTheHeadAndADeadWorkerIsDropped) {
  Node head(head_mode_node(std::nullopt));
  ASSERT_TRUE(head);
  NodeProcess remote(concat(quick_head_options(), {"--head", to_string(head.addr()), "--echo", "echo"}));
  ASSERT_TRUE(remote.started());
  Node local(head_mode_node(head.addr()));
  ASSERT_TRUE(local);

  // Registration and synchronisation: the local worker learns of the other
  // worker and its named actor from the head, and asks it.
  EXPECT_EQ(head.members().size(), 3u);
  ASSERT_TRUE(eventually([&] {
    return local.members().size() == 3 && local.instances_of("actors/echo") == std::vector<NodeId>{remote.id()};
  }));
  EXPECT_EQ(reply_text(local.ask("actors/echo", "greeting", "via the head")), "via the head");

  const auto members = get_json(head.addr(), "/cluster/members");
  ASSERT_TRUE(members.is_array());
  EXPECT_EQ(members.size(), 3u);
  for (const auto& member : members) EXPECT_EQ(member["status"], "Alive");
  EXPECT_EQ(get_json(head.addr(), "/health")["cluster"]["members_count"], 3);

  // The killed worker falls silent; the head's sweep drops it with its named
  // actors, and the surviving worker's next sync follows.
  remote.signal(SIGKILL);
  ASSERT_TRUE(eventually([&] { return !lists(head.members(), remote.id()); }, 15s));
  EXPECT_TRUE(head.instances_of("actors/echo").empty());
  ASSERT_TRUE(eventually([&] { return !lists(local.members(), remote.id()); }));
  EXPECT_TRUE(local.instances_of("actors/echo").empty());
  EXPECT_EQ(get_json(head.addr(), "/health")["cluster"]["members_count"], 2);

  // The head has outlived its own heartbeat timeout by now; across another
  // sweep period it keeps itself and its system actor, and the worker, still
  // heartbeating, stays too.
  const auto until = std::chrono::steady_clock::now() + 5500ms;
  while (std::chrono::steady_clock::now() < until) {
    const auto listed = head.members();
    ASSERT_TRUE(lists(listed, head.id()));
    ASSERT_TRUE(lists(listed, local.id()));
    std::this_thread::sleep_for(100ms);
  }
  const auto pong = nlohmann::json::parse(reply_text(local.ask("system/core", "", R"({"type":"Ping"})", head.id())));
  EXPECT_EQ(pong["node_id"], head.id().to_decimal());
  EXPECT_EQ(head.instances_of("system/core").size(), 2u);
}

// A worker whose head is killed stops, and from then on says so: every call
// that would act on the node fails with why it stopped.
TEST(HeadNodes, AWorkerThatLostItsHeadRefusesCallsWithWhyItStopped) {
  NodeProcess head(concat(quick_head_options(), {"--is-head"}));
  ASSERT_TRUE(head.started());
  Node worker(head_mode_node(head.addr()));
  ASSERT_TRUE(worker);
  ASSERT_TRUE(worker.spawn_echo("actors/before").ok());
  ASSERT_TRUE(eventually([&] { return lists(worker.members(), head.id()); }));

  head.signal(SIGKILL);
  ASSERT_TRUE(head.wait_exit(10s).has_value());
  ASSERT_TRUE(eventually([&] { return worker->cancel_token().is_cancelled(); }, 30s));

  const std::string why = "node stopped: lost its head node " + to_string(head.addr()) + " (";
  const auto expect_stopped = [&](const KorvaneError& error, const char* call) {
    const std::string text = error.display();
    EXPECT_NE(text.find(why), std::string::npos) << call << ": " << text;
    EXPECT_NE(text.find(" failed: "), std::string::npos) << call << ": " << text;
  };
  auto spawned = worker.spawn_echo("actors/after");
  ASSERT_FALSE(spawned.ok()) << "spawn still succeeds";
  expect_stopped(spawned.error(), "spawn");
  auto resolved = run(worker->resolve_named(path_of("actors/before"), std::nullopt));
  ASSERT_FALSE(resolved.ok()) << "resolution still succeeds";
  expect_stopped(resolved.error(), "resolve_named");
  auto by_id = run(worker->actor_ref(system::ActorSystem::next_actor_id()));
  ASSERT_FALSE(by_id.ok());
  expect_stopped(by_id.error(), "actor_ref");
}

}  // namespace
}  // namespace korvane::test
