#include "core/cluster/gossip.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <unordered_set>
#include <utility>

#include "core/cluster/periodic.hpp"
#include "core/log.hpp"
#include "core/random.hpp"
#include "core/runtime/runtime.hpp"

namespace korvane::cluster {
namespace {

constexpr std::string_view kTarget = "korvane_actor::cluster::gossip";

std::uint64_t whole_millis(std::chrono::nanoseconds d) {
  return d.count() <= 0 ? 0 : static_cast<std::uint64_t>(d.count()) / 1'000'000;
}

std::string list_text(const std::vector<SocketAddr>& addrs) {
  std::string text = "[";
  for (std::size_t i = 0; i < addrs.size(); ++i) {
    if (i > 0) text += ", ";
    text += korvane::to_string(addrs[i]);
  }
  return text + "]";
}

using Pass = runtime::Task<void> (GossipCluster::*)();

// A background loop: one pass per tick until the token is cancelled.
runtime::Task<void> run_periodic(std::shared_ptr<GossipCluster> self, runtime::CancellationToken token,
                                 std::chrono::nanoseconds period, bool skip_first_tick, Pass pass,
                                 std::string_view farewell) {
  Ticker ticker(period);
  bool running = true;
  if (skip_first_tick) running = co_await ticker.tick(token);
  while (running) {
    running = co_await ticker.tick(token);
    if (running) co_await ((*self).*pass)();
  }
  KLOG_INFO(kTarget, farewell);
}

// Takes a peer out of the set of those with a ping under way when it ends.
struct InFlight {
  std::mutex& mu;
  std::set<SocketAddr>& keys;
  SocketAddr key;
  ~InFlight() {
    std::lock_guard lock(mu);
    keys.erase(key);
  }
};

}  // namespace

// A path whose renewed unregistration is queued for the peers; it leaves the
// set of those under way when the last peer's copy has been sent or dropped.
struct GossipCluster::Disowning final : PeerQueues::Hold {
  Disowning(const std::shared_ptr<GossipCluster>& cluster, std::string path)
      : cluster(cluster), path(std::move(path)) {}
  Disowning(const Disowning&) = delete;
  Disowning& operator=(const Disowning&) = delete;
  ~Disowning() override {
    if (auto self = cluster.lock()) {
      std::lock_guard lock(self->mu_);
      self->disowning_.erase(path);
    }
  }
  std::weak_ptr<GossipCluster> cluster;
  std::string path;
};

// A message of this node's that may not reach a peer after the node's
// farewell: not sent once the node has left.
struct GossipCluster::BeforeFarewell : PeerQueues::Hold {
  explicit BeforeFarewell(const std::shared_ptr<GossipCluster>& self) : cluster(self) {}
  bool still_wanted() const override {
    auto self = cluster.lock();
    return self && !self->has_left();
  }
  std::weak_ptr<GossipCluster> cluster;
};

// A registration of this node's, queued for the peers. Besides coming before
// the farewell or not at all, it is not sent once a removal of the instance
// it registers has been announced: a peer that got it before the removal
// would list a stopped instance in between, or for good when the peer is no
// longer sent the removal. Listed under its path until every peer's copy has
// been sent or dropped.
struct GossipCluster::Registration final : BeforeFarewell {
  Registration(const std::shared_ptr<GossipCluster>& self, std::string path, std::optional<ActorId> actor)
      : BeforeFarewell(self), path(std::move(path)), actor(actor) {
    std::lock_guard lock(self->mu_);
    self->registrations_.emplace(this->path, this);
  }
  Registration(const Registration&) = delete;
  Registration& operator=(const Registration&) = delete;
  ~Registration() override {
    auto self = cluster.lock();
    if (!self) return;
    std::lock_guard lock(self->mu_);
    auto [first, last] = self->registrations_.equal_range(path);
    for (auto it = first; it != last; ++it) {
      if (it->second == this) {
        self->registrations_.erase(it);
        break;
      }
    }
  }
  bool still_wanted() const override { return !superseded.load() && BeforeFarewell::still_wanted(); }

