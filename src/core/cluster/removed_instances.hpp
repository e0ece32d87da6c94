// What one node remembers of the named instances it has seen removed, so that
// a removal holds: a copy of a record relayed by a member that has not heard
// of the removal yet, or built before it, does not bring the instance back.
//
// An instance of a path on a node stays removed until that node itself says it
// hosts the path again (its own announcement, or its own record in a view it
// sends); an instance known by its actor id stays removed even then, since a
// new spawn has a new id. From then on, copies relayed by others count for the
// instance the node itself named alone: a copy of another of its actors is of
// an earlier instance (removed, however many restarts ago) or of one the node
// has yet to announce here, whose announcement will come. Each memory is kept
// for a retention period after the removal, and the number kept is bounded:
// the oldest go first.
//
// Not synchronised: the cluster state keeps it under its directory's lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/actor/address.hpp"

namespace korvane::cluster {

class RemovedInstances {
 public:
  using ActorId = actor::ActorId;
  using NodeId = actor::NodeId;

  // Memories kept at most, and removed actor ids kept per path and node.
  static constexpr std::size_t kDefaultCapacity = 1 << 16;
  static constexpr std::size_t kActorsPerInstance = 8;

  explicit RemovedInstances(std::size_t capacity = kDefaultCapacity) : capacity_(capacity) {}

  // The node's instance of the path has been removed, at `now` (ms); `actor`
  // when the instance was known in detail.
  void remember(const std::string& path, NodeId node, std::optional<ActorId> actor, std::uint64_t now);
  // Whether a copy of the node's instance of the path (with its actor id, when
  // the copy has one) is of an instance removed here. `owner_says` when the
  // copy comes from the node itself: only its own word can put it back, and
  // not even that an actor id known to be gone.
  bool holds(const std::string& path, NodeId node, const std::optional<ActorId>& actor, bool owner_says) const;
  // The node says it hosts the path (again), as `actor` when it says so in
  // detail: copies relayed by others count from now on, plain ones and those
  // of that actor.
  void restored(const std::string& path, NodeId node, const std::optional<ActorId>& actor);
  // Forgets every memory of a removal made before `cutoff` (ms).
  void forget_before(std::uint64_t cutoff);

  std::size_t size() const noexcept { return count_; }

 private:
  struct Removal {
    std::uint64_t at = 0;          // the last removal, ms
    bool any_copy = true;          // every copy not from the node itself is stale
    std::vector<ActorId> actors;   // removed instances known by id, newest last
    std::optional<ActorId> named;  // the actor the node has named since, by its own word
  };
  struct Order {
    std::uint64_t at;
    std::string path;
    NodeId node;
  };

  const Removal* find(const std::string& path, NodeId node) const;
  void erase(const std::string& path, NodeId node);
  // Drops index entries of memories refreshed or gone since, from the front.
  void drop_stale_front();

  std::size_t capacity_;
  std::size_t count_ = 0;
  std::unordered_map<std::string, std::unordered_map<NodeId, Removal>> by_path_;
  // Memories by the time of their removal, oldest first; an entry whose time
  // no longer matches its memory's is stale and skipped.
  std::deque<Order> order_;
};

}  // namespace korvane::cluster
