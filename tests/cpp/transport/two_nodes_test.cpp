// Two nodes in one process, each with its actor system, its HTTP/2 transport
// and an in-memory naming service that knows both.
#include <atomic>
#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/system/message_handler.hpp"
#include "core/system/operations.hpp"
#include "core/transport/http2/remote_transport.hpp"
#include "core/transport/http2/transport.hpp"
#include "system/fixture.hpp"
#include "system/naming_double.hpp"
#include "transport/test_server.hpp"

namespace korvane::test {
namespace {

using namespace std::chrono_literals;
using transport::http2::Http2Config;
using transport::http2::Http2Transport;
using transport::http2::TlsConfig;

std::string text_of(const Bytes& bytes) { return std::string(as_text(bytes)); }

// A path with the form check alone ("system/core" included).
actor::ActorPath any_path(std::string_view text) {
  auto segments = actor::ActorPath::validate_path_components(text);
  return actor::ActorPath::from_segments(std::get<std::vector<std::string>>(std::move(segments)));
}

// Answers a message whose payload is a count N with a stream of N items
// ("item", one byte each, or 64 KiB each for the type "big").
class Streamer final : public actor::Actor {
 public:
  Task<Result<Message>> receive(Message message, ActorContext&) override {
    const int n = std::stoi(text_of(message.data()));
    const std::size_t size = message.msg_type() == "big" ? 64 * 1024 : 1;
    auto [tx, rx] = runtime::channel<actor::StreamItem>(32).value();
    runtime::spawn([](runtime::Sender<actor::StreamItem> tx, int n, std::size_t size) -> Task<void> {
      for (int i = 0; i < n; ++i) {
        const bool sent = co_await tx.send(Message::single("item", Bytes(size, static_cast<std::uint8_t>('a' + i % 26))));
        if (!sent) co_return;
      }
    }(std::move(tx), n, size));
    co_return Message::from_channel("items", std::move(rx));
  }
};

class Node {
 public:
  explicit Node(Http2Config config) {
    transport = Http2Transport::bind(*parse_socket_addr("127.0.0.1:0"), config).value();
    node_id = actor::NodeId::generate();
    naming = std::make_shared<NamingDouble>(node_id, transport->local_addr());
    system::ActorSystem::Components parts;
    parts.addr = transport->local_addr();
    parts.node_id = node_id;
    parts.registry = std::make_shared<system::ActorRegistry>();
    parts.cluster = std::make_shared<cluster::ClusterSlot>();
    parts.transport = transport;
    parts.cancel_token = token;
    system = system::ActorSystem::assemble(std::move(parts));
    run([](std::shared_ptr<cluster::ClusterSlot> slot, cluster::BackendHandle backend) -> Task<void> {
      auto held = co_await slot->write();
      *held = std::move(backend);
    }(system->cluster(), naming));
    transport->serve(std::make_shared<system::SystemMessageHandler>(system), token);
  }

  ~Node() {
    token.cancel();
    std::vector<runtime::TaskHandle> tasks;
    system->registry()->local_actors().for_each(
        [&](const actor::ActorId&, const system::LocalActorHandle& h) { tasks.push_back(h.join_handle); });
    for (auto& task : tasks) EXPECT_TRUE(run(task.join_for(std::chrono::seconds(10))));
    system->registry()->local_actors().clear();
  }

  MemberInfo member() const {
    return MemberInfo{node_id, transport->local_addr(), transport->local_addr(), MemberStatus::Alive, 0, std::nullopt};
  }

  ActorRef spawn(system::ActorPtr actor, std::optional<std::string> path = std::nullopt) {
    std::optional<actor::ActorPath> p;
    if (path) p = path_of(*path);
    return run(system->spawn_internal(system::ActorSource(std::move(actor)), std::move(p), {})).value();
  }

  // A reference, made on this node, to the path's instance on `host`.
  ActorRef resolve_on(const Node& host, const std::string& path) {
    naming->set_instances(path, {host.node_id});
    auto ref = run(system->resolve_named(any_path(path), std::nullopt));
    EXPECT_TRUE(ref.ok()) << ref.error().display();
    return std::move(ref).value();
  }

