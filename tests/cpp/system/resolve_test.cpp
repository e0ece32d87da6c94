#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "system/fixture.hpp"
#include "system/naming_double.hpp"

namespace korvane::test {
namespace {

using actor::NodeId;

// A node with a naming double and fake transports, in a cluster of four:
// this node, A and B (Alive) and S (Suspect).
class ResolveTest : public SystemTest {
 protected:
  void SetUp() override {
    // The system is built from parts here and does not go through SystemTest::SetUp.
    ActorSystem::Components parts;
    parts.addr = *parse_socket_addr("127.0.0.1:7000");
    parts.node_id = NodeId::generate();
    parts.registry = std::make_shared<system::ActorRegistry>();
    parts.cluster = std::make_shared<cluster::ClusterSlot>();
    parts.transport = std::make_shared<FakeTransports>();
    system = ActorSystem::assemble(std::move(parts));
    // Created after assemble because it takes the new system's node id and address.
    naming = std::make_shared<NamingDouble>(system->node_id(), system->addr());
    *run(system->cluster()->write()) = naming;

    // This node is a member so a locally announced path maps to it; alive_members still leaves it
    // out.
    naming->add_member(member_at(system->node_id(), "127.0.0.1:7000"));
    naming->add_member(member_at(a, "10.0.0.1:7000"));
    naming->add_member(member_at(b, "10.0.0.2:7000"));
    naming->add_member(member_at(s, "10.0.0.3:7000", MemberStatus::Suspect));
    // S is Suspect, so "services/suspect" has no healthy instance and "services/mixed" has only A.
    naming->set_instances("services/suspect", {s});
    naming->set_instances("services/pair", {a, b});
    naming->set_instances("services/mixed", {s, a});
  }

  Result<ActorRef> resolve(std::string_view path, std::optional<NodeId> pin = std::nullopt) {
    return run(system->resolve_named(path_of(path), pin));
  }
  // Where a remote reference posts: the fake transport answers with it.
  std::string target_of(const ActorRef& ref) {
    auto answer = ask(ref, text("where"));
    EXPECT_TRUE(answer.ok());
    // Empty text on failure lets the string comparison in the caller fail visibly.
    return answer.ok() ? std::string(as_text(answer->data())) : std::string();
  }
  std::uint64_t load_of(const char* addr) {
    auto tracker = system->node_load().get(*parse_socket_addr(addr));
    // 0 when no tracker exists, i.e. the address was never chosen.
    return tracker ? (*tracker)->load() : 0;
  }

