/*
 * Runs a head and its workers in one process and checks joining, heartbeats, syncs, stale-node
 * removal, retry queues and shutdown through the backends' public methods. Workers reach the head
 * through a LoopbackHeadClient that calls the head API via the shared slot_. That client can hold,
 * fail and count calls per path, which is how tests stand in for a slow or unreachable head. Nodes
 * live in a deque, so references returned by head(), worker() and joined() stay valid as more
 * nodes are added. head() must run before worker(), because each client captures the slot_ that
 * exists when it is built. At teardown every token is cancelled and the fixture waits until no
 * task still owns a backend.
 */
#include <gtest/gtest.h>

#include <deque>
#include <thread>

#include "cluster/head_double.hpp"
#include "support/async.hpp"
#include "support/log_capture.hpp"

namespace korvane::cluster::backends {
namespace {

using test::cancelled_within;
using test::LoopbackHeadClient;
using test::run;
using test::sock;
using namespace std::chrono_literals;

const NodeId kHead(make_u128(0, 0x4EAD));
const NodeId kA(make_u128(0, 0xA));
const NodeId kB(make_u128(0, 0xB));
const ActorId kActor(make_u128(7, 7));
const ActorPath kPath = ActorPath::parse("svc/echo").value();
const std::string kRegisterNamed = "/cluster/head/named_actor/register";

// A head and its workers in one process, with shortened timings.
class HeadClusterTest : public ::testing::Test {
 protected:
  // One node under test: the test owns the backend through this struct, and the token stops the
  // backend's background tasks.
  struct Node {
    std::shared_ptr<HeadNodeBackend> backend;
    runtime::CancellationToken token;
    // Null for the head, which calls no one.
    std::shared_ptr<LoopbackHeadClient> client;
  };

  // Timeouts far above the periods, so that a loaded machine drops no live worker.
  system::HeadNodeConfig timings{20ms, 20ms, 500ms};
  std::deque<Node> nodes_;  // references stay valid as nodes are added

  // Order matters: tokens are cancelled first, then the deque and the slot drop the test's
  // references, so the only owners left are running tasks; the weak pointers expire once those
  // tasks finish.
  ~HeadClusterTest() override {
    std::vector<std::weak_ptr<HeadNodeBackend>> gone;
    for (auto& node : nodes_) {
      node.token.cancel();
      gone.push_back(node.backend);
    }
    nodes_.clear();
    // The slot holds the last head's handle and each client holds the slot, so without this reset
    // the head would never expire.
    slot_.reset();
    // Every task ends with its token and lets go of its backend.
    for (const auto& weak : gone) EXPECT_TRUE(tasks_end(weak));
  }

  static bool tasks_end(const std::weak_ptr<HeadNodeBackend>& weak) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    // Polls every millisecond for up to ten seconds; false means some task kept its backend alive.
    while (!weak.expired()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(1ms);
    }
    return true;
  }

