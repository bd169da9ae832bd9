/*
 * Checks debug_quoted and append_debug_quoted against one table, in which quotes, backslashes and
 * control characters are escaped and multi-byte UTF-8 passes unchanged.
 */
#include "qiro/os/debug_text.h"

#include <gtest/gtest.h>

namespace qiro::os {
namespace {

TEST(DebugText, QuotesAndEscapesAsTheDiagnosticLinesShowThem) {
  struct Case {
    // A view carries its length, so an input can hold a NUL byte.
    std::string_view in;
    const char* out;
  };
  const Case cases[] = {
      {"", "\"\""},
      {"plain", "\"plain\""},
      {"say \"hi\"\\", "\"say \\\"hi\\\"\\\\\""},
      {"a\nb\rc\td", "\"a\\nb\\rc\\td\""},
      {std::string_view("nul\0end", 7), "\"nul\\0end\""},
      {"\x1b[0m\x7f", "\"\\u{1b}[0m\\u{7f}\""},
      {"caf\xc3\xa9 \xf0\x9f\x8d\x95", "\"caf\xc3\xa9 \xf0\x9f\x8d\x95\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(debug_quoted(c.in), c.out);
    // Starts non-empty to show that existing text is kept.
    std::string appended = "x=";
    append_debug_quoted(appended, c.in);
    EXPECT_EQ(appended, std::string("x=") + c.out);
  }
}

}  // namespace
}  // namespace qiro::os
