// The records with which the cluster describes its members and named actors,
// with their record-encoding layouts.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "core/actor/address.hpp"
#include "core/record.hpp"
#include "core/result.hpp"
#include "core/socket_addr.hpp"

namespace korvane::cluster {

using actor::ActorId;
using actor::ActorPath;
using actor::NodeId;

// A node's state in the gossip view; a higher number is more severe.
enum class NodeStatus : std::uint32_t { Online = 0, PFail = 1, Fail = 2, Handshake = 3, Tombstone = 4 };
// A member's state as a naming backend reports it.
enum class MemberStatus : std::uint32_t { Alive = 0, Suspect = 1, Dead = 2, Leaving = 3 };

std::string_view to_string(NodeStatus status);
std::string_view to_string(MemberStatus status);
MemberStatus to_member_status(NodeStatus status);

struct ClusterNode {
  NodeId node_id;
  SocketAddr addr;
  NodeStatus status = NodeStatus::Online;
  std::uint64_t epoch = 0;
  std::uint64_t last_seen = 0;  // milliseconds since the Unix epoch

  void write_record(RecordWriter& w) const;
  static Result<ClusterNode> read_record(RecordReader& r);
  friend bool operator==(const ClusterNode&, const ClusterNode&) = default;
};

struct FailureInfo {
  NodeId node_id;
  NodeStatus status = NodeStatus::PFail;
  std::uint64_t epoch = 0;
  NodeId reported_by;

  void write_record(RecordWriter& w) const;
  static Result<FailureInfo> read_record(RecordReader& r);
  friend bool operator==(const FailureInfo&, const FailureInfo&) = default;
};

struct MemberInfo {
  NodeId node_id;
  SocketAddr addr;
  SocketAddr gossip_addr;
  MemberStatus status = MemberStatus::Alive;
  std::uint64_t incarnation = 0;
  // For local use only; never encoded, absent when decoded.
  std::optional<std::chrono::system_clock::time_point> local_time;

  // The member record of a gossip node.
  static MemberInfo from_cluster_node(const ClusterNode& node);

  void write_record(RecordWriter& w) const;
  static Result<MemberInfo> read_record(RecordReader& r);
  // Keys in alphabetical order; "node_id" a bare 128-bit decimal number.
  std::string to_json() const;
  friend bool operator==(const MemberInfo& a, const MemberInfo& b) {
    return a.node_id == b.node_id && a.addr == b.addr && a.gossip_addr == b.gossip_addr && a.status == b.status &&
           a.incarnation == b.incarnation;
  }
};

struct NamedActorInstance {
  NodeId node_id;
  ActorId actor_id;
  std::map<std::string, std::string> metadata;

  void write_record(RecordWriter& w) const;
  static Result<NamedActorInstance> read_record(RecordReader& r);
  friend bool operator==(const NamedActorInstance&, const NamedActorInstance&) = default;
};

struct NamedActorInfo {
  ActorPath path;
  std::unordered_map<NodeId, NamedActorInstance> instances;
  std::unordered_set<NodeId> instance_nodes;
  std::uint64_t version = 1;

  static NamedActorInfo with_instance(ActorPath path, NodeId node_id);
  static NamedActorInfo with_full_instance(ActorPath path, NamedActorInstance instance);

  // Removes the node from both collections; raises the version once when
  // anything was removed.
  bool remove_instance(NodeId node_id);
  // A uniformly random node of instance_nodes.
  std::optional<NodeId> select_instance() const;
  // Adds the other record's nodes and instances (its instances win) and sets
  // the version to the larger of the two plus one.
  void merge(const NamedActorInfo& other);

  void write_record(RecordWriter& w) const;
  // Instances filed under another node than their own, or under a node that
  // instance_nodes lacks, are dropped.
  static Result<NamedActorInfo> read_record(RecordReader& r);
  friend bool operator==(const NamedActorInfo&, const NamedActorInfo&) = default;
};

}  // namespace korvane::cluster
