/*
 * Builds the server's responses. Each public builder pairs a status with a content-type header (or
 * none) and a body, then passes them to build. build checks the status and every header through
 * invalid_part. When a check fails, build logs the builder's own line with the reason filled in,
 * abandons any streamed body and returns fallback_500 instead. fallback_500 does not go through
 * build, so it is always returned as it is.
 */
#include "core/transport/http2/response.hpp"

#include <fmt/format.h>

#include "core/log.hpp"
#include "core/transport/http2/protocol.hpp"
#include "core/transport/http2/status.hpp"

namespace korvane::transport::http2 {
namespace {

constexpr std::string_view kTarget = "korvane_actor::transport::http2::server";

// Why the response cannot be built, or nothing.
std::string invalid_part(int status, const HeaderList& headers) {
  // The first problem found wins: the status is checked first, then each pair in order, name
  // before value. An empty string means every part passed.
  if (!is_valid_status(status)) return fmt::format("invalid status code {}", status);
  for (const auto& [name, value] : headers) {
    if (!is_valid_header_name(name)) return fmt::format("invalid header name {:?}", name);
    if (!is_sendable_header_value(value)) return fmt::format("invalid header value for {}", name);
  }
  return {};
}

Http2Response build(std::string_view failure_line, int status, HeaderList headers, ResponseBody body) {
  if (auto invalid = invalid_part(status, headers); !invalid.empty()) {
    // failure_line is a runtime string, so fmt::runtime is needed. Its single {} takes the reason,
    // giving for example "Failed to build JSON response: invalid status code 42".
    KLOG_ERROR(kTarget, fmt::format(fmt::runtime(failure_line), invalid));
    // Nobody will read the stream: its producer must stop.
    if (body.streamed) body.streamed->abandon();
    return fallback_500();
  }
  return Http2Response{status, std::move(headers), std::move(body.chunk), std::move(body.streamed)};
}

// Built in place: a braced list would copy its strings once more.
HeaderList content_type(std::string_view type) {
  HeaderList list;
  list.reserve(1);
  list.emplace_back(kHeaderContentType, type);
  return list;
}

}  // namespace

// Only lower-case letters, digits and the listed token punctuation pass. "content-type" is
// accepted, while "Content-Type" fails at its first character and "x header" fails at the space.
bool is_valid_header_name(std::string_view name) noexcept {
  if (name.empty()) return false;
  for (const char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                    std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
    if (!ok) return false;
  }
  return true;
}

Http2Response json_response(int status, Bytes body) {
  return build("Failed to build JSON response: {}", status, content_type(kApplicationJson), full_body(std::move(body)));
}

Http2Response text_response(int status, std::string text) {
  return build("Failed to build text response: {}", status, content_type(kMetricsContentType),
               full_body(to_bytes(text)));
}

// No headers and an empty body, so the response carries no content type.
Http2Response empty_response(int status) { return build("Failed to build empty response: {}", status, {}, {}); }

Http2Response octet_response(int status, Bytes body) {
  return build("Failed to build octet-stream response: {}", status, content_type(kOctetStream),
               full_body(std::move(body)));
}

// The content type always comes first. The caller's headers follow in their own order, and a
// content-type among them is kept as a second entry.
Http2Response octet_response_with_headers(int status, const HeaderList& headers, ResponseBody body) {
  HeaderList all;
  all.reserve(1 + headers.size());
  all.emplace_back(kHeaderContentType, kOctetStream);
  all.insert(all.end(), headers.begin(), headers.end());
  return build("Failed to build response with headers: {}", status, std::move(all), std::move(body));
}

Http2Response error_response(int status, std::string text) {
  // Unlike text_response, an error body gets no content-type header.
  return build("Failed to build error response: {}", status, {}, full_body(to_bytes(text)));
}

// The body is the reason phrase of 500 and no headers are added.
Http2Response fallback_500() { return Http2Response{500, {}, to_bytes(reason_phrase(500)), nullptr}; }

}  // namespace korvane::transport::http2
