/*
 * Builds, parses and prints trace contexts for the traceparent header. Fresh contexts take random
 * ids, and child keeps the trace id but draws a new span id. fresh_traceparent writes the same
 * shape straight into a fixed template. from_traceparent splits the text on dashes, checks the
 * part count, id lengths and flags, then copies the ids.
 */
#include "core/tracing.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "core/random.hpp"
#include "core/text.hpp"
#include "core/u128.hpp"

namespace korvane {

TraceContext TraceContext::fresh() {
  TraceContext ctx;
  ctx.trace_id = fmt::format("{:016x}{:016x}", random_u64(), random_u64());
  ctx.span_id = new_child_span_id();
  ctx.trace_flags = 1;
  return ctx;
}

std::string TraceContext::fresh_traceparent() {
  // Offsets in the template: the trace id starts at 3, after "00-". The span id starts at 36,
  // which is 3 + 32 digits + 1 dash. The flags "01" stay as written.
  std::string out = "00-00000000000000000000000000000000-0000000000000000-01";
  write_hex32(make_u128(random_u64(), random_u64()), out.data() + 3);
  // The span id is the low half of 32 digits.
  char span[32];
  write_hex32(random_u64(), span);
  std::copy(span + 16, span + 32, out.data() + 36);
  return out;
}

std::string TraceContext::new_child_span_id() { return fmt::format("{:016x}", random_u64()); }

std::optional<TraceContext> TraceContext::from_current() { return std::nullopt; }

namespace {

// Two hexadecimal digits, or "+" and one digit, as an 8-bit number.
std::optional<std::uint8_t> parse_flags(std::string_view s) {
  if (s.size() != 2) return std::nullopt;
  // "+1" gives 1, while "0a" gives 10 and "ff" gives 255.
  if (s[0] == '+') {
    const int d = hex_digit_value(s[1]);
    if (d < 0) return std::nullopt;
    return static_cast<std::uint8_t>(d);
  }
  const int hi = hex_digit_value(s[0]);
  const int lo = hex_digit_value(s[1]);
  if (hi < 0 || lo < 0) return std::nullopt;
  return static_cast<std::uint8_t>(hi * 16 + lo);
}

}  // namespace

std::optional<TraceContext> TraceContext::from_traceparent(std::string_view text) {
  std::string_view parts[4];
  std::size_t count = 0;
  std::size_t start = 0;
  while (true) {
    const auto dash = text.find('-', start);
    // Checked before storing, so a fifth part is refused instead of writing past parts. For
    // example, "a-b-c-d-e" fails here on its fifth piece.
    if (count == 4) return std::nullopt;
    // With no dash left, the last part runs to the end of the text.
    parts[count++] = text.substr(start, dash == std::string_view::npos ? std::string_view::npos : dash - start);
    if (dash == std::string_view::npos) break;
    start = dash + 1;
  }
  if (count != 4) return std::nullopt;
  if (parts[1].size() != 32 || parts[2].size() != 16) return std::nullopt;
  auto flags = parse_flags(parts[3]);
  if (!flags) return std::nullopt;
  TraceContext ctx;
  ctx.trace_id = std::string(parts[1]);
  ctx.span_id = std::string(parts[2]);
  ctx.trace_flags = *flags;
  return ctx;
}

TraceContext TraceContext::child() const {
  TraceContext ctx = *this;
  ctx.span_id = new_child_span_id();
  return ctx;
}

std::string TraceContext::to_traceparent() const {
  return fmt::format("00-{}-{}-{:02x}", trace_id, span_id, trace_flags);
}

}  // namespace korvane
