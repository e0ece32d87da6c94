/*
 * Records which peers missed announcements and which removals they are owed, using a log of
 * removals numbered in sequence. Each noted peer maps to the number from which it is owed, and
 * back hands over the log entries from that number on. Peers noted by address move to their node
 * ids through resolve. Whenever a peer is forgotten, trim drops the entries older than every
 * remaining peer's number.
 */
#include "core/cluster/missed_peers.hpp"

#include <algorithm>
#include <limits>

namespace korvane::cluster {

// Noting comes before keeping because a new peer's number is the one the removal then takes, so
// the peer is owed it; kept first, the removal would fall just before the peer's number.
void MissedPeers::missed(const std::vector<NodeId>& peers, const std::optional<Removal>& removal) {
  for (const NodeId peer : peers) note(peer);
  if (removal) keep(*removal);
}

void MissedPeers::unsent(SocketAddr peer, const std::optional<Removal>& removal) {
  if (peers() < kMaxPeers && by_addr_.try_emplace(peer, next_seq_).second) last_noted_ = next_seq_;
  if (removal) keep(*removal);
}

void MissedPeers::resolve(const std::function<std::optional<NodeId>(SocketAddr)>& id_of) {
  for (const auto& [addr, since] : by_addr_) {
    const auto id = id_of(addr);
    if (!id) continue;
    // A peer noted both by id and by address keeps the earlier number, so it is owed the longer
    // span.
    auto [it, added] = peers_.try_emplace(*id, since);
    if (!added) it->second = std::min(it->second, since);
  }
  by_addr_.clear();
  trim();
}

void MissedPeers::owed_again(NodeId peer, const std::vector<Removal>& removals) {
  note(peer);
  for (const auto& removal : removals) keep(removal);
}

void MissedPeers::note(NodeId peer) {
  if (peers() < kMaxPeers && peers_.try_emplace(peer, next_seq_).second) last_noted_ = next_seq_;
}

void MissedPeers::keep(const Removal& removal) {
  // With no peer noted, nobody can be owed the removal, so nothing is logged.
  if (peers_.empty() && by_addr_.empty()) return;
  // A stop announces the failure and then the unregistration of one
  // instance: the peers are owed one removal of it (unless one of them was
  // noted in between, after the first).
  if (!log_.empty() && log_.back().removal == removal && log_.back().seq >= last_noted_) return;
  log_.push_back(Entry{next_seq_++, removal});
  if (log_.size() > kMaxRemovals) log_.pop_front();
}

std::optional<MissedPeers::Owed> MissedPeers::back(NodeId peer) {
  auto it = peers_.find(peer);
  if (it == peers_.end()) return std::nullopt;
  const std::uint64_t since = it->second;
  peers_.erase(it);
  Owed owed;
  const std::uint64_t oldest_kept = log_.empty() ? next_seq_ : log_.front().seq;
  // Example: a peer noted at 5, while the log's oldest entry is 7, has lost entries 5 and 6 to the
  // bound.
  owed.lost = since < oldest_kept;
  const auto first =
      std::lower_bound(log_.begin(), log_.end(), since, [](const Entry& e, std::uint64_t seq) { return e.seq < seq; });
  owed.removals.reserve(static_cast<std::size_t>(log_.end() - first));
  for (auto entry = first; entry != log_.end(); ++entry) owed.removals.push_back(entry->removal);
  trim();
  return owed;
}

void MissedPeers::retain(const std::function<bool(NodeId)>& member) {
  const std::size_t before = peers_.size();
  std::erase_if(peers_, [&](const auto& item) { return !member(item.first); });
  if (peers_.size() != before) trim();
}

void MissedPeers::trim() {
  // With no peer left in either map, needed stays at the maximum and the whole log is cleared.
  std::uint64_t needed = std::numeric_limits<std::uint64_t>::max();
  for (const auto& [peer, since] : peers_) needed = std::min(needed, since);
  for (const auto& [addr, since] : by_addr_) needed = std::min(needed, since);
  while (!log_.empty() && log_.front().seq < needed) log_.pop_front();
}

}  // namespace korvane::cluster