  // True once only the test still holds the node's backend: its tasks have ended.
  static bool tasks_end_soon(const Node& node) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    // The deque entry itself holds one reference, so a count above 1 means a task still holds the
    // backend.
    while (node.backend.use_count() > 1) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(1ms);
    }
    return true;
  }

  // A started and joined head.
  Node& head(const char* addr = "127.0.0.1:7000") {
    // start runs before join, so the background tasks exist when the head joins.
    auto backend = HeadNodeBackend::with_config(kHead, sock(addr), std::nullopt, timings, nullptr, 20ms);
    auto& node = nodes_.emplace_back(Node{backend, {}, nullptr});
    node.backend->start(node.token);
    EXPECT_TRUE(run(node.backend->join({})).ok());
    // Replaces slot_, so workers built afterwards talk to this head while earlier clients keep the
    // old slot.
    slot_ = std::make_shared<ClusterSlot>(BackendHandle(backend));
    return node;
  }
  // A head that keeps workers which send no heartbeat: for tests whose workers
  // are not started, which a loaded machine would otherwise see dropped as
  // stale halfway through.
  Node& head_of_silent_workers(const char* addr = "127.0.0.1:7000") {
    // Changes the shared timings before the head is built, so workers added later in the test get
    // the long timeout too.
    timings.heartbeat_timeout = 60s;
    return head(addr);
  }
  // A worker of the head at 127.0.0.1:7000, built but neither started nor joined.
  Node& worker(NodeId id, const char* addr, const char* head_addr = "127.0.0.1:7000") {
    auto client = std::make_shared<LoopbackHeadClient>(sock("127.0.0.1:7000"), slot_);
    auto backend = HeadNodeBackend::with_config(id, sock(addr), sock(head_addr), timings, client);
    return nodes_.emplace_back(Node{backend, {}, client});
  }
  // A worker that has started and joined.
  Node& joined(NodeId id, const char* addr, bool start = true) {
    // Without start there are no heartbeat or sync tasks, and such tests call sync_from_head and
    // process_pending_sync themselves.
    auto& node = worker(id, addr);
    if (start) node.backend->start(node.token);
    auto joined = run(node.backend->join({}));
    EXPECT_TRUE(joined.ok()) << joined.error().display();
    return node;
  }

  static bool has_member(HeadNodeBackend& backend, NodeId id) {
    return run(backend.get_member(id)).has_value();
  }
  static bool knows_path(HeadNodeBackend& backend) { return run(backend.lookup_named_actor(kPath)).has_value(); }
  // Polls the check from the test's thread until it holds or a generous limit passes.
  template <class Check>
  static bool soon(Check check) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    // Polls every 2 ms for up to ten seconds; the timing-driven tests wait with this instead of
    // fixed sleeps.
    while (!check()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(2ms);
    }
    return true;
  }

  std::shared_ptr<ClusterSlot> slot_;
};

TEST_F(HeadClusterTest, HeadJoinsAndLeavesItsOwnTables) {
  auto& h = head();
  auto members = run(h.backend->all_members());
  ASSERT_EQ(members.size(), 1u);
  // The head's own entry uses its one address for both address fields.
  EXPECT_EQ(members[0], (MemberInfo{kHead, sock("127.0.0.1:7000"), sock("127.0.0.1:7000"), MemberStatus::Alive, 0, {}}));
  // alive_members leaves out the calling node itself, so a lone head sees none.
  EXPECT_TRUE(run(h.backend->alive_members()).empty());
  EXPECT_TRUE(run(h.backend->join({sock("10.9.9.9:1")})).ok()) << "seeds are ignored";
  EXPECT_EQ(run(h.backend->all_members()).size(), 1u);

  run(h.backend->register_named_actor(kPath));
  run(h.backend->register_actor(kActor));
  // Leaving clears every table: members, named actors and the actor location registered above.
  EXPECT_TRUE(run(h.backend->leave()).ok());
  EXPECT_TRUE(run(h.backend->all_members()).empty());
  EXPECT_TRUE(run(h.backend->all_named_actors()).empty());
  EXPECT_EQ(run(h.backend->lookup_actor(kActor)), std::nullopt);
}

TEST_F(HeadClusterTest, HeadKeepsItselfWhileSilentWorkersAreDropped) {
  test::LogCapture log;
  auto& h = head();
  const auto system_core = ActorPath::from_segments({"system", "core"});
  run(h.backend->register_named_actor_full(system_core, kActor, {}));
  // A worker that registers and then falls silent, at the same time as the head.
  ASSERT_TRUE(run(handle_head_api(*slot_, "/cluster/head/register", "POST",
                                  RegisterNodeRequest{kA, sock("127.0.0.1:7001")}.encode()))
                  .ok());
  // kA sends no heartbeats, so the head drops it once the heartbeat timeout passes.
  ASSERT_TRUE(soon([&] { return !has_member(*h.backend, kA); }));
  // Two more timeouts show that the head never drops itself as stale, and that its own system/core
  // instance survives.
  std::this_thread::sleep_for(2 * timings.heartbeat_timeout);
  EXPECT_TRUE(has_member(*h.backend, kHead));
  auto instances = run(h.backend->get_named_actor_instances(system_core));
  ASSERT_EQ(instances.size(), 1u);
  EXPECT_EQ(instances[0].node_id, kHead);
  // One removal of one node: later stale checks found nothing more to remove.
  EXPECT_EQ(test::count_of(log.take(), "Removed stale nodes removed_count=1"), 1u);
}