  std::shared_ptr<NamingDouble> naming;
  const NodeId a = NodeId::generate();
  const NodeId b = NodeId::generate();
  const NodeId s = NodeId::generate();
};

TEST_F(ResolveTest, FailuresNameTheirCause) {
  const NodeId unknown = NodeId::generate();
  struct Case {
    const char* path;
    std::optional<NodeId> pin;
    std::string error;
  };
  // An unknown path stays not found when pinned to this node, to Suspect S or to an unknown node.
  // A known path pinned to a node that is excluded (S as not Alive, this node) reports that node
  // as not found.
  const Case cases[] = {
      {"services/nowhere", std::nullopt, "Named actor not found: services/nowhere"},
      {"services/nowhere", system->node_id(), "Named actor not found: services/nowhere"},
      {"services/nowhere", s, "Named actor not found: services/nowhere"},  // pinned, but not Alive
      {"services/nowhere", unknown, "Named actor not found: services/nowhere"},
      {"services/suspect", std::nullopt, "No healthy instances for: services/suspect"},
      {"services/mixed", s, "Node not found: " + actor::to_string(s)},  // filtered out as not Alive
      {"services/pair", system->node_id(), "Node not found: " + actor::to_string(system->node_id())},
  };
  for (const auto& c : cases) {
    auto resolved = resolve(c.path, c.pin);
    ASSERT_FALSE(resolved.ok()) << c.path;
    EXPECT_EQ(resolved.error().display(), "Runtime error: " + c.error) << c.path;
  }
  // No failing resolution creates a load tracker.
  EXPECT_EQ(system->node_load().size(), 0u);
}

TEST_F(ResolveTest, RoundRobinAlternatesOverTwoInstancesAndCountsTheirLoads) {
  std::vector<std::string> chosen;
  for (int i = 0; i < 4; ++i) {
    auto ref = resolve("services/pair");
    ASSERT_TRUE(ref.ok());
    ASSERT_FALSE(ref->is_local());
    chosen.push_back(to_string(*ref->remote_addr()));
    EXPECT_EQ(target_of(*ref), "/named/services/pair");
  }
  // The order follows {a, b} as set in SetUp.
  EXPECT_THAT(chosen, testing::ElementsAre("10.0.0.1:7000", "10.0.0.2:7000", "10.0.0.1:7000", "10.0.0.2:7000"));
  // Each choice adds one to the chosen address's tracker: four resolutions give two each.
  EXPECT_EQ(load_of("10.0.0.1:7000"), 2u);
  EXPECT_EQ(load_of("10.0.0.2:7000"), 2u);

  // The counter is shared by every path: "services/mixed" has one live
  // instance (A), and the next "services/pair" resolution goes on from there.
  ASSERT_TRUE(resolve("services/mixed").ok());
  EXPECT_EQ(load_of("10.0.0.1:7000"), 3u);
  EXPECT_EQ(load_of("10.0.0.3:7000"), 0u);  // filtered out before the choice
  auto next = resolve("services/pair");
  ASSERT_TRUE(next.ok());
  EXPECT_EQ(to_string(*next->remote_addr()), "10.0.0.2:7000");

  // Each resolution of a remote instance draws a new id.
  auto again = resolve("services/pair");
  ASSERT_TRUE(again.ok());
  // The new id shows that a second resolution of the same path yields a separate reference.
  EXPECT_NE(again->actor_id(), next->actor_id());
}

TEST_F(ResolveTest, APinChoosesItsMemberWithoutTouchingTheTrackers) {
  auto pinned = resolve("services/mixed", a);
  ASSERT_TRUE(pinned.ok());
  EXPECT_EQ(to_string(*pinned->remote_addr()), "10.0.0.1:7000");
  // No instance known, but a pin to a live member still reaches it there.
  auto blind = resolve("services/nowhere", b);
  ASSERT_TRUE(blind.ok());
  EXPECT_EQ(to_string(*blind->remote_addr()), "10.0.0.2:7000");
  EXPECT_EQ(target_of(*blind), "/named/services/nowhere");
  // Pinned resolutions create no trackers, whether or not the path has instances.
  EXPECT_EQ(system->node_load().size(), 0u);
}

TEST_F(ResolveTest, APathAnnouncedHereResolvesToTheLocalActor) {
  auto probe = std::make_shared<Probe>();
  // Spawning with a path announces it, which appends this node to the double's list for the path.
  auto spawned = spawn(instance_of(probe), path_of("services/local"));
  ASSERT_TRUE(spawned.ok());
  auto ref = resolve("services/local");
  ASSERT_TRUE(ref.ok());
  EXPECT_TRUE(ref->is_local());
  EXPECT_EQ(ref->actor_id(), spawned->actor_id());
  auto echoed = ask(*ref, text("echo", "here"));
  ASSERT_TRUE(echoed.ok());
  EXPECT_EQ(as_text(echoed->data()), "here");
  // A local choice is counted under this node's own address.
  EXPECT_EQ(load_of("127.0.0.1:7000"), 1u);

  // Listed here by the backend but not in the registry's paths.
  naming->set_instances("services/stale", {system->node_id()});
  auto stale = resolve("services/stale");
  ASSERT_FALSE(stale.ok());
  EXPECT_EQ(stale.error().display(), "Runtime error: Named actor not found: services/stale");
}

TEST_F(ResolveTest, ReferencesByIdAreLocalFirstThenWhereTheBackendRecordsThem) {
  auto spawned = spawn(instance_of(std::make_shared<Probe>()));
  ASSERT_TRUE(spawned.ok());
  auto local = run(system->actor_ref(spawned->actor_id()));
  ASSERT_TRUE(local.ok());
  EXPECT_TRUE(local->is_local());
  EXPECT_TRUE(ask(*local, text("echo")).ok());
  // A local id is found without asking the backend.
  EXPECT_THAT(naming->calls(), testing::Not(testing::Contains(testing::StartsWith("lookup_actor"))));

  const auto elsewhere = actor::ActorId::generate();
  // lookup_actor will return B's member for this id.
  naming->record_actor(elsewhere, b);
  auto remote = run(system->actor_ref(elsewhere));
  ASSERT_TRUE(remote.ok());
  EXPECT_EQ(remote->actor_id(), elsewhere);
  EXPECT_EQ(to_string(*remote->remote_addr()), "10.0.0.2:7000");
  // References by id use the "/actors/" target built by new_by_id.
  EXPECT_EQ(target_of(*remote), "/actors/" + actor::to_string(elsewhere));

  const auto nowhere = *actor::ActorId::parse("0123456789abcdef0123456789abcdef");
  auto missing = run(system->actor_ref(nowhere));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().display(), "Runtime error: Actor not found: 0123456789abcdef0123456789abcdef");
}

TEST_F(SystemTest, WithoutABackendOnlyLocalIdsResolve) {
  auto spawned = spawn(instance_of(std::make_shared<Probe>()), path_of("services/alone"));
  ASSERT_TRUE(spawned.ok());
  EXPECT_TRUE(run(system->actor_ref(spawned->actor_id())).ok());
  const auto not_initialized = "Runtime error: Cluster not initialized";
  auto by_id = run(system->actor_ref(actor::ActorId::generate()));
  ASSERT_FALSE(by_id.ok());
  EXPECT_EQ(by_id.error().display(), not_initialized);
  // A path spawned here still fails by path without a backend, even though its id resolves
  // locally.
  auto by_path = run(system->resolve_named(path_of("services/alone"), std::nullopt));
  ASSERT_FALSE(by_path.ok());
  EXPECT_EQ(by_path.error().display(), not_initialized);
  EXPECT_EQ(run(system->cluster_opt()), nullptr);
}

}  // namespace
}  // namespace korvane::test
