// Gossip nodes connected in memory: each node's transport hands the encoded
// message straight to the receiving node's gossip endpoint. Nodes can be cut
// off (every send to or from them fails at once), black-holed (sends to them
// hang for a while, as an unanswered connect would, or until they are
// restored, then fail), held (sends to them wait until they are released,
// as to a process that does not read, and then reach them) or slowed down
// (messages of the kinds chosen reach them after a delay). Every send is
// recorded with the order in which it began and ended.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "core/cluster/backends/gossip.hpp"
#include "core/cluster/gossip_endpoint.hpp"
#include "core/runtime/runtime.hpp"
#include "support/async.hpp"

namespace korvane::test {

using actor::NodeId;
using cluster::ClusterSlot;
using cluster::GossipConfig;
using cluster::backends::GossipBackend;

// Timings short enough for tests, in the proportions of the defaults.
inline GossipConfig fast_gossip() {
  GossipConfig c;
  c.gossip_interval = std::chrono::milliseconds(20);
  c.failure_check_interval = std::chrono::milliseconds(20);
  c.join_retry_delay = std::chrono::milliseconds(10);
  c.seed_rejoin_interval = std::chrono::milliseconds(200);
  c.pfail_timeout = std::chrono::milliseconds(400);
  c.fail_timeout = std::chrono::milliseconds(400);
  c.tombstone_timeout = std::chrono::milliseconds(1200);
  c.removal_timeout = std::chrono::seconds(60);
  c.recovery_window = std::chrono::milliseconds(800);
  return c;
}

inline SocketAddr local_port(unsigned short port) {
  return SocketAddr(boost::asio::ip::make_address_v4("127.0.0.1"), port);
}

class GossipNetwork : public std::enable_shared_from_this<GossipNetwork> {
 public:

  ~GossipNetwork() { closing_.cancel(); }

  // A transport for the node at `from`; it does not keep the network alive.
  std::shared_ptr<cluster::GossipTransport> transport_for(SocketAddr from) {
    return std::make_shared<Link>(weak_from_this(), from);
  }

  void attach(SocketAddr addr, std::shared_ptr<ClusterSlot> slot) {
    std::lock_guard lock(mu_);
    slots_[addr] = std::move(slot);
  }
  void cut_off(SocketAddr addr) {
    std::lock_guard lock(mu_);
    cut_off_.insert(addr);
  }
  // Sends to the node hang for the delay, or until it is restored, then fail.
  void blackhole(SocketAddr addr, std::chrono::milliseconds delay) {
    std::lock_guard lock(mu_);
    blackholed_[addr] = runtime::CancellationToken();
    blackhole_delay_ = delay;
  }
  // Sends to the node wait until it is released, then reach it.
  void hold(SocketAddr addr) {
    std::lock_guard lock(mu_);
    held_[addr] = runtime::CancellationToken();
  }
  void release(SocketAddr addr) {
    std::lock_guard lock(mu_);
    if (auto it = held_.find(addr); it != held_.end()) {
      it->second.cancel();
      held_.erase(it);
    }
  }
  // Messages of the given kinds (variant indexes; every kind when none is
  // given) reach the node only after the delay.
  void slow_down(SocketAddr addr, std::chrono::milliseconds delay, std::set<std::size_t> kinds = {}) {
    std::lock_guard lock(mu_);
    slowed_[addr] = Slowed{delay, std::move(kinds)};
  }
  void restore(SocketAddr addr) {
    std::lock_guard lock(mu_);
    cut_off_.erase(addr);
    slowed_.erase(addr);
    if (auto it = blackholed_.find(addr); it != blackholed_.end()) {
      it->second.cancel();
      blackholed_.erase(it);
    }
  }
  // Every send so far: sender, target and the bytes, when it began, and its
  // place among the beginnings and ends of sends and the marks (one count).
  struct Sent {
    SocketAddr from;
    SocketAddr to;
    Bytes body;
    std::chrono::steady_clock::time_point at;
    std::size_t began = 0;
    std::optional<std::size_t> ended;  // answered or failed
    std::size_t kind() const { return cluster::decode_gossip(body).value().index(); }
  };
  std::vector<Sent> sent() const {
    std::lock_guard lock(mu_);
    return sent_;
  }
  void clear_sent() {
    std::lock_guard lock(mu_);
    sent_.clear();
  }
  // The next place in the order of sends: what began or ended before the
  // mark has a smaller place.
  std::size_t mark() {
    std::lock_guard lock(mu_);
    return ++order_;
  }

