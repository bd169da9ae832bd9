#pragma once
// Unicode White_Space in UTF-8 text (the 25 code points of the property:
// tab to carriage return, space, U+0085, U+00A0, U+1680, U+2000 to U+200A,
// U+2028, U+2029, U+202F, U+205F and U+3000).

#include <cstddef>
#include <string>
#include <string_view>

namespace qiro::os {

// The length in bytes of the White_Space code point that starts at
// `text[i]`; 0 when none starts there.
std::size_t white_space_at(std::string_view text, std::size_t i);

// `text` without White_Space at both ends.
std::string_view trim_white_space(std::string_view text);

}  // namespace qiro::os
