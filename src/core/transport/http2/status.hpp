// HTTP status codes: which are valid, and the standard reason phrase of each
// registered one.
#pragma once

#include <string_view>

namespace korvane::transport::http2 {

// Three digits, 100 to 999, as HTTP allows.
constexpr bool is_valid_status(int status) noexcept { return status >= 100 && status <= 999; }

// The registered phrase ("Not Found" for 404); empty for an unregistered code.
std::string_view reason_phrase(int status) noexcept;

}  // namespace korvane::transport::http2
