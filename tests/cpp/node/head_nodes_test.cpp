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

}  // namespace
}  // namespace korvane::test
