// Real nodes for tests: nodes in this process built by ActorSystem::create,
// node programs run as child processes, and what tests ask of both.
#pragma once

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "cluster/gossip_network.hpp"
#include "core/cluster/backends/gossip.hpp"
#include "core/cluster/backends/head.hpp"
#include "core/system/actor_system.hpp"
#include "core/system/lifecycle.hpp"
#include "core/system/operations.hpp"
#include "core/system/spawn_builder.hpp"
#include "support/async.hpp"
#include "support/h2_client.hpp"

extern char** environ;

namespace korvane::test {

using actor::ActorPath;
using actor::Message;
using actor::NodeId;
using cluster::NodeStatus;
using system::ActorSystem;
using system::SystemConfig;
using namespace std::chrono_literals;

// Gossip timings for nodes that talk over real sockets, on a machine that may
// be loaded: a silent peer is PFail after 0.8 s, Fail after 1.6 s and
// Tombstone after 2.5 s; a failed peer heard from again within 10 s recovers.
inline system::GossipConfig quick_gossip() {
  system::GossipConfig c;
  c.gossip_interval = 50ms;
  c.failure_check_interval = 50ms;
  c.join_retry_delay = 20ms;
  c.seed_rejoin_interval = 500ms;
  c.pfail_timeout = 800ms;
  c.fail_timeout = 1600ms;
  c.tombstone_timeout = 2500ms;
  c.removal_timeout = 60s;
  c.recovery_window = 10s;
  return c;
}

// The same timings as node program options.
inline std::vector<std::string> quick_gossip_options() {
  return {"--gossip-interval-ms", "50",  "--failure-check-ms", "50",    "--join-retry-ms", "20",
          "--seed-rejoin-ms",     "500", "--pfail-ms",         "800",   "--fail-ms",       "1600",
          "--tombstone-ms",       "2500", "--removal-ms",      "60000", "--recovery-ms",   "10000"};
}

// Head-node timings: a worker silent for 3 s is dropped at the head's next
// sweep (every 5 s, not configurable).
inline system::HeadNodeConfig quick_head() { return {200ms, 200ms, 3000ms}; }

inline std::vector<std::string> quick_head_options() {
  return {"--sync-ms", "200", "--heartbeat-ms", "200", "--heartbeat-timeout-ms", "3000"};
}

inline SocketAddr loopback(unsigned short port = 0) {
  return SocketAddr(boost::asio::ip::make_address_v4("127.0.0.1"), port);
}

// A loopback port that nothing listens on (bound for a moment, then let go).
inline SocketAddr unused_port() {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor acceptor(io, loopback());
  return acceptor.local_endpoint();
}

inline SystemConfig gossip_node(std::vector<SocketAddr> seeds = {}, SocketAddr addr = loopback()) {
  auto config = SystemConfig::with_addr(addr);
  config.gossip_config = quick_gossip();
  config.seed_nodes = std::move(seeds);
  return config;
}

inline SystemConfig head_mode_node(std::optional<SocketAddr> head, SocketAddr addr = loopback()) {
  auto config = SystemConfig::with_addr(addr);
  config.is_head_node = !head;
  config.head_addr = head;
  config.head_node_config = quick_head();
  return config;
}

// Answers every message with itself.
class EchoActor final : public actor::Actor {
 public:
  runtime::Task<Result<Message>> receive(Message message, actor::ActorContext&) override {
    co_return std::move(message);
  }
};

// The path with the form check alone, so that "system/core" is one too.
inline ActorPath path_of(std::string_view text) {
  return ActorPath::from_segments(std::get<std::vector<std::string>>(ActorPath::validate_path_components(text)));
}

// A node of this process, shut down when the test lets go of it.
class Node {
 public:
  explicit Node(SystemConfig config) {
    auto created = run(ActorSystem::create(std::move(config)));
    if (!created.ok()) {
      ADD_FAILURE() << created.error().display();
      return;
    }
    system_ = created.value();
  }
  ~Node() {
    if (system_) (void)run(system::shutdown(*system_));
  }
  Node(const Node&) = delete;
  Node& operator=(const Node&) = delete;

