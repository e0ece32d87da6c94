// An actor's mailbox: a bounded channel of envelopes with many senders and one
// receiver.
#pragma once

#include <cstddef>
#include <utility>

#include "core/actor/envelope.hpp"
#include "core/result.hpp"
#include "core/runtime/channel.hpp"

namespace korvane::actor {

using MailboxSender = runtime::Sender<Envelope>;
using MailboxReceiver = runtime::Receiver<Envelope>;

struct Mailbox {
  // Capacity counts envelopes and is at least 1; 0 is refused with an
  // invalid-configuration error.
  static Result<std::pair<MailboxSender, MailboxReceiver>> with_capacity(std::size_t capacity);
};

}  // namespace korvane::actor
