// What the HTTP/2 server calls for the requests it routes. The transport knows
// the actor system only through this interface; the node's implementation is
// system::SystemMessageHandler. Shared by every connection and request of a
// server, so implementations must allow concurrent calls.
#pragma once

#include <any>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "core/actor/message.hpp"
#include "core/bytes.hpp"
#include "core/result.hpp"
#include "core/runtime/task.hpp"
#include "core/socket_addr.hpp"

namespace korvane::transport::http2 {

class Http2ServerHandler {
 public:
  virtual ~Http2ServerHandler() = default;

  // An ask, single or streamed; the reply, single or streamed, or the failure.
  virtual runtime::Task<Result<actor::Message>> handle_message_full(std::string path, actor::Message message) = 0;
  // An ask of one payload (not used by the router).
  virtual runtime::Task<Result<actor::Message>> handle_message_simple(std::string path, std::string msg_type,
                                                                      Bytes payload) = 0;
  // A tell: done once the message is in the mailbox.
  virtual runtime::Task<Result<void>> handle_tell(std::string path, std::string msg_type, Bytes payload) = 0;
  // A gossip message from a peer; the reply to send back, if any.
  virtual runtime::Task<Result<std::optional<Bytes>>> handle_gossip(Bytes body, SocketAddr peer) = 0;
  virtual runtime::Task<nlohmann::json> health_check() = 0;
  // health_check() as compact JSON text, keys in byte order and invalid UTF-8
  // replaced: what GET /health answers. Handlers that can write the text
  // directly do so; by default it is health_check() written out.
  virtual runtime::Task<Bytes> health_json();
  // health_json() when it can be written without waiting (a node in no
  // cluster, for one); nothing when it would have to wait. By default nothing.
  virtual std::optional<Bytes> health_json_now() { return std::nullopt; }
  virtual runtime::Task<std::string> prometheus_metrics() = 0;
  virtual runtime::Task<nlohmann::json> cluster_members() = 0;
  virtual runtime::Task<nlohmann::json> actors_list(bool include_all) = 0;
  // The implementation itself, for callers that know its type.
  virtual std::any as_any() = 0;
  // A call of the head node's API; no reply bytes when this node does not serve it.
  virtual runtime::Task<Result<std::optional<Bytes>>> handle_head_api(std::string path, std::string method,
                                                                      Bytes body) = 0;
};

}  // namespace korvane::transport::http2
