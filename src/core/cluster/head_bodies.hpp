// The bodies of the head API, in the record encoding. The register, heartbeat
// and actor bodies are raw fields without count or tag.
//
// Decoding accepts and ignores bytes after the last field; it fails with a
// SerializationError when the body ends inside a field, an optional tag or a
// socket address variant is out of range, or a text is not UTF-8.
#pragma once

#include <optional>
#include <utility>
#include <vector>

#include "core/bytes.hpp"
#include "core/cluster/member.hpp"
#include "core/result.hpp"
#include "core/socket_addr.hpp"

namespace korvane::cluster {

using Metadata = std::map<std::string, std::string>;

// "register": the member's id, then the address it serves under.
struct RegisterNodeRequest {
  NodeId node_id;
  SocketAddr addr;

  Bytes encode() const;
  static Result<RegisterNodeRequest> decode(ByteView body);
  friend bool operator==(const RegisterNodeRequest&, const RegisterNodeRequest&) = default;
};

// "heartbeat": the member's id as 16 bytes.
struct HeartbeatRequest {
  NodeId node_id;

  Bytes encode() const;
  static Result<HeartbeatRequest> decode(ByteView body);
};

// "actor/register" and "actor/unregister": the actor's id, then its node's id.
struct ActorLocation {
  ActorId actor_id;
  NodeId node_id;

  Bytes encode() const;
  static Result<ActorLocation> decode(ByteView body);
  friend bool operator==(const ActorLocation&, const ActorLocation&) = default;
};

// "named_actor/register": a node reports an instance of a named path.
struct RegisterNamedActorRequest {
  ActorPath path;
  NodeId node_id;
  std::optional<ActorId> actor_id;
  Metadata metadata;

  Bytes encode() const;
  static Result<RegisterNamedActorRequest> decode(ByteView body);
  friend bool operator==(const RegisterNamedActorRequest&, const RegisterNamedActorRequest&) = default;
};

// "named_actor/unregister": a node's instance of a named path is gone.
struct UnregisterNamedActorRequest {
  ActorPath path;
  NodeId node_id;

  Bytes encode() const;
  static Result<UnregisterNamedActorRequest> decode(ByteView body);
  friend bool operator==(const UnregisterNamedActorRequest&, const UnregisterNamedActorRequest&) = default;
};

// The head's tables, its reply to "sync".
struct SyncResponse {
  std::vector<MemberInfo> members;
  std::vector<NamedActorInfo> named_actors;
  std::vector<std::pair<ActorId, NodeId>> actors;

  Bytes encode() const;
  static Result<SyncResponse> decode(ByteView body);
};

// The replies of "members" and "named_actors": a count, then the records.
Bytes encode_members(const std::vector<MemberInfo>& members);
Result<std::vector<MemberInfo>> decode_members(ByteView body);
Bytes encode_named_actors(const std::vector<NamedActorInfo>& records);
Result<std::vector<NamedActorInfo>> decode_named_actors(ByteView body);

}  // namespace korvane::cluster
