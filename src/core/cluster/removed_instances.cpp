/*
 * Keeps removal memories in a map by path and then by node, with a deque sorted by removal time
 * that serves as the index for capacity eviction and expiry. When a memory is refreshed, restored
 * or erased, its old index entry is not removed; drop_stale_front and the compaction in remember
 * skip entries whose time no longer matches a live memory.
 */
#include "core/cluster/removed_instances.hpp"

#include <algorithm>

namespace korvane::cluster {

void RemovedInstances::remember(const std::string& path, NodeId node, std::optional<ActorId> actor,
                                std::uint64_t now) {
  // With no capacity nothing is kept, so holds then always answers false.
  if (capacity_ == 0) return;
  auto& per_node = by_path_[path];
  auto [it, added] = per_node.try_emplace(node);
  if (added) ++count_;
  Removal& removal = it->second;
  // Keeps the latest time if an earlier now arrives: a memory at 500 refreshed with now 400 stays
  // at 500.
  removal.at = std::max(removal.at, now);
  removal.any_copy = true;
  if (actor && std::find(removal.actors.begin(), removal.actors.end(), *actor) == removal.actors.end()) {
    removal.actors.push_back(*actor);
    // Past kActorsPerInstance the oldest id at the front goes: with 8 kept, a ninth id evicts the
    // first.
    if (removal.actors.size() > kActorsPerInstance) removal.actors.erase(removal.actors.begin());
  }
  // Every call adds an index entry; the one left by this memory's previous time goes stale.
  order_.push_back(Order{removal.at, path, node});

  // Each live memory keeps one entry matching its time, so once stale entries are dropped from the
  // front, front() names a live memory to evict.
  while (count_ > capacity_) {
    drop_stale_front();
    const Order oldest = order_.front();
    order_.pop_front();
    erase(oldest.path, oldest.node);
  }
  // Refreshed memories leave entries behind; keep the index within a bound.
  if (order_.size() > 2 * count_ + 64) {
    std::deque<Order> live;
    for (auto& entry : order_) {
      const Removal* r = find(entry.path, entry.node);
      if (r && r->at == entry.at) {
        live.push_back(std::move(entry));
      }
    }
    // A memory refreshed at the same millisecond has two matching entries.
    order_ = std::move(live);
  }
}

bool RemovedInstances::holds(const std::string& path, NodeId node, const std::optional<ActorId>& actor,
                             bool owner_says) const {
  const Removal* removal = find(path, node);
  if (!removal) return false;
  if (actor && std::find(removal->actors.begin(), removal->actors.end(), *actor) != removal->actors.end()) {
    return true;
  }
  if (owner_says) return false;
  // After restored(p, n, A), any_copy is false and named is A: a relayed copy of actor B is held,
  // while one of A or one without an id is not.
  return removal->any_copy || (actor && actor != removal->named);
}

void RemovedInstances::restored(const std::string& path, NodeId node, const std::optional<ActorId>& actor) {
  auto path_it = by_path_.find(path);
  if (path_it == by_path_.end()) return;
  auto it = path_it->second.find(node);
  if (it == path_it->second.end()) return;
  // A memory with no removed ids, restored without an id, holds nothing back, so it is erased
  // rather than kept.
  if (it->second.actors.empty() && !actor) {
    // Nothing left to hold back: the memory goes (its index entry is stale).
    path_it->second.erase(it);
    --count_;
    if (path_it->second.empty()) by_path_.erase(path_it);
    return;
  }
  it->second.any_copy = false;
  it->second.named = actor;
}

void RemovedInstances::forget_before(std::uint64_t cutoff) {
  for (;;) {
    drop_stale_front();
    // The scan stops at the first live entry at or after cutoff, so it trims only from the front
    // of the time order.
    if (order_.empty() || order_.front().at >= cutoff) return;
    const Order oldest = order_.front();
    order_.pop_front();
    erase(oldest.path, oldest.node);
  }
}

const RemovedInstances::Removal* RemovedInstances::find(const std::string& path, NodeId node) const {
  auto path_it = by_path_.find(path);
  if (path_it == by_path_.end()) return nullptr;
  auto it = path_it->second.find(node);
  return it == path_it->second.end() ? nullptr : &it->second;
}

void RemovedInstances::erase(const std::string& path, NodeId node) {
  auto path_it = by_path_.find(path);
  if (path_it == by_path_.end()) return;
  if (path_it->second.erase(node) > 0) --count_;
  if (path_it->second.empty()) by_path_.erase(path_it);
}

void RemovedInstances::drop_stale_front() {
  while (!order_.empty()) {
    const Order& front = order_.front();
    const Removal* r = find(front.path, front.node);
    if (r && r->at == front.at) return;
    order_.pop_front();
  }
}

}  // namespace korvane::cluster
