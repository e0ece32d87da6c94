// The node-to-node request protocol: header names and values, message modes and
// request types, and how a receiving node reads them.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

#include "core/buffer_pool.hpp"

namespace korvane::transport::http2 {

inline constexpr std::string_view kHeaderMessageMode = "x-message-mode";
inline constexpr std::string_view kHeaderMessageType = "x-message-type";
inline constexpr std::string_view kHeaderRequestType = "x-request-type";
inline constexpr std::string_view kHeaderResponseType = "x-response-type";
inline constexpr std::string_view kHeaderTraceparent = "traceparent";
inline constexpr std::string_view kHeaderContentType = "content-type";
inline constexpr std::string_view kHeaderContentLength = "content-length";

inline constexpr std::string_view kOctetStream = "application/octet-stream";
inline constexpr std::string_view kApplicationJson = "application/json";
inline constexpr std::string_view kMetricsContentType = "text/plain; version=0.0.4; charset=utf-8";

// Values of "x-response-type".
inline constexpr std::string_view kResponseSingle = "single";
inline constexpr std::string_view kResponseStream = "stream";

// The value of "x-message-mode". Stream is read like Ask; no node sends it.
enum class MessageMode { Ask, Tell, Stream };

// The value of "x-request-type": one opaque payload, or a body of stream frames.
enum class RequestType { Single, Stream };

std::string_view to_string(MessageMode mode) noexcept;
std::string_view to_string(RequestType type) noexcept;

// Case-insensitive; none for any other text.
std::optional<MessageMode> parse_message_mode(std::string_view text) noexcept;
std::optional<RequestType> parse_request_type(std::string_view text) noexcept;

// A header value a receiving node reads: visible ASCII (0x20 to 0x7E) and tab only.
bool is_readable_header_value(std::string_view value) noexcept;
// A header value a calling node can send: no control character but tab, no 0x7F.
bool is_sendable_header_value(std::string_view value) noexcept;

// How a receiving node reads the request headers; `raw` is absent when the
// request has no such header. Absent, unreadable or unknown values give the defaults.
MessageMode read_message_mode(std::optional<std::string_view> raw) noexcept;
RequestType read_request_type(std::optional<std::string_view> raw) noexcept;
std::string_view read_message_type(std::optional<std::string_view> raw) noexcept;
// A calling node reads a reply as streamed only for the exact value "stream".
bool is_stream_response(std::optional<std::string_view> raw) noexcept;
// The body length a head declares: a decimal count of bytes; none when absent
// or unreadable. (The HTTP/2 session resets a stream whose body breaks it.)
std::optional<std::size_t> read_content_length(std::optional<std::string_view> raw) noexcept;

// A body of this size and more, sent in one piece, says its length, so that
// its receiver can grow its buffer towards that size and end at it.
inline constexpr std::size_t kDeclaredLengthMin = kPooledBufferMin;
}  // namespace korvane::transport::http2
