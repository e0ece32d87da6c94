/*
 * Makes an actor's mailbox as a bounded channel of envelopes, refusing capacity 0 before any
 * channel exists.
 */
#include "core/actor/mailbox.hpp"

namespace korvane::actor {

Result<std::pair<MailboxSender, MailboxReceiver>> Mailbox::with_capacity(std::size_t capacity) {
  if (capacity == 0) return RuntimeError::invalid_config("mailbox_capacity", "0", "must be at least 1");
  return runtime::channel<Envelope>(capacity);
}

}  // namespace korvane::actor
