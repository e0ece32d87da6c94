// The handle through which anything talks to an actor, on this node (through
// its mailbox) or on another (through a RemoteTransport). Cheap to copy; copies
// address the same actor and none of them owns it.
#pragma once

#include <memory>
#include <optional>
#include <variant>

#include "core/actor/address.hpp"
#include "core/actor/mailbox.hpp"
#include "core/actor/message.hpp"
#include "core/actor/remote_transport.hpp"
#include "core/socket_addr.hpp"
#include "core/result.hpp"
#include "core/runtime/task.hpp"

namespace korvane::actor {

// Where a remote actor lives and what reaches it; shared by every copy of a
// remote reference.
struct RemoteTarget {
  SocketAddr addr;
  std::shared_ptr<RemoteTransport> transport;
};

class ActorRef {
 public:
  // A local reference through a sending end of the actor's mailbox.
  ActorRef(ActorId actor_id, MailboxSender sender);
  static ActorRef remote(ActorId actor_id, SocketAddr addr, std::shared_ptr<RemoteTransport> transport);

  ActorId actor_id() const noexcept { return actor_id_; }
  bool is_local() const noexcept { return inner_.index() == 0; }
  // The peer's address, for a remote reference.
  std::optional<SocketAddr> remote_addr() const;

  // Ask: delivers the message and waits for the answer, without a time limit
  // of its own. Local failures: "Actor mailbox closed" when the actor's task
  // has ended, "Actor dropped" when the envelope was dropped unanswered.
  runtime::Task<Result<Message>> send(Message message) const;
  // Tell: done once the message is in the mailbox (or handed to the transport).
  runtime::Task<Result<void>> send_oneway(Message message) const;

 private:
  using Inner = std::variant<MailboxSender, std::shared_ptr<const RemoteTarget>>;
  ActorRef(ActorId actor_id, Inner inner) : inner_(std::move(inner)), actor_id_(actor_id) {}

  Inner inner_;
  ActorId actor_id_;
};

// Whether a send through a local reference failed because the actor's task
// had ended ("Actor mailbox closed", "Actor dropped"), rather than with what
// the actor answered.
bool undelivered(const KorvaneError& error);

}  // namespace korvane::actor
