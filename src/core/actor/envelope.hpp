// One mailbox item, and the way an ask's answer goes back.
#pragma once

#include <optional>
#include <utility>

#include "core/actor/message.hpp"
#include "core/runtime/oneshot.hpp"

namespace korvane::actor {

using ReplySender = runtime::OneshotSender<Result<Message>>;
using ReplyReceiver = runtime::OneshotReceiver<Result<Message>>;

// The sending end of an asker's reply channel; absent for tells and notices.
class Responder {
 public:
  // No channel: whatever is sent is dropped.
  Responder() = default;
  explicit Responder(ReplySender reply) : reply_(std::move(reply)) {}

  bool has_channel() const noexcept { return reply_.has_value(); }

  // Consumes the responder; offers the result to the asker if there is one
  // still waiting, else drops it. Never fails, never waits.
  void send(Result<Message> result) && {
    if (!reply_) return;
    auto reply = std::move(*reply_);
    reply_.reset();
    (void)std::move(reply).send(std::move(result));
  }

 private:
  std::optional<ReplySender> reply_;
};

struct Envelope {
  Message message;
  Responder responder;
};

}  // namespace korvane::actor
