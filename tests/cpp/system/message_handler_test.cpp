/*
 * Drives a node's SystemMessageHandler through a real HTTP/2 server on loopback, as a client
 * would: asks and tells by actor id, name and named path, the errors for paths that resolve to no
 * actor, the operator documents and the Prometheus metrics. NodeServerTest starts the server,
 * records its port and spawns a named and an anonymous probe, and each request opens its own
 * client connection. Other tests place a backend in the system's cluster slot and call the
 * handler's document methods directly. A last test goes through the curl tool when it is
 * installed.
 */
#include <cstdio>
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/cluster/backends/gossip.hpp"
#include "core/cluster/gossip_message.hpp"
#include "core/system/lifecycle.hpp"
#include "core/system/message_handler.hpp"
#include "core/transport/http2/server.hpp"
#include "fixture.hpp"
#include "naming_double.hpp"
#include "support/h2_client.hpp"

namespace korvane::test {
namespace {

using nlohmann::json;
using transport::http2::Http2Server;

// A node with its listener on 127.0.0.1, an echo actor named "services/echo"
// and an anonymous one.
class NodeServerTest : public SystemTest {
 protected:
  void SetUp() override {
    handler = std::make_shared<system::SystemMessageHandler>(system);
    // Port 0 lets the system pick a free port; the real one is read back from local_addr and every
    // later request connects to it.
    auto started = Http2Server::start(SocketAddr(boost::asio::ip::make_address("127.0.0.1"), 0), handler, {},
                                      system->cancel_token());
    ASSERT_TRUE(started.ok());
    addr = started->local_addr();
    SpawnOptions options;
    // This metadata shows up again under the named actor's entry in the health document.
    options.metadata = {{"role", "echo"}};
    auto named_ref = spawn(instance_of(named_probe), path_of("services/echo"), options);
    ASSERT_TRUE(named_ref.ok());
    named_id = named_ref->actor_id();
    auto anonymous_ref = spawn(instance_of(anonymous_probe));
    ASSERT_TRUE(anonymous_ref.ok());
    anonymous_id = anonymous_ref->actor_id();
  }

  // Runs one coroutine to completion: connect, send a single request, close. A failed connection
  // yields a default H2Reply, so the caller's status checks fail instead of the test hanging.
  H2Reply request(H2Request request) {
    return run([](SocketAddr addr, H2Request request) -> Task<H2Reply> {
      auto client = co_await H2TestClient::connect(addr);
      if (!client) co_return H2Reply{};
      auto reply = co_await client->request(std::move(request));
      co_await client->close();
      co_return reply;
    }(addr, std::move(request)));
  }

  json get_json(const std::string& path) {
    auto reply = request({"GET", path, {}, ""});
    // The status is checked first, so a bad route shows as a wrong status and not only as a parse
    // failure from a non-JSON body.
    EXPECT_EQ(reply.status, 200);
    return json::parse(reply.body);
  }

