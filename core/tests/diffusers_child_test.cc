// The Python back end's child process and the checks a run makes before it
// starts one, with small shell children in place of python3.
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "qiro/core/files/output_files.h"
#include "qiro/core/files/render_metadata.h"
#include "qiro/core/image/image_tensor.h"
#include "qiro/core/integrations/diffusers/diffusers.h"
#include "qiro/testing/output.h"
#include "qiro/testing/temp_dir.h"

namespace qiro::diffusers {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Runs a script through /bin/sh with input as the bytes for its standard input. PATH is the only
// variable passed, enough to find head, tr, wc and sleep.
ChildRequest sh(const std::string& script, std::string input = {}) {
  return {.argv = {"/bin/sh", "-c", script}, .env = {{"PATH", "/usr/bin:/bin"}}, .cwd = "", .input = std::move(input)};
}

// Passes only if the runner feeds the input while it drains both outputs. If it wrote everything
// first, the child would stall on a full output pipe and the parent on a full input pipe, each
// waiting for the other.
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
  // The long line of o's ends with the bare echo and is not JSON, so it is skipped and one message
  // remains.
  ASSERT_EQ(got.size(), 1u);
  // The step is the child's own count from wc -c: 1 << 20 is 1048576, so every byte of the input
  // arrived.
  EXPECT_EQ(got[0].step, uint64_t{1} << 20);
  // Only the tail of standard error is kept.
  EXPECT_EQ(outcome->stderr_tail.size(), kStderrTailBytes);
}

// 4 MiB is more than a pipe holds, so the parent is still writing when the child exits and the
// read end closes. That broken pipe must neither kill the parent nor hide the exit code 3.
TEST(DiffusersChild, AChildThatEndsWithoutReadingItsInputIsNotAnError) {
  auto outcome = run_python_child(sh("echo gone >&2; exit 3", std::string(4 << 20, 'r')),
                                  [](const PythonResponse&) { return true; }, nullptr);
  ASSERT_TRUE(outcome.has_value()) << outcome.error();
  EXPECT_EQ(outcome->exit_code, 3);
  EXPECT_EQ(outcome->stderr_tail, "gone\n");
  EXPECT_EQ(exit_status_text(*outcome), "exit status: 3");
}

// The callback's false on the first message, the echoed {}, is what asks the runner to end the
// child.
TEST(DiffusersChild, EndingTheChildSendsTermThenKill) {
  // The first child ends on SIGTERM; the second ignores it and is killed.
  for (auto [script, signal] : {std::pair{"echo '{}'; sleep 30 & wait", SIGTERM},
                                std::pair{"trap '' TERM; echo '{}'; while :; do sleep 0.1; done", SIGKILL}}) {
    // The background sleep of the first script would run for 30 s, so the 20 s limit fails a
    // runner that waits for it to finish.
    const auto start = std::chrono::steady_clock::now();
    auto outcome = run_python_child(sh(script), [](const PythonResponse&) { return false; }, nullptr);
    ASSERT_TRUE(outcome.has_value()) << outcome.error();
    EXPECT_TRUE(outcome->ended_by_us);
    EXPECT_EQ(outcome->signal, signal) << script;
    EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
  }
  // This child prints nothing, so the message callback never gets a chance to stop it. Only the
  // third argument can, which shows that it is asked even while the child is silent.
  bool asked = false;
  auto stopped = run_python_child(sh("sleep 30"), [](const PythonResponse&) { return true; }, [&] {
    asked = true;
    return true;
  });
  ASSERT_TRUE(stopped.has_value());
  EXPECT_TRUE(asked && stopped->ended_by_us);
}

// Four lines go out and two come back: the plain text and the line with status DONE are both
// passed over without ending the run. The first line ends in a carriage return and line feed and
// still parses.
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

// A child that ran and failed gives an outcome with an exit code; one that never ran gives an
// error instead.
TEST(DiffusersChild, AProgramThatCannotStartIsAnError) {
  auto outcome = run_python_child({.argv = {"/nonexistent/python3"}, .env = {}, .cwd = "", .input = "{}"},
                                  [](const PythonResponse&) { return true; }, nullptr);
  ASSERT_FALSE(outcome.has_value());
  EXPECT_NE(outcome.error().find("could not be started"), std::string::npos) << outcome.error();
}

// Gives each test its own data folder. The members depend on their order: root_ is built from
// dir_, so dir_ has to come first.
class DiffusersRunChecks : public ::testing::Test {
 protected:
  void SetUp() override {
    // A library folder is enough to pass the environment check, whose failure the last test
    // provokes by taking it away.
    fs::create_directories(root_ / ".venv/lib/python3.11/site-packages");
    context_.data_root = root_.string();
    context_.lookup.working_dir = QIRO_SOURCE_ROOT;
  }
  test::TempDir dir_{"qiro-diffusers-run"};
  fs::path root_ = dir_ / "QIRO";
  DiffusersContext context_;
};

