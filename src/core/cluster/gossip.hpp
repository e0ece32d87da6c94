// The gossip membership engine of one node: its cluster state, the transport it
// sends through and its settings; the three background loops (gossip rounds,
// failure detection, seed rejoin), join, broadcast and the handling of every
// received gossip message.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/cluster/gossip_message.hpp"
#include "core/cluster/gossip_state.hpp"
#include "core/cluster/gossip_transport.hpp"
#include "core/cluster/missed_peers.hpp"
#include "core/cluster/peer_queues.hpp"
#include "core/result.hpp"
#include "core/runtime/cancellation.hpp"
#include "core/runtime/task.hpp"
#include "core/system/config.hpp"

namespace korvane::cluster {

using system::GossipConfig;

// Records drawn into each Ping and Pong.
inline constexpr std::size_t kGossipSampleSize = 10;

class GossipCluster : public std::enable_shared_from_this<GossipCluster> {
 public:
  static std::shared_ptr<GossipCluster> create(NodeId node_id, SocketAddr addr,
                                               std::shared_ptr<GossipTransport> transport, GossipConfig config);
  GossipCluster(const GossipCluster&) = delete;
  GossipCluster& operator=(const GossipCluster&) = delete;

  ClusterState& state() const noexcept { return *state_; }
  const GossipConfig& config() const noexcept { return config_; }

  // Spawns the gossip loop, the failure detector and, when configured, the
  // seed-rejoin loop; each ends when the token is cancelled, and the pings
  // and announcements they start send nothing once it is.
  void start(runtime::CancellationToken token);

  // Stores the seeds and probes them with Meet until `fanout` nodes are known
  // or `join_attempts` rounds have run. Unreachable seeds are no error.
  runtime::Task<Result<void>> join(std::vector<SocketAddr> seeds);
  // Queues the message for up to `fanout` random live peers and returns; it
  // goes out in the background (to each peer after the earlier messages of
  // the same actor, beside others; to the peers at once), and the answers and
  // failures are dropped. Nothing is queued once the node
  // has left, and nothing still queued goes out after its farewell.
  runtime::Task<Result<void>> broadcast(const GossipMessage& message);
  // As broadcast, to every peer not known to have failed (Online or PFail):
  // for what this node says of its own named instances, which each peer must
  // hear from this node itself (a removal is not relayed, and a copy relayed
  // after a removal does not put an instance back). These go ahead of
  // broadcasts and are not dropped to make room for them. A registration
  // still queued for a peer when a removal of the instance it registers is
  // announced is not sent to it: the removal alone goes (to the peers that
  // hear it). The messages of one path reach each peer in order; a peer that
  // one of them does not reach (its send fails, or its queue is past its
  // bound) is told again what it missed, as a peer back from failure is.
  runtime::Task<Result<void>> announce(const GossipMessage& message);
  // Waits until what was queued for the peers has gone out, at most `limit`.
  runtime::Task<bool> flush(std::chrono::steady_clock::duration limit) const;
  // Paths whose renewed unregistration is queued or under way.
  std::size_t renewals_under_way() const;
  // Peers noted as having missed announcements, not back yet; removals kept
  // for them.
  std::size_t peers_missed() const;
  std::size_t removals_kept_for_missed() const;
  // The node leaves the cluster: each peer not known to have failed is told,
  // ahead of what still waits for it, that this node is gone for good (its
  // own record as a tombstone, on which a peer clears its instances and which
  // it gossips on). Registrations and broadcasts still queued are not sent,
  // and nothing is queued from now on. Then waits until what was queued has
  // gone out, at most `limit`; true when it all has.
  runtime::Task<bool> leave(std::chrono::steady_clock::duration limit);
  runtime::Task<std::optional<MemberInfo>> get_member(NodeId node_id) const;
  runtime::Task<std::vector<MemberInfo>> alive_members() const;

