/*
 * Carries asks and tells to an actor, either through its local mailbox or through the transport of
 * a shared remote target. The failure messages these local operations use are the same ones
 * undelivered recognises.
 */
#include "core/actor/reference.hpp"

namespace korvane::actor {
namespace {

RuntimeError mailbox_closed() { return RuntimeError::other("Actor mailbox closed"); }
RuntimeError dropped() { return RuntimeError::other("Actor dropped"); }

// The operations take everything by value: they may outlive the reference they
// were started from. Both try the mailbox without suspending first (the common
// case); only a full mailbox makes them wait, behind the senders already
// waiting.
runtime::Task<Result<Message>> ask_local(MailboxSender sender, Message message) {
  // The first end of the reply channel travels in the envelope; the asker keeps the second end and
  // waits on it.
  auto reply = runtime::oneshot<Result<Message>>();
  Envelope envelope{std::move(message), Responder(std::move(reply.first))};
  const auto refused = sender.try_send(std::move(envelope));
  bool delivered = !refused;
  // Only a full mailbox gets a waiting send; any other refusal is reported as a closed mailbox.
  if (refused == runtime::TrySendError::Full) delivered = co_await sender.send(std::move(envelope));
  if (!delivered) co_return mailbox_closed();
  auto answer = co_await reply.second.recv();
  // No answer arrives when the envelope's Responder is destroyed without sending, for example
  // because the actor's task ended before handling it.
  if (!answer) co_return dropped();
  co_return std::move(*answer);
}

runtime::Task<Result<void>> tell_local(MailboxSender sender, Message message) {
  // A Responder without a channel, so anything the actor answers to a tell is dropped.
  Envelope envelope{std::move(message), Responder()};
  const auto refused = sender.try_send(std::move(envelope));
  bool delivered = !refused;
  if (refused == runtime::TrySendError::Full) delivered = co_await sender.send(std::move(envelope));
  if (!delivered) co_return mailbox_closed();
  co_return Result<void>();
}

runtime::Task<Result<Message>> ask_remote(std::shared_ptr<const RemoteTarget> target, ActorId id, Message message) {
  // The target is held by shared pointer, so its transport stays alive until the call completes,
  // even if every reference is gone.
  co_return co_await target->transport->send_message(id, std::move(message));
}

runtime::Task<Result<void>> tell_remote(std::shared_ptr<const RemoteTarget> target, ActorId id, Message message) {
  co_return co_await target->transport->send_oneway(id, std::move(message));
}

}  // namespace

bool undelivered(const KorvaneError& error) {
  // Compares against freshly made errors, so only these exact two messages of kind Other count,
  // not other errors of that kind.
  return error.is(RuntimeErrorKind::Other) && (error == mailbox_closed() || error == dropped());
}

ActorRef::ActorRef(ActorId actor_id, MailboxSender sender) : inner_(std::move(sender)), actor_id_(actor_id) {}

ActorRef ActorRef::remote(ActorId actor_id, SocketAddr addr, std::shared_ptr<RemoteTransport> transport) {
  auto target = std::make_shared<const RemoteTarget>(RemoteTarget{addr, std::move(transport)});
  return ActorRef(actor_id, Inner(std::move(target)));
}

std::optional<SocketAddr> ActorRef::remote_addr() const {
  if (const auto* remote = std::get_if<1>(&inner_)) return (*remote)->addr;
  return std::nullopt;
}

runtime::Task<Result<Message>> ActorRef::send(Message message) const {
  // Index 1 is the remote target; the reference's own id tells the transport which actor is meant.
  if (const auto* remote = std::get_if<1>(&inner_)) return ask_remote(*remote, actor_id_, std::move(message));
  return ask_local(std::get<0>(inner_), std::move(message));
}

runtime::Task<Result<void>> ActorRef::send_oneway(Message message) const {
  if (const auto* remote = std::get_if<1>(&inner_)) return tell_remote(*remote, actor_id_, std::move(message));
  return tell_local(std::get<0>(inner_), std::move(message));
}

}  // namespace korvane::actor
