// What one gossip node knows of its cluster: the membership table, the
// directory of named paths, the directory of actors by id, the seeds it joined
// through and its own epoch counter; and the operations that merge received
// gossip into it and draw outgoing gossip from it.
//
// Four independent asynchronous reader-writer locks guard the tables. Each
// operation takes one at a time and lets it go before it returns, except the
// failure check's tombstone step and the merge of named records, which hold
// `nodes` and then `named_actors`.
//
// This node is the only authority on its own record and on its own instances
// of named paths: nothing received changes this node's record, adds this node
// to a path or takes it away from one. In the same way, each node is the
// authority on its own instances: once an instance has been removed here, only
// its node's own word brings it back (see RemovedInstances).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "core/cluster/member.hpp"
#include "core/cluster/named_directory.hpp"
#include "core/cluster/removed_instances.hpp"
#include "core/runtime/rw_lock.hpp"
#include "core/runtime/task.hpp"
#include "core/socket_addr.hpp"

namespace korvane::cluster {

// A node's record with what this node keeps of it for itself.
struct NodeEntry {
  ClusterNode node;
  // The record's last_seen when it last took a failing status here: a failed
  // node is taken back only once it has been heard from since.
  std::uint64_t marked_seen = 0;
};

using NodeTable = std::unordered_map<NodeId, NodeEntry>;
// Named paths by their text form.
using NamedTable = NamedDirectory;
using ActorTable = std::unordered_map<ActorId, NodeId>;

// The failure check's thresholds, in milliseconds of silence.
struct FailureTimeouts {
  std::uint64_t pfail_ms = 0;
  std::uint64_t fail_ms = 0;
  std::uint64_t tombstone_ms = 0;
  std::uint64_t removal_ms = 0;
  std::uint64_t recovery_ms = 0;
};

// The epoch of the record with which a leaving node declares itself a
// tombstone: the highest there is, so that no other record of it outranks
// this one.
inline constexpr std::uint64_t kFarewellEpoch = std::numeric_limits<std::uint64_t>::max();

// Whether the record is a node's farewell: a node that has left for good. Its
// ids are never used again, so nothing brings it back; its record goes once
// the retention period has passed.
inline bool said_farewell(const ClusterNode& node) {
  return node.status == NodeStatus::Tombstone && node.epoch == kFarewellEpoch;
}

// A path for which a received record named this node, which hosts no instance
// of it; with the instance's actor id when the record showed it in detail.
struct Disowned {
  ActorPath path;
  std::optional<ActorId> actor;
  friend bool operator==(const Disowned&, const Disowned&) = default;
};

// The node a received view comes from: its word when it comes from the IP
// recorded for that node.
struct ViewSender {
  NodeId node;
  SocketAddr addr;
};

// Milliseconds since the Unix epoch; 0 before it.
std::uint64_t now_millis();
// The address with the peer's IP in place of an unspecified one (0.0.0.0, ::).
SocketAddr fix_addr(const SocketAddr& addr, const boost::asio::ip::address& peer_ip);
// Whether two IPs are one host's, an IPv4 address and its IPv6-mapped form
// counting as one.
bool same_host(const boost::asio::ip::address& a, const boost::asio::ip::address& b);

class ClusterState {
 public:
  ClusterState(NodeId local_node, SocketAddr local_addr);
  ClusterState(const ClusterState&) = delete;
  ClusterState& operator=(const ClusterState&) = delete;

  const NodeId& local_node() const noexcept { return local_node_; }
  const SocketAddr& local_addr() const noexcept { return local_addr_; }

  // The counter's present value, for outgoing messages.
  std::uint64_t current_epoch() const noexcept { return epoch_.load(); }
  // The counter's next value, for a status change made here; taken while the
  // `nodes` write lock is held.
  std::uint64_t next_epoch() noexcept { return epoch_.fetch_add(1) + 1; }