  explicit operator bool() const { return system_ != nullptr; }
  ActorSystem& operator*() const { return *system_; }
  ActorSystem* operator->() const { return system_.get(); }
  NodeId id() const { return system_->node_id(); }
  SocketAddr addr() const { return system_->addr(); }

  cluster::BackendHandle backend() const { return run(system_->cluster_opt()); }
  cluster::backends::GossipBackend* gossip() const {
    return cluster::backend_cast<cluster::backends::GossipBackend>(*backend());
  }
  cluster::backends::HeadNodeBackend* head_backend() const {
    return cluster::backend_cast<cluster::backends::HeadNodeBackend>(*backend());
  }

  // This node's gossip record of another node; none when unknown.
  std::optional<cluster::ClusterNode> record_of(NodeId other) const {
    using Record = std::optional<cluster::ClusterNode>;
    return run([](cluster::ClusterState& state, NodeId other) -> runtime::Task<Record> {
      auto table = co_await state.nodes.read();
      auto it = table->find(other);
      if (it == table->end()) co_return std::nullopt;
      co_return it->second.node;
    }(gossip()->cluster()->state(), other));
  }
  // This node's gossip view of another node; none when unknown.
  std::optional<NodeStatus> status_of(NodeId other) const {
    const auto record = record_of(other);
    if (!record) return std::nullopt;
    return record->status;
  }
  // How long ago this node last heard from another, by its gossip view.
  std::optional<std::chrono::milliseconds> silence_of(NodeId other) const {
    using LastSeen = std::optional<std::uint64_t>;
    const auto last_seen = run([](cluster::ClusterState& state, NodeId other) -> runtime::Task<LastSeen> {
      auto table = co_await state.nodes.read();
      auto it = table->find(other);
      if (it == table->end()) co_return std::nullopt;
      co_return it->second.node.last_seen;
    }(gossip()->cluster()->state(), other));
    if (!last_seen) return std::nullopt;
    const auto now = cluster::now_millis();
    return std::chrono::milliseconds(now > *last_seen ? now - *last_seen : 0);
  }
  std::vector<cluster::MemberInfo> members() const { return run(system::members(*system_)); }
  bool lists_alive(NodeId other) const {
    for (const auto& member : members()) {
      if (member.node_id == other) return member.status == cluster::MemberStatus::Alive;
    }
    return false;
  }
  std::size_t alive_count() const {
    std::size_t n = 0;
    for (const auto& member : members()) n += member.status == cluster::MemberStatus::Alive ? 1 : 0;
    return n;
  }
  // The members the backend gives as instances of the path.
  std::vector<NodeId> instances_of(const char* path) const {
    std::vector<NodeId> nodes;
    auto backend = this->backend();
    for (const auto& member : run(backend->get_named_actor_instances(path_of(path)))) nodes.push_back(member.node_id);
    return nodes;
  }

  Result<actor::ActorRef> spawn_echo(const char* path) const {
    system::ActorPtr echo = std::make_unique<EchoActor>();
    return run(system::spawning(*system_).path(path_of(path)).spawn(std::move(echo)));
  }
  // Asks whatever instance of the path resolution picks (on the given node
  // when one is named).
  Result<Message> ask(const char* path, std::string_view type, std::string_view body,
                      std::optional<NodeId> on = std::nullopt) const {
    auto ref = run(system_->resolve_named(path_of(path), on));
    if (!ref.ok()) return std::move(ref).error();
    return run(ref.value().send(Message::single(type, to_bytes(body))));
  }

