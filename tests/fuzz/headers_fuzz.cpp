// The request headers a receiving node reads: message mode, request type,
// message type, response type, and the trace context of "traceparent". The
// whole input is the header value.
//
// Properties: a value that reads as a mode or type is that name in some case
// and has a readable form; the readable values are sendable; a trace context
// writes a traceparent that reads back as the same context and writes the
// same text again, and so does its child.
#include <cctype>

#include "core/tracing.hpp"
#include "core/transport/http2/protocol.hpp"
#include "fuzz_support.hpp"

namespace korvane::fuzz {
namespace {

namespace h2 = transport::http2;

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

void check_protocol(std::string_view value) {
  const bool readable = h2::is_readable_header_value(value);
  if (readable) FUZZ_CHECK(h2::is_sendable_header_value(value));

  if (auto mode = h2::parse_message_mode(value)) {
    FUZZ_CHECK(equals_ignoring_case(value, h2::to_string(*mode)));
    FUZZ_CHECK(h2::read_message_mode(value) == *mode);
  } else {
    FUZZ_CHECK(h2::read_message_mode(value) == h2::MessageMode::Ask);
  }
  if (auto type = h2::parse_request_type(value)) {
    FUZZ_CHECK(equals_ignoring_case(value, h2::to_string(*type)));
    FUZZ_CHECK(h2::read_request_type(value) == *type);
  } else {
    FUZZ_CHECK(h2::read_request_type(value) == h2::RequestType::Single);
  }
  const auto msg_type = h2::read_message_type(value);
  FUZZ_CHECK(readable ? msg_type == value : msg_type.empty());
  FUZZ_CHECK(h2::is_stream_response(value) == (value == "stream"));
}

void check_traceparent(std::string_view value) {
  auto ctx = TraceContext::from_traceparent(value);
  if (!ctx) return;
  FUZZ_CHECK(!ctx->trace_state.has_value());
  const std::string written = ctx->to_traceparent();
  auto again = TraceContext::from_traceparent(written);
  FUZZ_CHECK(again && *again == *ctx);
  FUZZ_CHECK(again->to_traceparent() == written);
  const auto child = ctx->child();
  FUZZ_CHECK(child.trace_id == ctx->trace_id && child.trace_flags == ctx->trace_flags);
  FUZZ_CHECK(TraceContext::from_traceparent(child.to_traceparent()) == child);
}

}  // namespace
}  // namespace korvane::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view value(reinterpret_cast<const char*>(data), size);
  korvane::fuzz::check_protocol(value);
  korvane::fuzz::check_traceparent(value);
  return 0;
}
