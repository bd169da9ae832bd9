/*
 * Steps over whole sequences and returns the index of the first one that is malformed or cut off.
 */
#include "qiro/os/utf8.h"

namespace qiro::os {

std::size_t utf8_valid_prefix(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    Utf8Lead lead = utf8_lead(c);
    // Bounds check before the continuation bytes are read: a lone 0xC3 gives 0 + 1 >= 1 and
    // returns 0.
    if (lead.need == 0 || i + lead.need >= text.size()) return i;
    for (unsigned k = 0; k < lead.need; ++k) {
      if (!utf8_continuation_ok(lead, k, static_cast<unsigned char>(text[i + 1 + k]))) return i;
    }
    i += lead.need + 1;
  }
  return i;
}

}  // namespace qiro::os
