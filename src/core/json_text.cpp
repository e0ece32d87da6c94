#include "core/json_text.hpp"

#include <fmt/format.h>

namespace korvane {
namespace {

// Whether arrays and objects nest deeper than `limit` in the text. Exact for
// valid JSON (brackets inside strings do not count); for anything else the
// reader refuses the text whatever this says. The reader takes a NUL byte
// outside a string as the end of the text, so counting ends there too.
bool nests_deeper(std::string_view text, std::size_t limit) {
  std::size_t depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '\0') {
      return false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > limit) return true;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return false;
}

}  // namespace

Result<nlohmann::json> parse_json_text(std::string_view text, std::size_t max_depth) {
  if (nests_deeper(text, max_depth)) {
    return RuntimeError::serialization_error(fmt::format("nesting deeper than {} levels", max_depth));
  }
  try {
    return nlohmann::json::parse(text.begin(), text.end());
  } catch (const nlohmann::json::exception& e) {
    return RuntimeError::serialization_error(e.what());
  }
}

}  // namespace korvane