  runtime::CancellationToken token;
  actor::NodeId node_id;
  std::shared_ptr<Http2Transport> transport;
  std::shared_ptr<NamingDouble> naming;
  std::shared_ptr<system::ActorSystem> system;
};

Http2Config node_config(std::optional<std::string> passphrase) {
  Http2Config config;
  if (passphrase) config.tls = TlsConfig::from_passphrase(*passphrase).value();
  config.connect_timeout = 2s;
  config.request_timeout = 5s;
  return config;
}

// Limits for tests whose checks are not about time: room for a loaded machine,
// where a handshake or an answer may take seconds.
Http2Config roomy_config() {
  Http2Config config;
  config.connect_timeout = 30s;
  config.request_timeout = 60s;
  return config;
}

// Two nodes that know each other.
struct Pair {
  explicit Pair(std::optional<std::string> passphrase, std::optional<std::string> other = std::nullopt)
      : Pair(node_config(passphrase), node_config(other ? other : passphrase)) {}
  Pair(const Http2Config& a_config, const Http2Config& b_config) : a(a_config), b(b_config) {
    for (Node* n : {&a, &b}) {
      n->naming->add_member(a.member());
      n->naming->add_member(b.member());
    }
  }
  Node a;
  Node b;
};

std::vector<std::string> drain(Message& message) {
  std::vector<std::string> items;
  auto* stream = message.as_stream();
  if (stream == nullptr) return {"single:" + message.msg_type() + "=" + text_of(message.data())};
  while (auto item = run(stream->items.recv())) {
    items.push_back(item->ok() ? item->value().msg_type() + "=" + text_of(item->value().data())
                               : "error:" + item->error().display());
  }
  return items;
}

Message stream_of(std::vector<std::string> items) {
  auto [tx, rx] = runtime::channel<actor::StreamItem>(items.size() + 1).value();
  for (auto& item : items) (void)tx.try_send(Message::single("part", to_bytes(item)));
  return Message::from_channel("parts", std::move(rx));
}

TEST(TwoNodes, AskTellAndStreamByNameAndById) {
  for (std::optional<std::string> passphrase : {std::optional<std::string>(), std::optional<std::string>("shared")}) {
    SCOPED_TRACE(passphrase ? "mutual TLS" : "plain");
    Pair nodes(passphrase);
    auto probe = std::make_shared<Probe>();
    nodes.a.spawn(instance_of(probe), "services/echo");
    nodes.a.spawn(std::make_unique<Streamer>(), "services/streamer");
    const auto anonymous = nodes.a.spawn(instance_of(probe)).actor_id();

    ActorRef echo = nodes.b.resolve_on(nodes.a, "services/echo");
    ASSERT_EQ(echo.remote_addr(), nodes.a.transport->local_addr());
    auto reply = run(echo.send(text("echo", "hi")));
    ASSERT_TRUE(reply.ok()) << reply.error().display();
    EXPECT_EQ(drain(reply.value()), std::vector<std::string>{"single:=hi"});  // the reply's type does not travel

    ASSERT_TRUE(run(echo.send_oneway(text("told", "x"))).ok());
    EXPECT_TRUE(eventually([&] { return probe->received.load() == 2; }));

    nodes.b.naming->record_actor(anonymous, nodes.a.node_id);
    auto by_id = run(nodes.b.system->actor_ref(anonymous));
    ASSERT_TRUE(by_id.ok()) << by_id.error().display();
    auto id_reply = run(by_id->send(text("echo", "by id")));
    ASSERT_TRUE(id_reply.ok()) << id_reply.error().display();
    EXPECT_EQ(drain(id_reply.value()), std::vector<std::string>{"single:=by id"});

    ActorRef streamer = nodes.b.resolve_on(nodes.a, "services/streamer");
    auto streamed = run(streamer.send(text("count", "3")));
    ASSERT_TRUE(streamed.ok()) << streamed.error().display();
    EXPECT_EQ(streamed->msg_type(), "");
    EXPECT_EQ(drain(streamed.value()), (std::vector<std::string>{"item=a", "item=b", "item=c"}));

    // A stream message goes out streamed; the echo actor hands it back streamed.
    auto echoed = run(echo.send(stream_of({"one", "two"})));
    ASSERT_TRUE(echoed.ok()) << echoed.error().display();
    EXPECT_EQ(drain(echoed.value()), (std::vector<std::string>{"part=one", "part=two"}));
  }
}

TEST(TwoNodes, StreamedRequestToTheSystemActor) {
  Pair nodes(std::nullopt);
  ASSERT_TRUE(run(system::start_system_actor(*nodes.a.system)).ok());
  ActorRef core = nodes.b.resolve_on(nodes.a, "system/core");
  auto health = run(core.send(text("SystemMessage", R"({"type":"HealthCheck"})")));
  ASSERT_TRUE(health.ok()) << health.error().display();
  EXPECT_NE(text_of(health->data()).find(R"("type":"Health")"), std::string::npos);
  auto streamed = run(core.send(stream_of({R"({"type":"HealthCheck"})"})));
  ASSERT_TRUE(streamed.ok()) << streamed.error().display();
  ASSERT_TRUE(streamed->is_single());
  EXPECT_NE(text_of(streamed->data()).find("Stream messages not supported by SystemActor"), std::string::npos);
}

// Node a serves "services/echo" and "services/streamer"; the references are
// made on node b.
struct StreamingPair {
  ActorRef serve(system::ActorPtr actor, const std::string& path) {
    nodes.a.spawn(std::move(actor), path);
    return nodes.b.resolve_on(nodes.a, path);
  }
  Pair nodes{roomy_config(), roomy_config()};
  std::shared_ptr<Probe> probe = std::make_shared<Probe>();
  ActorRef echo = serve(instance_of(probe), "services/echo");
  ActorRef streamer = serve(std::make_unique<Streamer>(), "services/streamer");
};

// Streamed replies dropped half-way free their streams and their credit: the
// pooled connection then carries 200 more asks.
TEST(TwoNodes, StreamedReplyCancelledHalfWayFreesItsStream) {
  StreamingPair pair;
  auto& nodes = pair.nodes;
  ActorRef& streamer = pair.streamer;
  for (int round = 0; round < 4; ++round) {
    auto reply = run(streamer.send(text("big", "200")));  // 12.5 MiB
    ASSERT_TRUE(reply.ok()) << reply.error().display();
    for (int i = 0; i < 2; ++i) {
      auto item = run(reply->as_stream()->items.recv());
      ASSERT_TRUE(item && item->ok());
    }
  }
  // The asks go one after another from one task: a loaded machine pays the
  // hand-offs of the asks, not one more to this thread and back for each.
  const std::string failed = run([](ActorRef echo) -> Task<std::string> {
    for (int i = 0; i < 200; ++i) {
      auto reply = co_await echo.send(text("echo", std::to_string(i)));
      if (!reply.ok()) co_return std::to_string(i) + ": " + reply.error().display();
    }
    co_return "";
  }(pair.echo), 100s);
  ASSERT_EQ(failed, "");
  auto pooled = run(nodes.b.transport->client()->pool()->host_state(nodes.a.transport->local_addr()));
  ASSERT_TRUE(pooled);
  EXPECT_EQ(pooled->connections, 1u);
}

// Streamed replies held unread stall neither their connection nor other
// callers: asks to the same node are answered meanwhile, and the held
// replies, read afterwards, come whole.
TEST(TwoNodes, HeldStreamedRepliesLeaveAsksAnswered) {
  StreamingPair pair;
  ActorRef& streamer = pair.streamer;
  ActorRef& echo = pair.echo;
  std::vector<Message> held;
  for (int i = 0; i < 3; ++i) {
    auto reply = run(streamer.send(text("big", "100")));  // 6.25 MiB each
    ASSERT_TRUE(reply.ok()) << reply.error().display();
    held.push_back(std::move(reply).value());
  }
  for (int i = 0; i < 40; ++i) {
    auto reply = run(echo.send(text("echo", std::to_string(i))));
    ASSERT_TRUE(reply.ok()) << i << ": " << reply.error().display();
  }
  for (auto& message : held) {
    const auto items = drain(message);
    ASSERT_EQ(items.size(), 100u);
    for (const auto& item : items) ASSERT_EQ(item.size(), 5 + 64 * 1024) << item.substr(0, 80);
  }
}

TEST(TwoNodes, PassphraseMismatchIsAClearTlsFailure) {
  Pair nodes(std::string("one passphrase"), std::string("another passphrase"));
  auto probe = std::make_shared<Probe>();
  nodes.a.spawn(instance_of(probe), "services/echo");
  ActorRef echo = nodes.b.resolve_on(nodes.a, "services/echo");
  auto reply = run(echo.send(text("echo", "hi")));
  ASSERT_FALSE(reply.ok());
  EXPECT_NE(reply.error().display().find("TLS error: "), std::string::npos) << reply.error().display();
  EXPECT_EQ(probe->received.load(), 0);
}

// Counts its calls and fails each with an error of its own.
class Raising final : public actor::Actor {
 public:
  explicit Raising(std::shared_ptr<std::atomic<int>> calls) : calls_(std::move(calls)) {}
  Task<Result<Message>> receive(Message, ActorContext&) override {
    ++*calls_;
    co_return KorvaneError(ActorError(SystemError{"refused by the actor", false}));
  }

