// What an actor's handlers are given: who the actor is and the only way it
// reaches the rest of the node. One context is built per spawn and lives for
// the whole life of the actor's task, across restarts. It holds a sender to the
// actor's own mailbox, so the mailbox stays open while the task runs.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "core/actor/address.hpp"
#include "core/actor/mailbox.hpp"
#include "core/runtime/cancellation.hpp"

namespace korvane::actor {

class ActorSystemRef;

class ActorContext {
 public:
  ActorContext(ActorId actor_id, std::shared_ptr<ActorSystemRef> system, runtime::CancellationToken cancel_token,
               MailboxSender self_sender, std::optional<std::string> name)
      : actor_id_(actor_id),
        cancel_token_(std::move(cancel_token)),
        system_(std::move(system)),
        self_sender_(std::move(self_sender)),
        name_(std::move(name)) {}

  ActorId actor_id() const noexcept { return actor_id_; }
  // Cancelled when the actor is stopped or the node shuts down.
  const runtime::CancellationToken& cancel_token() const noexcept { return cancel_token_; }
  ActorSystemRef& system() const noexcept { return *system_; }
  const std::shared_ptr<ActorSystemRef>& system_ptr() const noexcept { return system_; }
  // For messages the actor posts to itself.
  const MailboxSender& self_sender() const noexcept { return self_sender_; }
  // The named path's text; absent for an anonymous actor.
  const std::optional<std::string>& name() const noexcept { return name_; }

 private:
  ActorId actor_id_;
  runtime::CancellationToken cancel_token_;
  std::shared_ptr<ActorSystemRef> system_;
  MailboxSender self_sender_;
  std::optional<std::string> name_;
};

}  // namespace korvane::actor