  const std::string path;
  const std::optional<ActorId> actor;  // none for a plain registration
  std::atomic<bool> superseded{false};
};

namespace {

// The key under which a peer's queue keeps the messages of one path, or of
// one actor, in order: none (the message goes alone) for the others.
std::string order_key(const GossipMessage& message) {
  if (const auto* r = std::get_if<NamedActorRegistered>(&message)) return r->path.as_str();
  if (const auto* u = std::get_if<NamedActorUnregistered>(&message)) return u->path.as_str();
  if (const auto* f = std::get_if<NamedActorFailed>(&message)) return f->path.as_str();
  if (const auto* a = std::get_if<ActorRegistered>(&message)) return "#" + actor::to_string(a->actor_id);
  if (const auto* a = std::get_if<ActorUnregistered>(&message)) return "#" + actor::to_string(a->actor_id);
  return {};
}

// This node's registration of its instance of the path, when the record lists
// this node; in detail when it holds the instance in detail.
std::optional<NamedActorRegistered> own_registration(const NamedActorInfo& record, NodeId self) {
  if (!record.instance_nodes.contains(self)) return std::nullopt;
  NamedActorRegistered message{record.path, self, std::nullopt, {}};
  if (auto own = record.instances.find(self); own != record.instances.end()) {
    message.actor_id = own->second.actor_id;
    message.metadata = own->second.metadata;
  }
  return message;
}

}  // namespace

// What a peer back from failure is told, made message by message as it goes
// out: first the removals it missed, each followed by the path's registration
// when this node hosts the path again; then a registration of every other
// path this node hosts. Each registration is made from the directory when it
// goes out, so that an instance removed meanwhile is not registered (its
// removal, announced since, follows in the peer's queue). Nothing is sent
// once the node has left. When a message of it does not reach the peer, it
// makes no more, and the peer is owed its removals again (and the names, as
// to every peer owed): the next round that finds the peer tells it anew.
// One at a time for each peer.
struct GossipCluster::Telling final : PeerQueues::Batch {
  Telling(const std::shared_ptr<GossipCluster>& self, NodeId peer, std::vector<MissedPeers::Removal> removals,
          std::shared_ptr<const std::vector<std::string>> hosted)
      : cluster(self),
        peer(peer),
        removals(std::move(removals)),
        hosted(std::move(hosted)),
        before_farewell(std::make_shared<const BeforeFarewell>(self)) {
    std::lock_guard lock(self->mu_);
    self->telling_.insert(peer);
  }
  Telling(const Telling&) = delete;
  Telling& operator=(const Telling&) = delete;
  ~Telling() override {
    auto self = cluster.lock();
    if (!self) return;
    std::lock_guard lock(self->mu_);
    self->telling_.erase(peer);
  }

  runtime::Task<std::optional<PeerQueues::Outgoing>> next() override {
    auto self = cluster.lock();
    if (!self || self->has_left() || self->stopped() || unsent_once.load()) co_return std::nullopt;
    const NodeId id = self->state_->local_node();
    if (registering) {
      auto message = std::move(*registering);
      registering.reset();
      co_return outgoing(GossipMessage(std::move(message)));
    }
    if (next_removal < removals.size()) {
      const auto& removal = removals[next_removal++];
      registering = co_await registration_of(*self, removal.path.as_str());
      if (registering) told.insert(removal.path.as_str());
      co_return outgoing(GossipMessage(NamedActorUnregistered{removal.path, id, removal.actor}));
    }
    while (next_hosted < hosted->size()) {
      const std::string& key = (*hosted)[next_hosted++];
      if (told.contains(key)) continue;
      auto message = co_await registration_of(*self, key);
      if (message) co_return outgoing(GossipMessage(std::move(*message)));
    }
    co_return std::nullopt;
  }

