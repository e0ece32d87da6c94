// The one message of the gossip protocol: the body of every gossip request and
// of the replies to Meet and Ping, in the record encoding.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/bytes.hpp"
#include "core/cluster/member.hpp"
#include "core/result.hpp"
#include "core/socket_addr.hpp"

namespace korvane::cluster {

using Metadata = std::map<std::string, std::string>;

// A joining node introduces itself to a seed.
struct Meet {
  NodeId from;
  SocketAddr from_addr;  // the sender's bound server address
  std::uint64_t current_epoch = 0;
  friend bool operator==(const Meet&, const Meet&) = default;
};

// The periodic exchange of views; Ping asks, Pong answers a Ping or a Meet.
struct ViewExchange {
  NodeId from;
  std::uint64_t current_epoch = 0;
  std::vector<ClusterNode> partial_view;
  std::vector<FailureInfo> failures;
  // Every sender of this system fills it; a receiver accepts its absence.
  std::optional<std::vector<NamedActorInfo>> named_actors;
  friend bool operator==(const ViewExchange&, const ViewExchange&) = default;
};
struct Ping : ViewExchange {};
struct Pong : ViewExchange {};

struct ActorRegistered {
  ActorId actor_id;
  NodeId node_id;
  std::uint64_t reserved = 0;  // sent as 0, ignored on receipt
  friend bool operator==(const ActorRegistered&, const ActorRegistered&) = default;
};
struct ActorUnregistered {
  ActorId actor_id;
  friend bool operator==(const ActorUnregistered&, const ActorUnregistered&) = default;
};
struct NamedActorRegistered {
  ActorPath path;
  NodeId node_id;
  // Present, with the metadata, for an instance registered in detail.
  std::optional<ActorId> actor_id;
  Metadata metadata;
  friend bool operator==(const NamedActorRegistered&, const NamedActorRegistered&) = default;
};
// The two removals may name the actor of the instance they remove. That id
// goes after the fields every node reads, which a node that does not know it
// skips as bytes after the message; a removal without it is the same bytes as
// ever.
struct NamedActorUnregistered {
  ActorPath path;
  NodeId node_id;
  std::optional<ActorId> actor_id = std::nullopt;
  friend bool operator==(const NamedActorUnregistered&, const NamedActorUnregistered&) = default;
};
struct NamedActorFailed {
  ActorPath path;
  NodeId node_id;
  std::string reason;
  std::optional<ActorId> actor_id = std::nullopt;
  friend bool operator==(const NamedActorFailed&, const NamedActorFailed&) = default;
};

// The variant index is the wire tag.
using GossipMessage = std::variant<Meet, Ping, Pong, ActorRegistered, ActorUnregistered, NamedActorRegistered,
                                   NamedActorUnregistered, NamedActorFailed>;

Bytes encode_gossip(const GossipMessage& message);
// One message from the front of the bytes; bytes after it are ignored (after a
// removal, save the actor id it names: the tag 1 and 16 bytes). Every count is
// checked against the bytes present before anything is kept for it.
Result<GossipMessage> decode_gossip(ByteView bytes);

}  // namespace korvane::cluster
