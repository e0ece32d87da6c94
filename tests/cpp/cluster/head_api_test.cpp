/*
 * Drives the head's request API through handle_head_api with encoded bodies, then checks the
 * replies, the error texts, the log and the head's stored tables. The HeadApiTest fixture builds a
 * head backend, joins it and wraps it in the ClusterSlot that the handler reads, so every test
 * starts with the head as its only member. Write requests go through post, which insists on an
 * empty successful reply. State is read back by decoding the sync endpoint, so each test checks
 * both what the handler answered and what it kept.
 */
#include <gtest/gtest.h>

#include "cluster/head_double.hpp"
#include "support/async.hpp"
#include "support/log_capture.hpp"
#include "system/naming_double.hpp"

namespace korvane::cluster::backends {
namespace {

using test::run;
using test::sock;

const NodeId kHead(make_u128(0, 0x4EAD));
const NodeId kWorker(make_u128(0, 0x77));
const ActorId kActor(make_u128(5, 5));
const ActorPath kPath = ActorPath::parse("svc/echo").value();

using Reply = Result<std::optional<Bytes>>;

// A head that has joined, in the slot its request handler reads.
struct HeadApiTest : ::testing::Test {
  // With no head address as the third argument, this backend is the head; OnlyAHeadServesTheApi
  // shows that a backend given one does not serve the API.
  std::shared_ptr<HeadNodeBackend> head =
      HeadNodeBackend::with_config(kHead, sock("127.0.0.1:7000"), std::nullopt, {}, nullptr);
  ClusterSlot slot{BackendHandle(head)};

  // Joining first puts the head into its own member table, so the member counts below include it:
  // for example, 2 after one worker registers.
  HeadApiTest() { EXPECT_TRUE(run(head->join({})).ok()); }

