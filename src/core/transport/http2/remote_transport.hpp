// The transport behind a remote actor reference: one peer, one request path,
// a circuit breaker of its own, and the node's shared client. The breaker
// judges the peer, not the actor: transport failures and server faults count
// against it, an actor's own error answered in full does not, and a call its
// caller cancels (gives up waiting for) counts neither way.
#pragma once

#include <memory>
#include <string>

#include <boost/asio/cancellation_state.hpp>

#include "core/actor/address.hpp"
#include "core/actor/remote_transport.hpp"
#include "core/circuit_breaker.hpp"
#include "core/socket_addr.hpp"
#include "core/transport/http2/client.hpp"

namespace korvane::transport::http2 {

inline constexpr std::string_view kOnewayStreamRefused =
    "Streaming not supported for fire-and-forget (use ask pattern instead)";
inline constexpr std::string_view kCircuitOpen = "Circuit breaker is open";

// The breaker settings of every remote reference.
CircuitBreakerConfig remote_breaker_config() noexcept;

class Http2RemoteTransport final : public actor::RemoteTransport {
 public:
  // Targets "/actors/{id}" with the id's 32 hex digits.
  static std::shared_ptr<Http2RemoteTransport> new_by_id(std::shared_ptr<Http2Client> client, SocketAddr peer,
                                                         actor::ActorId id, CircuitBreaker::Clock clock = {});
  // Targets "/named/{path}".
  static std::shared_ptr<Http2RemoteTransport> new_named(std::shared_ptr<Http2Client> client, SocketAddr peer,
                                                         const actor::ActorPath& path,
                                                         CircuitBreaker::Clock clock = {});

  Http2RemoteTransport(std::shared_ptr<Http2Client> client, SocketAddr peer, std::string request_path,
                       CircuitBreaker::Clock clock);

  const std::string& request_path() const noexcept { return request_path_; }
  const SocketAddr& peer_addr() const noexcept { return peer_addr_; }
  CircuitBreaker& circuit_breaker() noexcept { return breaker_; }

  // An ask with the client's retries (none after the actor's own error);
  // breaker consulted and fed once.
  runtime::Task<Result<Bytes>> request(actor::ActorId target, std::string msg_type, Bytes payload) override;
  // A tell with the client's retries; breaker consulted and fed once.
  runtime::Task<Result<void>> send(actor::ActorId target, std::string msg_type, Bytes payload) override;
  // An ask of a single or stream message, without retry.
  runtime::Task<Result<actor::Message>> send_message(actor::ActorId target, actor::Message message) override;
  // A tell of a single message through send(); a stream message is refused.
  runtime::Task<Result<void>> send_oneway(actor::ActorId target, actor::Message message) override;

 private:
  KorvaneError breaker_refusal() const;
  // One report per call. A failure counts against the peer unless the peer
  // answered it in full with the target actor's own error: that answer shows a
  // working peer and counts as a success. A call its caller cancelled (the
  // caller's cancellation state, not a time limit of the transport's own) has
  // no outcome and reports nothing.
  void report(bool ok, const PeerAnswer& answer, const boost::asio::cancellation_state& caller);

  std::string request_path_;
  CircuitBreaker breaker_;
  SocketAddr peer_addr_;
  std::shared_ptr<Http2Client> client_;
};

}  // namespace korvane::transport::http2