TEST_F(HeadClusterTest, WorkersRegisterSyncAndResolveThroughTheHead) {
  auto& h = head();
  auto& a = joined(kA, "127.0.0.1:7001");
  auto& b = joined(kB, "127.0.0.1:7002");
  // After its join a worker knows what the head knew then; syncs bring the rest.
  EXPECT_TRUE(has_member(*b.backend, kA));
  EXPECT_TRUE(soon([&] { return has_member(*a.backend, kB); }));
  EXPECT_EQ(run(a.backend->get_member(kB))->addr, sock("127.0.0.1:7002"));
  // alive_members excludes the caller: a sees the head and b, and the head sees a and b.
  EXPECT_EQ(run(a.backend->alive_members()).size(), 2u) << "the head and the other worker";
  EXPECT_EQ(run(h.backend->alive_members()).size(), 2u);

  run(a.backend->register_named_actor_full(kPath, kActor, {{"role", "echo"}}));
  // The worker's caches hold its own change at once (a worker without sync
  // tasks shows it: ChangesWaitInTheQueueWhileTheHeadIsUnreachable); here a
  // sync reply the head made before it took the change may hide it until the
  // next sync.
  EXPECT_TRUE(soon([&] { return knows_path(*a.backend); }));
  EXPECT_TRUE(knows_path(*h.backend));
  ASSERT_TRUE(soon([&] { return knows_path(*b.backend); }));
  const auto found = run(b.backend->get_named_actor_instances(kPath));
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].node_id, kA);
  EXPECT_EQ(found[0].addr, sock("127.0.0.1:7001"));
  const auto detailed = run(b.backend->get_named_actor_instances_detailed(kPath));
  ASSERT_EQ(detailed.size(), 1u);
  EXPECT_EQ(detailed[0].second, (NamedActorInstance{kA, kActor, {{"role", "echo"}}}));
  // With a single instance, selection can only pick kA.
  EXPECT_EQ(run(b.backend->select_named_actor_instance(kPath))->node_id, kA);

  run(a.backend->register_actor(kActor));
  EXPECT_TRUE(soon([&] { return run(b.backend->lookup_actor(kActor)).has_value(); }));
  run(a.backend->unregister_actor(kActor));
  run(a.backend->broadcast_named_actor_failed(kPath, actor::StopReason::killed()));
  // The head has dropped both as soon as the calls return, while b learns of it only from a later
  // sync.
  EXPECT_FALSE(knows_path(*h.backend));
  EXPECT_EQ(run(h.backend->lookup_actor(kActor)), std::nullopt);
  EXPECT_TRUE(soon([&] { return !knows_path(*b.backend); }));

  // Heartbeats began only once the head had the worker's registration.
  const auto calls = a.client->calls();
  const auto first = [&](const std::string& path) {
    return std::find_if(calls.begin(), calls.end(), [&](const auto& c) { return c.path == path; }) - calls.begin();
  };
  // The first register must come before the first heartbeat; a path never seen would give
  // calls.size() and fail the check.
  EXPECT_LT(first("/cluster/head/register"), first("/cluster/head/heartbeat"));
  for (const auto& call : calls) EXPECT_TRUE(call.ok) << call.path;
  EXPECT_FALSE(a.token.is_cancelled());
  EXPECT_FALSE(b.token.is_cancelled());
}