 private:
  std::shared_ptr<std::atomic<int>> calls_;
};

// The actor ran and answered: its error comes back once, and the actor is not
// run again on the caller's behalf, whichever way the ask travels.
TEST(TwoNodes, AnActorThatFailsRunsOncePerAsk) {
  Pair nodes(std::nullopt);
  auto calls = std::make_shared<std::atomic<int>>(0);
  nodes.a.spawn(std::make_unique<Raising>(calls), "services/raising");
  auto remote = transport::http2::Http2RemoteTransport::new_named(
      nodes.b.transport->client(), nodes.a.transport->local_addr(), path_of("services/raising"));
  auto asked = run(remote->request(actor::ActorId(), "t", to_bytes("x")));
  ASSERT_FALSE(asked.ok());
  EXPECT_NE(asked.error().display().find("Actor error: System error: refused by the actor"), std::string::npos)
      << asked.error().display();
  EXPECT_EQ(calls->load(), 1);
  ActorRef ref = nodes.b.resolve_on(nodes.a, "services/raising");
  EXPECT_FALSE(run(ref.send(text("t", "x"))).ok());
  EXPECT_EQ(calls->load(), 2);
}

// 64 tasks on every runtime context share one remote reference: each ask gets
// its own answer, and the actor sees every message exactly once.
TEST(TwoNodes, ConcurrentAsksNoneLostOrDuplicated) {
  Pair nodes(std::nullopt);
  auto probe = std::make_shared<Probe>();
  nodes.a.spawn(instance_of(probe), "services/echo");
  ActorRef echo = nodes.b.resolve_on(nodes.a, "services/echo");
  constexpr int kTasks = 64;
  constexpr int kPerTask = 157;
  std::atomic<int> done{0};
  std::atomic<int> wrong{0};
  std::vector<runtime::TaskHandle> tasks;
  for (int t = 0; t < kTasks; ++t) {
    tasks.push_back(runtime::spawn(runtime::Runtime::get().executor(static_cast<std::size_t>(t)),
                                   [](ActorRef echo, int t, std::atomic<int>& done,
                                      std::atomic<int>& wrong) -> Task<void> {
                                     for (int i = 0; i < kPerTask; ++i) {
                                       const std::string payload = std::to_string(t) + "/" + std::to_string(i);
                                       auto reply = co_await echo.send(text("echo", payload));
                                       if (!reply.ok() || text_of(reply->data()) != payload) {
                                         if (wrong++ == 0 && !reply.ok()) ADD_FAILURE() << reply.error().display();
                                       }
                                     }
                                     ++done;
                                   }(echo, t, done, wrong)));
  }
  ASSERT_TRUE(eventually([&] { return done.load() == kTasks; }, 60s));
  EXPECT_EQ(wrong.load(), 0);
  const auto seen = probe->taken();
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(kTasks * kPerTask));
  std::set<std::string> distinct;
  for (const auto& m : seen) distinct.insert(text_of(m.data));
  EXPECT_EQ(distinct.size(), seen.size());
}

}  // namespace
}  // namespace korvane::test
