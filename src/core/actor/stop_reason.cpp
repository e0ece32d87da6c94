/*
 * Renders a stop reason as display text for logs and as the record form a termination notice
 * carries.
 */
#include "core/actor/stop_reason.hpp"

#include <ostream>

namespace korvane::actor {

std::string StopReason::display() const {
  switch (kind_) {
    case Kind::Normal: return "Normal";
    case Kind::Failed: return "Failed: " + reason_;
    case Kind::Killed: return "Killed";
    case Kind::SystemShutdown: return "SystemShutdown";
  }
  // Reached only for a kind value outside the four named ones, giving empty text.
  return {};
}

void StopReason::write_record(RecordWriter& w) const {
  w.variant(static_cast<std::uint32_t>(kind_));
  if (kind_ == Kind::Failed) w.string(reason_);
}

std::ostream& operator<<(std::ostream& os, const StopReason& reason) { return os << reason.display(); }

}  // namespace korvane::actor
