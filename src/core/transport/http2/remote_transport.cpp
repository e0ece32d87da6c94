/*
 * Implements the remote transport. Each call asks the circuit breaker first, goes through the
 * shared client to this peer's request path, then reads the caller's cancellation state. It
 * reports the outcome to the breaker once and turns a client error into an Other error carrying
 * its display text. A refusal by the breaker never reaches the client.
 */
#include "core/transport/http2/remote_transport.hpp"

#include <boost/asio/this_coro.hpp>

namespace korvane::transport::http2 {
namespace asio = boost::asio;
namespace {

// A failure through a remote reference: an Other error with the client's
// complete display text.
KorvaneError rewrap(const KorvaneError& error) { return RuntimeError::other(error.display()); }

}  // namespace

CircuitBreakerConfig remote_breaker_config() noexcept {
  return CircuitBreakerConfig{std::chrono::seconds(30), 5, 2};
}

std::shared_ptr<Http2RemoteTransport> Http2RemoteTransport::new_by_id(std::shared_ptr<Http2Client> client,
                                                                      SocketAddr peer, actor::ActorId id,
                                                                      CircuitBreaker::Clock clock) {
  // The path is fixed here for the transport's life: actor::to_string renders the id, which is
  // appended after "/actors/".
  return std::make_shared<Http2RemoteTransport>(std::move(client), peer, "/actors/" + actor::to_string(id),
                                                std::move(clock));
}

std::shared_ptr<Http2RemoteTransport> Http2RemoteTransport::new_named(std::shared_ptr<Http2Client> client,
                                                                      SocketAddr peer, const actor::ActorPath& path,
                                                                      CircuitBreaker::Clock clock) {
  // as_str() is appended after "/named/" as it stands, with no escaping.
  return std::make_shared<Http2RemoteTransport>(std::move(client), peer, "/named/" + path.as_str(),
                                                std::move(clock));
}

Http2RemoteTransport::Http2RemoteTransport(std::shared_ptr<Http2Client> client, SocketAddr peer,
                                           std::string request_path, CircuitBreaker::Clock clock)
    : request_path_(std::move(request_path)),
      breaker_(remote_breaker_config(), std::move(clock)),
      peer_addr_(peer),
      client_(std::move(client)) {}

KorvaneError Http2RemoteTransport::breaker_refusal() const {
  // A refusal is a ConnectionFailed for the peer's address with the breaker's reason; it reaches
  // no peer.
  return RuntimeError::connection_failed(korvane::to_string(peer_addr_), std::string(kCircuitOpen));
}

void Http2RemoteTransport::report(bool ok, const PeerAnswer& answer, const asio::cancellation_state& caller) {
  // Any cancellation type set on the caller counts. Returning before either record keeps a give-up
  // from scoring for or against the peer.
  if (caller.cancelled() != asio::cancellation_type::none) return;
  // actor_error is read from the PeerAnswer the client filled in, so a full answer carrying the
  // actor's own error scores as a success.
  if (ok || answer.actor_error) {
    breaker_.record_success();
  } else {
    breaker_.record_failure();
  }
}

runtime::Task<Result<Bytes>> Http2RemoteTransport::request(actor::ActorId, std::string msg_type, Bytes payload) {
  // A refusal returns before report(), so refused calls add nothing to the breaker's counts.
  if (!breaker_.can_execute()) co_return breaker_refusal();
  PeerAnswer answer;
  auto reply = co_await client_->ask(peer_addr_, request_path_, std::move(msg_type), std::move(payload), &answer);
  // The state is read after the client returns, so a cancellation that arrives during the call is
  // still seen.
  const auto caller = co_await asio::this_coro::cancellation_state;
  report(reply.ok(), answer, caller);
  // Callers see only Other with the client's display text, not the client's own error kind.
  if (!reply.ok()) co_return rewrap(reply.error());
  co_return std::move(reply).value();
}

runtime::Task<Result<void>> Http2RemoteTransport::send(actor::ActorId, std::string msg_type, Bytes payload) {
  if (!breaker_.can_execute()) co_return breaker_refusal();
  PeerAnswer answer;
  auto sent = co_await client_->tell(peer_addr_, request_path_, std::move(msg_type), std::move(payload), &answer);
  const auto caller = co_await asio::this_coro::cancellation_state;
  report(sent.ok(), answer, caller);
  if (!sent.ok()) co_return rewrap(sent.error());
  co_return Result<void>();
}

runtime::Task<Result<actor::Message>> Http2RemoteTransport::send_message(actor::ActorId, actor::Message message) {
  if (!breaker_.can_execute()) co_return breaker_refusal();
  PeerAnswer answer;
  // Follows the same sequence as request(): consult the breaker, call the client, read the
  // cancellation state, report, rewrap.
  auto reply = co_await client_->send_message_full(peer_addr_, request_path_, std::move(message), &answer);
  const auto caller = co_await asio::this_coro::cancellation_state;
  report(reply.ok(), answer, caller);
  if (!reply.ok()) co_return rewrap(reply.error());
  co_return std::move(reply).value();
}

runtime::Task<Result<void>> Http2RemoteTransport::send_oneway(actor::ActorId target, actor::Message message) {
  auto* single = message.as_single();
  // A stream message is refused before the breaker is consulted, so it neither reaches the peer
  // nor feeds the breaker.
  if (single == nullptr) co_return RuntimeError::other(std::string(kOnewayStreamRefused));
  // send() does its own breaker check and report, so a one-way message still reports exactly once.
  co_return co_await send(target, std::move(single->msg_type), std::move(single->data));
}

}  // namespace korvane::transport::http2
