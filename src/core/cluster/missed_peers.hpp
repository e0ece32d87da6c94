// What one node owes the peers that missed its announcements while they were
// taken as failed (it announces only to the peers it takes as alive): once such
// a peer hears it again, it is told the named instances this node hosts and
// the removals of its instances it missed. Without the removals, a peer back
// from a pause keeps the instances stopped meanwhile, and takes them again from
// the views of members that have not dropped them yet.
//
// A peer that an announcement did not reach (its send failed, or it was
// dropped at the bound of the peer's queue) is noted the same way, by its
// address until the membership table gives its node id. A peer told what it
// missed, that did not take it all, is owed it again.
//
// Peers are kept by node id, as long as the membership table holds their
// record, and at most kMaxPeers at once (any more are not noted). Removals are
// kept while a noted peer may still be owed them, at most kMaxRemovals: beyond,
// the oldest go, and the peers that missed them are told they were lost.
//
// Not synchronised: the gossip cluster keeps it under its own lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <unordered_map>
#include <vector>

#include "core/actor/address.hpp"
#include "core/socket_addr.hpp"

namespace korvane::cluster {

class MissedPeers {
 public:
  using ActorId = actor::ActorId;
  using ActorPath = actor::ActorPath;
  using NodeId = actor::NodeId;

  static constexpr std::size_t kMaxPeers = 1024;
  static constexpr std::size_t kMaxRemovals = 1 << 16;

  // A removal of this node's instance of a path; of the actor, when named.
  struct Removal {
    ActorPath path;
    std::optional<ActorId> actor;
    friend bool operator==(const Removal&, const Removal&) = default;
  };

  // What a peer back is owed: the removals announced since it first missed
  // an announcement, oldest first; `lost` when some of them were dropped.
  struct Owed {
    std::vector<Removal> removals;
    bool lost = false;
  };

  // The peers missed an announcement that is announced now: each is noted
  // from this point on, unless it already is. Then, for a removal, the
  // removal is kept for the peers noted.
  void missed(const std::vector<NodeId>& peers, const std::optional<Removal>& removal = std::nullopt);
  // As missed, for the peer at the address: an announcement did not reach it.
  void unsent(SocketAddr peer, const std::optional<Removal>& removal = std::nullopt);
  // Notes the peers noted by address under their node ids; `id_of` gives
  // none for an address no member has, and that peer is forgotten.
  void resolve(const std::function<std::optional<NodeId>(SocketAddr)>& id_of);
  // What the peer was told of what it missed did not all reach it: it is
  // owed these removals again, beside what it is owed already.
  void owed_again(NodeId peer, const std::vector<Removal>& removals);
  // The peer hears announcements again: it is forgotten, and what it missed
  // returned; none when it was not noted.
  std::optional<Owed> back(NodeId peer);
  // Forgets the peers that are no longer members.
  void retain(const std::function<bool(NodeId)>& member);

  bool noted(NodeId peer) const { return peers_.contains(peer); }
  std::size_t peers() const noexcept { return peers_.size() + by_addr_.size(); }
  std::size_t unresolved() const noexcept { return by_addr_.size(); }
  std::size_t removals() const noexcept { return log_.size(); }

 private:
  struct Entry {
    std::uint64_t seq;
    Removal removal;
  };

  // Notes the peer from this point on, unless it already is.
  void note(NodeId peer);
  // Keeps the removal for the peers noted.
  void keep(const Removal& removal);
  // Drops the removals no noted peer is owed.
  void trim();

  // Peers by the sequence number of the first removal they may have missed.
  std::unordered_map<NodeId, std::uint64_t> peers_;
  std::map<SocketAddr, std::uint64_t> by_addr_;  // the same, by address
  std::uint64_t last_noted_ = 0;  // where the peer noted last is owed from
  std::deque<Entry> log_;  // by sequence number
  std::uint64_t next_seq_ = 0;
};

}  // namespace korvane::cluster