 private:
  std::shared_ptr<ActorSystem> system_;
};

// `count` gossip nodes with the given timings, the first the seed of the
// others. A node that fails to start is reported by its constructor.
inline std::vector<std::unique_ptr<Node>> gossip_nodes(std::size_t count, const system::GossipConfig& timings) {
  std::vector<std::unique_ptr<Node>> nodes;
  for (std::size_t i = 0; i < count; ++i) {
    auto config = gossip_node(nodes.empty() ? std::vector<SocketAddr>{} : std::vector<SocketAddr>{nodes.front()->addr()});
    config.gossip_config = timings;
    nodes.push_back(std::make_unique<Node>(std::move(config)));
    if (!*nodes.back()) break;
  }
  return nodes;
}

inline std::string reply_text(const Result<Message>& reply) {
  if (!reply.ok()) return "error: " + reply.error().display();
  const auto* single = reply.value().as_single();
  return single == nullptr ? "stream" : std::string(single->data.begin(), single->data.end());
}

// One GET over a fresh HTTP/2 connection; its body as JSON (null on failure).
inline nlohmann::json get_json(SocketAddr addr, std::string path) {
  return run([](SocketAddr addr, std::string path) -> runtime::Task<nlohmann::json> {
    auto client = co_await H2TestClient::connect(addr);
    if (!client) co_return nullptr;
    H2Request request;
    request.path = std::move(path);
    auto reply = co_await client->request(std::move(request));
    co_await client->close();
    if (reply.status != 200) co_return nullptr;
    co_return nlohmann::json::parse(reply.body, nullptr, false);
  }(addr, std::move(path)));
}

// The node program as a child process. It is killed when the test lets go of it.
class NodeProcess {
 public:
  // Starts the program and waits (at most 20 s) for its "listening" line. A
  // launcher, when given, is the command that runs the program (the program
  // and its options follow it); it must end in an exec of the program, so
  // that signals reach the node itself.
  explicit NodeProcess(const std::vector<std::string>& options, const std::vector<std::string>& launcher = {}) {
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) {
      ADD_FAILURE() << "pipe failed";
      return;
    }
    std::vector<std::string> args = launcher;
    args.push_back(KORVANE_NODE_PROGRAM);
    args.insert(args.end(), options.begin(), options.end());
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    const int spawned = posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    if (spawned != 0) {
      pid_ = -1;
      close(out[0]);
      ADD_FAILURE() << "cannot start " << argv[0];
      return;
    }
    out_ = out[0];
    read_address();
  }
  ~NodeProcess() {
    if (running()) signal(SIGKILL);
    if (pid_ > 0) (void)wait_exit(10s);
    if (out_ >= 0) close(out_);
  }
  NodeProcess(const NodeProcess&) = delete;
  NodeProcess& operator=(const NodeProcess&) = delete;

  bool started() const { return node_id_.has_value(); }
  SocketAddr addr() const { return addr_; }
  NodeId id() const { return *node_id_; }

  void signal(int sig) const { ::kill(pid_, sig); }
  bool running() const { return pid_ > 0 && !status_; }
  // The exit status, once the process has ended within the limit.
  std::optional<int> wait_exit(std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!status_) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        status_ = status;
        break;
      }
      if (std::chrono::steady_clock::now() >= until) return std::nullopt;
      std::this_thread::sleep_for(10ms);
    }
    return status_;
  }

 private:
  void read_address() {
    std::string text;
    const auto until = std::chrono::steady_clock::now() + 20s;
    while (text.find('\n', text.find("listening ")) == std::string::npos) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      pollfd fd{out_, POLLIN, 0};
      if (left.count() <= 0 || poll(&fd, 1, static_cast<int>(left.count())) <= 0) break;
      char buffer[512];
      const auto n = read(out_, buffer, sizeof buffer);
      if (n <= 0) break;
      text.append(buffer, static_cast<std::size_t>(n));
    }
    const auto at = text.find("listening ");
    const auto end = at == std::string::npos ? at : text.find('\n', at);
    if (end == std::string::npos) {
      ADD_FAILURE() << "the node program printed no address: " << text;
      return;
    }
    const std::string line = text.substr(at + 10, end - at - 10);
    const auto space = line.find(' ');
    auto addr = parse_socket_addr(line.substr(0, space));
    auto id = NodeId::parse(line.substr(space + 1));
    if (!addr || !id) {
      ADD_FAILURE() << "unreadable address line: " << line;
      return;
    }
    addr_ = *addr;
    node_id_ = *id;
  }

  pid_t pid_ = -1;
  int out_ = -1;
  SocketAddr addr_;
  std::optional<NodeId> node_id_;
  std::optional<int> status_;
};

inline std::vector<std::string> concat(std::vector<std::string> options, const std::vector<std::string>& more) {
  options.insert(options.end(), more.begin(), more.end());
  return options;
}

}  // namespace korvane::test
