// The few Unicode helpers the policies need: decoding UTF-8 into characters
// and the White_Space property.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace korvane::policies {

// The characters (Unicode scalar values) of a UTF-8 text; a malformed sequence
// reads as U+FFFD.
std::u32string decode_utf8(std::string_view text);
// UTF-8 form of characters.
std::string encode_utf8(std::u32string_view text);

// True for characters with the Unicode White_Space property.
bool is_white_space(char32_t c);

// `text` without its leading white space.
std::string_view trim_white_space_start(std::string_view text);

}  // namespace korvane::policies