// Each step repairs the fault before it, so the next check is the one that answers. That also
// fixes their order: file name, output place, source image, then status.
TEST_F(DiffusersRunChecks, RecordsRefusedBeforeAnyChildStarts) {
  RenderModelV3 r;
  r.status = "QUEUED";
  EXPECT_EQ(diffusers_generate(context_, r).error(), "no filename");
  r.filename = (dir_ / "elsewhere/a.png").string();
  EXPECT_TRUE(diffusers_generate(context_, r).error().starts_with("The render's output file ")) ;
  // Starts with the data folder as text, but the two .. steps climb from renders past QIRO into
  // dir_. A check by prefix alone would let it through.
  r.filename = (root_ / "renders/../../a.png").string();
  EXPECT_TRUE(diffusers_generate(context_, r).error().starts_with("The render's output file "));
  r.filename = (root_ / "renders/a.png").string();
  r.img2img = "/etc/passwd";
  EXPECT_TRUE(diffusers_generate(context_, r).error().starts_with("The render's source image "));
  // The source image has to be cleared, or its refusal would come before the status is looked at.
  r.img2img.reset();
  r.status = "NOT-A-STATUS";
  EXPECT_NE(diffusers_generate(context_, r).error().find("NOT-A-STATUS"), std::string::npos);
  EXPECT_FALSE(fs::exists(root_ / "renders/a.png"));
}

// The steps a network render reports to the web service.
class StepLog final : public core::NetworkRenderReporter {
 public:
  // Returns success so that the run goes on, and keeps repeats, which lets the tests see a step
  // reported twice.
  std::expected<void, std::string> report_step(const std::string&, uint64_t step) override {
    steps.push_back(step);
    return {};
  }
  std::expected<void, std::string> upload_preview(const std::string&, const std::string&) override { return {}; }
  std::vector<uint64_t> steps;
};

// A run whose "python3" is a shell script of the test's: it prints
// `lines` and then copies `output` over the render's file.
class DiffusersRunOfAChild : public DiffusersRunChecks {
 protected:
  // lines becomes the format string of a shell printf inside single quotes, so its \n turns into a
  // line feed there, and it must hold no single quote or percent sign. The script's cat reads the
  // request to its end before anything is printed.
  std::expected<void, std::string> run(const std::string& lines, const std::string& output) {
    const fs::path bin = root_ / ".venv/bin";
    fs::create_directories(bin);
    // The stream is a temporary, closed at the end of this statement, so the script is complete on
    // disk before it is made executable and run.
    std::ofstream(bin / "python3") << "#!/bin/sh\ncat >/dev/null\nprintf '" << lines << "'\ncp '" << output << "' '"
                                   << filename_ << "'\n";
    fs::permissions(bin / "python3", fs::perms::owner_all);
    // The id and the reporter are set together to make this a network render, whose steps are
    // passed on to log_.
    context_.network_render_id = "nr-1";
    context_.reporter = log_;
    RenderModelV3 r;
    r.status = "QUEUED";
    r.pos = "a fox";
    r.reponame = "Tongyi-MAI/Z-Image-Turbo";
    r.filename = filename_;
    std::expected<void, std::string> outcome;
    // The run prints as it goes; printed() takes that output, and the result comes out through the
    // captured variable.
    test::printed([&] { outcome = diffusers_generate(context_, r); });
    return outcome;
  }
  // A real PNG, beside the data folder.
  std::string png() {
    // Placed outside the data folder, because it is only the source of the script's cp and not the
    // render's own file.
    const std::string path = (dir_ / "made.png").string();
    EXPECT_TRUE(core::save_image(tensor::zeros({3, 8, 8}, tensor::DType::kU8), path));
    return path;
  }

  std::string filename_ = (root_ / "renders/a.png").string();
  std::shared_ptr<StepLog> log_ = std::make_shared<StepLog>();
};

// The child names steps 0, 1, 2 and 2, and the log must hold 0, 1, 2. The LOADING line has no step
// and must not add one.
TEST_F(DiffusersRunOfAChild, AStepNamedAgainIsReportedOnce) {
  // The closing line names the last step again, as the scripts once did.
  auto outcome = run(R"({"status":"LOADING"}\n{"step":0}\n{"step":1}\n{"step":2}\n{"step":2,"final_path":"a.png"}\n)", png());
  ASSERT_TRUE(outcome) << outcome.error();
  EXPECT_EQ(log_->steps, (std::vector<uint64_t>{0, 1, 2}));
  std::optional<files::MetadataRecord> back;
  // A read error and a file without a record both become an empty optional here, so the assertion
  // below covers the two.
  test::printed([&] { back = files::read_render_metadata(filename_).value_or(std::nullopt); });
  ASSERT_TRUE(back && *back);
  // The record went in as QUEUED, so RENDERED shows that the run updated the status before writing
  // it into the image.
  EXPECT_EQ((*back)->status, "RENDERED");
}

// The child itself succeeds here, with exit code 0 and a file in place. The run still fails,
// because the copied text is not a PNG that can hold the record.
TEST_F(DiffusersRunOfAChild, AnOutputThatCannotTakeItsRecordFailsTheRun) {
  const std::string text = (dir_ / "text").string();
  std::ofstream(text) << "not an image\n";
  auto outcome = run(R"({"step":1}\n)", text);
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error(), "The render's record could not be written into " + filename_ + ": Invalid PNG signature");
  // The file is left as the child wrote it.
  EXPECT_EQ(files::read_file(filename_), files::read_file(text));
}

// SetUp has already filled .venv, so it is removed and made again empty. The folder's presence is
// enough to skip the set-up, and the missing library folder then ends the run.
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
