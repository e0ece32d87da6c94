/*
 * Implements the protocol helpers: the text of each message mode and request type,
 * case-insensitive parsing back from header text, byte-range checks on header values, and the
 * readers a receiving node applies to raw headers. Each reader first checks that the value is
 * readable, then parses it, and falls back to Ask or Single when either step fails. Parsing
 * compares against to_string, so each enum's text comes from one place.
 */
#include "core/transport/http2/protocol.hpp"

#include <algorithm>
#include <charconv>

namespace korvane::transport::http2 {
namespace {

// Compares ASCII case-insensitively; `lower` is already lower case.
bool equals_lower(std::string_view text, std::string_view lower) noexcept {
  // The size check comes first, so std::equal never reads past `lower`. Only `text` is folded:
  // "Ask" folds 'A' to 'a' and matches "ask".
  return text.size() == lower.size() && std::equal(text.begin(), text.end(), lower.begin(), [](char a, char b) {
           return (a >= 'A' && a <= 'Z' ? static_cast<char>(a - 'A' + 'a') : a) == b;
         });
}

}  // namespace

std::string_view to_string(MessageMode mode) noexcept {
  switch (mode) {
    case MessageMode::Ask: return "ask";
    case MessageMode::Tell: return "tell";
    case MessageMode::Stream: return "stream";
  }
  // Reached only for a value outside the enum's named ones, which then prints as "ask".
  return "ask";
}

std::string_view to_string(RequestType type) noexcept {
  // Any value other than Stream prints as "single".
  return type == RequestType::Stream ? "stream" : "single";
}

std::optional<MessageMode> parse_message_mode(std::string_view text) noexcept {
  // Each candidate is matched against its own to_string text, so "STREAM" gives Stream and any
  // other text gives none.
  for (MessageMode mode : {MessageMode::Ask, MessageMode::Tell, MessageMode::Stream}) {
    if (equals_lower(text, to_string(mode))) return mode;
  }
  return std::nullopt;
}

std::optional<RequestType> parse_request_type(std::string_view text) noexcept {
  for (RequestType type : {RequestType::Single, RequestType::Stream}) {
    if (equals_lower(text, to_string(type))) return type;
  }
  return std::nullopt;
}

bool is_readable_header_value(std::string_view value) noexcept {
  return std::all_of(value.begin(), value.end(), [](char c) {
    const auto b = static_cast<unsigned char>(c);
    // Bytes from 0x80 up fail here, though they pass is_sendable_header_value.
    return b == '\t' || (b >= 0x20 && b <= 0x7E);
  });
}

bool is_sendable_header_value(std::string_view value) noexcept {
  return std::all_of(value.begin(), value.end(), [](char c) {
    const auto b = static_cast<unsigned char>(c);
    // `b` is unsigned, so bytes from 0x80 up pass; only control bytes other than tab, and 0x7F,
    // fail.
    return b == '\t' || (b >= 0x20 && b != 0x7F);
  });
}

MessageMode read_message_mode(std::optional<std::string_view> raw) noexcept {
  // An unreadable value is treated like an absent one and gives Ask.
  if (!raw || !is_readable_header_value(*raw)) return MessageMode::Ask;
  return parse_message_mode(*raw).value_or(MessageMode::Ask);
}

RequestType read_request_type(std::optional<std::string_view> raw) noexcept {
  if (!raw || !is_readable_header_value(*raw)) return RequestType::Single;
  return parse_request_type(*raw).value_or(RequestType::Single);
}

std::string_view read_message_type(std::optional<std::string_view> raw) noexcept {
  // The returned view points into the caller's buffer and is valid only while that buffer lives;
  // absent or unreadable gives an empty view.
  if (!raw || !is_readable_header_value(*raw)) return {};
  return *raw;
}

bool is_stream_response(std::optional<std::string_view> raw) noexcept {
  // An exact byte comparison with no case folding, unlike the mode and type readers.
  return raw && *raw == kResponseStream;
}

std::optional<std::size_t> read_content_length(std::optional<std::string_view> raw) noexcept {
  if (!raw || raw->empty()) return std::nullopt;
  std::size_t n = 0;
  const auto [end, ec] = std::from_chars(raw->data(), raw->data() + raw->size(), n);
  // from_chars takes no sign or leading space; the end check rejects trailing text ("12abc"), and
  // overflow gives an error, so both give none. "42" gives 42.
  if (ec != std::errc() || end != raw->data() + raw->size()) return std::nullopt;
  return n;
}

}  // namespace korvane::transport::http2