  // Applies one received message from the peer; the Pong that answers a Meet
  // or a Ping. A Meet changes the record of a known node, and a Ping or Pong
  // counts as contact with its sender, only when it comes from that node's IP.
  runtime::Task<std::optional<GossipMessage>> handle_gossip(GossipMessage message, SocketAddr peer);

  // One pass of each loop. A round pings up to `fanout` random Online peers
  // and one random failing peer still within the recovery window; each ping
  // goes out on a task of its own, so that a peer that does not answer holds
  // up neither the other pings nor the next round (a peer with a ping still
  // under way is skipped). A peer that was taken as failed when a named
  // instance was announced or removed, and hears announcements again, is told
  // by the round that first finds it back (once) the removals it missed and
  // the named instances this node hosts.
  runtime::Task<void> gossip_round();
  runtime::Task<void> seed_rejoin_pass();
  runtime::Task<void> failure_check();

 private:
  GossipCluster(NodeId node_id, SocketAddr addr, std::shared_ptr<GossipTransport> transport, GossipConfig config);

  runtime::Task<Ping> build_ping() const;
  runtime::Task<Pong> build_pong(bool all_named) const;
  // Merges a received view, its failure reports and its named records.
  runtime::Task<void> apply_exchange(ViewExchange exchange, SocketAddr peer);
  // Sends the ping to the peer on a task of its own, unless a send to it is
  // still under way, and applies a Pong answer, which counts as contact with
  // its sender when the peer is the address recorded for it.
  void ping_in_background(SocketAddr peer, std::shared_ptr<const Bytes> ping);
  // Tells every peer again that this node hosts none of the paths (naming
  // the instance the stale record showed, when it showed one in detail).
  void disown_in_background(std::vector<Disowned> paths);
  // The peers that hear this node's announcements: Online or PFail. With
  // `note_missed`, the failed peers known here are noted as having missed it
  // (and the removal, for a removal).
  runtime::Task<std::vector<SocketAddr>> announcement_targets(
      bool note_missed = false, std::optional<MissedPeers::Removal> removal = std::nullopt);
  // A peer back that missed announcements, at its address.
  struct Back {
    NodeId id;
    SocketAddr addr;
    MissedPeers::Owed owed;
  };
  // Queues for each peer back a batch telling it the removals it missed and
  // then the named instances this node hosts, as they are when each message
  // goes out.
  runtime::Task<void> tell_peers_back(std::vector<Back> peers);
  // An announcement that did not reach the peer (its send failed, or it was
  // dropped at the bound of the peer's queue): the peer is noted as having
  // missed it, and told again what it missed by the next round that finds
  // it.
  void note_unsent(SocketAddr peer, const Bytes& message);
  // Whether the node's token has been cancelled.
  bool stopped();
  // Whether the node has left the cluster.
  bool has_left() const;
  // The registrations of the path still queued for a peer, of the actor
  // removed (of any actor when none is named, and plain ones always), are not
  // sent from now on.
  void supersede_registrations(const std::string& path, const std::optional<ActorId>& removed);
  struct Disowning;
  struct BeforeFarewell;
  struct Registration;
  struct Telling;

  std::shared_ptr<ClusterState> state_;
  std::shared_ptr<GossipTransport> transport_;
  std::shared_ptr<PeerQueues> queues_;
  GossipConfig config_;
  // The node's token, given at start (under mu_): once it is cancelled no
  // send begins.
  runtime::CancellationToken token_;

  mutable std::mutex mu_;
  std::set<SocketAddr> pinging_;     // peers with a ping under way
  std::set<std::string> disowning_;  // paths whose renewed unregistration is queued
  // Registrations queued for a peer or about to be, by path.
  std::unordered_multimap<std::string, Registration*> registrations_;
  // Peers that missed announcements while taken as failed, to be told once
  // back.
  MissedPeers missed_;
  std::set<NodeId> telling_;  // peers being told what they missed
  bool left_ = false;
};

}  // namespace korvane::cluster