  std::shared_ptr<system::SystemMessageHandler> handler;
  SocketAddr addr;
  std::shared_ptr<Probe> named_probe = std::make_shared<Probe>();
  std::shared_ptr<Probe> anonymous_probe = std::make_shared<Probe>();
  actor::ActorId named_id;
  actor::ActorId anonymous_id;
};

TEST_F(NodeServerTest, AsksAndTellsReachActorsByIdNameAndNamedPath) {
  const std::string by_id = "/actors/" + actor::to_string(anonymous_id);
  struct Case {
    std::string path;
    std::shared_ptr<Probe> probe;
  };
  const Case cases[] = {
      {by_id, anonymous_probe},
      {"/actors/services/echo", named_probe},
      {"/named/services/echo", named_probe},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // The named probe serves two of the cases, so each case counts from its own starting value and
    // expects exactly two more deliveries, one ask and one tell.
    const int before = c.probe->received.load();
    auto asked = request({"POST", c.path, {{"x-message-type", "echo"}}, "ping"});
    EXPECT_EQ(asked.status, 200);
    EXPECT_EQ(asked.body, "ping");
    EXPECT_EQ(asked.headers["x-response-type"], "single");
    // A tell is answered with 202 before the actor has run, which is why delivery is polled with
    // eventually.
    auto told = request({"POST", c.path, {{"x-message-mode", "tell"}, {"x-message-type", "note"}}, "n"});
    EXPECT_EQ(told.status, 202);
    EXPECT_TRUE(eventually([&] { return c.probe->received.load() == before + 2; }));
  }
  // The newest message on the named probe is the tell of the last case, typed "note".
  const auto seen = named_probe->taken();
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back().msg_type, "note");
}

TEST_F(NodeServerTest, PathsWithoutAnActorFailWithTheirErrors) {
  struct Case {
    std::string path;
    std::string mode;
    KorvaneError error;
  };
  // An empty id or name still fails as not found with empty text; a trailing slash and a change of
  // letter case are not normalised away; /health and /actor/x fall outside /actors/ and /named/,
  // so a POST there is an invalid actor path; and an id with an extra 0 appended matches no actor.
  const Case cases[] = {
      {"/actors/", "ask", RuntimeError::actor_not_found("")},
      {"/named/", "tell", RuntimeError::named_actor_not_found("")},
      {"/named/services/echo/", "ask", RuntimeError::named_actor_not_found("services/echo/")},
      {"/named/Services/Echo", "ask", RuntimeError::named_actor_not_found("Services/Echo")},
      {"/health", "ask", RuntimeError::invalid_actor_path("/health")},
      {"/actor/x", "tell", RuntimeError::invalid_actor_path("/actor/x")},
      {"/actors/" + actor::to_string(named_id) + "0", "ask", RuntimeError::actor_not_found(actor::to_string(named_id) + "0")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto reply = request({"POST", c.path, {{"x-message-mode", c.mode}}, ""});
    // Each of these failures comes back as status 500 with the error's display text as the body.
    EXPECT_EQ(reply.status, 500);
    EXPECT_EQ(reply.body, c.error.display());
  }
  // An actor's own failure comes back as it is.
  auto failed = request({"POST", "/named/services/echo", {{"x-message-type", "fail"}}, ""});
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(failed.body, KorvaneError(RuntimeError::other("receive failed")).display());
}

TEST_F(NodeServerTest, OperatorDocumentsWithoutABackend) {
  const auto health = get_json("/health");
  EXPECT_EQ(health["node_id"], actor::to_string(system->node_id()));
  EXPECT_EQ(health["actors_count"], 2);
  // With no cluster backend the cluster field is null and named_actors holds only the locally
  // registered name.
  EXPECT_TRUE(health["cluster"].is_null());
  EXPECT_EQ(health["named_actors"], json::parse(R"([{"actor_name":"services/echo","path":"services/echo"}])"));
  for (const auto& entry : health["actors"]) {
    EXPECT_TRUE(entry["local_id"].is_string());
    if (entry["local_id"] == actor::to_string(named_id)) {
      EXPECT_EQ(entry["name"], "services/echo");
      EXPECT_EQ(entry["named_path"], "services/echo");
      EXPECT_EQ(entry["metadata"], json::parse(R"({"role":"echo"})"));
    } else {
      // An anonymous actor is listed under its id text and has no named_path key.
      EXPECT_EQ(entry["name"], actor::to_string(anonymous_id));
      EXPECT_FALSE(entry.contains("named_path"));
    }
    EXPECT_EQ(entry["stats"].size(), 3u);
  }
  // Keys in byte order, compact.
  const auto raw = request({"GET", "/health", {}, ""}).body;
  EXPECT_EQ(raw.rfind("{\"actors\":[", 0), 0u);
  EXPECT_NE(raw.find("],\"actors_count\":2,\"cluster\":null,\"named_actors\":["), std::string::npos);
  // Parsing and dumping again reproduces the raw body only if it was already compact with keys in
  // sorted order, as nlohmann's default object keeps them.
  EXPECT_EQ(raw, json::parse(raw).dump());

  EXPECT_EQ(get_json("/actors"), json::array());
  EXPECT_EQ(get_json("/actors/?all=true"), json::array());
  // Without a backend the member list holds only this node, Alive, with no address field.
  EXPECT_EQ(get_json("/cluster/members"),
            json::array({json{{"node_id", actor::to_string(system->node_id())}, {"status", "Alive"}}}));

  // With no backend the head API fails with cluster_not_initialized, while gossip is accepted with
  // an empty body.
  auto head = request({"GET", "/cluster/head/sync", {}, ""});
  EXPECT_EQ(head.status, 500);
  EXPECT_EQ(head.body, KorvaneError(RuntimeError::cluster_not_initialized()).display());
  auto gossip = request({"POST", "/cluster/gossip", {}, "x"});
  EXPECT_EQ(gossip.status, 200);
  EXPECT_EQ(gossip.body, "");
}

// A gossip transport that reaches nobody.
class NowhereTransport final : public cluster::GossipTransport {
 public:
  // Every send fails with connection_failed, so the backend never gets an answer from a peer.
  Task<Result<std::optional<Bytes>>> send_gossip(SocketAddr peer, Bytes) override {
    co_return RuntimeError::connection_failed(to_string(peer), "nowhere");
  }
};

TEST_F(NodeServerTest, GossipThatDoesNotDecodeIsAServerError) {
  auto gossip = std::make_shared<cluster::backends::GossipBackend>(system->node_id(), addr,
                                                                   std::make_shared<NowhereTransport>(),
                                                                   system::GossipConfig{});
  *run(system->cluster()->write()) = gossip;
  // "x" does not decode as a gossip message, so the reply is a 500 whose text carries the
  // serialization error.
  auto bad = request({"POST", "/cluster/gossip", {}, "x"});
  EXPECT_EQ(bad.status, 500);
  EXPECT_EQ(bad.body.rfind("Runtime error: Serialization error: ", 0), 0u) << bad.body;
  // A Meet from a made-up node 7 decodes, and the non-empty body shows the backend answered it.
  const auto meet = cluster::encode_gossip(cluster::Meet{NodeId(7), addr, 0});
  auto good = request({"POST", "/cluster/gossip", {}, std::string(meet.begin(), meet.end())});
  EXPECT_EQ(good.status, 200);
  EXPECT_FALSE(good.body.empty()) << "a Meet is answered with a Pong";
}

// The documents that come from the naming backend: which named records the
// actor list shows, the members with their ids as text, the member counts.
TEST_F(SystemTest, DocumentsFromTheNamingBackend) {
  auto naming = std::make_shared<NamingDouble>(system->node_id(), system->addr());
  *run(system->cluster()->write()) = naming;
  const NodeId other = NodeId::generate();
  naming->add_member(member_at(system->node_id(), "127.0.0.1:7000"));
  naming->add_member(member_at(other, "10.0.0.2:7000", MemberStatus::Suspect));
  const ActorId instance_id = system::ActorSystem::next_actor_id();
  auto with_details = cluster::NamedActorInfo::with_full_instance(
      path_of("actors/worker"), cluster::NamedActorInstance{system->node_id(), instance_id, {{"name", "renamed"}, {"zone", "a"}}});
  // Five records: a worker whose instance metadata overrides its name and adds a zone, a hidden
  // one under actors, a plain service, one living on the other node and one under system.
  const std::vector<cluster::NamedActorInfo> records = {
      with_details,
      cluster::NamedActorInfo::with_instance(path_of("actors/_hidden"), system->node_id()),
      cluster::NamedActorInfo::with_instance(path_of("services/plain"), system->node_id()),
      cluster::NamedActorInfo::with_instance(path_of("actors/elsewhere"), other),
      cluster::NamedActorInfo::with_instance(ActorPath::from_segments({"system", "core"}), system->node_id()),
  };
  naming->set_named_records(records);
  system::SystemMessageHandler handler(system);

  const json worker = {{"actor_id", actor::to_string(instance_id)}, {"name", "renamed"}, {"type", "user"}, {"zone", "a"}};
  const json plain = {{"name", "services/plain"}, {"type", "user"}};
  const json hidden = {{"name", "_hidden"}, {"type", "system"}};
  // The worker is listed with its actor id, its overriding name and its extra metadata; the hidden
  // record appears as type system under its last segment only when all is true; the record on the
  // other node and the one under system never appear.
  EXPECT_EQ(run(handler.actors_list(false)), json::array({worker, plain}));
  EXPECT_EQ(run(handler.actors_list(true)), json::array({worker, hidden, plain}));

  const auto members = run(handler.cluster_members());
  ASSERT_EQ(members.size(), 2u);
  // The second member is the Suspect one, now with its address, unlike the member list served
  // without a backend.
  EXPECT_EQ(members[1], json({{"addr", "10.0.0.2:7000"}, {"node_id", actor::to_string(other)}, {"status", "Suspect"}}));

  const auto health = run(handler.health_check());
  EXPECT_EQ(health["cluster"]["members_count"], 2);
  EXPECT_EQ(health["cluster"]["members"][1]["node_id"], actor::to_string(other));
  EXPECT_EQ(health["cluster"]["members"][1]["gossip_addr"], "10.0.0.2:7000");
  // The count covers all five records, including those the actor list leaves out.
  EXPECT_EQ(health["cluster"]["named_actors_count"], 5);
  EXPECT_EQ(health["cluster"]["named_actors"][0], json({{"instance_count", 1}, {"path", "actors/worker"}}));
  // The text served is compact with every object's keys in byte order. The
  // members come from the backend only after a wait: the text is not there
  // at once.
  const auto text = run(handler.health_json());
  EXPECT_EQ(std::string(text.begin(), text.end()), health.dump());
  EXPECT_FALSE(handler.health_json_now().has_value());

  const auto metrics = run(handler.prometheus_metrics());
  EXPECT_NE(metrics.find("Alive"), std::string::npos);
  EXPECT_NE(metrics.find("Suspect"), std::string::npos);
  // A node that is not a head node does not serve the head API.
  auto head = run(handler.handle_head_api("/cluster/head/sync", "GET", {}));
  ASSERT_TRUE(head.ok());
  EXPECT_FALSE(head.value().has_value());
}

// The value of one metric in the text (the line that starts with its name).
std::string metric_value(const std::string& text, const std::string& name) {
  // Each hit on the name counts only at the start of a line and only when followed by a space or a
  // label brace, so a comment line such as "# HELP korvane_x" or a longer metric that merely
  // starts with the name is skipped. The value is the text after the last space; an empty string
  // means the metric was not found.
  for (std::size_t at = 0; (at = text.find(name, at)) != std::string::npos; at += name.size()) {
    if (at != 0 && text[at - 1] != '\n') continue;
    const auto line = text.substr(at, text.find('\n', at) - at);
    if (line[name.size()] == ' ' || line[name.size()] == '{') return line.substr(line.rfind(' ') + 1);
  }
  return {};
}

TEST_F(NodeServerTest, MessageCountNeverFallsWhenActorsStop) {
  // These asks carry no message type and each one still counts toward the message total.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(request({"POST", "/named/services/echo", {}, "x"}).status, 200);
  auto metrics = request({"GET", "/metrics", {}, ""});
  EXPECT_EQ(metrics.headers["content-type"], "text/plain; version=0.0.4; charset=utf-8");
  EXPECT_EQ(metric_value(metrics.body, "korvane_messages_total"), "3");
  EXPECT_EQ(metric_value(metrics.body, "korvane_actors_total"), "2");

  // Stopping the named actor leaves the message total at 3, while live actors drop from 2 to 1 and
  // the created and stopped totals record both events.
  ASSERT_TRUE(run(system::stop_with_reason(*system, "services/echo", StopReason::normal())).ok());
  const auto after = request({"GET", "/metrics", {}, ""}).body;
  EXPECT_EQ(metric_value(after, "korvane_messages_total"), "3");
  EXPECT_EQ(metric_value(after, "korvane_actors_total"), "1");
  EXPECT_EQ(metric_value(after, "korvane_actors_created_total"), "2");
  EXPECT_EQ(metric_value(after, "korvane_actors_stopped_total"), "1");
}

// Any HTTP/2 client will do: the Debian curl, with prior knowledge.
std::pair<std::string, int> curl(const std::string& arguments) {
  // The -w option appends a newline and the HTTP status code after the body, so the last newline
  // separates the body from the code.
  const std::string command = "curl -s --max-time 10 --http2-prior-knowledge -w '\\n%{http_code}' " + arguments;
  std::string out;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[4096];
    std::size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
    ::pclose(pipe);
  }
  const auto split = out.rfind('\n');
  // With no newline, as when curl produced no output, the code is reported as 0.
  if (split == std::string::npos) return {out, 0};
  return {out.substr(0, split), std::atoi(out.c_str() + split + 1)};
}

TEST_F(NodeServerTest, AnswersCurl) {
  if (std::system("curl --version > /dev/null 2>&1") != 0) GTEST_SKIP() << "curl is not installed";
  const std::string base = "http://" + to_string(addr);
  const auto health = curl(base + "/health");
  EXPECT_EQ(health.second, 200);
  EXPECT_EQ(json::parse(health.first)["actors_count"], 2);
  const auto asked = curl("-X POST -H 'x-message-type: echo' --data-binary hello " + base + "/named/services/echo");
  EXPECT_EQ(asked, (std::pair<std::string, int>{"hello", 200}));
  EXPECT_EQ(curl("-X POST -H 'x-message-mode: tell' --data-binary t " + base + "/named/services/echo").second, 202);
  // A HEAD request to /health is refused with 405, and a GET to an unknown path gets 405 with a
  // plain text body.
  EXPECT_EQ(curl("-I " + base + "/health").second, 405);
  EXPECT_EQ(curl(base + "/nowhere"), (std::pair<std::string, int>{"Method not allowed", 405}));
}

}  // namespace
}  // namespace korvane::test
