// A node's outbound path to other nodes: every actor message, gossip message
// and head-node call leaves as one HTTP/2 POST. Single requests run over
// pooled connections; asks and tells are retried; a stream message goes out on
// a connection of its own as a body of stream frames, and a reply marked
// "x-response-type: stream" comes back as a stream message.
//
// Time limits: request_timeout bounds a pooled request's wait for its
// response head, counted from when the request was made (so time spent
// waiting for a stream or a connection counts), and, separately, the reading
// of a body read whole (error bodies included); stream_timeout bounds a
// streaming request's head, counted from when it was made, and a streamed
// reply's lifetime; connect_timeout bounds the TCP connect and each handshake.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/actor/message.hpp"
#include "core/bytes.hpp"
#include "core/result.hpp"
#include "core/runtime/cancellation.hpp"
#include "core/runtime/task.hpp"
#include "core/socket_addr.hpp"
#include "core/transport/http2/client_connection.hpp"
#include "core/transport/http2/config.hpp"
#include "core/transport/http2/pool.hpp"
#include "core/transport/http2/protocol.hpp"
#include "core/transport/http2/retry.hpp"

namespace korvane::transport::http2 {

inline constexpr std::string_view kClientLogTarget = "korvane_actor::transport::http2::client";

// A response whose head has arrived; its body is read from `exchange`, and
// dropping it unread resets the stream.
struct ClientResponse {
  ResponseHead head;
  Exchange exchange;
  std::uint16_t status() const noexcept { return head.status; }
};

// What a failed call learnt from the peer, for callers that judge the peer's
// health: whether the failure is an answer the peer gave in full that carries
// the target actor's own error (a 500 whose body is an actor error's display).
// Such an answer speaks for a working peer.
struct PeerAnswer {
  bool actor_error = false;
};

// The end of the streamed replies read while it is not cancelled: once it is,
// each of them ends with `why` after the items its reader already has.
struct RepliesEnd {
  runtime::CancellationToken token;
  std::optional<KorvaneError> why;
};

// The fixed retry settings of every client.
RetryConfig client_retry_config() noexcept;

class Http2Client : public std::enable_shared_from_this<Http2Client> {
 public:
  // `pool_clock` reads the pool's monotonic time (steady by default).
  static std::shared_ptr<Http2Client> create(Http2Config config, ConnectionPool::Clock pool_clock = {});

  Http2Client(const Http2Client&) = delete;
  Http2Client& operator=(const Http2Client&) = delete;
  // Ends the pool cleanup task; streaming exchanges still under way go on.
  ~Http2Client();

  // Starts the pool's cleanup task, which runs while the client lives; call once.
  void start_background_tasks();

  const Http2Config& config() const noexcept { return config_; }
  const std::shared_ptr<ConnectionPool>& pool() const noexcept { return pool_; }
  const RetryConfig& retry_config() const noexcept { return retry_config_; }
  // For tests: the retry loop's jitter and sleep.
  void set_retry_hooks(RetryHooks hooks) { retry_hooks_ = std::move(hooks); }

  // An ask: the reply body bytes. Retried on connection, overload, timeout and
  // server-error failures, but never after the target actor's own error: the
  // actor has run. `answer`, when given, describes the last attempt's
  // failure and must outlive the call; so for tell and the message calls.
  runtime::Task<Result<Bytes>> ask(SocketAddr addr, std::string path, std::string msg_type, Bytes payload,
                                   PeerAnswer* answer = nullptr);
  runtime::Task<Result<Bytes>> ask_once(SocketAddr addr, std::string path, std::string msg_type, Bytes payload);
  // A tell. Retried on connection and overload failures only.
  runtime::Task<Result<void>> tell(SocketAddr addr, std::string path, std::string msg_type, Bytes payload,
                                   PeerAnswer* answer = nullptr);
  runtime::Task<Result<void>> tell_once(SocketAddr addr, std::string path, std::string msg_type, Bytes payload);

  // One request over a pooled connection: its response head.
  runtime::Task<Result<ClientResponse>> send_request(SocketAddr addr, std::string path, std::string msg_type,
                                                    Bytes body, MessageMode mode);
  // The reply of an ask as a message: single (read whole, empty type) or streamed.
  runtime::Task<Result<actor::Message>> parse_response(ClientResponse response, PeerAnswer* answer = nullptr);
  // An ask of a single message, not retried.
  runtime::Task<Result<actor::Message>> send_message(SocketAddr addr, std::string path, std::string msg_type,
                                                     Bytes payload, PeerAnswer* answer = nullptr);
  // An ask of a single or stream message, not retried.
  runtime::Task<Result<actor::Message>> send_message_full(SocketAddr addr, std::string path, actor::Message message,
                                                          PeerAnswer* answer = nullptr);
  // A stream message's items as a body of stream frames, on a connection of
  // its own that closes when the exchange ends.
  runtime::Task<Result<ClientResponse>> send_stream_request(SocketAddr addr, std::string path, std::string msg_type,
                                                           actor::StreamReceiver items);

  // Ends every streamed reply being read now: each stops taking items, resets
  // its request (so the peer stops producing) and ends with `why` after the
  // items its reader already has. Replies that arrive later are not touched.
  void end_streamed_replies(KorvaneError why);

 private:
  Http2Client(Http2Config config, ConnectionPool::Clock pool_clock);

  runtime::Task<Result<ClientResponse>> send_pooled(SocketAddr addr, std::string path, std::string msg_type,
                                                   Bytes body, MessageMode mode, BodyMode body_mode);
  runtime::Task<Attempt<Bytes>> ask_attempt(SocketAddr addr, std::string path, std::string msg_type, Bytes payload,
                                            PeerAnswer* answer);
  runtime::Task<Attempt<std::monostate>> tell_attempt(SocketAddr addr, std::string path, std::string msg_type,
                                                      Bytes payload, PeerAnswer* answer);
  // A body read whole under request_timeout.
  runtime::Task<Result<Bytes>> read_body(Exchange& exchange);
  actor::Message streamed_reply(ClientResponse response);

  Http2Config config_;
  std::shared_ptr<ConnectionPool> pool_;
  RetryConfig retry_config_;
  RetryHooks retry_hooks_;
  runtime::CancellationToken cancel_token_;
  // Shared by the streamed replies read now; end_streamed_replies puts a new
  // one in its place.
  std::mutex replies_mutex_;
  std::shared_ptr<RepliesEnd> replies_end_ = std::make_shared<RepliesEnd>();
  // The pool cleanup task's: cancelled with cancel_token_, and when the client
  // goes, so that the task lets go of the pool and its connections.
  runtime::CancellationToken cleanup_token_ = cancel_token_.child();
};

}  // namespace korvane::transport::http2
