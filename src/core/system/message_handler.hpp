// The node's handler of inbound HTTP/2 requests: actor messages for
// "/actors/..." and "/named/..." paths go to local mailboxes, and the operator
// endpoints get their documents (health, actor list, member list, metrics).
// Gossip and head-node calls belong to the cluster service. It keeps no state
// of its own, so any number of requests may use it at once.
#pragma once

#include <memory>

#include "core/json_writer.hpp"
#include "core/system/actor_system.hpp"
#include "core/transport/http2/server_handler.hpp"

namespace korvane::system {

class SystemMessageHandler final : public transport::http2::Http2ServerHandler {
 public:
  explicit SystemMessageHandler(std::shared_ptr<ActorSystem> system);

  runtime::Task<Result<actor::Message>> handle_message_full(std::string path, actor::Message message) override;
  runtime::Task<Result<actor::Message>> handle_message_simple(std::string path, std::string msg_type,
                                                              Bytes payload) override;
  runtime::Task<Result<void>> handle_tell(std::string path, std::string msg_type, Bytes payload) override;
  // Without a gossip backend: no reply and no error.
  runtime::Task<Result<std::optional<Bytes>>> handle_gossip(Bytes body, SocketAddr peer) override;
  runtime::Task<nlohmann::json> health_check() override;
  runtime::Task<Bytes> health_json() override;
  std::optional<Bytes> health_json_now() override;
  runtime::Task<std::string> prometheus_metrics() override;
  runtime::Task<nlohmann::json> cluster_members() override;
  runtime::Task<nlohmann::json> actors_list(bool include_all) override;
  std::any as_any() override { return this; }
  // Without a backend: ClusterNotInitialized; without a head node's backend:
  // no reply (the router answers 501).
  runtime::Task<Result<std::optional<Bytes>>> handle_head_api(std::string path, std::string method,
                                                              Bytes body) override;

  const actor::NodeId& node_id() const noexcept { return node_id_; }

 private:
  // The parts of the /health text before and after its "cluster" value.
  void write_health_actors(JsonWriter& out) const;
  void write_health_names(JsonWriter& out) const;

  // Where a path's messages go: the local name, or why there is none.
  Result<std::string> target_name(std::string_view path) const;

  actor::NodeId node_id_;
  std::string node_id_text_;
  std::shared_ptr<ActorRegistry> registry_;
  std::shared_ptr<cluster::ClusterSlot> cluster_;
  std::shared_ptr<ActorSystem> system_;
};

}  // namespace korvane::system
