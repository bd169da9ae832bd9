#pragma once

#include <string_view>

namespace qiro::os {

// Whether `text` is well-formed UTF-8 (no overlong forms, no surrogates, no
// code points past U+10FFFF).
bool is_valid_utf8(std::string_view text);

}  // namespace qiro::os
