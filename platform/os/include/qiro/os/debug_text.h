#pragma once
// Texts in the quoted debug form that the program's diagnostic lines use:
// "a\"b\\c\n" with \t \r \n \0 \" \\ escaped, other control bytes as \u{1b},
// everything else (UTF-8 included) as it is.

#include <string>
#include <string_view>

namespace qiro::os {

void append_debug_quoted(std::string& out, std::string_view text);
std::string debug_quoted(std::string_view text);

}  // namespace qiro::os
