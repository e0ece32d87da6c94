#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <set>
#include <thread>

#include "gossip_network.hpp"
#include "support/log_capture.hpp"
#include "system/naming_double.hpp"
#include "cluster/text_values.hpp"

namespace korvane::cluster {
namespace {

using namespace std::chrono_literals;
using test::eventually;
using test::GossipNetwork;
using test::GossipNode;
using test::local_port;
using test::run;

using text_values::path;

class GossipClusterTest : public testing::Test {
 protected:
  // The nodes' loops end before the next test begins: a loop still ending
  // would log into that test's capture.
  ~GossipClusterTest() override {
    std::vector<std::weak_ptr<GossipCluster>> clusters;
    for (const auto& node : nodes) {
      node->token.cancel();
      clusters.push_back(node->backend->cluster());
    }
    nodes.clear();
    network.reset();
    for (const auto& weak : clusters) EXPECT_TRUE(eventually([&] { return weak.expired(); }));
  }

  GossipNode& add(GossipConfig config = test::fast_gossip()) {
    nodes.push_back(std::make_unique<GossipNode>(*network, static_cast<unsigned short>(7001 + nodes.size()), config));
    return *nodes.back();
  }
  // Starts the node's loops and joins it through the seeds.
  static void start(GossipNode& node, std::vector<SocketAddr> seeds = {}) {
    node.backend->start(node.token);
    ASSERT_TRUE(run(node.backend->join(std::move(seeds))).ok());
  }
  // Three running nodes, b and c joined through a.
  void form_three() {
    auto& a = add();
    auto& b = add();
    auto& c = add();
    start(a);
    start(b, {a.addr});
    start(c, {a.addr});
    ASSERT_TRUE(eventually([&] { return all_see_each_other_online(); }));
  }
  bool all_see_each_other_online() const {
    for (const auto& x : nodes) {
      for (const auto& y : nodes) {
        if (x != y && x->status_of(y->id) != NodeStatus::Online) return false;
      }
    }
    return true;
  }
  // Polls the condition while gossip goes on, for at least 60 sends and
  // 300 ms; the polls in which it did not hold.
  std::size_t polls_failing(const std::function<bool()>& condition) {
    network->clear_sent();
    std::size_t failing = 0;
    const auto at_least = std::chrono::steady_clock::now() + 300ms;
    while (network->sent().size() < 60 || std::chrono::steady_clock::now() < at_least) {
      failing += condition() ? 0 : 1;
      std::this_thread::sleep_for(2ms);
    }
    return failing;
  }
  // Whether the node lists exactly one instance of the path: the one of
  // `host`, with the actor id.
  static bool lists_only(const GossipNode& n, const char* name, const GossipNode& host, ActorId actor) {
    const auto detailed = run(n.backend->get_named_actor_instances_detailed(path(name)));
    return detailed.size() == 1 && detailed[0].first.node_id == host.id && detailed[0].second &&
           detailed[0].second->actor_id == actor;
  }
  bool everyone_lists_only(const char* name, const GossipNode& host, ActorId actor) const {
    return std::all_of(nodes.begin(), nodes.end(), [&](const auto& n) { return lists_only(*n, name, host, actor); });
  }
  // x knows y, as Online.
  static void knows(GossipNode& x, const GossipNode& y) {
    run(x.state().merge_node(ClusterNode{y.id, y.addr, NodeStatus::Online, 1, now_millis()}, y.addr));
  }
  // Registers a window's worth of names on the node while its peers are
  // held, and waits until they are under way to each: what is queued next
  // waits behind them.
  void fill_window(GossipNode& node, std::size_t peers) {
    for (std::size_t i = 0; i < PeerQueues::kWindow; ++i) {
      run(node.backend->register_named_actor(ActorPath::parse("svc/w" + std::to_string(i)).value()));
    }
    ASSERT_TRUE(eventually([&] { return network->sent().size() == peers * PeerQueues::kWindow; }));
  }
  std::size_t meets_sent() const {
    std::size_t n = 0;
    for (const auto& s : network->sent()) n += decode_gossip(s.body).value().index() == 0 ? 1 : 0;
    return n;
  }