  runtime::Task<Result<std::optional<Bytes>>> deliver(SocketAddr from, SocketAddr to, Bytes body) {
    using namespace boost::asio::experimental::awaitable_operators;
    std::shared_ptr<ClusterSlot> slot;
    bool refused = false;
    std::optional<runtime::CancellationToken> hang;
    std::optional<runtime::CancellationToken> held;
    std::chrono::milliseconds delay{};
    std::chrono::milliseconds slow{};
    std::size_t index = 0;
    std::size_t began = 0;
    {
      std::lock_guard lock(mu_);
      index = sent_.size();
      began = ++order_;
      sent_.push_back(Sent{from, to, body, std::chrono::steady_clock::now(), began, std::nullopt});
      refused = cut_off_.contains(from) || cut_off_.contains(to);
      if (auto it = blackholed_.find(to); it != blackholed_.end()) hang = it->second;
      if (auto it = held_.find(to); it != held_.end()) held = it->second;
      delay = blackhole_delay_;
      if (auto it = slowed_.find(to); it != slowed_.end()) {
        const auto kind = sent_.back().kind();
        if (it->second.kinds.empty() || it->second.kinds.contains(kind)) slow = it->second.delay;
      }
      if (auto it = slots_.find(to); it != slots_.end()) slot = it->second;
    }
    // Notes the end of the send, whichever way it ends (unless the record
    // was cleared meanwhile).
    struct Ended {
      GossipNetwork& network;
      std::size_t index;
      std::size_t began;
      ~Ended() {
        std::lock_guard lock(network.mu_);
        auto& sent = network.sent_;
        if (index < sent.size() && sent[index].began == began) sent[index].ended = ++network.order_;
      }
    } ended{*this, index, began};
    if (held) {
      (void)co_await (closing_.cancelled() || held->cancelled());
      refused = closing_.is_cancelled();
    }
    if (hang) {
      boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, delay);
      (void)co_await (closing_.cancelled() || hang->cancelled() || timer.async_wait(boost::asio::use_awaitable));
      refused = true;
    } else if (slow.count() > 0) {
      boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, slow);
      (void)co_await (closing_.cancelled() || timer.async_wait(boost::asio::use_awaitable));
    }
    if (refused || !slot) co_return RuntimeError::connection_failed(korvane::to_string(to), "Connection refused");
    auto reply = co_await cluster::handle_gossip_request(*slot, std::move(body), from);
    if (!reply.ok()) {
      co_return RuntimeError::invalid_response("status 500 Internal Server Error: " + reply.error().display());
    }
    co_return reply;
  }

 private:
  class Link final : public cluster::GossipTransport {
   public:
    Link(std::weak_ptr<GossipNetwork> network, SocketAddr from) : network_(std::move(network)), from_(from) {}
    runtime::Task<Result<std::optional<Bytes>>> send_gossip(SocketAddr peer, Bytes body) override {
      auto network = network_.lock();
      if (!network) co_return RuntimeError::connection_failed(korvane::to_string(peer), "network gone");
      co_return co_await network->deliver(from_, peer, std::move(body));
    }

   private:
    std::weak_ptr<GossipNetwork> network_;
    SocketAddr from_;
  };

  struct Slowed {
    std::chrono::milliseconds delay;
    std::set<std::size_t> kinds;
  };

  mutable std::mutex mu_;
  std::chrono::milliseconds blackhole_delay_{};
  std::map<SocketAddr, std::shared_ptr<ClusterSlot>> slots_;
  std::set<SocketAddr> cut_off_;
  std::map<SocketAddr, runtime::CancellationToken> blackholed_;  // restoring cancels the token
  std::map<SocketAddr, runtime::CancellationToken> held_;        // releasing cancels the token
  std::map<SocketAddr, Slowed> slowed_;
  std::vector<Sent> sent_;
  std::size_t order_ = 0;
  runtime::CancellationToken closing_;
};

// One gossip node on the network, with its slot and its token.
struct GossipNode {
  NodeId id;
  SocketAddr addr;
  std::shared_ptr<GossipBackend> backend;
  std::shared_ptr<ClusterSlot> slot;
  runtime::CancellationToken token;

  GossipNode(GossipNetwork& network, unsigned short port, GossipConfig config = fast_gossip())
      : id(NodeId::generate()), addr(local_port(port)) {
    backend = std::make_shared<GossipBackend>(id, addr, network.transport_for(addr), std::move(config));
    slot = std::make_shared<ClusterSlot>(backend);
    network.attach(addr, slot);
  }
  ~GossipNode() { token.cancel(); }

  cluster::GossipCluster& cluster() const { return *backend->cluster(); }
  cluster::ClusterState& state() const { return backend->cluster()->state(); }

  // This node's record of another node; none when unknown.
  std::optional<cluster::ClusterNode> record_of(NodeId other) const {
    return run([](const GossipNode* self, NodeId other) -> runtime::Task<std::optional<cluster::ClusterNode>> {
      auto table = co_await self->state().nodes.read();
      auto it = table->find(other);
      if (it == table->end()) co_return std::nullopt;
      co_return it->second.node;
    }(this, other));
  }
  // This node's view of another node's status; none when unknown.
  std::optional<cluster::NodeStatus> status_of(NodeId other) const {
    const auto record = record_of(other);
    if (!record) return std::nullopt;
    return record->status;
  }
  std::size_t instance_count(const char* path) const {
    return run([](const GossipNode* self, std::string path) -> runtime::Task<std::size_t> {
      auto members = co_await self->backend->get_named_actor_instances(actor::ActorPath::parse(path).value());
      co_return members.size();
    }(this, path));
  }
};

}  // namespace korvane::test
