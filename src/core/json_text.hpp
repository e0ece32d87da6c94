// Reading JSON text that comes from outside: one value, optionally followed by
// whitespace, nested no deeper than a limit. The limit is checked before the
// value is built, so that no later recursive walk of it (printing, conversion
// to Python objects) can run out of stack on a peer's input.
#pragma once

#include <cstddef>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/result.hpp"

namespace korvane {

inline constexpr std::size_t kMaxJsonDepth = 512;

// A SerializationError carrying the reader's message for a malformed text, or
// "nesting deeper than N levels" for arrays and objects nested deeper than
// max_depth (the outermost counts as one).
Result<nlohmann::json> parse_json_text(std::string_view text, std::size_t max_depth = kMaxJsonDepth);

}  // namespace korvane
