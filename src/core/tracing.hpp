// W3C trace context carried between nodes in the "traceparent" header.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace korvane {

struct TraceContext {
  std::string trace_id;
  std::string span_id;
  std::optional<std::string> trace_state;
  std::uint8_t trace_flags = 1;

  // A fresh context: random 32-digit trace id and 16-digit span id, flags 1.
  static TraceContext fresh();
  // The traceparent of a fresh context, written without building one.
  static std::string fresh_traceparent();
  static std::string new_child_span_id();
  // The caller's current span context; this process keeps none, so always absent.
  static std::optional<TraceContext> from_current();
  // Absent when the value does not qualify; never an error.
  static std::optional<TraceContext> from_traceparent(std::string_view text);

  // Same trace, new span id.
  TraceContext child() const;
  // "00-{trace_id}-{span_id}-{flags:02x}".
  std::string to_traceparent() const;

  friend bool operator==(const TraceContext&, const TraceContext&) = default;
};

}  // namespace korvane
