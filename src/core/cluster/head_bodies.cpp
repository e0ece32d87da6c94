/*
 * Turns each head API body into bytes and back with the record writer and reader. Each encode
 * writes its fields in one fixed order, and the matching decode reads them in that same order, so
 * a field added on one side must be added on the other at the same place. Fields are read through
 * KORVANE_TRY, so the first field that cannot be read ends the decode with its error. The list
 * bodies bound the counts they read by the smallest size one entry can take.
 */
#include "core/cluster/head_bodies.hpp"

#include "core/cluster/records.hpp"

namespace korvane::cluster {
namespace {

// Smallest encoded sizes, used to bound counts read from the wire.
constexpr std::size_t kMinMemberBytes = 48;
constexpr std::size_t kMinNamedActorBytes = 32;
constexpr std::size_t kIdBytes = 16;

}  // namespace

Bytes RegisterNodeRequest::encode() const {
  RecordWriter w;
  node_id.write_record(w);
  w.socket_addr(addr);
  return std::move(w).take();
}

Result<RegisterNodeRequest> RegisterNodeRequest::decode(ByteView body) {
  RecordReader r(body);
  KORVANE_TRY(node, NodeId::read_record(r));
  KORVANE_TRY(addr, r.socket_addr());
  return RegisterNodeRequest{node, addr};
}

Bytes HeartbeatRequest::encode() const {
  RecordWriter w;
  node_id.write_record(w);
  return std::move(w).take();
}

Result<HeartbeatRequest> HeartbeatRequest::decode(ByteView body) {
  RecordReader r(body);
  KORVANE_TRY(node, NodeId::read_record(r));
  return HeartbeatRequest{node};
}

Bytes ActorLocation::encode() const {
  RecordWriter w;
  actor_id.write_record(w);
  node_id.write_record(w);
  return std::move(w).take();
}

Result<ActorLocation> ActorLocation::decode(ByteView body) {
  RecordReader r(body);
  KORVANE_TRY(actor, ActorId::read_record(r));
  KORVANE_TRY(node, NodeId::read_record(r));
  return ActorLocation{actor, node};
}

Bytes RegisterNamedActorRequest::encode() const {
  RecordWriter w;
  path.write_record(w);
  node_id.write_record(w);
  // The optional actor id sits after the node id and before the metadata map, which is where
  // decode reads it back with read_optional.
  write_optional(w, actor_id);
  write_text_map(w, metadata);
  return std::move(w).take();
}

Result<RegisterNamedActorRequest> RegisterNamedActorRequest::decode(ByteView body) {
  RecordReader r(body);
  KORVANE_TRY(path, ActorPath::read_record(r));
  KORVANE_TRY(node, NodeId::read_record(r));
  KORVANE_TRY(actor, read_optional<ActorId>(r));
  KORVANE_TRY(metadata, read_text_map(r));
  return RegisterNamedActorRequest{std::move(path), node, actor, std::move(metadata)};
}

Bytes UnregisterNamedActorRequest::encode() const {
  RecordWriter w;
  path.write_record(w);
  node_id.write_record(w);
  return std::move(w).take();
}

Result<UnregisterNamedActorRequest> UnregisterNamedActorRequest::decode(ByteView body) {
  RecordReader r(body);
  KORVANE_TRY(path, ActorPath::read_record(r));
  KORVANE_TRY(node, NodeId::read_record(r));
  return UnregisterNamedActorRequest{std::move(path), node};
}

Bytes SyncResponse::encode() const {
  RecordWriter w;
  write_list(w, members);
  write_list(w, named_actors);
  // The actor table is written as a count, then each pair's actor id followed by its node id.
  // Decode reads the pairs back in that same order.
  w.count(actors.size());
  for (const auto& [actor, node] : actors) {
    actor.write_record(w);
    node.write_record(w);
  }
  return std::move(w).take();
}

Result<SyncResponse> SyncResponse::decode(ByteView body) {
  RecordReader r(body);
  KORVANE_TRY(members, read_list<MemberInfo>(r, kMinMemberBytes));
  KORVANE_TRY(named, read_list<NamedActorInfo>(r, kMinNamedActorBytes));
  // Each pair is two 16-byte ids, so 32 bytes is the least one entry can take, and that is what
  // bounds the count read here.
  KORVANE_TRY(n, r.count(2 * kIdBytes));
  std::vector<std::pair<ActorId, NodeId>> actors;
  reserve_for_count(actors, n);
  for (std::size_t i = 0; i < n; ++i) {
    KORVANE_TRY(actor, ActorId::read_record(r));
    KORVANE_TRY(node, NodeId::read_record(r));
    actors.emplace_back(actor, node);
  }
  return SyncResponse{std::move(members), std::move(named), std::move(actors)};
}

Bytes encode_members(const std::vector<MemberInfo>& members) {
  RecordWriter w;
  write_list(w, members);
  return std::move(w).take();
}

Result<std::vector<MemberInfo>> decode_members(ByteView body) {
  RecordReader r(body);
  return read_list<MemberInfo>(r, kMinMemberBytes);
}

Bytes encode_named_actors(const std::vector<NamedActorInfo>& records) {
  RecordWriter w;
  write_list(w, records);
  return std::move(w).take();
}

Result<std::vector<NamedActorInfo>> decode_named_actors(ByteView body) {
  RecordReader r(body);
  return read_list<NamedActorInfo>(r, kMinNamedActorBytes);
}

}  // namespace korvane::cluster
