// Why an actor stopped. Travels in termination notices (record form) and logs
// (display form).
#pragma once

#include <cstdint>
#include <iosfwd>
#include <string>

#include "core/record.hpp"

namespace korvane::actor {

class StopReason {
 public:
  // The record index of each variant.
  enum class Kind : std::uint32_t { Normal = 0, Failed = 1, Killed = 2, SystemShutdown = 3 };

  static StopReason normal() { return StopReason(Kind::Normal); }
  static StopReason failed(std::string reason) { return StopReason(Kind::Failed, std::move(reason)); }
  static StopReason killed() { return StopReason(Kind::Killed); }
  static StopReason system_shutdown() { return StopReason(Kind::SystemShutdown); }

  Kind kind() const noexcept { return kind_; }
  // The text of Failed; empty for the others.
  const std::string& reason() const noexcept { return reason_; }

  // "Normal", "Failed: {reason}", "Killed" or "SystemShutdown".
  std::string display() const;
  // 32-bit variant index, then for Failed the text as a string.
  void write_record(RecordWriter& w) const;

  friend bool operator==(const StopReason&, const StopReason&) = default;

 private:
  explicit StopReason(Kind kind, std::string reason = {}) : kind_(kind), reason_(std::move(reason)) {}
  Kind kind_;
  std::string reason_;
};

std::ostream& operator<<(std::ostream& os, const StopReason& reason);

}  // namespace korvane::actor