TEST_F(HeadClusterTest, ADeadWorkerIsDroppedWithItsInstancesAndActors) {
  auto& h = head();
  auto& a = joined(kA, "127.0.0.1:7001");
  auto& b = joined(kB, "127.0.0.1:7002");
  run(a.backend->register_named_actor(kPath));
  run(b.backend->register_named_actor_full(kPath, kActor, {}));
  run(b.backend->register_actor(kActor));
  ASSERT_TRUE(soon([&] { return run(a.backend->lookup_actor(kActor)).has_value(); }));

  b.token.cancel();  // the worker's process is gone: no more heartbeats
  // With its heartbeats stopped, b is dropped by the head after the timeout.
  ASSERT_TRUE(soon([&] { return !has_member(*h.backend, kB); }));
  auto record = run(h.backend->lookup_named_actor(kPath));
  ASSERT_TRUE(record);
  // The path stays, listed for a alone; a registered without an actor id, so no detailed instance
  // remains.
  EXPECT_EQ(record->instance_nodes, std::unordered_set<NodeId>{kA});
  EXPECT_TRUE(record->instances.empty());
  // b's actor location went with b.
  EXPECT_EQ(run(h.backend->lookup_actor(kActor)), std::nullopt);
  EXPECT_TRUE(soon([&] { return !has_member(*a.backend, kB); }));
  EXPECT_EQ(run(a.backend->get_named_actor_instances(kPath)).size(), 1u);
  EXPECT_TRUE(has_member(*h.backend, kA));
  EXPECT_FALSE(a.token.is_cancelled());
}

