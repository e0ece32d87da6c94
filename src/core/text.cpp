/*
 * Finds where a text stops being valid UTF-8, skipping ASCII in eight-byte blocks.
 */
#include "core/text.hpp"

#include <cstring>

namespace korvane {

std::optional<std::size_t> invalid_utf8_at(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    // Runs of ASCII eight bytes at a time.
    while (i + 8 <= text.size()) {
      std::uint64_t block;
      std::memcpy(&block, text.data() + i, sizeof block);
      if ((block & 0x8080808080808080ULL) != 0) break;
      i += 8;
    }
    if (i >= text.size()) break;
    // Saved first because next_utf8 advances i past the malformed bytes before it reports -1.
    const std::size_t at = i;
    if (next_utf8(text, i) < 0) return at;
  }
  return std::nullopt;
}

}  // namespace korvane
