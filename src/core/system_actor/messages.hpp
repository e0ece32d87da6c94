// The JSON protocol of the system actor at "system/core": requests tagged by
// "type", and replies written compactly with their members in a fixed order.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/actor/address.hpp"
#include "core/result.hpp"

namespace korvane::system_actor {

// Requests.
struct CreateActor {
  std::string actor_type;
  std::string name;
  nlohmann::json params;  // null when absent
  bool is_public = true;
};
struct StopActor {
  std::string name;
};
struct ListActors {};
struct GetActor {
  std::string name;
};
struct GetMetrics {};
struct GetNodeInfo {};
struct HealthCheck {};
struct Ping {};
struct Extension {
  std::string handler;
  nlohmann::json payload;
};

using SystemMessage = std::variant<CreateActor, StopActor, ListActors, GetActor, GetMetrics, GetNodeInfo,
                                   HealthCheck, Ping, Extension>;

// Decodes one request object; whitespace may follow it, nothing else. Failures
// are SerializationErrors carrying the reader's message. Values nested deeper
// than kMaxRequestDepth (the request object included) are refused.
inline constexpr std::size_t kMaxRequestDepth = 512;
Result<SystemMessage> decode_system_message(std::string_view text);

// Replies.
struct ActorInfo {
  std::string name;
  actor::ActorId actor_id;
  std::string actor_type;
  std::uint64_t uptime_secs = 0;
  std::map<std::string, std::string> metadata;
};

namespace response {
struct Ok {};
struct Error {
  std::string message;
};
struct ActorCreated {
  actor::ActorId actor_id;
  std::string name;
  actor::NodeId node_id;
  std::vector<std::string> methods;
};
struct ActorList {
  std::vector<ActorInfo> actors;
};
struct Metrics {
  std::uint64_t actors_count = 0;
  std::uint64_t messages_total = 0;
  std::uint64_t actors_created = 0;
  std::uint64_t actors_stopped = 0;
  std::uint64_t uptime_secs = 0;
};
struct NodeInfo {
  actor::NodeId node_id;
  std::string addr;
  std::uint64_t uptime_secs = 0;
};
struct Health {
  std::string status;
  std::uint64_t actors_count = 0;
  std::uint64_t uptime_secs = 0;
};
struct Pong {
  actor::NodeId node_id;
  std::uint64_t timestamp = 0;
};
}  // namespace response

using SystemResponse = std::variant<response::Ok, response::Error, response::ActorCreated, response::ActorList,
                                    ActorInfo, response::Metrics, response::NodeInfo, response::Health,
                                    response::Pong>;

// Compact JSON, "type" first and the members in their fixed order. Ids marked
// decimal are written as strings of decimal digits; the actor id of an
// ActorInfo is a bare 128-bit decimal number.
std::string encode_system_response(const SystemResponse& response);

}  // namespace korvane::system_actor