TEST_F(HeadClusterTest, AWorkerThatLosesTheHeadStopsItsNode) {
  auto& h = head();
  struct Case {
    const char* name;
    std::function<void(Node&)> lose;
    std::string logged;
  };
  const auto refused = RuntimeError::connection_failed("127.0.0.1:7000", "Connection refused (os error 111)");
  // Each case loses the head a different way, and each must lead the worker to cancel its own
  // token, log an error and release its backend.
  const Case cases[] = {
      {"the head forgot the worker", [&](Node&) { EXPECT_TRUE(run(h.backend->leave()).ok()); },
       "Failed to send heartbeat to head node error=\"Runtime error: Invalid response: tell status 500 Internal "
       "Server Error to 127.0.0.1:7000: Runtime error: Node not found: 0000000000000000000000000000000a\""},
      {"heartbeats cannot reach the head",
       [&](Node& n) { n.client->fail("/cluster/head/heartbeat", refused); },
       "Failed to send heartbeat to head node"},
      {"syncs fail while heartbeats succeed", [&](Node& n) { n.client->fail("/cluster/head/sync", refused); },
       "Failed to sync from head node"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Rejoining brings the head back after the first case's leave; in the other cases it is a
    // repeat join.
    EXPECT_TRUE(run(h.backend->join({})).ok());
    test::LogCapture log;
    // Each case adds a fresh kA worker; the previous one has already stopped, as tasks_end_soon
    // checked.
    auto& w = joined(kA, "127.0.0.1:7001");
    c.lose(w);
    EXPECT_TRUE(cancelled_within(w.token));
    EXPECT_TRUE(tasks_end_soon(w));
    const std::string out = log.take();
    EXPECT_NE(out.find(c.logged), std::string::npos) << out;
    EXPECT_NE(out.find("ERROR"), std::string::npos);
  }
}

TEST_F(HeadClusterTest, TheFirstHeartbeatWaitsForTheRegistration) {
  head();
  auto& w = worker(kA, "127.0.0.1:7001");
  // The registration stops at the client until release, which keeps join unfinished.
  w.client->hold("/cluster/head/register");
  w.backend->start(w.token);
  std::thread joining([&] { EXPECT_TRUE(run(w.backend->join({})).ok()); });
  // Waits until the held request has actually reached the client.
  ASSERT_TRUE(w.client->wait_arrived());
  // Five heartbeat periods pass without a heartbeat while the registration is pending.
  std::this_thread::sleep_for(5 * timings.heartbeat_interval);
  EXPECT_EQ(w.client->count("/cluster/head/heartbeat"), 0u);
  w.client->release();
  joining.join();
  // Once the registration is through, heartbeats follow; three or more shows that they repeat.
  EXPECT_TRUE(soon([&] { return w.client->count("/cluster/head/heartbeat") >= 3; }));
  EXPECT_FALSE(w.token.is_cancelled());
}

TEST_F(HeadClusterTest, AFailedJoinEndsTheTasks) {
  head();
  for (const bool head_reachable : {false, true}) {
    SCOPED_TRACE(head_reachable ? "registration refused" : "head unreachable");
    // The unreachable case uses port 7999, which the loopback client does not serve; the reachable
    // case fails the registration call itself.
    auto& w = worker(kA, "127.0.0.1:7001", head_reachable ? "127.0.0.1:7000" : "127.0.0.1:7999");
    if (head_reachable) {
      w.client->fail("/cluster/head/register", RuntimeError::connection_failed("127.0.0.1:7000", "refused"));
    }
    w.backend->start(w.token);
    auto joined = run(w.backend->join({}));
    ASSERT_FALSE(joined.ok());
    EXPECT_TRUE(joined.error().is(RuntimeErrorKind::ConnectionFailed)) << joined.error().display();
    // The tasks were started, yet after a failed join they end without sending any heartbeat.
    EXPECT_TRUE(tasks_end_soon(w));
    EXPECT_EQ(w.client->count("/cluster/head/heartbeat"), 0u);
  }
}

TEST_F(HeadClusterTest, ChangesWaitInTheQueueWhileTheHeadIsUnreachable) {
  auto& h = head_of_silent_workers();
  auto& w = joined(kA, "127.0.0.1:7001", /*start=*/false);
  test::LogCapture log;
  // An empty path makes every call here fail, registrations and syncs alike.
  w.client->fail("", RuntimeError::connection_failed("127.0.0.1:7000", "refused"));
  run(w.backend->register_named_actor(kPath));
  // The worker's caches show its own change at once, though the head never received it.
  EXPECT_TRUE(knows_path(*w.backend));
  EXPECT_FALSE(knows_path(*h.backend));
  EXPECT_FALSE(run(w.backend->sync_from_head()).ok());
  EXPECT_TRUE(knows_path(*w.backend)) << "a failed sync leaves the caches";
  // The retry fails as well, and the change stays queued; process_pending_sync still reports
  // success. The log count of 2 is the first attempt plus this retry.
  EXPECT_TRUE(run(w.backend->process_pending_sync()).ok());
  EXPECT_EQ(test::count_of(log.take(), "Failed to sync named actor registration path=svc/echo"), 2u);

  w.client->fail("", std::nullopt);
  EXPECT_TRUE(run(w.backend->sync_from_head()).ok());
  // A successful sync replaces the caches with the head's tables, which still lack the path.
  EXPECT_FALSE(knows_path(*w.backend)) << "the caches show the head's tables";
  EXPECT_TRUE(run(w.backend->process_pending_sync()).ok());
  EXPECT_TRUE(knows_path(*h.backend));
  EXPECT_TRUE(run(w.backend->sync_from_head()).ok());
  EXPECT_TRUE(knows_path(*w.backend));
  EXPECT_TRUE(run(w.backend->process_pending_sync()).ok());
  // Three sends: the first attempt, the failed retry and the accepted one; the last
  // process_pending_sync sends nothing.
  EXPECT_EQ(w.client->count(kRegisterNamed), 3u) << "sent until accepted, then no more";
}

TEST_F(HeadClusterTest, ChangesReachTheHeadInTheOrderTheyWereMade) {
  auto& h = head_of_silent_workers();
  auto& w = joined(kA, "127.0.0.1:7001", /*start=*/false);
  for (const bool registration_fails : {false, true}) {
    SCOPED_TRACE(registration_fails ? "registration fails" : "both accepted");
    // The registration is held on its way to the head while the actor stops.
    w.client->hold(kRegisterNamed);
    // Runs on its own thread, because the held request blocks the registering call.
    std::thread registering([&] { run(w.backend->register_named_actor_full(kPath, kActor, {})); });
    ASSERT_TRUE(w.client->wait_arrived());
    if (registration_fails) w.client->fail(kRegisterNamed, RuntimeError::connection_failed("head", "refused"));
    std::thread unregistering([&] { run(w.backend->unregister_named_actor(kPath)); });
    // The unregistration updates the worker's caches while the registration is still held.
    ASSERT_TRUE(soon([&] { return !knows_path(*w.backend); }));
    w.client->release();
    registering.join();
    unregistering.join();
    w.client->fail(kRegisterNamed, std::nullopt);
    // In both rounds the head ends without the path: the unregistration follows the registration,
    // and a failed registration is dropped because the later unregistration outdates it.
    EXPECT_TRUE(run(w.backend->process_pending_sync()).ok());
    EXPECT_FALSE(knows_path(*h.backend)) << "the head keeps no instance of a stopped actor";
  }
  // One registration per round; the failed one was never sent again.
  EXPECT_EQ(w.client->count(kRegisterNamed), 2u) << "a failed registration made moot is not sent again";
}

TEST_F(HeadClusterTest, ARespawnedActorOutlivesTheRetriedUnregistrationOfItsPredecessor) {
  auto& h = head_of_silent_workers();
  auto& w = joined(kA, "127.0.0.1:7001", /*start=*/false);
  const std::string unregister = "/cluster/head/named_actor/unregister";
  run(w.backend->register_named_actor_full(kPath, kActor, {}));
  ASSERT_TRUE(knows_path(*h.backend));
  // The actor stops, but the head does not hear of it; it is spawned again at
  // the same path without metadata, and that registration is accepted.
  w.client->fail(unregister, RuntimeError::connection_failed("127.0.0.1:7000", "refused"));
  // This unregistration fails and stays queued; the new registration after it is accepted, making
  // two registrations.
  run(w.backend->unregister_named_actor(kPath));
  run(w.backend->register_named_actor(kPath));
  ASSERT_EQ(w.client->count(kRegisterNamed), 2u);
  // The unregistration goes through at last: the new actor's registration
  // must follow it.
  w.client->fail(unregister, std::nullopt);
  // The queued unregistration now goes through, and the new actor's registration is sent again
  // after it, so the head still lists the running actor.
  EXPECT_TRUE(run(w.backend->process_pending_sync()).ok());
  const auto record = run(h.backend->lookup_named_actor(kPath));
  ASSERT_TRUE(record) << "the head lists the running actor";
  // Only kA is listed, with no details, because the new registration carried no actor id.
  EXPECT_EQ(record->instance_nodes, std::unordered_set<NodeId>{kA});
  EXPECT_TRUE(record->instances.empty()) << "the stopped actor's details are gone";
  EXPECT_TRUE(run(w.backend->sync_from_head()).ok());
  EXPECT_TRUE(knows_path(*w.backend));
  EXPECT_TRUE(run(w.backend->process_pending_sync()).ok());
  EXPECT_EQ(w.client->count(unregister), 3u);
  EXPECT_EQ(w.client->count(kRegisterNamed), 3u) << "sent again once, then no more";
}

// The removals of an actor that a newer one has replaced, named by the
// actor: the head keeps the newer instance.
TEST_F(HeadClusterTest, RemovalsNamingAnActorLeaveTheHeadsInstanceOfANewerOne) {
  auto& h = head_of_silent_workers();
  const ActorId newer(make_u128(8, 8));
  run(h.backend->register_named_actor_full(kPath, kActor, {}));
  // A second registration from the same node at the same path replaces the instance with newer.
  run(h.backend->register_named_actor_full(kPath, newer, {}));
  // Both removals name kActor, which is no longer the instance, so newer stays.
  run(h.backend->broadcast_named_actor_failed(kPath, actor::StopReason::killed(), kActor));
  run(h.backend->unregister_named_actor(kPath, kActor));
  auto record = run(h.backend->lookup_named_actor(kPath));
  ASSERT_TRUE(record && record->instances.contains(kHead));
  EXPECT_EQ(record->instances.at(kHead).actor_id, newer);
  run(h.backend->unregister_named_actor(kPath, newer));
  // Removing newer leaves the path with no instance, and the path disappears.
  EXPECT_FALSE(run(h.backend->lookup_named_actor(kPath)).has_value());
}

TEST_F(HeadClusterTest, AWorkerWhoseCreationSucceedsIsRunning) {
  head();
  auto& w = worker(kA, "127.0.0.1:7001");
  const std::string sync = "/cluster/head/sync";
  // A sync that fails stops the node: none may run before the join is done.
  w.client->fail(sync, RuntimeError::connection_failed("127.0.0.1:7000", "refused"));
  w.backend->start(w.token);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(w.client->count(sync), 0u);
  w.client->fail(sync, std::nullopt);
  const auto joined = run(w.backend->join({}));
  EXPECT_TRUE(joined.ok());
  EXPECT_FALSE(w.token.is_cancelled()) << "a node whose creation succeeded runs";
  // Three or more syncs after join shows that the sync task repeats.
  EXPECT_TRUE(soon([&] { return w.client->count(sync) >= 3; })) << "the sync task runs after the join";
  EXPECT_FALSE(w.token.is_cancelled());
}

TEST_F(HeadClusterTest, UnspecifiedAddressesAreNotHandedOutForDialling) {
  auto& h = head_of_silent_workers("0.0.0.0:7000");
  auto& w = joined(kA, "0.0.0.0:7001", /*start=*/false);
  EXPECT_EQ(run(h.backend->get_member(kA))->addr, sock("127.0.0.1:7001"));
  const auto head_seen = run(w.backend->get_member(kHead));
  ASSERT_TRUE(head_seen);
  // The worker also sees the head's unspecified address replaced, in both address fields.
  EXPECT_EQ(head_seen->addr, sock("127.0.0.1:7000"));
  EXPECT_EQ(head_seen->gossip_addr, sock("127.0.0.1:7000"));
  EXPECT_EQ(run(h.backend->get_member(kHead))->addr, sock("0.0.0.0:7000")) << "the head's own table is as given";
}

TEST_F(HeadClusterTest, NamingReadsSkipNodesThatAreNotMembers) {
  auto& h = head();
  run(h.backend->register_named_actor(kPath));
  // kB is not a member, yet the head stores its named registration.
  ASSERT_TRUE(run(handle_head_api(*slot_, kRegisterNamed, "POST",
                                  RegisterNamedActorRequest{kPath, kB, kActor, {}}.encode()))
                  .ok());
  const auto detailed = run(h.backend->get_named_actor_instances_detailed(kPath));
  ASSERT_EQ(detailed.size(), 1u) << "kB registered a path but is no member";
  EXPECT_EQ(detailed[0].first.node_id, kHead);
  // The head registered without an actor id, so its instance has no details.
  EXPECT_EQ(detailed[0].second, std::nullopt);
  EXPECT_EQ(run(h.backend->get_named_actor_instances(kPath)).size(), 1u);
  // An unknown path gives an empty list rather than an error.
  EXPECT_EQ(run(h.backend->get_named_actor_instances(ActorPath::parse("no/body").value())).size(), 0u);

  // A registered id moves to the head when the head registers it.
  ASSERT_TRUE(run(handle_head_api(*slot_, "/cluster/head/actor/register", "POST", ActorLocation{kActor, kB}.encode()))
                  .ok());
  // The location registered for kB stays hidden because kB is not a member.
  EXPECT_EQ(run(h.backend->lookup_actor(kActor)), std::nullopt);
  run(h.backend->register_actor(kActor));
  // The head's own registration of the same id replaces kB's entry.
  EXPECT_EQ(run(h.backend->lookup_actor(kActor))->node_id, kHead);
}

}  // namespace
}  // namespace korvane::cluster::backends