  Reply call(std::string method, std::string path, Bytes body = {}) {
    // handle_head_api takes the path before the method, the reverse of this helper's order.
    return run(handle_head_api(slot, std::move(path), std::move(method), std::move(body)));
  }
  // A request the head must accept with an empty reply.
  void post(std::string path, Bytes body) {
    auto reply = call("POST", path, std::move(body));
    ASSERT_TRUE(reply.ok()) << path << ": " << reply.error().display();
    ASSERT_TRUE(reply->has_value());
    EXPECT_TRUE((*reply)->empty());
  }
  SyncResponse sync() {
    auto reply = call("GET", "/cluster/head/sync");
    // Assumes the sync call succeeded and carried a body; it does not report a failed call as a
    // decoding error.
    return SyncResponse::decode(reply.value().value()).value();
  }
};

// A fixed text for success keeps EXPECT_EQ against an error message readable when a call
// unexpectedly succeeds.
std::string error_of(const Reply& reply) { return reply.ok() ? "no error" : reply.error().display(); }

TEST_F(HeadApiTest, OnlyAHeadServesTheApi) {
  ClusterSlot empty;
  // With no backend in the slot, the handler fails instead of declining the request.
  auto before = run(handle_head_api(empty, "/cluster/head/sync", "GET", {}));
  EXPECT_EQ(error_of(before), "Runtime error: Cluster not initialized");

  auto worker = HeadNodeBackend::with_config(kWorker, sock("127.0.0.1:7001"), sock("127.0.0.1:7000"), {}, nullptr);
  ClusterSlot worker_slot{BackendHandle(worker)};
  ClusterSlot other_slot{BackendHandle(std::make_shared<test::NamingDouble>(kWorker, sock("127.0.0.1:7002")))};
  // A non-head backend of either kind answers OK with no value, even for a nonsense path: the
  // request is declined, not refused as unknown.
  for (auto* s : {&worker_slot, &other_slot}) {
    for (const char* path : {"/cluster/head/sync", "/cluster/head/register", "/cluster/head/nonsense"}) {
      auto reply = run(handle_head_api(*s, path, "POST", {}));
      ASSERT_TRUE(reply.ok());
      EXPECT_FALSE(reply->has_value()) << path;
    }
  }
}

TEST_F(HeadApiTest, RoutesByExactMethodAndPath) {
  // Matching is exact: method case, path case, a trailing slash or a method the endpoint lacks
  // each produce the unknown-endpoint error naming that method and path.
  const std::pair<const char*, const char*> unknown[] = {
      {"GET", "/cluster/head/register"},         {"POST", "/cluster/head/sync/"},
      {"DELETE", "/cluster/head/members"},       {"PUT", "/cluster/head/heartbeat"},
      {"get", "/cluster/head/sync"},             {"POST", "/cluster/head/Sync"},
      {"POST", "/cluster/head/"},                {"GET", "/cluster/head/actor/register"},
  };
  for (const auto& [method, path] : unknown) {
    EXPECT_EQ(error_of(call(method, path)),
              std::string("Runtime error: Unknown head API endpoint: ") + method + " " + path);
  }
  // The read endpoints answer GET and POST alike, ignore any body, and return the same bytes
  // either way.
  for (const char* path : {"/cluster/head/sync", "/cluster/head/members", "/cluster/head/named_actors"}) {
    auto by_get = call("GET", path);
    auto by_post = call("POST", path, to_bytes("ignored body"));
    ASSERT_TRUE(by_get.ok() && by_post.ok()) << path;
    ASSERT_TRUE(by_get->has_value() && by_post->has_value());
    EXPECT_EQ(**by_get, **by_post) << path;
  }
}

TEST_F(HeadApiTest, RegistrationAndHeartbeats) {
  test::LogCapture log;
  post("/cluster/head/register", RegisterNodeRequest{kWorker, sock("10.0.0.5:9000")}.encode());
  // The same node id registers again: the count stays at 2 (head plus worker), and the newer
  // address wins.
  post("/cluster/head/register", RegisterNodeRequest{kWorker, sock("[::1]:9001")}.encode());
  auto members = decode_members(call("POST", "/cluster/head/members").value().value()).value();
  ASSERT_EQ(members.size(), 2u);
  for (const auto& m : members) {
    EXPECT_EQ(m.status, MemberStatus::Alive);
    if (m.node_id == kWorker) {
      EXPECT_EQ(m.addr, sock("[::1]:9001")) << "a second registration replaces the address";
    }
  }
  const std::string out = log.take();
  EXPECT_NE(out.find("Node registered node_id=00000000000000000000000000000077 addr=10.0.0.5:9000"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("addr=[::1]:9001"), std::string::npos);

  Bytes heartbeat = HeartbeatRequest{kWorker}.encode();
  // A byte after the 16-byte id is ignored; cutting the now 17 bytes down to 15 leaves the id
  // incomplete, which fails as end of file.
  heartbeat.push_back(0xEE);
  post("/cluster/head/heartbeat", heartbeat);
  heartbeat.resize(15);
  EXPECT_EQ(error_of(call("POST", "/cluster/head/heartbeat", heartbeat)),
            "Runtime error: Serialization error: unexpected end of file");
  const NodeId stranger(make_u128(0, 0x5));
  // A heartbeat from an id the head never registered is an error and, as the sync below shows,
  // creates no member.
  EXPECT_EQ(error_of(call("POST", "/cluster/head/heartbeat", HeartbeatRequest{stranger}.encode())),
            "Runtime error: Node not found: 00000000000000000000000000000005");
  EXPECT_EQ(sync().members.size(), 2u) << "a heartbeat never adds a member";
}

TEST_F(HeadApiTest, NamedActorsAndActorsByAnyNode) {
  test::LogCapture log;
  // kWorker never registered as a node, yet the head stores its named actor and its actor
  // location.
  post("/cluster/head/named_actor/register",
       RegisterNamedActorRequest{kPath, kWorker, kActor, {{"role", "echo"}}}.encode());
  post("/cluster/head/actor/register", ActorLocation{kActor, kWorker}.encode());
  auto state = sync();
  ASSERT_EQ(state.named_actors.size(), 1u);
  EXPECT_EQ(state.named_actors[0].instances.at(kWorker), (NamedActorInstance{kWorker, kActor, {{"role", "echo"}}}));
  EXPECT_EQ(state.actors, (std::vector<std::pair<ActorId, NodeId>>{{kActor, kWorker}}));
  // The actor table holds the entry, but lookups skip nodes that are not members.
  EXPECT_EQ(run(head->lookup_actor(kActor)), std::nullopt) << "the worker is not a member";

  // Another node cannot remove the worker's actor, and learns nothing from trying.
  post("/cluster/head/actor/unregister", ActorLocation{kActor, kHead}.encode());
  // A mismatched node leaves the entry in place, and the reply is still the empty success.
  EXPECT_EQ(sync().actors.size(), 1u);
  post("/cluster/head/actor/unregister", ActorLocation{kActor, kWorker}.encode());
  EXPECT_TRUE(sync().actors.empty());

  post("/cluster/head/named_actor/unregister", UnregisterNamedActorRequest{kPath, kWorker}.encode());
  // Unregistering a path that is already gone is accepted and logged again, hence a count of 2;
  // the mismatched actor removal above was not logged, hence 1.
  post("/cluster/head/named_actor/unregister", UnregisterNamedActorRequest{kPath, kWorker}.encode());
  EXPECT_TRUE(sync().named_actors.empty());
  const std::string out = log.take();
  EXPECT_EQ(test::count_of(out, "Named actor unregistered from head path=svc/echo"), 2u) << out;
  EXPECT_EQ(test::count_of(out, "Actor unregistered from head"), 1u);
}

TEST_F(HeadApiTest, BodiesThatCannotBeReadChangeNothing) {
  Bytes bad_tag = RegisterNamedActorRequest{kPath, kWorker, kActor, {}}.encode();
  // Offset 47 is the actor-id tag: 31 bytes of path (an 8-byte segment count, two 8-byte lengths
  // and 3 + 4 text bytes), then the 16-byte node id.
  bad_tag[8 + 2 * 8 + 3 + 4 + 16] = 7;
  Bytes bad_text = UnregisterNamedActorRequest{kPath, kWorker}.encode();
  // Byte 16 is the first text byte of the path, after the segment count and the first length; 0xFF
  // never occurs in UTF-8.
  bad_text[16] = 0xFF;
  Bytes bad_addr = RegisterNodeRequest{kWorker, sock("1.2.3.4:5")}.encode();
  // Byte 16 starts the address variant, right after the node id.
  bad_addr[16] = 9;
  // An ActorLocation needs two 16-byte ids, 32 bytes, so 31 is one short.
  const Bytes short_actor(31, 1);
  const std::pair<const char*, Bytes> cases[] = {
      {"/cluster/head/named_actor/register", bad_tag},
      {"/cluster/head/named_actor/unregister", bad_text},
      {"/cluster/head/register", bad_addr},
      {"/cluster/head/actor/register", short_actor},
      {"/cluster/head/actor/unregister", short_actor},
      {"/cluster/head/register", Bytes{}},
  };
  // One good registration first gives a version of 1, which the failed bodies must leave as it is.
  post("/cluster/head/named_actor/register", RegisterNamedActorRequest{kPath, kWorker, kActor, {}}.encode());
  const Bytes before = call("GET", "/cluster/head/sync").value().value();
  for (const auto& [path, body] : cases) {
    auto reply = call("POST", path, body);
    ASSERT_FALSE(reply.ok()) << path;
    EXPECT_TRUE(reply.error().is(RuntimeErrorKind::SerializationError)) << path << ": " << reply.error().display();
  }
  auto after = sync();
  EXPECT_EQ(after.members.size(), 1u);
  ASSERT_EQ(after.named_actors.size(), 1u);
  EXPECT_EQ(after.named_actors[0].version, 1u);
  // The encoded sync keeps its length, so no failed body added or removed anything.
  EXPECT_EQ(call("GET", "/cluster/head/sync").value().value().size(), before.size());
}

}  // namespace
}  // namespace korvane::cluster::backends
