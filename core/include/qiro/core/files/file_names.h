#pragma once
// File names made from texts that came from a prompt, a server or a render
// record.

#include <cstddef>
#include <string>
#include <string_view>

namespace qiro::files {

// A name that is safe to create in a folder. Only the last component of a
// path counts ('/' and '\' both separate). Its stem is trimmed of white
// space, spaces (and U+202F) become '_', the characters / ? < > \ : * | "
// and control characters go, a stem of dots only or a reserved device name
// (con, prn, aux, nul, com0-9, lpt0-9, any case, alone or before a '.')
// becomes empty, trailing dots and spaces go, the stem is cut to at most 255
// bytes on a character boundary, and ',' and '.' become '_'. The extension
// (after the last '.', unless that is the first character) loses the same
// characters. The result is "stem.ext", or the stem alone when the
// extension is empty; it may be empty. A stem or extension that is not
// valid UTF-8 counts as empty.
std::string safe_file_name(std::string_view name);

// The first `n` characters (Unicode scalar values) of `text`, or `text`
// itself when it has no more. `text` must be valid UTF-8.
std::string truncate_chars(std::string_view text, size_t n);

}  // namespace qiro::files
