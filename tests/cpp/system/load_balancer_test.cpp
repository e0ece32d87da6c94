/*
 * Tests MemberWorker, which presents a cluster member to load-balancing policies: health follows
 * the member's status, while load counts live in a NodeLoadTracker that several workers can share.
 */
#include <gtest/gtest.h>

#include "core/policies/round_robin.hpp"
#include "core/system/load_balancer.hpp"

namespace korvane::system {
namespace {

// The one parsed address fills both address fields, and the node id is fixed at 1, so tests tell
// members apart only by address and status.
cluster::MemberInfo member(const char* addr, cluster::MemberStatus status) {
  const auto a = *parse_socket_addr(addr);
  return cluster::MemberInfo{actor::NodeId(1), a, a, status, 0, std::nullopt};
}

TEST(MemberWorkerTest, HealthFollowsStatusAndCountersLiveInTheTracker) {
  auto tracker = std::make_shared<NodeLoadTracker>();
  EXPECT_GT(tracker->last_activity_millis(), 0u);
  MemberWorker a(member("127.0.0.1:80", cluster::MemberStatus::Alive), tracker);
  MemberWorker b(member("127.0.0.1:80", cluster::MemberStatus::Alive), tracker);
  // Both workers hold the same tracker, so the two increments land on one counter and either
  // worker reads 2.
  a.increment_load();
  b.increment_load();
  EXPECT_EQ(tracker->load(), 2u);
  EXPECT_EQ(a.load(), 2u);
  // Three decrements after two increments leave 0 rather than wrapping, so the count stops at
  // zero.
  b.decrement_load();
  b.decrement_load();
  b.decrement_load();
  EXPECT_EQ(a.load(), 0u);
  EXPECT_EQ(a.url(), "127.0.0.1:80");
  EXPECT_EQ(a.model_id(), "default");
  EXPECT_TRUE(a.circuit_breaker_allows());

  // Only Alive counts as healthy; Suspect, Dead and Leaving all report unhealthy.
  for (auto status : {cluster::MemberStatus::Suspect, cluster::MemberStatus::Dead, cluster::MemberStatus::Leaving}) {
    EXPECT_FALSE(MemberWorker(member("[::1]:9", status), tracker).is_healthy());
  }
  EXPECT_EQ(MemberWorker(member("[::1]:9", cluster::MemberStatus::Alive), tracker).url(), "[::1]:9");
}

TEST(MemberWorkerTest, RoundRobinSkipsUnhealthyMembers) {
  auto tracker = std::make_shared<NodeLoadTracker>();
  std::vector<policies::WorkerHandle> workers{
      std::make_shared<MemberWorker>(member("127.0.0.1:1", cluster::MemberStatus::Dead), tracker),
      std::make_shared<MemberWorker>(member("127.0.0.1:2", cluster::MemberStatus::Alive), tracker),
  };
  policies::RoundRobinPolicy policy;
  // Index 0 is Dead, so all three selections land on index 1 instead of alternating.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(policy.select_worker(workers, std::nullopt), std::optional<std::size_t>(1));
}

TEST(MemberWorkerTest, DebugForm) {
  auto tracker = std::make_shared<NodeLoadTracker>();
  MemberWorker w(member("127.0.0.1:80", cluster::MemberStatus::Alive), tracker);
  EXPECT_EQ(w.debug_string(), "MemberWorker { url: \"127.0.0.1:80\", is_alive: true, load_tracker: NodeLoadTracker { load: 0, processed: 0, last_activity_millis: " +
                                  std::to_string(tracker->last_activity_millis()) + " } }");
}

}  // namespace
}  // namespace korvane::system