  std::shared_ptr<GossipNetwork> network = std::make_shared<GossipNetwork>();
  std::vector<std::unique_ptr<GossipNode>> nodes;
};

TEST_F(GossipClusterTest, JoinWithoutSeedsSendsNothing) {
  auto& a = add();
  test::LogCapture log;
  ASSERT_TRUE(run(a.backend->join({})).ok());
  EXPECT_NE(log.take().find("No seed nodes provided, starting as first node"), std::string::npos);
  EXPECT_TRUE(network->sent().empty());
  EXPECT_TRUE(run([](GossipNode& a) -> runtime::Task<bool> {
                auto seeds = co_await a.state().seeds.read();
                co_return seeds->empty();
              }(a)));
}

TEST_F(GossipClusterTest, JoinThroughDeadSeedsProbesEveryRoundAndStillSucceeds) {
  auto& a = add();
  network->cut_off(local_port(9000));
  test::LogCapture log;
  const auto began = std::chrono::steady_clock::now();
  ASSERT_TRUE(run(a.backend->join({local_port(9000), local_port(9001)})).ok());
  EXPECT_GE(std::chrono::steady_clock::now() - began, 20ms);  // two pauses of 10 ms, none after the last round
  EXPECT_EQ(meets_sent(), 6u);
  const auto sent = network->sent();
  for (const auto& s : sent) EXPECT_EQ(s.body, sent.front().body);  // one Meet, the same bytes every round
  EXPECT_NE(log.take().find("Seed probing complete nodes=1"), std::string::npos);
}

TEST_F(GossipClusterTest, JoinStopsProbingOnceFanoutNodesAreKnown) {
  auto& a = add();
  auto& b = add();
  auto& c = add();
  run(a.cluster().handle_gossip(Meet{b.id, b.addr, 0}, b.addr));  // a already knows b
  network->clear_sent();
  ASSERT_TRUE(run(c.backend->join({a.addr})).ok());
  EXPECT_EQ(meets_sent(), 1u);  // a's answer names a and b: three nodes after one round
  EXPECT_EQ(run(c.state().node_count()), 3u);
  EXPECT_EQ(c.status_of(b.id), NodeStatus::Online);
  // The seed took c in as it introduced itself.
  EXPECT_EQ(a.status_of(c.id), NodeStatus::Online);
}

TEST_F(GossipClusterTest, ThreeNodesJoinAndNamesResolveEverywhere) {
  form_three();
  auto& a = *nodes[0];
  run(a.backend->register_named_actor_full(path("svc/echo"), ActorId(42), {{"role", "primary"}}));
  for (const auto& n : nodes) {
    ASSERT_TRUE(eventually([&] { return n->instance_count("svc/echo") == 1; }));
    const auto detailed = run(n->backend->get_named_actor_instances_detailed(path("svc/echo")));
    ASSERT_EQ(detailed.size(), 1u);
    EXPECT_EQ(detailed[0].first.node_id, a.id);
    EXPECT_EQ(detailed[0].first.addr, a.addr);
    EXPECT_EQ(detailed[0].first.status, MemberStatus::Alive);
    ASSERT_TRUE(detailed[0].second.has_value());
    EXPECT_EQ(detailed[0].second->actor_id, ActorId(42));
    EXPECT_EQ(detailed[0].second->metadata.at("role"), "primary");
  }
  for (const auto& n : nodes) {
    EXPECT_EQ(run(n->backend->all_members()).size(), 3u);
    EXPECT_EQ(run(n->backend->alive_members()).size(), 2u);
  }

  run(a.backend->unregister_named_actor(path("svc/echo")));
  for (const auto& n : nodes) ASSERT_TRUE(eventually([&] { return n->instance_count("svc/echo") == 0; }));
}

TEST_F(GossipClusterTest, AStaleRecordStillGossipedCannotResurrectAStoppedInstance) {
  form_three();
  auto& a = *nodes[0];
  auto& c = *nodes[2];
  run(a.backend->register_named_actor(path("svc/gone")));
  for (const auto& n : nodes) ASSERT_TRUE(eventually([&] { return n->instance_count("svc/gone") == 1; }));
  run(a.backend->unregister_named_actor(path("svc/gone")));
  // c takes up the old record again after the unregistration and goes on
  // gossiping it.
  ASSERT_TRUE(eventually([&] { return c.instance_count("svc/gone") == 0; }));
  run(c.state().add_named_instance(path("svc/gone"), a.id, std::nullopt));
  const auto listed_on = [&] {
    std::size_t n = 0;
    for (const auto& node : nodes) n += node->instance_count("svc/gone") > 0 ? 1 : 0;
    return n;
  };
  ASSERT_TRUE(eventually([&] { return listed_on() == 0; }));
  // And it stays gone on every node while gossip goes on: no copy of the old
  // record brings it back anywhere, not even for a moment.
  network->clear_sent();
  std::size_t polls = 0;
  std::size_t shown_again = 0;
  const auto at_least = std::chrono::steady_clock::now() + 300ms;
  while (network->sent().size() < 60 || std::chrono::steady_clock::now() < at_least) {
    ++polls;
    shown_again += listed_on();
    std::this_thread::sleep_for(2ms);
  }
  EXPECT_EQ(shown_again, 0u) << "in " << polls << " polls";
  EXPECT_FALSE(run(a.state().hosts(path("svc/gone"))));
}

// A removal goes to every peer at once: one that does not answer holds up
// neither the caller nor the others.
TEST_F(GossipClusterTest, AnUnregistrationReturnsAtOnceAndReachesTheOthersWhileAPeerHangs) {
  form_three();
  auto& a = *nodes[0];
  auto& d = add();
  start(d, {a.addr});
  ASSERT_TRUE(eventually([&] { return all_see_each_other_online(); }));
  run(a.backend->register_named_actor(path("svc/echo")));
  for (const auto& n : nodes) ASSERT_TRUE(eventually([&] { return n->instance_count("svc/echo") == 1; }));

  // Sends to d hang until it is restored (or for longer than the test runs).
  network->clear_sent();
  network->blackhole(d.addr, 100s);
  run(a.backend->broadcast_named_actor_failed(path("svc/echo"), actor::StopReason::killed()));
  run(a.backend->unregister_named_actor(path("svc/echo")));
  const auto sends_to_d_ended = [&] {
    std::size_t ended = 0;
    for (const auto& s : network->sent()) ended += s.to == d.addr && s.kind() >= 5 && s.ended ? 1 : 0;
    return ended;
  };
  // Both returned, and the others are rid of the name, while d has answered
  // nothing of it.
  EXPECT_EQ(sends_to_d_ended(), 0u);
  for (std::size_t i = 1; i < 3; ++i) {
    EXPECT_TRUE(eventually([&] { return nodes[i]->instance_count("svc/echo") == 0; })) << i;
  }
  EXPECT_EQ(sends_to_d_ended(), 0u);
  // The failure notice to d is under way, held by d all the while.
  EXPECT_TRUE(eventually([&] {
    for (const auto& s : network->sent()) {
      if (s.from == a.addr && s.to == d.addr && s.kind() == 7) return true;
    }
    return false;
  }));
  EXPECT_EQ(d.instance_count("svc/echo"), 1u);
  network->restore(d.addr);
  EXPECT_TRUE(eventually([&] { return d.instance_count("svc/echo") == 0; }, 10s));
}

// What the backend says of its own named instances goes to every peer that has
// not failed, not to a few at random: a removal is not relayed by others.
TEST_F(GossipClusterTest, TheBackendsNamedAnnouncementsReachEveryPeerNotFailed) {
  auto& a = add();
  std::vector<SocketAddr> peers;
  for (int i = 0; i < 6; ++i) {
    auto& p = add();
    const auto status = i == 5 ? NodeStatus::PFail : NodeStatus::Online;
    run(a.state().merge_node(ClusterNode{p.id, p.addr, status, 1, now_millis()}, p.addr));
    peers.push_back(p.addr);
  }
  ASSERT_GT(peers.size(), a.cluster().config().fanout);
  run(a.backend->register_named_actor(path("svc/plain")));
  run(a.backend->register_named_actor_full(path("svc/detailed"), ActorId(7), {{"m", "1"}}));
  run(a.backend->broadcast_named_actor_failed(path("svc/detailed"), actor::StopReason::killed()));
  run(a.backend->unregister_named_actor(path("svc/detailed")));
  ASSERT_TRUE(run(a.cluster().flush(10s)));
  std::map<SocketAddr, std::vector<std::size_t>> kinds;
  for (const auto& s : network->sent()) {
    if (s.from == a.addr && s.kind() >= 5) kinds[s.to].push_back(s.kind());
  }
  for (const auto& peer : peers) {
    EXPECT_EQ(kinds[peer], (std::vector<std::size_t>{5, 5, 7, 6})) << korvane::to_string(peer);
  }
}

// A stale record that names this node for a path it does not host gets a
// renewed unregistration; so does the next one, once the first has gone out.
TEST_F(GossipClusterTest, EachStaleRecordNamingThisNodeGetsARenewedUnregistration) {
  form_three();
  auto& a = *nodes[0];
  auto& b = *nodes[1];
  // The actors named by the renewed unregistrations a sent to b.
  const auto renewals_sent = [&] {
    std::vector<std::optional<ActorId>> actors;
    for (const auto& s : network->sent()) {
      if (s.from != a.addr || s.to != b.addr || s.kind() != 6) continue;
      const auto m = std::get<NamedActorUnregistered>(decode_gossip(s.body).value());
      if (m.path == path("svc/stale") && m.node_id == a.id) actors.push_back(m.actor_id);
    }
    return actors;
  };
  Ping stale_view;
  stale_view.from = b.id;
  stale_view.named_actors = std::vector<NamedActorInfo>{NamedActorInfo::with_instance(path("svc/stale"), a.id)};
  const std::vector<GossipMessage> stale = {NamedActorRegistered{path("svc/stale"), a.id, std::nullopt, {}},
                                            stale_view, NamedActorRegistered{path("svc/stale"), a.id, ActorId(3), {}}};
  network->clear_sent();
  for (std::size_t i = 0; i < stale.size(); ++i) {
    run(a.cluster().handle_gossip(stale[i], b.addr));
    EXPECT_TRUE(eventually([&] { return renewals_sent().size() == i + 1; })) << i;
    // Gone out to every peer: the path is no longer under way.
    EXPECT_TRUE(eventually([&] { return a.cluster().renewals_under_way() == 0; })) << i;
  }
  // The last names the actor the stale record showed.
  EXPECT_EQ(renewals_sent(), (std::vector<std::optional<ActorId>>{std::nullopt, std::nullopt, ActorId(3)}));
}

// The actor of a path is stopped and spawned again while a renewed
// unregistration of the path waits to be queued (held up here by the
// membership table): it is not sent, and every node lists the new instance.
// The stale record names an actor of its own, since views still carrying the
// first instance may set renewals of it going too; those are queued before the
// new instance's registration, wherever they are sent.
TEST_F(GossipClusterTest, ARenewedUnregistrationLeavesAnInstanceRegisteredSinceTheStaleRecordCameIn) {
  form_three();
  auto& a = *nodes[0];
  auto& b = *nodes[1];
  run(a.backend->register_named_actor_full(path("svc/again"), ActorId(1), {{"m", "1"}}));
  ASSERT_TRUE(eventually([&] { return everyone_lists_only("svc/again", a, ActorId(1)); }));
  run(a.backend->unregister_named_actor(path("svc/again")));
  for (const auto& n : nodes) ASSERT_TRUE(eventually([&] { return n->instance_count("svc/again") == 0; }));
  network->clear_sent();
  {
    auto held = run(a.state().nodes.write());
    // A record still naming an instance of a's comes in: a is to say again
    // that it hosts none, once it knows its peers.
    run(a.cluster().handle_gossip(NamedActorRegistered{path("svc/again"), a.id, ActorId(3), {}}, b.addr));
    EXPECT_EQ(a.cluster().renewals_under_way(), 1u);
    // Meanwhile the actor is spawned again under the name.
    run(a.state().add_named_instance(path("svc/again"), a.id, NamedActorInstance{a.id, ActorId(2), {{"m", "2"}}}));
  }
  run(a.backend->register_named_actor_full(path("svc/again"), ActorId(2), {{"m", "2"}}));
  ASSERT_TRUE(eventually([&] { return a.cluster().renewals_under_way() == 0; }));
  ASSERT_TRUE(run(a.cluster().flush(10s)));
  std::set<std::string> registered;  // the peers a's registration has gone to
  for (const auto& s : network->sent()) {
    if (s.from != a.addr) continue;
    const auto message = cluster::decode_gossip(s.body).value();
    if (const auto* r = std::get_if<NamedActorRegistered>(&message)) {
      if (r->actor_id == ActorId(2)) registered.insert(korvane::to_string(s.to));
    } else if (const auto* u = std::get_if<NamedActorUnregistered>(&message)) {
      EXPECT_NE(u->actor_id, std::optional<ActorId>(ActorId(3))) << "the renewal went to " << korvane::to_string(s.to);
      EXPECT_FALSE(registered.contains(korvane::to_string(s.to)))
          << "an unregistration followed the registration to " << korvane::to_string(s.to);
    }
  }
  EXPECT_TRUE(eventually([&] { return everyone_lists_only("svc/again", a, ActorId(2)); }));
  EXPECT_EQ(polls_failing([&] { return everyone_lists_only("svc/again", a, ActorId(2)); }), 0u);
}

// A registration that replaces this node's instance of another actor (whose
// name was claimed again before its clean-up) is preceded by the removal of
// that instance: copies of it that peers still relay do not come back. And
// removals naming that actor leave the newer instance, here and on every
// peer.
TEST_F(GossipClusterTest, RemovalsNamingAnActorLeaveTheInstanceOfANewerOne) {
  form_three();
  auto& a = *nodes[0];
  // What a sent its peers of the path, in order.
  const auto sent = [&] {
    std::map<SocketAddr, std::vector<std::string>> by_peer;
    for (const auto& s : network->sent()) {
      if (s.from != a.addr || s.kind() < 5) continue;
      const auto message = decode_gossip(s.body).value();
      if (const auto* f = std::get_if<NamedActorFailed>(&message)) {
        by_peer[s.to].push_back("failed " + actor::to_string(f->actor_id.value_or(ActorId(0))));
      } else if (const auto* u = std::get_if<NamedActorUnregistered>(&message)) {
        by_peer[s.to].push_back("unregistered " + actor::to_string(u->actor_id.value_or(ActorId(0))));
      } else if (const auto* r = std::get_if<NamedActorRegistered>(&message)) {
        by_peer[s.to].push_back("registered " + actor::to_string(r->actor_id.value_or(ActorId(0))));
      }
    }
    return by_peer;
  };
  const auto each_peer_got = [&](const std::vector<std::string>& expected) {
    const auto by_peer = sent();
    for (const auto& n : nodes) {
      if (n->id == a.id) continue;
      EXPECT_EQ(by_peer.count(n->addr) ? by_peer.at(n->addr) : std::vector<std::string>{}, expected);
    }
  };
  const std::string one = actor::to_string(ActorId(1));
  const std::string two = actor::to_string(ActorId(2));
  run(a.backend->register_named_actor_full(path("svc/again"), ActorId(1), {{"m", "1"}}));
  ASSERT_TRUE(eventually([&] { return everyone_lists_only("svc/again", a, ActorId(1)); }));
  network->clear_sent();
  run(a.backend->register_named_actor_full(path("svc/again"), ActorId(2), {{"m", "2"}}));
  ASSERT_TRUE(run(a.cluster().flush(10s)));
  each_peer_got({"unregistered " + one, "registered " + two});
  ASSERT_TRUE(eventually([&] { return everyone_lists_only("svc/again", a, ActorId(2)); }));

  network->clear_sent();
  run(a.backend->broadcast_named_actor_failed(path("svc/again"), actor::StopReason::killed(), ActorId(1)));
  run(a.backend->unregister_named_actor(path("svc/again"), ActorId(1)));
  ASSERT_TRUE(run(a.cluster().flush(10s)));
  each_peer_got({"failed " + one, "unregistered " + one});
  EXPECT_TRUE(run(a.state().hosts(path("svc/again"))));
  EXPECT_EQ(polls_failing([&] { return everyone_lists_only("svc/again", a, ActorId(2)); }), 0u);
}

// An actor stopped and spawned again at once under its name, while the
// announcements take a second each to reach one peer and gossip goes on: views
// carrying the new instance reach that peer before the removal of the old one,
// which takes out the old instance alone; every node ends up listing the new
// instance, and keeps it.
TEST_F(GossipClusterTest, ANameStoppedAndSpawnedAgainAtOnceIsListedEverywhereAsItsNewInstance) {
  form_three();
  auto& a = *nodes[0];
  auto& b = *nodes[1];
  run(a.backend->register_named_actor_full(path("svc/again"), ActorId(1), {{"m", "1"}}));
  ASSERT_TRUE(eventually([&] { return everyone_lists_only("svc/again", a, ActorId(1)); }));

  network->clear_sent();
  network->slow_down(b.addr, 1s, {5, 6, 7});
  run(a.backend->broadcast_named_actor_failed(path("svc/again"), actor::StopReason::killed()));
  run(a.backend->unregister_named_actor(path("svc/again")));
  run(a.backend->register_named_actor_full(path("svc/again"), ActorId(2), {{"m", "2"}}));
  // Watched on b until every announcement is in: once b lists the new
  // instance, it does not lose it again.
  std::size_t lost = 0;
  bool listed = false;
  const auto until = std::chrono::steady_clock::now() + 30s;
  bool announced = false;
  while (!announced && std::chrono::steady_clock::now() < until) {
    announced = run(a.cluster().flush(0s));
    const bool now = lists_only(b, "svc/again", a, ActorId(2));
    lost += listed && !now ? 1 : 0;
    listed = now;
    std::this_thread::sleep_for(2ms);
  }
  ASSERT_TRUE(announced);
  EXPECT_EQ(lost, 0u);
  EXPECT_TRUE(eventually([&] { return everyone_lists_only("svc/again", a, ActorId(2)); }));
  // The case happened: views carrying the new instance reached b while the
  // removals of the old one (the failure notice, then the unregistration)
  // were still on their way to b.
  const auto sent = network->sent();
  std::optional<std::size_t> removals_began;
  std::optional<std::size_t> removals_ended;
  for (const auto& s : sent) {
    if (s.from != a.addr || s.to != b.addr) continue;
    if (s.kind() == 7 && !removals_began) removals_began = s.began;
    if (s.kind() == 6) removals_ended = s.ended;
  }
  ASSERT_TRUE(removals_began && removals_ended);
  const auto shows_new = [&](const std::vector<NamedActorInfo>& records) {
    for (const auto& r : records) {
      auto it = r.instances.find(a.id);
      if (r.path == path("svc/again") && it != r.instances.end() && it->second.actor_id == ActorId(2)) return true;
    }
    return false;
  };
  std::size_t views = 0;
  for (const auto& s : sent) {
    // Pings to b: from a, and relayed by c.
    if (s.to != b.addr || s.kind() != 1 || s.began < *removals_began || !s.ended || *s.ended > *removals_ended) {
      continue;
    }
    const auto ping = std::get<Ping>(decode_gossip(s.body).value());
    if (ping.named_actors && shows_new(*ping.named_actors)) ++views;
  }
  EXPECT_GT(views, 0u);
  network->restore(b.addr);
  EXPECT_EQ(polls_failing([&] { return everyone_lists_only("svc/again", a, ActorId(2)); }), 0u);
}

// A node that leaves tells each peer so ahead of what it had still queued for
// it, once what was under way has been answered, and returns only once that
// has gone out; a registration still queued is not sent after it. The peers
// clear its instances and hold it as gone, and a registration that was under
// way lists nothing when it reaches a peer after the farewell came round
// through another member.
TEST_F(GossipClusterTest, ALeavingNodeTellsEachPeerFirstAndReturnsOnceThatHasGoneOut) {
  form_three();
  auto& a = *nodes[0];
  auto& b = *nodes[1];
  run(a.backend->register_named_actor(path("svc/l0")));
  run(a.backend->register_named_actor(path("svc/l1")));
  for (const auto& n : nodes) {
    ASSERT_TRUE(eventually([&] { return n->instance_count("svc/l0") == 1 && n->instance_count("svc/l1") == 1; }));
  }
  // Shutting down: a's loops end, and each message to b takes a while.
  a.token.cancel();
  network->clear_sent();
  network->slow_down(b.addr, 300ms);
  run(a.backend->unregister_named_actor(path("svc/l0")));
  run(a.backend->register_named_actor(path("svc/l0")));  // waits behind the removal of its path
  run(a.backend->register_named_actor(path("svc/l2")));
  run(a.backend->unregister_named_actor(path("svc/l1")));
  const auto left = run([](GossipNode& a, GossipNetwork& network) -> runtime::Task<std::size_t> {
    (void)co_await a.backend->leave();
    co_return network.mark();
  }(a, *network));

  const auto is_farewell = [&](const GossipNetwork::Sent& s) {
    const auto m = decode_gossip(s.body).value();
    const auto* ping = std::get_if<Ping>(&m);
    return ping && ping->partial_view.size() == 1 && said_farewell(ping->partial_view[0]) &&
           ping->partial_view[0].node_id == a.id;
  };
  std::vector<std::string> to_b;
  std::optional<std::size_t> farewell_ended;
  for (const auto& s : network->sent()) {
    if (s.from != a.addr || s.to != b.addr) continue;
    if (is_farewell(s)) {
      to_b.push_back("farewell");
      farewell_ended = s.ended;
    } else if (s.kind() >= 5) {
      const auto m = decode_gossip(s.body).value();
      to_b.push_back(std::to_string(s.kind()) + " " +
                     (s.kind() == 5 ? std::get<NamedActorRegistered>(m).path : std::get<NamedActorUnregistered>(m).path)
                         .as_str());
    }
  }
  // What was under way began in any order.
  ASSERT_EQ(to_b.size(), 4u);
  std::sort(to_b.begin(), to_b.begin() + 3);
  EXPECT_EQ(to_b, (std::vector<std::string>{"5 svc/l2", "6 svc/l0", "6 svc/l1", "farewell"}));
  ASSERT_TRUE(farewell_ended.has_value());
  EXPECT_LT(*farewell_ended, left);
  for (std::size_t i = 1; i < 3; ++i) {
    const auto record = nodes[i]->record_of(a.id);
    ASSERT_TRUE(record.has_value());
    EXPECT_TRUE(said_farewell(*record)) << i;
    for (const char* name : {"svc/l0", "svc/l1", "svc/l2"}) EXPECT_EQ(nodes[i]->instance_count(name), 0u) << name << " on " << i;
  }
}

// A node's farewell is its last word: a message it sent before leaving that
// comes in afterwards, a record of it still Online relayed by another member,
// a failure check within the recovery window, bring back neither the node
// nor its names; the farewell spreads with the views, to members the node
// could not tell itself.
TEST_F(GossipClusterTest, AFarewellIsFinalAndSpreadsWithTheViews) {
  auto& a = add();
  auto& b = add();
  const NodeId gone(4242);
  const SocketAddr gone_addr = local_port(7999);
  for (auto* n : {&a, &b}) {
    run(n->cluster().handle_gossip(Meet{gone, gone_addr, 3}, gone_addr));
    run(n->cluster().handle_gossip(NamedActorRegistered{path("svc/gone"), gone, ActorId(5), {}}, gone_addr));
    ASSERT_EQ(n->instance_count("svc/gone"), 1u);
  }
  Ping farewell;
  farewell.from = gone;
  farewell.partial_view = {ClusterNode{gone, gone_addr, NodeStatus::Tombstone, kFarewellEpoch, now_millis()}};
  farewell.named_actors = std::vector<NamedActorInfo>{};
  run(a.cluster().handle_gossip(farewell, gone_addr));
  ASSERT_TRUE(said_farewell(*a.record_of(gone)));
  EXPECT_EQ(a.instance_count("svc/gone"), 0u);

  // Late: a ping of the node's, carrying its instance, and its Meet.
  Ping late;
  late.from = gone;
  late.partial_view = {ClusterNode{gone, gone_addr, NodeStatus::Online, 3, now_millis()}};
  late.named_actors = std::vector<NamedActorInfo>{
      NamedActorInfo::with_full_instance(path("svc/gone"), NamedActorInstance{gone, ActorId(6), {}})};
  run(a.cluster().handle_gossip(late, gone_addr));
  run(a.cluster().handle_gossip(Meet{gone, gone_addr, 9}, gone_addr));
  // Another member's record of it, Online and newer than any it had.
  Ping relayed;
  relayed.from = b.id;
  relayed.partial_view = {ClusterNode{gone, gone_addr, NodeStatus::Online, 1000, now_millis()}};
  run(a.cluster().handle_gossip(relayed, b.addr));
  const FailureTimeouts timeouts{15'000, 15'000, 60'000, 300'000, 30'000};
  run(a.state().check_failures(timeouts, now_millis() + 1'000));
  EXPECT_TRUE(said_farewell(*a.record_of(gone)));
  EXPECT_EQ(a.instance_count("svc/gone"), 0u);
  EXPECT_EQ(run(a.backend->get_member(gone))->status, MemberStatus::Dead);

  // b hears of it only through a's views.
  ASSERT_EQ(b.instance_count("svc/gone"), 1u);
  Ping view;
  view.from = a.id;
  view.partial_view = run(a.state().get_partial_view(10));
  view.named_actors = std::vector<NamedActorInfo>{};
  run(b.cluster().handle_gossip(view, a.addr));
  EXPECT_TRUE(said_farewell(*b.record_of(gone)));
  EXPECT_EQ(b.instance_count("svc/gone"), 0u);

  // The record goes once the retention has passed.
  run(a.state().check_failures(timeouts, now_millis() + 301'000));
  EXPECT_FALSE(a.record_of(gone).has_value());
}

TEST_F(GossipClusterTest, AKilledNodeGoesDownStepByStepLosesItsNamesAndStaysDown) {
  form_three();
  auto& a = *nodes[0];
  auto& b = *nodes[1];
  auto& c = *nodes[2];
  run(c.backend->register_named_actor(path("svc/on-c")));
  run(a.backend->register_named_actor(path("svc/on-a")));
  for (const auto& n : nodes) {
    ASSERT_TRUE(eventually([&] { return n->instance_count("svc/on-c") == 1 && n->instance_count("svc/on-a") == 1; }));
  }
  c.token.cancel();
  network->cut_off(c.addr);

  // Watch c's record on a: once it has left Online it never comes back.
  std::vector<NodeStatus> seen{NodeStatus::Online};
  const bool tombstoned = eventually(
      [&] {
        const auto s = a.status_of(c.id);
        if (s && *s != seen.back()) seen.push_back(*s);
        return s == NodeStatus::Tombstone;
      },
      10s);
  ASSERT_TRUE(tombstoned);
  EXPECT_EQ(std::count(seen.begin(), seen.end(), NodeStatus::Online), 1);
  auto alive_instance_on_c = [&](GossipNode& n) {
    for (const auto& m : run(n.backend->get_named_actor_instances(path("svc/on-c")))) {
      if (m.node_id == c.id && m.status == MemberStatus::Alive) return true;
    }
    return false;
  };
  for (auto* n : {&a, &b}) {
    ASSERT_TRUE(eventually([&] { return n->status_of(c.id) == NodeStatus::Tombstone; }));
    ASSERT_TRUE(eventually([&] { return n->instance_count("svc/on-c") == 0; }));
    EXPECT_EQ(n->instance_count("svc/on-a"), 1u);
    EXPECT_EQ(run(n->backend->get_member(c.id))->status, MemberStatus::Dead);
  }
  // Silent for twice the recovery window: never Alive again, never a
  // candidate for its names.
  for (int i = 0; i < 40; ++i) {
    for (auto* n : {&a, &b}) {
      ASSERT_EQ(run(n->backend->get_member(c.id))->status, MemberStatus::Dead);
      for (const auto& m : run(n->backend->alive_members())) ASSERT_NE(m.node_id, c.id);
      ASSERT_FALSE(alive_instance_on_c(*n));
    }
    std::this_thread::sleep_for(40ms);
  }
}

TEST_F(GossipClusterTest, ANodeCutOffForAWhileComesBackOnline) {
  form_three();
  auto& c = *nodes[2];
  network->cut_off(c.addr);
  for (const auto& n : nodes) {
    if (n.get() != &c) {
      ASSERT_TRUE(eventually([&] { return n->status_of(c.id) == NodeStatus::Fail; }));
    }
  }
  network->restore(c.addr);
  EXPECT_TRUE(eventually([&] { return all_see_each_other_online(); }));
}

TEST_F(GossipClusterTest, ABlackHoledPeerDoesNotHoldUpThePingsToTheOthers) {
  form_three();
  auto& a = *nodes[0];
  auto& b = *nodes[1];
  auto& c = *nodes[2];
  network->blackhole(c.addr, 3s);
  network->clear_sent();
  // Sends to c hang for longer than the suspicion time; a goes on pinging b
  // at its own pace all the while.
  std::this_thread::sleep_for(1500ms);
  std::vector<std::chrono::steady_clock::time_point> pings;
  for (const auto& s : network->sent()) {
    if (s.from == a.addr && s.to == b.addr && decode_gossip(s.body).value().index() == 1) pings.push_back(s.at);
  }
  network->restore(c.addr);
  ASSERT_GE(pings.size(), 2u);
  // Rounds come every 20 ms; a send held up by c would leave a gap of 3 s.
  // The bound leaves room for a loaded machine's scheduling delays.
  for (std::size_t i = 1; i < pings.size(); ++i) EXPECT_LT(pings[i] - pings[i - 1], 1s) << i;
}

TEST_F(GossipClusterTest, GossipRoundsPingAFewLivePeers) {
  auto& a = add();
  std::vector<NodeId> peers;
  for (int i = 0; i < 7; ++i) {
    auto& p = add();
    peers.push_back(p.id);
    const auto status = i < 5 ? NodeStatus::Online : (i == 5 ? NodeStatus::Handshake : NodeStatus::Fail);
    run(a.state().merge_node(ClusterNode{p.id, p.addr, status, 1, 0}, p.addr));
  }
  // Alone, a node builds nothing.
  auto& alone = add();
  run(alone.cluster().gossip_round());

  run(a.cluster().gossip_round());
  ASSERT_TRUE(eventually([&] { return network->sent().size() == 3; }));
  const auto sent = network->sent();
  std::set<SocketAddr> targets;
  for (const auto& s : sent) {
    EXPECT_EQ(s.from, a.addr);
    EXPECT_EQ(s.body, sent.front().body);
    EXPECT_EQ(decode_gossip(s.body).value().index(), 1u);  // Ping
    targets.insert(s.to);
  }
  EXPECT_EQ(targets.size(), 3u);
  for (const auto& t : targets) EXPECT_LE(t.port(), nodes[5]->addr.port());  // among the five Online peers
}

TEST_F(GossipClusterTest, BroadcastReachesUpToFanoutLivePeersAndAnAnnouncementEveryPeerNotFailed) {
  auto& a = add();
  const GossipMessage message = ActorUnregistered{ActorId(1)};
  ASSERT_TRUE(run(a.cluster().broadcast(message)).ok());
  ASSERT_TRUE(run(a.cluster().announce(message)).ok());
  EXPECT_TRUE(run(a.cluster().flush(1s)));
  EXPECT_TRUE(network->sent().empty());
  const NodeStatus statuses[] = {NodeStatus::Online, NodeStatus::Online, NodeStatus::PFail, NodeStatus::Fail,
                                 NodeStatus::Tombstone};
  for (const auto status : statuses) {
    auto& p = add();
    run(a.state().merge_node(ClusterNode{p.id, p.addr, status, 1, 0}, p.addr));
  }
  const auto targets = [&] {
    EXPECT_TRUE(run(a.cluster().flush(5s)));
    std::multiset<SocketAddr> to;
    for (const auto& s : network->sent()) to.insert(s.to);
    network->clear_sent();
    return to;
  };
  ASSERT_TRUE(run(a.cluster().broadcast(message)).ok());
  EXPECT_EQ(targets(), (std::multiset<SocketAddr>{nodes[1]->addr, nodes[2]->addr}));
  ASSERT_TRUE(run(a.cluster().announce(message)).ok());
  EXPECT_EQ(targets(), (std::multiset<SocketAddr>{nodes[1]->addr, nodes[2]->addr, nodes[3]->addr}));
  for (int i = 0; i < 3; ++i) {
    auto& p = add();
    run(a.state().merge_node(ClusterNode{p.id, p.addr, NodeStatus::Online, 1, 0}, p.addr));
  }
  ASSERT_TRUE(run(a.cluster().broadcast(message)).ok());
  const auto to = targets();
  EXPECT_EQ(to.size(), 3u);
  EXPECT_EQ(std::set<SocketAddr>(to.begin(), to.end()).size(), 3u);
}

// Each peer gets the messages in the order they were queued, the next once the
// one before has been answered (or has failed); a slow peer delays only its own.
TEST_F(GossipClusterTest, APeerGetsItsMessagesInOrderOneAtATime) {
  auto& a = add();
  auto& slow = add();
  auto& quick = add();
  for (const auto* p : {&slow, &quick}) {
    run(a.state().merge_node(ClusterNode{p->id, p->addr, NodeStatus::Online, 1, 0}, p->addr));
  }
  network->blackhole(slow.addr, 100s);
  const GossipMessage first = NamedActorRegistered{path("svc/echo"), a.id, std::nullopt, {}};
  const GossipMessage second = NamedActorUnregistered{path("svc/echo"), a.id};
  ASSERT_TRUE(run(a.cluster().announce(first)).ok());
  ASSERT_TRUE(run(a.cluster().announce(second)).ok());
  const auto to = [&](const GossipNode& p) {
    std::vector<GossipNetwork::Sent> sent;
    for (auto& s : network->sent()) {
      if (s.to == p.addr) sent.push_back(s);
    }
    return sent;
  };
  // The quick peer has both while the slow one holds the first, and has not
  // been sent the second.
  ASSERT_TRUE(eventually([&] {
    const auto sent = to(quick);
    return sent.size() == 2 && sent[1].ended;
  }));
  ASSERT_EQ(to(slow).size(), 1u);
  EXPECT_FALSE(to(slow)[0].ended);
  network->restore(slow.addr);
  ASSERT_TRUE(run(a.cluster().flush(30s)));
  for (const auto* p : {&slow, &quick}) {
    const auto sent = to(*p);
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(decode_gossip(sent[0].body).value(), first);
    EXPECT_EQ(decode_gossip(sent[1].body).value(), second);
    EXPECT_GT(sent[1].began, *sent[0].ended);
  }
}

// A peer that does not read while its node registers hundreds of names and
// stops most of them again is sent, once it reads, the removals of those
// alone: no registration of a stopped name goes out to it, so that it never
// lists one. A peer that failed in between, and so is sent no removal, is not
// sent the registrations still queued for it either. The removal of another
// actor than the one registered leaves the registration alone.
TEST_F(GossipClusterTest, APeerHeldWhileNamesComeAndGoIsSentNoRegistrationOfAStoppedName) {
  auto& a = add();
  auto& b = add();
  auto& d = add();
  for (const auto* p : {&b, &d}) {
    run(a.state().merge_node(ClusterNode{p->id, p->addr, NodeStatus::Online, 1, now_millis()}, p->addr));
    network->hold(p->addr);
  }
  constexpr std::size_t kNames = 300;
  constexpr std::size_t kStopped = 200;
  const auto name = [](std::size_t i) { return ActorPath::parse("svc/n" + std::to_string(i)).value(); };
  // Stopped names are svc/n0 to svc/n199.
  const auto stopped = [&](const ActorPath& p) {
    const std::string text = p.as_str();
    return text.rfind("svc/n", 0) == 0 && std::stoul(text.substr(5)) < kStopped;
  };
  // The first registrations are under way to each peer and held there: all
  // that follows waits behind them.
  fill_window(a, 2);
  // Then every name is registered, d fails, and the first names are stopped.
  run([](GossipNode& a, NodeId d, const decltype(name)& name) -> runtime::Task<void> {
    const Metadata metadata{{"m", "1"}};
    for (std::size_t i = 0; i < kNames; ++i) {
      co_await a.backend->register_named_actor_full(name(i), ActorId(100 + i), metadata);
    }
    // A name spawned again: the removal of the earlier actor, announced
    // before the new one is registered, by the registration itself, and again
    // once the earlier actor's clean-up has run, leaves the registration of
    // the new one.
    co_await a.backend->register_named_actor_full(name(kNames), ActorId(1), metadata);
    const GossipMessage earlier_removed = NamedActorUnregistered{name(kNames), a.id, ActorId(1)};
    (void)co_await a.cluster().announce(earlier_removed);
    co_await a.backend->register_named_actor_full(name(kNames), ActorId(2), metadata);
    (void)co_await a.cluster().announce(earlier_removed);
    const FailureInfo failed{d, NodeStatus::Fail, 100, a.id};
    co_await a.state().handle_failure(failed);
    for (std::size_t i = 0; i < kStopped; ++i) {
      co_await a.backend->broadcast_named_actor_failed(name(i), actor::StopReason::killed());
      co_await a.backend->unregister_named_actor(name(i));
    }
  }(a, d.id, name));
  // The case happened: the peers were held all along, with everything queued.
  ASSERT_EQ(network->sent().size(), 2 * PeerQueues::kWindow);
  for (const auto& s : network->sent()) EXPECT_FALSE(s.ended);
  EXPECT_FALSE(run(a.cluster().flush(0s)));

  network->release(b.addr);
  network->release(d.addr);
  std::set<std::string> listed_stopped;
  bool flushed = false;
  const auto until = std::chrono::steady_clock::now() + 60s;
  while (!flushed && std::chrono::steady_clock::now() < until) {
    flushed = run(a.cluster().flush(0s));
    for (const auto* p : {&b, &d}) {
      for (const auto& record : run(p->backend->all_named_actors())) {
        if (stopped(record.path)) listed_stopped.insert(record.path.as_str());
      }
    }
    std::this_thread::sleep_for(2ms);
  }
  ASSERT_TRUE(flushed);
  EXPECT_TRUE(listed_stopped.empty()) << listed_stopped.size() << " stopped names listed, such as "
                                      << *listed_stopped.begin();
  struct Counts {
    std::size_t registered = 0;
    std::size_t registered_stopped = 0;
    std::size_t removals = 0;
  };
  std::map<SocketAddr, Counts> to;
  for (const auto& s : network->sent()) {
    const auto m = decode_gossip(s.body).value();
    if (const auto* r = std::get_if<NamedActorRegistered>(&m)) {
      ++to[s.to].registered;
      to[s.to].registered_stopped += stopped(r->path) ? 1 : 0;
    } else if (s.kind() >= 6) {
      ++to[s.to].removals;
    }
  }
  const std::size_t live = kNames - kStopped + 1 + PeerQueues::kWindow;
  EXPECT_EQ(to[b.addr].registered_stopped, 0u);
  EXPECT_EQ(to[b.addr].registered, live);
  // Each stop's failure notice and unregistration, and the earlier actor's
  // three removals.
  EXPECT_EQ(to[b.addr].removals, 2 * kStopped + 3);
  EXPECT_EQ(to[d.addr].registered_stopped, 0u);
  EXPECT_EQ(to[d.addr].registered, live);
  EXPECT_EQ(to[d.addr].removals, 3u);
  for (const auto* p : {&b, &d}) {
    EXPECT_EQ(run(p->backend->all_named_actors()).size(), live);
    const auto again = run(p->backend->lookup_named_actor(name(kNames)));
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(again->instances.at(a.id).actor_id, ActorId(2));
  }
}

// A registration and a removal of its instance announced at once, each
// waiting for the peers to be looked up: the registration is not sent, even
// where it is queued after the removal.
TEST_F(GossipClusterTest, ARegistrationWhoseInstanceIsRemovedBeforeItIsQueuedIsNotSent) {
  auto& a = add();
  auto& b = add();
  run(a.state().merge_node(ClusterNode{b.id, b.addr, NodeStatus::Online, 1, now_millis()}, b.addr));
  const auto announce = [](GossipCluster& cluster, GossipMessage message) -> runtime::Task<void> {
    (void)co_await cluster.announce(message);
  };
  std::vector<runtime::TaskHandle> tasks;
  {
    auto held = run(a.state().nodes.write());
    tasks.push_back(runtime::spawn(announce(a.cluster(), NamedActorRegistered{path("svc/brief"), a.id, ActorId(1), {}})));
    ASSERT_TRUE(eventually([&] { return a.state().nodes.waiting() == 1; }));
    tasks.push_back(runtime::spawn(announce(a.cluster(), NamedActorUnregistered{path("svc/brief"), a.id, ActorId(1)})));
    ASSERT_TRUE(eventually([&] { return a.state().nodes.waiting() == 2; }));
  }
  ASSERT_TRUE(run(test::join_all(std::move(tasks), 10s)));
  ASSERT_TRUE(run(a.cluster().flush(10s)));
  std::vector<std::size_t> kinds;
  for (const auto& s : network->sent()) kinds.push_back(s.kind());
  EXPECT_EQ(kinds, std::vector<std::size_t>{6});
}

// A peer that had failed while this node announced names is told them by this
// node once it is back, whatever views it gets meanwhile; once only. One of
// them removed while its registration still waits for the peer (behind a
// window's worth under way) is not sent.
TEST_F(GossipClusterTest, APeerBackFromFailureIsToldTheNamesAnnouncedMeanwhile) {
  form_three();
  auto& a = *nodes[0];
  auto& b = *nodes[1];
  network->cut_off(b.addr);
  const auto failed = [&] {
    const auto status = a.status_of(b.id);
    return status == NodeStatus::Fail || status == NodeStatus::Tombstone;
  };
  ASSERT_TRUE(eventually(failed));
  network->clear_sent();
  run(a.backend->register_named_actor_full(path("svc/told"), ActorId(5), {{"m", "1"}}));
  run(a.backend->register_named_actor(path("svc/plain")));
  run(a.backend->register_named_actor_full(path("svc/more"), ActorId(6), {{"m", "1"}}));
  std::vector<std::string> expected{"svc/more 6", "svc/plain", "svc/told 5"};
  for (std::size_t i = 0; i < PeerQueues::kWindow; ++i) {
    const std::string name = "svc/f" + std::to_string(i);
    run(a.backend->register_named_actor(ActorPath::parse(name).value()));
    expected.push_back(name);
  }
  std::sort(expected.begin(), expected.end());
  ASSERT_TRUE(failed());  // the case happened: b was not among the peers a announced to
  for (const auto& s : network->sent()) EXPECT_FALSE(s.to == b.addr && s.kind() == 5);
  // b is back but does not read: a window's worth of names told goes under
  // way, the others wait behind them.
  network->hold(b.addr);
  network->restore(b.addr);
  const auto registered = [](const GossipNetwork::Sent& s) {
    const auto m = std::get<NamedActorRegistered>(decode_gossip(s.body).value());
    return m.path.as_str() + (m.actor_id ? " " + m.actor_id->to_decimal() : "");
  };
  // What a has told b itself.
  const auto told = [&](bool ended) {
    std::vector<std::string> told;
    for (const auto& s : network->sent()) {
      if (s.from == a.addr && s.to == b.addr && s.kind() == 5 && (!ended || s.ended)) told.push_back(registered(s));
    }
    std::sort(told.begin(), told.end());
    return told;
  };
  const bool under_way = eventually([&] { return told(false).size() == PeerQueues::kWindow; });
  if (!under_way) network->release(b.addr);  // the nodes can end
  ASSERT_TRUE(under_way) << told(false).size();
  std::this_thread::sleep_for(20ms);
  ASSERT_EQ(told(false).size(), PeerQueues::kWindow);  // the others wait
  const auto sent_so_far = told(false);
  std::string removed;
  for (const auto& name : expected) {
    if (!std::binary_search(sent_so_far.begin(), sent_so_far.end(), name)) removed = name;
  }
  ASSERT_FALSE(removed.empty());
  const std::string removed_path = removed.substr(0, removed.find(' '));
  run(a.backend->unregister_named_actor(ActorPath::parse(removed_path).value()));
  std::erase(expected, removed);
  network->release(b.addr);
  EXPECT_TRUE(eventually([&] { return told(true) == expected; })) << told(true).size();
  // The removal goes after the registrations told.
  EXPECT_TRUE(eventually([&] {
    return b.instance_count(removed_path.c_str()) == 0 &&
           (removed_path == "svc/told" || lists_only(b, "svc/told", a, ActorId(5))) &&
           b.instance_count("svc/plain") == (removed == "svc/plain" ? 0u : 1u) &&
           b.instance_count("svc/more") == (removed == "svc/more 6" ? 0u : 1u);
  }));
  // Not told again in the rounds that follow (the sends so far are cleared).
  ASSERT_TRUE(eventually([&] { return all_see_each_other_online(); }));
  EXPECT_EQ(polls_failing([&] { return told(false).empty(); }), 0u);
}

// A peer taken as failed while this node stopped names, restarted one and
// registered another is told, once back, the removals it missed and the
// instances this node hosts: it lists no stopped instance, even when a member
// that has not dropped them yet relays them to it afterwards, and lists the
// instances of other nodes in this node's directory as theirs alone.
TEST_F(GossipClusterTest, APeerBackFromFailureLearnsTheRemovalsItMissed) {
  auto& a = add();
  auto& b = add();
  // Another member, known to a by its instance alone.
  const NodeId c = NodeId::generate();
  const SocketAddr c_addr = local_port(7999);
  knows(a, b);
  knows(b, a);
  run(b.state().merge_node(ClusterNode{c, c_addr, NodeStatus::Online, 1, now_millis()}, c_addr));
  run(a.state().add_named_instance(path("svc/of-c"), c, NamedActorInstance{c, ActorId(900), {}}));
  constexpr std::size_t kNames = 40;
  constexpr std::size_t kStopped = 30;  // more than one view of b's can show a
  const auto name = [](std::size_t i) { return ActorPath::parse("svc/n" + std::to_string(i)).value(); };
  run([](GossipNode& a, const decltype(name)& name) -> runtime::Task<void> {
    const Metadata metadata{{"m", "1"}};
    for (std::size_t i = 0; i < kNames; ++i) {
      co_await a.backend->register_named_actor_full(name(i), ActorId(100 + i), metadata);
    }
    co_await a.backend->register_named_actor(path("svc/plain"));
    co_await a.backend->register_named_actor_full(path("svc/restarted"), ActorId(1), metadata);
  }(a, name));
  ASSERT_TRUE(run(a.cluster().flush(10s)));
  ASSERT_EQ(run(b.backend->all_named_actors()).size(), kNames + 2);
  // What a member that has not heard of the stops yet goes on relaying.
  const auto stale = run(a.backend->all_named_actors());

  run(a.state().handle_failure(FailureInfo{b.id, NodeStatus::Fail, 1000, a.id}));
  network->clear_sent();
  run([](GossipNode& a, const decltype(name)& name) -> runtime::Task<void> {
    const Metadata metadata;
    co_await a.backend->unregister_named_actor(path("svc/restarted"));
    co_await a.backend->register_named_actor_full(path("svc/restarted"), ActorId(2), metadata);
    for (std::size_t i = 0; i < kStopped; ++i) {
      co_await a.backend->broadcast_named_actor_failed(name(i), actor::StopReason::killed());
      co_await a.backend->unregister_named_actor(name(i));
    }
    co_await a.backend->unregister_named_actor(path("svc/plain"));
    co_await a.backend->register_named_actor_full(path("svc/new"), ActorId(3), metadata);
  }(a, name));
  EXPECT_TRUE(network->sent().empty());  // the case happened: b heard none of it

  // b is back: the round that finds it so tells it (its answer to the round's
  // ping shows a a few of b's stale paths at most).
  run(a.state().touch_node(b.id, b.addr));
  ASSERT_EQ(a.status_of(b.id), NodeStatus::Online);
  run(a.cluster().gossip_round());
  ASSERT_TRUE(run(a.cluster().flush(10s)));
  run(b.state().merge_named_actors(stale, ViewSender{c, c_addr}));

  std::set<std::string> listed_of_a;
  for (const auto& record : run(b.backend->all_named_actors())) {
    if (record.instance_nodes.contains(a.id)) listed_of_a.insert(record.path.as_str());
  }
  std::set<std::string> expected{"svc/restarted", "svc/new"};
  for (std::size_t i = kStopped; i < kNames; ++i) expected.insert(name(i).as_str());
  EXPECT_EQ(listed_of_a, expected);
  EXPECT_TRUE(lists_only(b, "svc/restarted", a, ActorId(2)));
  EXPECT_TRUE(lists_only(b, "svc/new", a, ActorId(3)));
  EXPECT_EQ(b.instance_count("svc/of-c"), 1u);  // c's, which b has from c
  // What a told b: no instance of another node as its own, and a path hosted
  // again registered right after its removal, so that b is not left without
  // it in between.
  std::vector<std::string> told;
  for (const auto& s : network->sent()) {
    const auto m = decode_gossip(s.body).value();
    if (const auto* r = std::get_if<NamedActorRegistered>(&m); r && s.to == b.addr) {
      told.push_back("registered " + r->path.as_str());
    } else if (const auto* u = std::get_if<NamedActorUnregistered>(&m); u && s.to == b.addr) {
      told.push_back("removed " + u->path.as_str());
    }
  }
  EXPECT_EQ(std::count(told.begin(), told.end(), "registered svc/of-c"), 0);
  const auto removed = std::find(told.begin(), told.end(), "removed svc/restarted");
  ASSERT_NE(removed, told.end());
  ASSERT_NE(removed + 1, told.end());
  EXPECT_EQ(removed[1], "registered svc/restarted");
  EXPECT_EQ(a.cluster().peers_missed(), 0u);
  EXPECT_EQ(a.cluster().removals_kept_for_missed(), 0u);
}

// Telling a peer back from failure the names, however many, drops nothing
// queued for it before: a removal waiting for it still goes out.
TEST_F(GossipClusterTest, TellingAPeerBackManyNamesDropsNoRemovalQueuedForIt) {
  auto& a = add();
  auto& b = add();
  knows(a, b);
  knows(b, a);
  run(a.backend->register_named_actor_full(path("svc/gone"), ActorId(1), {}));
  ASSERT_TRUE(run(a.cluster().flush(10s)));
  ASSERT_EQ(b.instance_count("svc/gone"), 1u);
  // b stops reading: a window's worth of registrations goes under way and
  // the removal waits behind them.
  network->clear_sent();
  network->hold(b.addr);
  for (std::size_t i = 0; i < PeerQueues::kWindow; ++i) {
    run(a.backend->register_named_actor(ActorPath::parse("svc/first" + std::to_string(i)).value()));
  }
  ASSERT_TRUE(eventually([&] { return network->sent().size() == PeerQueues::kWindow; }));
  run(a.backend->unregister_named_actor(path("svc/gone")));
  // b is taken as failed while more names than a peer's announcements hold
  // are registered, then comes back.
  const std::size_t names = PeerQueues::kMaxAnnouncements + 100;
  run(a.state().handle_failure(FailureInfo{b.id, NodeStatus::Fail, 1000, a.id}));
  run([](GossipNode& a, std::size_t names) -> runtime::Task<void> {
    for (std::size_t i = 0; i < names; ++i) {
      co_await a.backend->register_named_actor(ActorPath::parse("svc/n" + std::to_string(i)).value());
    }
  }(a, names));
  ASSERT_EQ(network->sent().size(), PeerQueues::kWindow);
  run(a.state().touch_node(b.id, b.addr));
  run(a.cluster().gossip_round());
  network->release(b.addr);
  ASSERT_TRUE(run(a.cluster().flush(60s)));
  EXPECT_EQ(b.instance_count("svc/gone"), 0u);
  EXPECT_EQ(run(b.backend->all_named_actors()).size(), names + PeerQueues::kWindow);
}

// A peer owed removals learns every one of them, whichever way it missed
// them and however the rounds find it meanwhile: a round that runs while the
// peer is still taken as failed tells it nothing and forgets nothing; a round
// that takes it back while what goes to it is still dropped keeps what did not
// reach it; a removal whose send failed while the peer was taken as alive is
// told again.
TEST_F(GossipClusterTest, APeerOwedRemovalsLearnsEveryOneOnceItCanHearThem) {
  enum class Case { RoundWhileFailed, RoundFindsItBackUnreachable, SendFailedWhileAlive };
  for (const Case c : {Case::RoundWhileFailed, Case::RoundFindsItBackUnreachable, Case::SendFailedWhileAlive}) {
    SCOPED_TRACE(static_cast<int>(c));
    nodes.clear();
    network = std::make_shared<GossipNetwork>();
    auto& a = add();
    auto& b = add();
    knows(a, b);
    knows(b, a);
    // More than the views of one round carry, which would show a the
    // stopped names b still lists.
    constexpr std::size_t kNames = 4 * kGossipSampleSize;
    const auto name = [](std::size_t i) { return ActorPath::parse("svc/n" + std::to_string(i)).value(); };
    run([](GossipNode& a, const decltype(name)& name) -> runtime::Task<void> {
      const Metadata none;
      for (std::size_t i = 0; i < kNames; ++i) {
        co_await a.backend->register_named_actor_full(name(i), ActorId(100 + i), none);
      }
      co_await a.backend->register_named_actor(path("svc/kept"));
    }(a, name));
    ASSERT_TRUE(run(a.cluster().flush(10s)));
    ASSERT_EQ(run(b.backend->all_named_actors()).size(), kNames + 1);

    network->cut_off(b.addr);
    if (c != Case::SendFailedWhileAlive) run(a.state().handle_failure(FailureInfo{b.id, NodeStatus::Fail, 1000, a.id}));
    network->clear_sent();
    run([](GossipNode& a, const decltype(name)& name) -> runtime::Task<void> {
      for (std::size_t i = 0; i < kNames; ++i) co_await a.backend->unregister_named_actor(name(i));
    }(a, name));
    ASSERT_TRUE(run(a.cluster().flush(10s)));
    if (c == Case::RoundFindsItBackUnreachable) run(a.state().touch_node(b.id, b.addr));
    if (c != Case::SendFailedWhileAlive) {
      run(a.cluster().gossip_round());
      ASSERT_TRUE(run(a.cluster().flush(10s)));
    }
    // The case happened: removals went to b (and failed) exactly when a took
    // it as alive.
    std::size_t removals_to_b = 0;
    for (const auto& s : network->sent()) removals_to_b += s.to == b.addr && s.kind() == 6 ? 1 : 0;
    EXPECT_EQ(removals_to_b > 0, c != Case::RoundWhileFailed) << removals_to_b;
    EXPECT_EQ(run(b.backend->all_named_actors()).size(), kNames + 1);

    // b can hear again; the rounds that find it back tell it.
    network->restore(b.addr);
    run(a.state().touch_node(b.id, b.addr));
    run(a.cluster().gossip_round());
    ASSERT_TRUE(run(a.cluster().flush(10s)));
    std::vector<std::string> listed;
    for (const auto& record : run(b.backend->all_named_actors())) listed.push_back(record.path.as_str());
    EXPECT_EQ(listed, std::vector<std::string>{"svc/kept"});
    EXPECT_EQ(a.cluster().peers_missed(), 0u);
  }
}

// Announcements past the bound of a peer's queue (a peer that does not read
// while thousands of names are spawned) are not lost: a WARN says so, and the
// next round tells the peer what it may have missed.
TEST_F(GossipClusterTest, AnnouncementsPastTheBoundAreToldAgain) {
  test::LogCapture log;
  auto& a = add();
  auto& b = add();
  knows(a, b);
  knows(b, a);
  network->hold(b.addr);
  const std::size_t names = PeerQueues::kWindow + PeerQueues::kMaxAnnouncements + 50;
  run([](GossipNode& a, std::size_t names) -> runtime::Task<void> {
    for (std::size_t i = 0; i < names; ++i) {
      co_await a.backend->register_named_actor(ActorPath::parse("svc/n" + std::to_string(i)).value());
    }
  }(a, names));
  network->release(b.addr);
  ASSERT_TRUE(run(a.cluster().flush(60s)));
  // The case happened: b lists all but the 50 dropped.
  ASSERT_EQ(run(b.backend->all_named_actors()).size(), names - 50);
  EXPECT_NE(log.take().find("Announcements to a peer passed their bound"), std::string::npos);
  run(a.cluster().gossip_round());
  ASSERT_TRUE(run(a.cluster().flush(60s)));
  EXPECT_EQ(run(b.backend->all_named_actors()).size(), names);
  EXPECT_EQ(a.cluster().peers_missed(), 0u);
}

// The peers noted as having missed announcements are those still in the
// membership table: departed ones are forgotten with their records, and do not
// keep a peer that fails later from being told once back.
TEST_F(GossipClusterTest, ThePeersOwedAnnouncementsAreMembersStill) {
  auto& a = add();
  auto& d = add();
  const std::size_t departed = MissedPeers::kMaxPeers + 10;
  run([](ClusterState& state, std::size_t departed) -> runtime::Task<void> {
    for (std::size_t i = 0; i < departed; ++i) {
      const NodeId id = NodeId::generate();
      const SocketAddr addr = local_port(static_cast<unsigned short>(20000 + i));
      const ClusterNode online{id, addr, NodeStatus::Online, 1, now_millis()};
      co_await state.merge_node(online, addr);
      const FailureInfo failed{id, NodeStatus::Fail, 1000, state.local_node()};
      co_await state.handle_failure(failed);
    }
  }(a.state(), departed));
  run(a.backend->register_named_actor(path("svc/early")));
  ASSERT_EQ(a.cluster().peers_missed(), MissedPeers::kMaxPeers);
  run(a.backend->unregister_named_actor(path("svc/early")));
  ASSERT_EQ(a.cluster().removals_kept_for_missed(), 1u);
  // Their records go after the retention period.
  const FailureTimeouts quick{1, 1, 1, 1, 0};
  for (int pass = 0; pass < 2; ++pass) run(a.state().check_failures(quick, now_millis() + 1000));
  ASSERT_EQ(run(a.state().node_count()), 1u);
  run(a.cluster().gossip_round());
  EXPECT_EQ(a.cluster().peers_missed(), 0u);
  EXPECT_EQ(a.cluster().removals_kept_for_missed(), 0u);

  // A peer that fails now is noted, and told once back.
  knows(a, d);
  knows(d, a);
  run(a.state().handle_failure(FailureInfo{d.id, NodeStatus::Fail, 1000, a.id}));
  run(a.backend->register_named_actor(path("svc/late")));
  run(a.state().touch_node(d.id, d.addr));
  network->clear_sent();
  run(a.cluster().gossip_round());
  ASSERT_TRUE(run(a.cluster().flush(10s)));
  // Told by a itself (the round's ping may carry the name too).
  std::size_t told = 0;
  for (const auto& s : network->sent()) told += s.to == d.addr && s.kind() == 5 ? 1 : 0;
  EXPECT_EQ(told, 1u);
  EXPECT_EQ(d.instance_count("svc/late"), 1u);
}

// A peer is told what it missed by one batch at a time: a round that finds it
// owed again while a batch for it is still under way leaves it to a round
// after that batch, which tells it again.
TEST_F(GossipClusterTest, APeerIsToldWhatItMissedByOneBatchAtATime) {
  auto& a = add();
  auto& b = add();
  knows(a, b);
  knows(b, a);
  std::uint64_t epoch = 1000;
  const auto fail_and_register = [&](const char* name) {
    epoch += 1000;
    run(a.state().handle_failure(FailureInfo{b.id, NodeStatus::Fail, epoch, a.id}));
    run(a.backend->register_named_actor(path(name)));
    run(a.state().touch_node(b.id, b.addr));
  };
  const auto told_first = [&] {
    std::size_t n = 0;
    for (const auto& s : network->sent()) {
      const auto m = decode_gossip(s.body).value();
      const auto* r = std::get_if<NamedActorRegistered>(&m);
      n += s.to == b.addr && r && r->path.as_str() == "svc/first" ? 1 : 0;
    }
    return n;
  };
  network->hold(b.addr);
  fail_and_register("svc/first");
  run(a.cluster().gossip_round());
  ASSERT_TRUE(eventually([&] { return told_first() == 1; }));  // the batch is under way, held
  fail_and_register("svc/second");
  ASSERT_EQ(a.cluster().peers_missed(), 1u);
  run(a.cluster().gossip_round());
  network->release(b.addr);
  ASSERT_TRUE(run(a.cluster().flush(10s)));
  EXPECT_EQ(told_first(), 1u);
  EXPECT_EQ(a.cluster().peers_missed(), 1u);  // still owed
  run(a.cluster().gossip_round());
  ASSERT_TRUE(run(a.cluster().flush(10s)));
  EXPECT_EQ(told_first(), 2u);
  EXPECT_EQ(b.instance_count("svc/second"), 1u);
  EXPECT_EQ(a.cluster().peers_missed(), 0u);
}

// What a peer back from failure is being told stops at the node's farewell:
// nothing of it goes out after the farewell.
TEST_F(GossipClusterTest, TellingAPeerBackStopsAtTheFarewell) {
  auto& a = add();
  auto& b = add();
  knows(a, b);
  run(a.state().handle_failure(FailureInfo{b.id, NodeStatus::Fail, 1000, a.id}));
  for (std::size_t i = 0; i < PeerQueues::kWindow + 3; ++i) {
    run(a.backend->register_named_actor(ActorPath::parse("svc/x" + std::to_string(i)).value()));
  }
  network->hold(b.addr);
  run(a.state().touch_node(b.id, b.addr));
  run(a.cluster().gossip_round());
  const auto told = [&] {
    std::vector<std::string> told;
    for (const auto& s : network->sent()) {
      const auto m = decode_gossip(s.body).value();
      if (std::holds_alternative<NamedActorRegistered>(m)) {
        told.push_back("registered");
      } else if (const auto* ping = std::get_if<Ping>(&m); ping && said_farewell(ping->partial_view.at(0))) {
        told.push_back("farewell");
      }
    }
    return told;
  };
  const bool under_way = eventually([&] { return told().size() == PeerQueues::kWindow; });
  EXPECT_FALSE(run(a.cluster().leave(0s)));
  network->release(b.addr);
  ASSERT_TRUE(under_way);
  ASSERT_TRUE(run(a.cluster().flush(10s)));
  std::vector<std::string> expected(PeerQueues::kWindow, "registered");
  expected.push_back("farewell");
  EXPECT_EQ(told(), expected);
}

// Which removals keep a registration still queued for a peer from being sent:
// a plain registration goes with any removal of its path, one in detail with a
// removal of its actor or of no actor named.
TEST_F(GossipClusterTest, WhichRemovalsSupersedeAQueuedRegistration) {
  auto& a = add();
  auto& b = add();
  knows(a, b);
  network->hold(b.addr);
  fill_window(a, 1);
  struct Case {
    const char* path;
    std::optional<ActorId> registered;
    std::optional<ActorId> removed;
    bool sent;
  } cases[] = {
      {"svc/plain-plain", std::nullopt, std::nullopt, false},
      {"svc/plain-actor", std::nullopt, ActorId(7), false},
      {"svc/actor-plain", ActorId(7), std::nullopt, false},
      {"svc/actor-same", ActorId(7), ActorId(7), false},
      {"svc/actor-other", ActorId(7), ActorId(8), true},
  };
  for (const auto& c : cases) {
    (void)run(a.cluster().announce(NamedActorRegistered{path(c.path), a.id, c.registered, {}}));
    (void)run(a.cluster().announce(NamedActorUnregistered{path(c.path), a.id, c.removed}));
  }
  network->release(b.addr);
  ASSERT_TRUE(run(a.cluster().flush(10s)));
  std::set<std::string> registered;
  for (const auto& s : network->sent()) {
    const auto m = decode_gossip(s.body).value();
    if (const auto* r = std::get_if<NamedActorRegistered>(&m)) registered.insert(r->path.as_str());
  }
  for (const auto& c : cases) EXPECT_EQ(registered.contains(c.path), c.sent) << c.path;
}

// A node that has left sends no actor-id broadcast after its farewell: neither
// one still waiting when it left nor one made afterwards.
TEST_F(GossipClusterTest, NoBroadcastGoesOutAfterTheFarewell) {
  auto& a = add();
  auto& b = add();
  run(a.state().merge_node(ClusterNode{b.id, b.addr, NodeStatus::Online, 1, now_millis()}, b.addr));
  network->hold(b.addr);
  for (std::uint64_t i = 0; i < PeerQueues::kWindow; ++i) {
    ASSERT_TRUE(run(a.cluster().broadcast(ActorUnregistered{ActorId(100 + i)})).ok());
  }
  ASSERT_TRUE(eventually([&] { return network->sent().size() == PeerQueues::kWindow; }));  // under way, held
  ASSERT_TRUE(run(a.cluster().broadcast(ActorRegistered{ActorId(2), a.id, 0})).ok());
  ASSERT_TRUE(run(a.cluster().broadcast(ActorUnregistered{ActorId(3)})).ok());
  EXPECT_FALSE(run(a.cluster().leave(0s)));  // the farewell waits behind the broadcasts under way
  ASSERT_TRUE(run(a.cluster().broadcast(ActorUnregistered{ActorId(4)})).ok());
  network->release(b.addr);
  ASSERT_TRUE(run(a.cluster().flush(10s)));
  std::vector<std::string> to_b;
  for (const auto& s : network->sent()) {
    const auto m = decode_gossip(s.body).value();
    if (const auto* u = std::get_if<ActorUnregistered>(&m)) {
      to_b.push_back("unregistered " + u->actor_id.to_decimal());
    } else if (const auto* r = std::get_if<ActorRegistered>(&m)) {
      to_b.push_back("registered " + r->actor_id.to_decimal());
    } else if (const auto* ping = std::get_if<Ping>(&m); ping && said_farewell(ping->partial_view.at(0))) {
      to_b.push_back("farewell");
    }
  }
  std::vector<std::string> expected;
  for (std::uint64_t i = 0; i < PeerQueues::kWindow; ++i) expected.push_back("unregistered " + std::to_string(100 + i));
  expected.push_back("farewell");
  std::sort(to_b.begin(), to_b.end() - 1);
  std::sort(expected.begin(), expected.end() - 1);
  EXPECT_EQ(to_b, expected);
}

TEST_F(GossipClusterTest, HandlingAnswersMeetAndPingWithAPong) {
  auto& a = add();
  auto& b = add();
  for (int i = 0; i < 25; ++i) {
    run(a.backend->register_named_actor(ActorPath::parse("svc/n" + std::to_string(i)).value()));
  }
  const Meet meet{b.id, SocketAddr(boost::asio::ip::address_v4::any(), b.addr.port()), 5};
  auto reply = run(a.cluster().handle_gossip(meet, b.addr));
  ASSERT_TRUE(reply.has_value());
  const auto& pong = std::get<Pong>(*reply);
  EXPECT_EQ(pong.from, a.id);
  EXPECT_EQ(pong.named_actors->size(), 25u);  // a Meet gets every record
  const auto stored = [&] { return a.record_of(b.id).value(); };
  EXPECT_EQ(stored().addr, b.addr);  // 0.0.0.0 replaced by the connection's IP
  EXPECT_EQ(stored().epoch, 5u);

  // A Meet from a node held as failed takes it back, its epoch raised.
  run(a.state().handle_failure(FailureInfo{b.id, NodeStatus::Fail, 6, b.id}));
  ASSERT_EQ(a.status_of(b.id), NodeStatus::Fail);
  run(a.cluster().handle_gossip(Meet{b.id, b.addr, 9}, b.addr));
  EXPECT_EQ(a.status_of(b.id), NodeStatus::Online);
  EXPECT_EQ(stored().epoch, 9u);

  Ping ping;
  ping.from = b.id;
  ping.named_actors = std::vector<NamedActorInfo>{};
  auto ping_reply = run(a.cluster().handle_gossip(ping, b.addr));
  ASSERT_TRUE(ping_reply.has_value());
  EXPECT_EQ(std::get<Pong>(*ping_reply).named_actors->size(), 10u);  // a Ping gets ten at random
  EXPECT_LE(std::get<Pong>(*ping_reply).partial_view.size(), 10u);

  Pong answer;
  answer.from = b.id;
  EXPECT_FALSE(run(a.cluster().handle_gossip(answer, b.addr)).has_value());
}

TEST_F(GossipClusterTest, AMeetFromElsewhereDoesNotRepointAKnownNode) {
  auto& a = add();
  auto& b = add();
  run(a.cluster().handle_gossip(Meet{b.id, b.addr, 3}, b.addr));
  const auto stored = [&] { return a.record_of(b.id).value(); };
  const ClusterNode before = stored();
  ASSERT_EQ(before.addr, b.addr);

  // Sent from another host, naming b with another address and a huge epoch.
  const SocketAddr elsewhere(boost::asio::ip::make_address_v4("127.0.0.9"), 4000);
  const SocketAddr forged(boost::asio::ip::make_address_v4("127.0.0.9"), 7999);
  auto reply = run(a.cluster().handle_gossip(Meet{b.id, forged, std::uint64_t{1} << 63}, elsewhere));
  EXPECT_TRUE(reply.has_value()) << "still answered";
  EXPECT_EQ(stored(), before);

  // From b's own IP, on an IPv6-mapped connection as well, it is b's word.
  run(a.state().handle_failure(FailureInfo{b.id, NodeStatus::Fail, 9, a.id}));
  const SocketAddr mapped(boost::asio::ip::make_address("::ffff:127.0.0.1"), 5000);
  run(a.cluster().handle_gossip(Meet{b.id, local_port(7100), 12}, mapped));
  EXPECT_EQ(stored().addr, local_port(7100));
  EXPECT_EQ(stored().epoch, 12u);
  EXPECT_EQ(stored().status, NodeStatus::Online);

  // An unknown node is taken as it introduces itself, wherever from.
  const NodeId stranger(4242);
  run(a.cluster().handle_gossip(Meet{stranger, forged, 1}, elsewhere));
  EXPECT_EQ(a.status_of(stranger), NodeStatus::Online);
}

// A Ping or Pong is contact with its sender only when it comes from the
// sender's own IP: one naming a failed node from elsewhere does not revive it.
TEST_F(GossipClusterTest, APingOrPongFromElsewhereIsNoContactWithTheNodeItNames) {
  auto& a = add();
  auto& b = add();
  run(a.cluster().handle_gossip(Meet{b.id, b.addr, 3}, b.addr));
  const auto stored = [&] { return a.record_of(b.id).value(); };
  run(a.state().handle_failure(FailureInfo{b.id, NodeStatus::Fail, 9, a.id}));
  run([](GossipNode& a, NodeId id) -> runtime::Task<void> {
    auto table = co_await a.state().nodes.write();
    table->at(id).node.last_seen = 1;
  }(a, b.id));

  const SocketAddr elsewhere(boost::asio::ip::make_address_v4("127.0.0.9"), 4000);
  Ping ping;
  ping.from = b.id;
  Pong pong;
  pong.from = b.id;
  run(a.cluster().handle_gossip(ping, elsewhere));
  run(a.cluster().handle_gossip(pong, elsewhere));
  EXPECT_EQ(stored().status, NodeStatus::Fail);
  EXPECT_EQ(stored().last_seen, 1u);

  run(a.cluster().handle_gossip(ping, SocketAddr(b.addr.address(), 40000)));
  EXPECT_EQ(stored().status, NodeStatus::Online);
  EXPECT_GT(stored().last_seen, 1u);
}

// A node that comes back under its id from another IP: its pings from there
// do not keep its old record alive; once that record is gone, the node is
// taken in at its new address.
TEST_F(GossipClusterTest, ANodeMovedToAnotherIpIsRepointedOnceItsOldRecordIsGone) {
  auto& a = add();
  const NodeId moved(4321);
  const SocketAddr old_addr(boost::asio::ip::make_address_v4("10.0.0.1"), 7000);
  const SocketAddr new_addr(boost::asio::ip::make_address_v4("10.0.0.2"), 7000);
  run(a.cluster().handle_gossip(Meet{moved, old_addr, 1}, SocketAddr(old_addr.address(), 40000)));
  const auto record = [&] { return a.record_of(moved); };
  ASSERT_EQ(record()->addr, old_addr);

  // Silence of 100 ms makes it suspect, of 300 ms a tombstone, of 400 ms gone.
  const FailureTimeouts timeouts{100, 100, 300, 400, 50};
  const bool repointed = test::eventually(
      [&] {
        Ping ping;
        ping.from = moved;
        ping.partial_view = {ClusterNode{moved, new_addr, NodeStatus::Online, 0, now_millis()}};
        run(a.cluster().handle_gossip(ping, SocketAddr(new_addr.address(), 40000)));
        run(a.state().check_failures(timeouts, now_millis()));
        const auto now = record();
        return now && now->addr == new_addr && now->status == NodeStatus::Online;
      },
      10s);
  const auto last = record();
  EXPECT_TRUE(repointed) << (last ? korvane::to_string(last->addr) + " " + std::string(to_string(last->status))
                                  : std::string("unknown"));
}

TEST_F(GossipClusterTest, ATombstoneLearnedFromGossipClearsTheNodesInstances) {
  auto& a = add();
  const NodeId peer(77), other(78);
  run(a.state().merge_node(ClusterNode{peer, test::local_port(8000), NodeStatus::Online, 1, now_millis()}, a.addr));
  run(a.state().merge_node(ClusterNode{other, test::local_port(8001), NodeStatus::Online, 1, now_millis()}, a.addr));
  run(a.cluster().handle_gossip(NamedActorRegistered{path("svc/only"), peer, std::nullopt, {}}, a.addr));
  run(a.cluster().handle_gossip(NamedActorRegistered{path("svc/both"), peer, ActorId(5), {}}, a.addr));
  run(a.cluster().handle_gossip(NamedActorRegistered{path("svc/both"), other, std::nullopt, {}}, a.addr));

  Ping ping;
  ping.from = other;
  ping.partial_view = {ClusterNode{peer, test::local_port(8000), NodeStatus::Tombstone, 9, 0}};
  run(a.cluster().handle_gossip(ping, test::local_port(8001)));
  // Applied before the answer: no waiting needed.
  EXPECT_EQ(a.status_of(peer), NodeStatus::Tombstone);
  EXPECT_FALSE(run(a.backend->lookup_named_actor(path("svc/only"))).has_value());
  const auto both = run(a.backend->lookup_named_actor(path("svc/both")));
  ASSERT_TRUE(both.has_value());
  EXPECT_EQ(both->instance_nodes, std::unordered_set<NodeId>{other});
  EXPECT_TRUE(both->instances.empty());
}

TEST_F(GossipClusterTest, NothingIsSentOnceTheTokenIsCancelled) {
  auto& a = add();
  auto& b = add();
  start(a);
  start(b, {a.addr});
  ASSERT_TRUE(eventually([&] { return a.status_of(b.id) == NodeStatus::Online; }));
  a.token.cancel();
  network->clear_sent();
  // A round and an announcement started after the cancellation.
  run(a.cluster().gossip_round());
  run(a.cluster().handle_gossip(NamedActorRegistered{path("svc/not-here"), a.id, std::nullopt, {}}, b.addr));
  std::this_thread::sleep_for(100ms);
  for (const auto& s : network->sent()) EXPECT_NE(s.from, a.addr) << decode_gossip(s.body).value().index();
}

TEST_F(GossipClusterTest, NamingMessagesChangeTheDirectories) {
  auto& a = add();
  const NodeId peer(77);
  auto apply = [&](GossipMessage m) { EXPECT_FALSE(run(a.cluster().handle_gossip(std::move(m), a.addr)).has_value()); };
  run(a.state().merge_node(ClusterNode{peer, test::local_port(8000), NodeStatus::Online, 1, 0}, a.addr));

  apply(ActorRegistered{ActorId(5), peer, 123});
  EXPECT_EQ(run(a.backend->lookup_actor(ActorId(5)))->node_id, peer);
  apply(ActorUnregistered{ActorId(5)});
  EXPECT_FALSE(run(a.backend->lookup_actor(ActorId(5))).has_value());

  apply(NamedActorRegistered{path("svc/x"), peer, std::nullopt, {{"ignored", "1"}}});
  apply(NamedActorRegistered{path("svc/x"), peer, std::nullopt, {}});
  auto record = run(a.backend->lookup_named_actor(path("svc/x")));
  EXPECT_EQ(record->version, 1u);
  EXPECT_TRUE(record->instances.empty());
  apply(NamedActorRegistered{path("svc/x"), peer, ActorId(6), {{"m", "1"}}});
  record = run(a.backend->lookup_named_actor(path("svc/x")));
  EXPECT_EQ(record->version, 2u);
  EXPECT_EQ(record->instances.at(peer).metadata.at("m"), "1");

  test::LogCapture log;
  apply(NamedActorFailed{path("svc/unknown"), peer, "Failed: boom"});
  apply(NamedActorFailed{path("svc/x"), peer, "Killed"});
  const auto out = log.take();
  EXPECT_EQ(test::count_of(out, "Named actor failed"), 2u);
  EXPECT_NE(out.find("path=svc/unknown"), std::string::npos);
  EXPECT_FALSE(run(a.backend->lookup_named_actor(path("svc/x"))).has_value());

  // Nothing received adds this node to a path or takes it away from one.
  run(a.backend->register_named_actor(path("svc/mine")));
  apply(NamedActorUnregistered{path("svc/mine"), a.id});
  apply(NamedActorFailed{path("svc/mine"), a.id, "Killed"});
  EXPECT_EQ(a.instance_count("svc/mine"), 1u);
  apply(NamedActorRegistered{path("svc/not-mine"), a.id, ActorId(1), {}});
  EXPECT_FALSE(run(a.backend->lookup_named_actor(path("svc/not-mine"))).has_value());
}

TEST_F(GossipClusterTest, BackendOperations) {
  auto& a = add();
  const NodeId gone(88);
  EXPECT_EQ(run(a.backend->get_member(a.id))->status, MemberStatus::Alive);
  EXPECT_FALSE(run(a.backend->get_member(gone)).has_value());
  EXPECT_TRUE(run(a.backend->get_named_actor_instances(path("svc/none"))).empty());
  EXPECT_FALSE(run(a.backend->select_named_actor_instance(path("svc/none"))).has_value());

  // Registering without metadata twice leaves the version alone but
  // announces both times (with no live peer, nothing goes out).
  run(a.backend->register_named_actor(path("svc/a")));
  run(a.backend->register_named_actor(path("svc/a")));
  EXPECT_EQ(run(a.backend->lookup_named_actor(path("svc/a")))->version, 1u);
  EXPECT_EQ(run(a.backend->select_named_actor_instance(path("svc/a")))->node_id, a.id);

  // Instance nodes the membership table lacks are skipped; others are listed
  // whatever their status.
  run(a.cluster().handle_gossip(NamedActorRegistered{path("svc/a"), gone, std::nullopt, {}}, a.addr));
  const NodeId dead(89);
  run(a.state().merge_node(ClusterNode{dead, test::local_port(8001), NodeStatus::Online, 1, 0}, a.addr));
  run(a.state().merge_node(ClusterNode{dead, test::local_port(8001), NodeStatus::Tombstone, 2, 0}, a.addr));
  run(a.cluster().handle_gossip(NamedActorRegistered{path("svc/a"), dead, std::nullopt, {}}, a.addr));
  const auto members = run(a.backend->get_named_actor_instances(path("svc/a")));
  ASSERT_EQ(members.size(), 2u);
  EXPECT_EQ(run(a.backend->get_named_actor_instances_detailed(path("svc/a"))).size(), 2u);

  run(a.backend->register_actor(ActorId(3)));
  EXPECT_EQ(run(a.backend->lookup_actor(ActorId(3)))->node_id, a.id);
  run(a.cluster().handle_gossip(ActorRegistered{ActorId(4), gone, 0}, a.addr));
  EXPECT_FALSE(run(a.backend->lookup_actor(ActorId(4))).has_value());  // mapped to an unknown node
  run(a.backend->unregister_actor(ActorId(3)));
  EXPECT_FALSE(run(a.backend->lookup_actor(ActorId(3))).has_value());

  run(a.backend->broadcast_named_actor_failed(path("svc/a"), actor::StopReason::killed()));
  EXPECT_TRUE(run(a.state().hosts(path("svc/a"))));  // a failure notice changes nothing here
  test::LogCapture log;
  EXPECT_TRUE(run(a.backend->leave()).ok());
  EXPECT_NE(log.take().find("Leaving cluster"), std::string::npos);
  run(a.backend->unregister_named_actor(path("svc/a")));
  EXPECT_FALSE(run(a.state().hosts(path("svc/a"))));  // still works after leaving
  EXPECT_EQ(backend_cast<backends::GossipBackend>(*a.backend), a.backend.get());
}

TEST_F(GossipClusterTest, EndpointAnswersByMessageAndRefusesMalformedBodies) {
  auto& a = add();
  auto& b = add();
  const auto meet = encode_gossip(Meet{b.id, b.addr, 0});
  auto pong = run(handle_gossip_request(*a.slot, meet, b.addr));
  ASSERT_TRUE(pong.ok());
  ASSERT_TRUE(pong.value().has_value());
  EXPECT_EQ(decode_gossip(*pong.value()).value().index(), 2u);

  const std::vector<GossipMessage> silent = {Pong{}, ActorRegistered{ActorId(1), b.id, 0}, ActorUnregistered{ActorId(1)},
                                             NamedActorRegistered{path("a/b"), b.id, std::nullopt, {}},
                                             NamedActorUnregistered{path("a/b"), b.id},
                                             NamedActorFailed{path("a/b"), b.id, "Normal"}};
  for (const auto& m : silent) {
    Bytes body = encode_gossip(m);
    body.push_back(0x55);  // a trailing byte is ignored
    auto r = run(handle_gossip_request(*a.slot, body, b.addr));
    ASSERT_TRUE(r.ok()) << m.index();
    EXPECT_FALSE(r.value().has_value());
  }

  const auto before = run(a.state().node_count());
  Bytes truncated = encode_gossip(Meet{NodeId(999), b.addr, 0});
  truncated.pop_back();
  for (const Bytes& body : {Bytes{1}, truncated}) {
    auto r = run(handle_gossip_request(*a.slot, body, b.addr));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().display().rfind("Runtime error: Serialization error: ", 0), 0u) << r.error().display();
  }
  EXPECT_EQ(run(a.state().node_count()), before);

  // No backend yet, or one that does not gossip: an empty answer.
  const ClusterSlot empty;
  EXPECT_FALSE(run(handle_gossip_request(empty, meet, b.addr)).value().has_value());
  const ClusterSlot head(std::make_shared<test::NamingDouble>(NodeId(1), a.addr));
  EXPECT_FALSE(run(handle_gossip_request(head, meet, b.addr)).value().has_value());
}

TEST_F(GossipClusterTest, SeedsArePingedAgainOnePeriodAfterStart) {
  auto& a = add();
  auto& lonely = add();
  network->cut_off(local_port(9000));
  ASSERT_TRUE(run(a.backend->join({local_port(9000)})).ok());
  network->clear_sent();
  const auto started = std::chrono::steady_clock::now();
  a.backend->start(a.token);
  lonely.backend->start(lonely.token);  // no seeds: never pings any
  ASSERT_TRUE(eventually([&] { return network->sent().size() >= 2; }));
  for (const auto& s : network->sent()) {
    EXPECT_EQ(s.from, a.addr);
    EXPECT_EQ(s.to, local_port(9000));
    EXPECT_EQ(decode_gossip(s.body).value().index(), 1u);  // Ping
    EXPECT_GE(s.at - started, 200ms);
  }
}

TEST_F(GossipClusterTest, LoopsEndWithTheToken) {
  auto& a = add();
  auto& b = add();
  test::LogTail log;
  start(a);
  start(b, {a.addr});
  ASSERT_TRUE(eventually([&] { return a.status_of(b.id) == NodeStatus::Online; }));
  a.token.cancel();
  b.token.cancel();
  // Every loop of both nodes says it ends; after that nothing more is sent.
  ASSERT_TRUE(log.wait_for("Gossip loop shutting down", 2));
  ASSERT_TRUE(log.wait_for("Failure detection loop shutting down", 2));
  ASSERT_TRUE(log.wait_for("Seed rejoin loop shutting down", 2));
  std::this_thread::sleep_for(100ms);
  const auto after = network->sent().size();
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(network->sent().size(), after);
  const auto out = log.output();
  EXPECT_EQ(test::count_of(out, "Gossip loop shutting down"), 2u);
  EXPECT_EQ(test::count_of(out, "Failure detection loop shutting down"), 2u);
  EXPECT_EQ(test::count_of(out, "Seed rejoin loop shutting down"), 2u);
}

}  // namespace
}  // namespace korvane::cluster
