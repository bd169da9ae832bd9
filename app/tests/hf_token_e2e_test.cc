// `qiro --install-hf-token` run as the real binary.
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "qiro/os/process.h"
#include "qiro/testing/loopback.h"
#include "qiro/testing/temp_dir.h"

namespace qiro::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class InstallTokenTest : public ::testing::Test {
 protected:
  void SetUp() override { home_ = temp_.path().string(); }

  os::RunResult run(const std::vector<std::string>& args, std::map<std::string, std::string> env = {}) {
    std::vector<std::string> argv{QIRO_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    env["HOME"] = home_;
    env["PATH"] = "/usr/bin:/bin";
    // No start reaches the real web service: a closed loopback port.
    env.try_emplace("QIRO_API_BASE_URL", test::kClosedLoopbackUrl);
    auto r = os::run_process({.argv = argv, .env = env}, {}, 60s);
    EXPECT_TRUE(r);
    return r.value_or(os::RunResult{});
  }

  test::TempDir temp_{"qiro-hftok"};
  std::string home_;
};

TEST_F(InstallTokenTest, StoresTheTokenAndPrintsTheOutcome) {
  const std::string hf = home_ + "/hf";
  auto r = run({"--install-hf-token", "hf_secret_value_42"}, {{"HF_HOME", hf}});
  EXPECT_EQ(r.status.code, 0) << r.out << r.err;
  EXPECT_EQ(r.out.find("hf_secret_value_42"), std::string::npos) << r.out;
  const std::string tail = "token path " + hf + "/token\nSetting up creating " + hf +
                           "\nCreated res Ok(\n    (),\n)\nread dir ReadDir(\"" + hf + "\")\nOk(())\n";
  EXPECT_TRUE(r.out.ends_with(tail)) << r.out;
  std::ifstream in(hf + "/token", std::ios::binary);
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()), "hf_secret_value_42");
  struct stat st;
  ASSERT_EQ(stat((hf + "/token").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // No background task ran: the program ended after the action.
  EXPECT_EQ(r.out.find("Headless"), std::string::npos);

  auto empty = run({"--install-hf-token", ""}, {{"HF_HOME", hf}});
  EXPECT_EQ(empty.status.code, 0);
  // Only the outcome line follows the opening of the databases.
  EXPECT_TRUE(empty.out.ends_with("render-queue-v0.9.13.db\" }\nOk(())\n")) << empty.out;
}

TEST_F(InstallTokenTest, AFailureEndsNonZeroAndSaysWhy) {
  // Without HF_HOME the folder is ~/.cache/huggingface, whose parent is missing.
  auto r = run({"--install-hf-token", "hf_x"});
  EXPECT_EQ(r.status.code, 1) << r.out << r.err;
  EXPECT_NE(r.out.find("\nErr(\"No such file or directory (os error 2)\")\n"), std::string::npos) << r.out;
  EXPECT_FALSE(fs::exists(home_ + "/.cache"));
}

}  // namespace
}  // namespace qiro::app
