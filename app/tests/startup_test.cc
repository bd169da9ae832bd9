/*
 * Calls the start-up helpers directly, without launching the program, to check the environment
 * left for child processes, the filtering and masking of arguments, and the texts that show
 * outcomes.
 */
#include "lib/startup.h"

#include <cstdlib>

#include <gtest/gtest.h>

#include "lib/debug_format.h"
#include "qiro/os/debug_text.h"
#include "qiro/os/process.h"

namespace qiro::app {
namespace {

TEST(StartupTest, ChildProcessesSeeThePreparedEnvironment) {
  ::setenv("LANG", "de_DE.ISO-8859-1", 1);
  ::setenv("LC_ALL", "POSIX", 1);
  ::unsetenv("PYTHONIOENCODING");
  // Has to run before the child is launched, which inherits the environment as it is then. Locale
  // values already set must be replaced, not kept.
  prepare_environment();
  auto r = os::run_process({.argv = {"sh", "-c", "printf '%s|%s|%s' \"$PYTHONIOENCODING\" \"$LC_ALL\" \"$LANG\""}});
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r->out, "utf-8|C.UTF-8|C.UTF-8");
}

TEST(StartupTest, DeepLinksAreDroppedByteForByte) {
  std::vector<std::string> in{"qiro://first", "qiro://x", "--serve", "qiro://", "true", "QIRO://y", "qiro:/", "qiro"};
  std::vector<std::string> out{"qiro://first", "--serve", "true", "QIRO://y", "qiro:/", "qiro"};
  EXPECT_EQ(filter_deep_link_args(in), out);
}

// A flag at the end of the list has no value to mask and stays as it is.
TEST(StartupTest, SecretValuesAreMaskedInTheArgumentList) {
  std::vector<std::string> in{"q", "--login", "a,b", "--install-hf-token=hf_1", "--headless", "--install-hf-token"};
  std::vector<std::string> out{"q", "--login", "***", "--install-hf-token=***", "--headless", "--install-hf-token"};
  EXPECT_EQ(mask_secret_args(in), out);
}

TEST(DebugFormatTest, QuotingAndOutcomes) {
  EXPECT_EQ(os::debug_quoted("C:\\a \"b\"\n\t\x01"), "\"C:\\\\a \\\"b\\\"\\n\\t\\u{1}\"");
  EXPECT_EQ(debug_list({"a", "b"}), "[\"a\", \"b\"]");
  EXPECT_EQ(debug_list({}), "[]");
  EXPECT_EQ(pretty_outcome(0), "Ok(\n    (),\n)");
  EXPECT_EQ(pretty_outcome(17),
            "Err(\n    Os {\n        code: 17,\n        kind: AlreadyExists,\n        message: \"File exists\",\n    },\n)");
  EXPECT_EQ(os_error_text(20), "Not a directory (os error 20)");
}

}  // namespace
}  // namespace qiro::app
