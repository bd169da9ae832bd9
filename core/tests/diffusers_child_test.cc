// The Python back end's child process and the checks a run makes before it
// starts one, with small shell children in place of python3.
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "qiro/core/integrations/diffusers/diffusers.h"
#include "qiro/testing/temp_dir.h"

namespace qiro::diffusers {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

ChildRequest sh(const std::string& script, std::string input = {}) {
  return {.argv = {"/bin/sh", "-c", script}, .env = {{"PATH", "/usr/bin:/bin"}}, .cwd = "", .input = std::move(input)};
}

TEST(DiffusersChild, MuchOutputBeforeReadingTheInputDoesNotBlock) {
  // 256 KiB on each stream before the 1 MiB request is read: more than any
  // pipe holds, in both directions.
  const std::string script =
      "head -c 262144 /dev/zero | tr '\\0' 'o'; echo; head -c 262144 /dev/zero | tr '\\0' 'e' >&2;"
      "n=$(wc -c); echo \"{\\\"step\\\":$n}\"";
  std::vector<PythonResponse> got;
  auto outcome = run_python_child(sh(script, std::string(1 << 20, 'r')),
                                  [&](const PythonResponse& m) { got.push_back(m); return true; }, nullptr);
  ASSERT_TRUE(outcome.has_value()) << outcome.error();
  EXPECT_EQ(outcome->exit_code, 0);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].step, uint64_t{1} << 20);
  // Only the tail of standard error is kept.
  EXPECT_EQ(outcome->stderr_tail.size(), kStderrTailBytes);
}

TEST(DiffusersChild, AChildThatEndsWithoutReadingItsInputIsNotAnError) {
  auto outcome = run_python_child(sh("echo gone >&2; exit 3", std::string(4 << 20, 'r')),
                                  [](const PythonResponse&) { return true; }, nullptr);
  ASSERT_TRUE(outcome.has_value()) << outcome.error();
  EXPECT_EQ(outcome->exit_code, 3);
  EXPECT_EQ(outcome->stderr_tail, "gone\n");
  EXPECT_EQ(exit_status_text(*outcome), "exit status: 3");
}

TEST(DiffusersChild, EndingTheChildSendsTermThenKill) {
  // The first child ends on SIGTERM; the second ignores it and is killed.
  for (auto [script, signal] : {std::pair{"echo '{}'; sleep 30 & wait", SIGTERM},
                                std::pair{"trap '' TERM; echo '{}'; while :; do sleep 0.1; done", SIGKILL}}) {
    const auto start = std::chrono::steady_clock::now();
    auto outcome = run_python_child(sh(script), [](const PythonResponse&) { return false; }, nullptr);
    ASSERT_TRUE(outcome.has_value()) << outcome.error();
    EXPECT_TRUE(outcome->ended_by_us);
    EXPECT_EQ(outcome->signal, signal) << script;
    EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
  }
  bool asked = false;
  auto stopped = run_python_child(sh("sleep 30"), [](const PythonResponse&) { return true; }, [&] {
    asked = true;
    return true;
  });
  ASSERT_TRUE(stopped.has_value());
  EXPECT_TRUE(asked && stopped->ended_by_us);
}

TEST(DiffusersChild, LinesAreReadInOrderAndOthersSkipped) {
  std::vector<PythonResponse> got;
  auto outcome = run_python_child(
      sh("printf '{\"step\":1}\\r\\nLoading...\\n{\"status\":\"DONE\"}\\n{\"step\":2}'"),
      [&](const PythonResponse& m) { got.push_back(m); return true; }, nullptr);
  ASSERT_TRUE(outcome.has_value());
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].step, 1u);
  // A last line without a line feed counts.
  EXPECT_EQ(got[1].step, 2u);
}

TEST(DiffusersChild, AProgramThatCannotStartIsAnError) {
  auto outcome = run_python_child({.argv = {"/nonexistent/python3"}, .env = {}, .cwd = "", .input = "{}"},
                                  [](const PythonResponse&) { return true; }, nullptr);
  ASSERT_FALSE(outcome.has_value());
  EXPECT_NE(outcome.error().find("could not be started"), std::string::npos) << outcome.error();
}

class DiffusersRunChecks : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(root_ / ".venv/lib/python3.11/site-packages");
    context_.data_root = root_.string();
    context_.lookup.working_dir = QIRO_SOURCE_ROOT;
  }
  test::TempDir dir_{"qiro-diffusers-run"};
  fs::path root_ = dir_ / "QIRO";
  DiffusersContext context_;
};

TEST_F(DiffusersRunChecks, RecordsRefusedBeforeAnyChildStarts) {
  RenderModelV3 r;
  r.status = "QUEUED";
  EXPECT_EQ(diffusers_generate(context_, r).error(), "no filename");
  r.filename = (dir_ / "elsewhere/a.png").string();
  EXPECT_TRUE(diffusers_generate(context_, r).error().starts_with("The render's output file ")) ;
  r.filename = (root_ / "renders/../../a.png").string();
  EXPECT_TRUE(diffusers_generate(context_, r).error().starts_with("The render's output file "));
  r.filename = (root_ / "renders/a.png").string();
  r.img2img = "/etc/passwd";
  EXPECT_TRUE(diffusers_generate(context_, r).error().starts_with("The render's source image "));
  r.img2img.reset();
  r.status = "NOT-A-STATUS";
  EXPECT_NE(diffusers_generate(context_, r).error().find("NOT-A-STATUS"), std::string::npos);
  EXPECT_FALSE(fs::exists(root_ / "renders/a.png"));
}

TEST_F(DiffusersRunChecks, AnEmptyEnvironmentFolderSkipsTheSetUpAndFails) {
  fs::remove_all(root_ / ".venv");
  fs::create_directories(root_ / ".venv");
  RenderModelV3 r;
  r.status = "QUEUED";
  r.filename = (root_ / "renders/a.png").string();
  EXPECT_EQ(diffusers_generate(context_, r).error(), "Python lib not found in venv");
}

}  // namespace
}  // namespace qiro::diffusers