  void unsent() override {
    if (unsent_once.exchange(true)) return;
    auto self = cluster.lock();
    if (!self) return;
    std::lock_guard lock(self->mu_);
    self->missed_.owed_again(peer, removals);
  }

  PeerQueues::Outgoing outgoing(const GossipMessage& message) const {
    return PeerQueues::Outgoing{std::make_shared<const Bytes>(encode_gossip(message)), order_key(message),
                                before_farewell};
  }

  static runtime::Task<std::optional<NamedActorRegistered>> registration_of(GossipCluster& self,
                                                                             const std::string& key) {
    auto table = co_await self.state_->named_actors.read();
    auto it = table->find(key);
    if (it == table->end()) co_return std::nullopt;
    co_return own_registration(it->second, self.state_->local_node());
  }

  std::weak_ptr<GossipCluster> cluster;
  const NodeId peer;
  const std::vector<MissedPeers::Removal> removals;
  std::shared_ptr<const std::vector<std::string>> hosted;  // the paths this node hosted when the peer came back
  std::size_t next_removal = 0;
  std::size_t next_hosted = 0;
  std::optional<NamedActorRegistered> registering;  // the path of the removal just sent, hosted again
  std::unordered_set<std::string> told;              // paths registered after their removal
  std::shared_ptr<const BeforeFarewell> before_farewell;
  std::atomic<bool> unsent_once{false};
};

std::shared_ptr<GossipCluster> GossipCluster::create(NodeId node_id, SocketAddr addr,
                                                     std::shared_ptr<GossipTransport> transport,
                                                     GossipConfig config) {
  KLOG_INFO(kTarget, "Starting gossip cluster", {"node_id", node_id}, {"addr", korvane::to_string(addr)});
  auto cluster =
      std::shared_ptr<GossipCluster>(new GossipCluster(node_id, addr, transport, std::move(config)));
  std::weak_ptr<GossipCluster> weak = cluster;
  cluster->queues_ = PeerQueues::create(std::move(transport), [weak](SocketAddr peer, const Bytes& message) {
    if (auto self = weak.lock()) self->note_unsent(peer, message);
  });
  return cluster;
}

GossipCluster::GossipCluster(NodeId node_id, SocketAddr addr, std::shared_ptr<GossipTransport> transport,
                             GossipConfig config)
    : state_(std::make_shared<ClusterState>(node_id, addr)), transport_(std::move(transport)), config_(std::move(config)) {}

void GossipCluster::note_unsent(SocketAddr peer, const Bytes& message) {
  auto decoded = decode_gossip(message);
  if (!decoded.ok()) return;
  std::optional<MissedPeers::Removal> removal;
  if (const auto* u = std::get_if<NamedActorUnregistered>(&decoded.value())) {
    removal = MissedPeers::Removal{u->path, u->actor_id};
  } else if (const auto* f = std::get_if<NamedActorFailed>(&decoded.value())) {
    removal = MissedPeers::Removal{f->path, f->actor_id};
  } else if (!std::holds_alternative<NamedActorRegistered>(decoded.value())) {
    return;
  }
  std::lock_guard lock(mu_);
  if (left_) return;
  missed_.unsent(peer, removal);
}

void GossipCluster::start(runtime::CancellationToken token) {
  {
    // Requests may already be handled while the node starts.
    std::lock_guard lock(mu_);
    token_ = token;
  }
  auto self = shared_from_this();
  runtime::spawn(run_periodic(self, token, config_.gossip_interval, false, &GossipCluster::gossip_round,
                              "Gossip loop shutting down"));
  runtime::spawn(run_periodic(self, token, config_.failure_check_interval, false, &GossipCluster::failure_check,
                              "Failure detection loop shutting down"));
  if (config_.seed_rejoin_interval) {
    runtime::spawn(run_periodic(self, token, *config_.seed_rejoin_interval, true, &GossipCluster::seed_rejoin_pass,
                                "Seed rejoin loop shutting down"));
  }
}

runtime::Task<Ping> GossipCluster::build_ping() const {
  Ping ping;
  ping.from = state_->local_node();
  ping.current_epoch = state_->current_epoch();
  ping.partial_view = co_await state_->get_partial_view(kGossipSampleSize);
  ping.failures = co_await state_->get_failures();
  ping.named_actors = co_await state_->get_partial_named_actors(kGossipSampleSize);
  co_return ping;
}

runtime::Task<Pong> GossipCluster::build_pong(bool all_named) const {
  Pong pong;
  pong.from = state_->local_node();
  pong.current_epoch = state_->current_epoch();
  pong.partial_view = co_await state_->get_partial_view(kGossipSampleSize);
  pong.failures = co_await state_->get_failures();
  if (all_named) {
    pong.named_actors = co_await state_->all_named_actors();
  } else {
    pong.named_actors = co_await state_->get_partial_named_actors(kGossipSampleSize);
  }
  co_return pong;
}

runtime::Task<void> GossipCluster::gossip_round() {
  std::vector<SocketAddr> targets;
  std::vector<SocketAddr> probes;
  // Peers that missed announcements while they were taken as failed, and
  // hear announcements again.
  std::vector<Back> back;
  {
    const std::uint64_t now = now_millis();
    const std::uint64_t window = whole_millis(config_.recovery_window);
    auto table = co_await state_->nodes.read();
    std::lock_guard lock(mu_);
    // Peers that announcements did not reach, by their node ids.
    if (missed_.unresolved() > 0) {
      missed_.resolve([&](SocketAddr addr) -> std::optional<NodeId> {
        for (const auto& [id, entry] : *table) {
          if (entry.node.addr == addr && id != state_->local_node()) return id;
        }
        return std::nullopt;
      });
    }
    // A peer whose record has gone is owed nothing any more.
    if (missed_.peers() > 0) missed_.retain([&](NodeId id) { return table->contains(id); });
    for (const auto& [id, entry] : *table) {
      if (id == state_->local_node()) continue;
      const auto status = entry.node.status;
      if (status == NodeStatus::Online) {
        targets.push_back(entry.node.addr);
      } else if (status != NodeStatus::Handshake && now <= entry.node.last_seen + window) {
        probes.push_back(entry.node.addr);
      }
      // A peer being told already is told again once that is done.
      if ((status == NodeStatus::Online || status == NodeStatus::PFail) && missed_.peers() > 0 &&
          !telling_.contains(id)) {
        if (auto owed = missed_.back(id)) back.push_back(Back{id, entry.node.addr, std::move(*owed)});
      }
    }
  }
  if (!back.empty()) co_await tell_peers_back(std::move(back));
  if (targets.empty() && probes.empty()) co_return;
  std::shuffle(targets.begin(), targets.end(), thread_rng());
  if (targets.size() > config_.fanout) targets.resize(config_.fanout);
  // A failing peer within the recovery window is still sent a ping, so that a
  // peer that was only slow hears from this node, answers with pings of its
  // own and is taken back: one such peer per round, at random.
  if (!probes.empty()) targets.push_back(probes[random_range(0, probes.size())]);
  Ping ping = co_await build_ping();
  auto bytes = std::make_shared<const Bytes>(encode_gossip(GossipMessage(std::move(ping))));
  for (const auto& target : targets) ping_in_background(target, bytes);
}

runtime::Task<void> GossipCluster::seed_rejoin_pass() {
  std::vector<SocketAddr> seeds;
  {
    auto stored = co_await state_->seeds.read();
    seeds = *stored;
  }
  if (seeds.empty()) co_return;
  Ping ping = co_await build_ping();
  auto bytes = std::make_shared<const Bytes>(encode_gossip(GossipMessage(std::move(ping))));
  for (const auto& seed : seeds) ping_in_background(seed, bytes);
}

runtime::Task<void> GossipCluster::failure_check() {
  const FailureTimeouts timeouts{whole_millis(config_.pfail_timeout), whole_millis(config_.fail_timeout),
                                 whole_millis(config_.tombstone_timeout), whole_millis(config_.removal_timeout),
                                 whole_millis(config_.recovery_window)};
  co_await state_->check_failures(timeouts, now_millis());
}

bool GossipCluster::stopped() {
  std::lock_guard lock(mu_);
  return token_.is_cancelled();
}

bool GossipCluster::has_left() const {
  std::lock_guard lock(mu_);
  return left_;
}

void GossipCluster::supersede_registrations(const std::string& path, const std::optional<ActorId>& removed) {
  std::lock_guard lock(mu_);
  auto [first, last] = registrations_.equal_range(path);
  for (auto it = first; it != last; ++it) {
    Registration& registration = *it->second;
    // A plain registration and a removal naming no actor say no more than
    // that this node hosts the path, or no longer does.
    if (!removed || !registration.actor || registration.actor == removed) registration.superseded = true;
  }
}

void GossipCluster::ping_in_background(SocketAddr peer, std::shared_ptr<const Bytes> ping) {
  {
    std::lock_guard lock(mu_);
    if (token_.is_cancelled() || !pinging_.insert(peer).second) return;
  }
  auto send = [](std::shared_ptr<GossipCluster> self, SocketAddr peer,
                 std::shared_ptr<const Bytes> ping) -> runtime::Task<void> {
    std::optional<Bytes> body;
    {
      InFlight in_flight{self->mu_, self->pinging_, peer};
      // A node that has stopped sends nothing more, nor takes in late answers.
      if (self->stopped()) co_return;
      Bytes copy = *ping;
      auto reply = co_await self->transport_->send_gossip(peer, std::move(copy));
      if (!reply.ok() || !reply.value() || self->stopped()) co_return;
      body = std::move(*reply.value());
    }
    auto message = decode_gossip(*body);
    if (!message.ok()) co_return;
    if (auto* pong = std::get_if<Pong>(&message.value())) {
      // The answer came back over a connection this node dialled to the
      // peer's address, so it proves alive the node recorded there: the one
      // contact that counts for a node whose connections leave from another
      // IP than the one it listens on.
      co_await self->state_->touch_answering_node(pong->from, peer);
      co_await self->apply_exchange(std::move(*pong), peer);
    }
  };
  runtime::spawn(runtime::Runtime::get().local_or_next_executor(), send(shared_from_this(), peer, std::move(ping)));
}

void GossipCluster::disown_in_background(std::vector<Disowned> paths) {
  {
    std::lock_guard lock(mu_);
    if (token_.is_cancelled()) return;
    std::erase_if(paths, [this](const Disowned& d) { return !disowning_.insert(d.path.as_str()).second; });
  }
  if (paths.empty()) return;
  auto announce = [](std::shared_ptr<GossipCluster> self, std::vector<Disowned> paths) -> runtime::Task<void> {
    const auto peers = co_await self->announcement_targets();
    for (const auto& [path, actor] : paths) {
      // The path leaves the set of those under way once every peer's copy is
      // sent or dropped (at once when there is no peer), if this node is
      // still there then.
      auto in_flight = std::make_shared<const Disowning>(self, path.as_str());
      if (self->stopped() || self->has_left()) continue;
      // Naming the instance the stale record showed: a peer that already has
      // a newer one of this node keeps it.
      auto bytes = std::make_shared<const Bytes>(
          encode_gossip(GossipMessage(NamedActorUnregistered{path, self->state_->local_node(), actor})));
      // Queued only while this node still hosts no instance of the path: a
      // registration made since the stale record came in goes after it, on
      // every peer's queue, or it is not sent at all.
      // A named local: a lambda may not name a structured binding with every
      // compiler the project is built with.
      const std::string key = path.as_str();
      const bool queued = co_await self->state_->unless_hosting(path, [&] {
        for (const auto& peer : peers) {
          self->queues_->send(peer, bytes, PeerQueues::Lane::Announcement, in_flight, key);
        }
      });
      if (queued) {
        KLOG_DEBUG(kTarget, "Announcing again that this node hosts no instance", {"path", path.as_str()});
      }
    }
  };
  runtime::spawn(runtime::Runtime::get().local_or_next_executor(), announce(shared_from_this(), std::move(paths)));
}

runtime::Task<std::vector<SocketAddr>> GossipCluster::announcement_targets(
    bool note_missed, std::optional<MissedPeers::Removal> removal) {
  std::vector<SocketAddr> peers;
  std::vector<NodeId> missing;
  {
    auto table = co_await state_->nodes.read();
    for (const auto& [id, entry] : *table) {
      if (id == state_->local_node()) continue;
      const auto status = entry.node.status;
      if (status == NodeStatus::Online || status == NodeStatus::PFail) {
        peers.push_back(entry.node.addr);
      } else if (status == NodeStatus::Fail || status == NodeStatus::Tombstone) {
        missing.push_back(id);
      }
    }
  }
  if (note_missed && !missing.empty()) {
    std::lock_guard lock(mu_);
    missed_.missed(missing, removal);
  }
  co_return peers;
}

runtime::Task<void> GossipCluster::tell_peers_back(std::vector<Back> peers) {
  if (has_left()) co_return;
  // The paths this node hosts now; each is looked up again when its turn
  // comes.
  auto hosted = std::make_shared<std::vector<std::string>>();
  {
    auto table = co_await state_->named_actors.read();
    for (const auto& [key, record] : *table) {
      if (own_registration(record, state_->local_node())) hosted->push_back(key);
    }
  }
  for (auto& peer : peers) {
    if (peer.owed.lost) {
      KLOG_WARN(kTarget, "A peer back from failure missed more removals than were kept",
                {"peer", korvane::to_string(peer.addr)});
    }
    queues_->send_batch(peer.addr,
                        std::make_shared<Telling>(shared_from_this(), peer.id, std::move(peer.owed.removals), hosted));
  }
}

runtime::Task<void> GossipCluster::apply_exchange(ViewExchange exchange, SocketAddr peer) {
  for (auto& node : exchange.partial_view) co_await state_->merge_node(std::move(node), peer);
  for (const auto& failure : exchange.failures) co_await state_->handle_failure(failure);
  if (exchange.named_actors) {
    auto disowned = co_await state_->merge_named_actors(std::move(*exchange.named_actors),
                                                        ViewSender{exchange.from, peer});
    if (!disowned.empty()) disown_in_background(std::move(disowned));
  }
}

runtime::Task<Result<void>> GossipCluster::join(std::vector<SocketAddr> seeds) {
  if (seeds.empty()) {
    KLOG_INFO(kTarget, "No seed nodes provided, starting as first node");
    co_return Result<void>();
  }
  {
    auto stored = co_await state_->seeds.write();
    *stored = seeds;
  }
  const Meet meet{state_->local_node(), state_->local_addr(), state_->current_epoch()};
  const Bytes bytes = encode_gossip(GossipMessage(meet));
  KLOG_INFO(kTarget, "Probing seed nodes", {"seeds", list_text(seeds)});
  const std::size_t rounds = std::max<std::size_t>(config_.join_attempts, 1);
  for (std::size_t round = 0; round < rounds; ++round) {
    for (const auto& seed : seeds) {
      Bytes copy = bytes;
      auto reply = co_await transport_->send_gossip(seed, std::move(copy));
      if (!reply.ok() || !reply.value()) continue;
      auto message = decode_gossip(*reply.value());
      if (!message.ok()) continue;
      (void)co_await handle_gossip(std::move(message).value(), seed);
    }
    const std::size_t known = co_await state_->node_count();
    if (known >= config_.fanout) break;
    if (round + 1 < rounds) co_await runtime::sleep_for(config_.join_retry_delay);
  }
  const std::size_t known = co_await state_->node_count();
  KLOG_INFO(kTarget, "Seed probing complete", {"nodes", known});
  co_return Result<void>();
}

runtime::Task<Result<void>> GossipCluster::broadcast(const GossipMessage& message) {
  auto bytes = std::make_shared<const Bytes>(encode_gossip(message));
  auto peers = co_await state_->alive_members();
  if (has_left()) co_return Result<void>();
  std::shuffle(peers.begin(), peers.end(), thread_rng());
  if (peers.size() > config_.fanout) peers.resize(config_.fanout);
  // The farewell goes ahead of what waits: a broadcast still waiting when the
  // node leaves, or queued as it leaves, would follow it.
  auto hold = std::make_shared<const BeforeFarewell>(shared_from_this());
  const std::string key = order_key(message);
  for (const auto& peer : peers) queues_->send(peer.addr, bytes, PeerQueues::Lane::Broadcast, hold, key);
  co_return Result<void>();
}

runtime::Task<Result<void>> GossipCluster::announce(const GossipMessage& message) {
  auto bytes = std::make_shared<const Bytes>(encode_gossip(message));
  // A registration is listed before the peers are looked up, a removal takes
  // effect before it: a registration announced before a removal of its
  // instance goes out before it, or not at all.
  std::shared_ptr<const Registration> registration;
  std::optional<MissedPeers::Removal> removal;
  if (const auto* r = std::get_if<NamedActorRegistered>(&message)) {
    registration = std::make_shared<const Registration>(shared_from_this(), r->path.as_str(), r->actor_id);
  } else if (const auto* u = std::get_if<NamedActorUnregistered>(&message)) {
    supersede_registrations(u->path.as_str(), u->actor_id);
    removal = MissedPeers::Removal{u->path, u->actor_id};
  } else if (const auto* f = std::get_if<NamedActorFailed>(&message)) {
    supersede_registrations(f->path.as_str(), f->actor_id);
    removal = MissedPeers::Removal{f->path, f->actor_id};
  }
  // The failed peers miss it: they are told once back.
  const auto peers = co_await announcement_targets(registration || removal, std::move(removal));
  if (has_left()) co_return Result<void>();
  const std::string key = order_key(message);
  for (const auto& peer : peers) queues_->send(peer, bytes, PeerQueues::Lane::Announcement, registration, key);
  co_return Result<void>();
}

runtime::Task<bool> GossipCluster::flush(std::chrono::steady_clock::duration limit) const {
  co_return co_await queues_->flush(limit);
}

std::size_t GossipCluster::renewals_under_way() const {
  std::lock_guard lock(mu_);
  return disowning_.size();
}

std::size_t GossipCluster::peers_missed() const {
  std::lock_guard lock(mu_);
  return missed_.peers();
}

std::size_t GossipCluster::removals_kept_for_missed() const {
  std::lock_guard lock(mu_);
  return missed_.removals();
}

runtime::Task<bool> GossipCluster::leave(std::chrono::steady_clock::duration limit) {
  {
    std::lock_guard lock(mu_);
    left_ = true;
  }
  const auto peers = co_await announcement_targets();
  if (!peers.empty()) {
    // The last word on this node's record: no later epoch can outrank it.
    Ping farewell;
    farewell.from = state_->local_node();
    farewell.current_epoch = state_->current_epoch();
    farewell.partial_view = {ClusterNode{state_->local_node(), state_->local_addr(), NodeStatus::Tombstone,
                                         kFarewellEpoch, now_millis()}};
    farewell.named_actors = std::vector<NamedActorInfo>{};
    auto bytes = std::make_shared<const Bytes>(encode_gossip(GossipMessage(std::move(farewell))));
    for (const auto& peer : peers) queues_->send_first(peer, bytes);
  }
  co_return co_await queues_->flush(limit);
}

runtime::Task<std::optional<MemberInfo>> GossipCluster::get_member(NodeId node_id) const {
  co_return co_await state_->member(node_id);
}

runtime::Task<std::vector<MemberInfo>> GossipCluster::alive_members() const {
  co_return co_await state_->alive_members();
}

runtime::Task<std::optional<GossipMessage>> GossipCluster::handle_gossip(GossipMessage message, SocketAddr peer) {
  ClusterState& s = *state_;
  const NodeId self = s.local_node();
  switch (message.index()) {
    case 0: {  // Meet
      const Meet& meet = std::get<Meet>(message);
      if (meet.from != self) {
        const SocketAddr addr = fix_addr(meet.from_addr, peer.address());
        auto table = co_await s.nodes.write();
        auto it = table->find(meet.from);
        if (it == table->end()) {
          const ClusterNode node{meet.from, addr, NodeStatus::Online, meet.current_epoch, now_millis()};
          table->emplace(meet.from, NodeEntry{node, node.last_seen});
        } else if (same_host(peer.address(), it->second.node.addr.address()) && !said_farewell(it->second.node)) {
          ClusterNode& node = it->second.node;
          node.addr = addr;
          node.last_seen = now_millis();
          node.epoch = std::max(node.epoch, meet.current_epoch);
          node.status = NodeStatus::Online;
        }
        // A Meet naming a known node but sent from elsewhere is not that
        // node's word, nor one from a node that has said farewell: its record
        // is left as it is (the Meet still gets its answer, a view like any
        // other).
      }
      Pong pong = co_await build_pong(true);
      co_return GossipMessage(std::move(pong));
    }
    case 1: {  // Ping
      Ping& ping = std::get<Ping>(message);
      co_await s.touch_node(ping.from, peer);
      co_await apply_exchange(std::move(ping), peer);
      Pong pong = co_await build_pong(false);
      co_return GossipMessage(std::move(pong));
    }
    case 2: {  // Pong
      Pong& pong = std::get<Pong>(message);
      co_await s.touch_node(pong.from, peer);
      co_await apply_exchange(std::move(pong), peer);
      co_return std::nullopt;
    }
    case 3: {
      const auto& m = std::get<ActorRegistered>(message);
      auto table = co_await s.actors.write();
      table->insert_or_assign(m.actor_id, m.node_id);
      co_return std::nullopt;
    }
    case 4: {
      const auto& m = std::get<ActorUnregistered>(message);
      auto table = co_await s.actors.write();
      table->erase(m.actor_id);
      co_return std::nullopt;
    }
    case 5: {
      auto& m = std::get<NamedActorRegistered>(message);
      if (m.node_id == self) {
        // Only this node says what it hosts.
        const bool hosted = co_await s.hosts(m.path);
        if (!hosted) disown_in_background({Disowned{m.path, m.actor_id}});
        co_return std::nullopt;
      }
      std::optional<NamedActorInstance> instance;
      if (m.actor_id) instance = NamedActorInstance{m.node_id, *m.actor_id, std::move(m.metadata)};
      co_await s.add_named_instance(std::move(m.path), m.node_id, std::move(instance));
      co_return std::nullopt;
    }
    case 6: {
      const auto& m = std::get<NamedActorUnregistered>(message);
      if (m.node_id != self) (void)co_await s.remove_named_instance(m.path, m.node_id, m.actor_id);
      co_return std::nullopt;
    }
    default: {
      const auto& m = std::get<NamedActorFailed>(message);
      KLOG_WARN(kTarget, "Named actor failed", {"path", m.path.as_str()}, {"node_id", m.node_id},
                {"reason", m.reason});
      if (m.node_id != self) (void)co_await s.remove_named_instance(m.path, m.node_id, m.actor_id);
      co_return std::nullopt;
    }
  }
}

}  // namespace korvane::cluster