  // Takes a received record: inserted when unknown, replacing the stored one
  // when newer (higher epoch, or equal epoch and more severe status), except
  // that a failed node is not taken back to a sound status by a record that
  // saw it no later than when it was marked here. Its address is fixed with
  // the peer's IP, and a contact time ahead of this node's clock is taken as
  // now. Records about this node are ignored, and so are records of Fail or
  // Tombstone for a node not known here. A node that becomes Tombstone this
  // way loses its named instances, as with the failure check.
  runtime::Task<void> merge_node(ClusterNode node, SocketAddr peer);
  // The node was heard from now, when the peer is on the node's own IP; a
  // failing node is then back Online, unless it has said farewell.
  runtime::Task<void> touch_node(NodeId node_id, SocketAddr peer);
  // The node answered a message that this node sent to `dialled`, over a
  // connection this node opened: heard from now, as with touch_node, when
  // that is the address recorded for it, whatever IP its own connections
  // leave from.
  runtime::Task<void> touch_answering_node(NodeId node_id, SocketAddr dialled);
  // A report of PFail or Fail at least as new and more severe sets the
  // reported status; reports of any other status are ignored.
  runtime::Task<void> handle_failure(FailureInfo failure);
  // One report, by this node, of every PFail or Fail record.
  runtime::Task<std::vector<FailureInfo>> get_failures() const;
  // At most n random records whose status is not Fail, this node's included
  // (with the present time as its contact time).
  runtime::Task<std::vector<ClusterNode>> get_partial_view(std::size_t n) const;
  // At most n named records, distinct, drawn uniformly at random in random
  // order; only the records drawn are copied.
  runtime::Task<std::vector<NamedActorInfo>> get_partial_named_actors(std::size_t n) const;
  runtime::Task<std::vector<NamedActorInfo>> all_named_actors() const;
  // Merges received named records. Mentions of this node, of tombstoned nodes
  // and of instances removed here are dropped, except that the sender's own
  // instances, in a view that comes from it, are its word and count. The
  // paths that named this node although it hosts no instance of them are
  // returned, so that the caller can announce the unregistration again.
  runtime::Task<std::vector<Disowned>> merge_named_actors(std::vector<NamedActorInfo> records,
                                                          std::optional<ViewSender> sender = std::nullopt);

  // The node becomes an instance of the path (in detail when the instance is
  // given): this node's own registration, or another node's announcement of
  // its own, which puts back an instance removed here unless its actor id is
  // one known to be gone. A plain registration raises the version only for a
  // new node, a detailed one always.
  runtime::Task<void> add_named_instance(ActorPath path, NodeId node, std::optional<NamedActorInstance> instance);
  // The node is no instance of the path any more; a record left empty goes.
  // The removal of another node's instance is remembered. When the removal
  // names the actor it removes, an instance of the node with another actor id
  // (a newer one, which the removal was sent before) stays. The actor id of
  // the instance removed, when it was known in detail.
  runtime::Task<std::optional<ActorId>> remove_named_instance(const ActorPath& path, NodeId node,
                                                              std::optional<ActorId> removed = std::nullopt);
  // The actor id of the node's instance of the path, when known in detail.
  runtime::Task<std::optional<ActorId>> actor_of(const ActorPath& path, NodeId node) const;
  // Forgets the removals made before `cutoff` (ms).
  runtime::Task<void> forget_removals_before(std::uint64_t cutoff);
  // Removals remembered.
  runtime::Task<std::size_t> removals_remembered() const;
  // Whether this node is listed for the path here.
  runtime::Task<bool> hosts(const ActorPath& path) const;
  // Runs the action when this node is not listed for the path, under the
  // directory's read lock: a registration of the path here either comes after
  // the action or keeps it from running. True when it ran.
  runtime::Task<bool> unless_hosting(const ActorPath& path, const std::function<void()>& action) const;

  // One pass of the failure detector, silences measured against `now`.
  runtime::Task<void> check_failures(const FailureTimeouts& timeouts, std::uint64_t now);

  // The node's member record; none when unknown.
  runtime::Task<std::optional<MemberInfo>> member(NodeId node_id) const;
  // Every node, this one included.
  runtime::Task<std::vector<MemberInfo>> all_members() const;
  // The Online nodes other than this one.
  runtime::Task<std::vector<MemberInfo>> alive_members() const;
  runtime::Task<std::size_t> node_count() const;

  runtime::RwLock<std::vector<SocketAddr>> seeds;
  runtime::RwLock<NodeTable> nodes;
  runtime::RwLock<NamedTable> named_actors;
  runtime::RwLock<ActorTable> actors;

 private:
  // Takes out of a received record the instances removed here, save those of
  // the speaker, whose word puts its own back. Under the `named_actors` lock.
  void drop_removed(NamedActorInfo& record, const std::string& key, std::optional<NodeId> speaker);
  // Takes the node out of every named record; records left empty go.
  runtime::Task<void> forget_instances(NodeId node_id);
  // Contact with the node, when `from` matches the address recorded for it:
  // its IP alone, or its port as well when `whole_address`.
  runtime::Task<void> touch_from(NodeId node_id, SocketAddr from, bool whole_address);

  const NodeId local_node_;
  const SocketAddr local_addr_;
  std::atomic<std::uint64_t> epoch_{0};
  // Guarded by the `named_actors` lock.
  RemovedInstances removed_;
};

}  // namespace korvane::cluster
