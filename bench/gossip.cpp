// Gossip clusters of 3, 10 and 50 nodes in one process on 127.0.0.1, with the
// default timings: how long until every node sees every other Online after the
// joins, how long until a named actor spawned on one node resolves on every
// node, and the CPU each node costs per second once the cluster is quiet.
//
// References measured in the same run: the gossip interval the rounds follow
// (the times are also given in rounds) and the CPU of one node alone.
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>
#include <vector>

#include "core/cluster/backends/gossip.hpp"
#include "core/runtime/runtime.hpp"
#include "core/system/actor_system.hpp"
#include "core/system/lifecycle.hpp"
#include "core/system/spawn_builder.hpp"

namespace {

using namespace korvane;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using system::ActorSystem;
using Nodes = std::vector<std::shared_ptr<ActorSystem>>;

class Echo final : public actor::Actor {
 public:
  runtime::Task<Result<actor::Message>> receive(actor::Message m, actor::ActorContext&) override {
    co_return std::move(m);
  }
};

double cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  const auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

double since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

std::shared_ptr<ActorSystem> start_node(std::vector<SocketAddr> seeds) {
  auto config = system::SystemConfig::standalone();
  config.seed_nodes = std::move(seeds);
  auto node = runtime::block_on(ActorSystem::create(std::move(config)));
  if (!node.ok()) {
    std::fprintf(stderr, "node start failed: %s\n", node.error().display().c_str());
    std::exit(1);
  }
  return node.value();
}

// Whether the node's view holds every node of the cluster, each Online.
runtime::Task<bool> sees_all_online(std::shared_ptr<ActorSystem> node, std::shared_ptr<const Nodes> nodes) {
  auto backend = co_await node->cluster_opt();
  auto& state = cluster::backend_cast<cluster::backends::GossipBackend>(*backend)->cluster()->state();
  auto table = co_await state.nodes.read();
  for (const auto& other : *nodes) {
    auto it = table->find(other->node_id());
    if (it == table->end() || it->second.node.status != cluster::NodeStatus::Online) co_return false;
  }
  co_return true;
}

runtime::Task<bool> resolves(std::shared_ptr<ActorSystem> node, actor::ActorPath path) {
  auto ref = co_await node->resolve_named(std::move(path), std::nullopt);
  co_return ref.ok();
}

// Polls every 5 ms until each node passes the probe; the seconds it took.
template <class Probe>
double until_every_node(const Nodes& nodes, Probe probe, Clock::time_point start, double limit_seconds = 120) {
  std::vector<bool> done(nodes.size(), false);
  for (;;) {
    bool all = true;
    for (std::size_t i = 0; i < nodes.size(); ++i) {
      if (!done[i]) done[i] = runtime::block_on(probe(nodes[i]));
      all = all && done[i];
    }
    if (all) return since(start);
    if (since(start) > limit_seconds) {
      std::fprintf(stderr, "no convergence within %.0f s\n", limit_seconds);
      std::exit(1);
    }
    std::this_thread::sleep_for(5ms);
  }
}

double quiet_cpu_per_node(std::size_t count, std::chrono::seconds window) {
  const double cpu_before = cpu_seconds();
  std::this_thread::sleep_for(window);
  return (cpu_seconds() - cpu_before) / static_cast<double>(count) / static_cast<double>(window.count());
}

runtime::Task<void> stop_node(std::shared_ptr<ActorSystem> node) { (void)co_await system::shutdown(*node); }

// All at once: each shutdown waits for its actors.
void shut_down(Nodes& nodes) {
  std::vector<runtime::TaskHandle> stopping;
  for (auto& node : nodes) stopping.push_back(runtime::spawn(stop_node(node)));
  for (const auto& stop : stopping) runtime::block_on(stop.join());
  nodes.clear();
}

void measure(std::size_t count, double interval_s) {
  Nodes nodes;
  const auto start = Clock::now();
  nodes.push_back(start_node({}));
  const std::vector<SocketAddr> seeds = {nodes.front()->addr()};
  for (std::size_t i = 1; i < count; ++i) nodes.push_back(start_node(seeds));
  const double joins = since(start);
  const auto joined = Clock::now();
  auto all = std::make_shared<const Nodes>(nodes);
  const double online = until_every_node(
      nodes, [&](const std::shared_ptr<ActorSystem>& n) { return sees_all_online(n, all); }, joined);

  const auto path = actor::ActorPath::parse("bench/echo").value();
  const auto spawned_at = Clock::now();
  system::ActorPtr echo = std::make_unique<Echo>();
  if (!runtime::block_on(system::spawning(*nodes.back()).path(path).spawn(std::move(echo))).ok()) std::exit(1);
  const double named = until_every_node(
      nodes, [&](const std::shared_ptr<ActorSystem>& n) { return resolves(n, path); }, spawned_at);

  const double cpu = quiet_cpu_per_node(count, 5s);
  std::printf("%3zu nodes: joins %6.3f s | all Online %6.3f s (%5.1f rounds) | named actor everywhere %6.3f s "
              "(%5.1f rounds) | quiet CPU %6.2f ms per node per s\n",
              count, joins, online, online / interval_s, named, named / interval_s, cpu * 1000);
  std::fflush(stdout);
  shut_down(nodes);
}

}  // namespace

int main(int argc, char** argv) {
  const double interval_s =
      std::chrono::duration<double>(system::GossipConfig{}.gossip_interval).count();
  std::printf("gossip clusters on 127.0.0.1, default timings (gossip every %.0f ms), %zu runtime threads\n",
              interval_s * 1000, runtime::Runtime::get().size());
  {
    Nodes alone = {start_node({})};
    std::printf("reference: one node alone, quiet CPU %6.2f ms per s\n", quiet_cpu_per_node(1, 3s) * 1000);
    shut_down(alone);
  }
  std::vector<std::size_t> sizes = {3, 10, 50};
  if (argc > 1) sizes = {std::strtoul(argv[1], nullptr, 10)};
  for (const auto size : sizes) measure(size, interval_s);
  return 0;
}
