// The Python back end end to end: the real qiro (or the same main body
// serving commands on its standard input), the real queue runner and a real
// python3 child running the installed scripts against the stand-ins of
// torch and diffusers in tools/diffusers_standins. Each test has a home
// folder of its own; most make the test environment (.venv with the system
// python3 and the stand-ins) themselves, the set-up tests let the installed
// set-up script make it.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "child_session.h"
#include "generation/generate.h"
#include "qiro/core/files/render_metadata.h"
#include "qiro/core/queue_db.h"
#include "qiro/os/process.h"
#include "diffusers_venv.h"
#include "qiro/testing/home.h"
#include "qiro/testing/loopback.h"
#include "vask/database.h"

namespace qiro::app {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using core::RenderModelV3;

size_t count_of(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

std::pair<uint32_t, uint32_t> png_size(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  unsigned char b[24] = {};
  f.read(reinterpret_cast<char*>(b), sizeof b);
  auto be = [&](int at) { return uint32_t(b[at]) << 24 | uint32_t(b[at + 1]) << 16 | uint32_t(b[at + 2]) << 8 | b[at + 3]; };
  return {be(16), be(20)};
}

class DiffusersE2eTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = fake_.str();
    root_ = home_ + "/QIRO";
    fs::create_directories(fake_.config());
  }

  // The test environment: the system python3 and the stand-ins.
  void make_test_venv() { make_diffusers_standin_venv(root_); }

  std::string queue(RenderModelV3 r) {
    auto db = vask::Database::create(fake_.config().string() + "/render-queue-v0.9.13.db");
    EXPECT_TRUE(db.has_value());
    r.status = r.status.empty() ? "QUEUED" : r.status;
    auto name = generate(**db, root_, r);
    EXPECT_TRUE(name.has_value()) << name.error();
    return name.value_or("");
  }
  static RenderModelV3 record(const std::string& pipeline, const std::string& repo, const std::string& prompt) {
    RenderModelV3 r;
    r.pipeline = pipeline;
    r.reponame = repo;
    r.pos = prompt;
    r.width = 64;
    r.height = 48;
    r.steps = 4;
    r.seed = 11;
    r.img2imgstrength = 0.5;
    return r;
  }
  RenderModelV3 stored(const std::string& id) {
    auto db = vask::Database::create(fake_.config().string() + "/render-queue-v0.9.13.db");
    auto r = core::queue_table_get(**db, id);
    EXPECT_TRUE(r.has_value()) << id;
    return r.value_or(RenderModelV3{});
  }

  std::expected<os::Subprocess, std::string> start(const char* binary, std::map<std::string, std::string> env = {}) {
    return testing::start_headless(binary, home_, std::move(env));
  }
  // Waits until `n` renders have ended, well or not.
  bool wait_outcomes(os::Subprocess& child, size_t n, int tenths = 1200) {
    for (int i = 0; i < tenths; ++i) {
      if (count_of(child.out(), "render is ok") + count_of(child.out(), "in Queue bounced") >= n) return true;
      child.read_until("\x01 not printed", 100ms);
    }
    return false;
  }
  void stop(os::Subprocess& child) {
    child.close_stdin();
    child.send_signal(SIGTERM);
    auto status = child.wait(60s);
    EXPECT_EQ(status.code, 0) << child.err();
  }
  // Pipe-free environment variables that make the set-up script install
  // from a folder of wheels instead of a package index.
  std::map<std::string, std::string> offline_pip(const std::string& wheels) {
    return {{"PIP_NO_INDEX", "1"}, {"PIP_FIND_LINKS", wheels}, {"PIP_DISABLE_PIP_VERSION_CHECK", "1"}};
  }
  std::string make_wheels() {
    const std::string out = home_ + "/wheels";
    auto made = os::run_process({.argv = {"/usr/bin/python3", std::string(QIRO_DIFFUSERS_STANDINS) + "/make_wheels.py",
                                          QIRO_REQUIREMENTS, out}});
    EXPECT_TRUE(made && made->status.code == 0) << (made ? made->err : made.error());
    return out;
  }
  // Processes whose working folder is the data folder: the Python children.
  int children_in_data_root() {
    int n = 0;
    for (const auto& e : fs::directory_iterator("/proc")) {
      std::error_code ec;
      auto cwd = fs::read_symlink(e.path() / "cwd", ec);
      if (!ec && cwd == fs::path(root_) && e.path().filename() != std::to_string(::getpid())) ++n;
    }
    return n;
  }

  test::FakeHome fake_{"qiro-diffusers-e2e"};
  std::string home_, root_;
};

TEST_F(DiffusersE2eTest, PngAndMp4RendersCarryTheirRecordAndFinishWithTheLastStep) {
  make_test_venv();
  const std::string png = queue(record("DIFFUSERS_Z-IMAGE", "Tongyi-MAI/Z-Image-Turbo", "a red fox"));
  auto wan = record("DIFFUSERS_WAN", "Wan-AI/Wan2.2-I2V-A14B-Diffusers", "a river");
  wan.frames = 3;
  const std::string mp4 = queue(wan);
  ASSERT_TRUE(png.ends_with(".png") && mp4.ends_with(".mp4")) << png << " " << mp4;
  auto child = start(QIRO_BINARY);
  ASSERT_TRUE(child.has_value());
  ASSERT_TRUE(wait_outcomes(*child, 2)) << child->out() << child->err();
  stop(*child);
  const std::string& out = child->out();
  EXPECT_EQ(count_of(out, "render is ok"), 2u) << out;
  EXPECT_NE(out.find("py_filename \"z-image-turbo.py\""), std::string::npos);
  EXPECT_NE(out.find("py_filename \"wan2.2-i2v-14b.py\""), std::string::npos);
  // The progress the child reported, in order: loading, then the steps.
  const size_t loading = out.find("Recieved PythonResponse { step: None, steps: None, timestep: None, status: Some(Loading)");
  const size_t step4 = out.find("Recieved PythonResponse { step: Some(4), steps: Some(4)");
  EXPECT_NE(loading, std::string::npos) << out;
  EXPECT_NE(step4, std::string::npos) << out;
  EXPECT_LT(loading, step4);

  for (auto [id, path] : {std::pair{"1", png}, std::pair{"2", mp4}}) {
    auto r = stored(id);
    EXPECT_EQ(r.status, "FINISHED") << r.notes.value_or("");
    EXPECT_EQ(r.step, 4u);
    auto meta = files::read_render_metadata(path);
    ASSERT_TRUE(meta.has_value() && meta->has_value()) << path;
    EXPECT_EQ((*meta)->status, "RENDERED");
    EXPECT_EQ((*meta)->pos, r.pos);
    EXPECT_EQ((*meta)->filename, path);
  }
  EXPECT_EQ(png_size(png), (std::pair<uint32_t, uint32_t>{64, 48}));
  std::ifstream m(mp4, std::ios::binary);
  std::string head(12, '\0');
  m.read(head.data(), 12);
  EXPECT_EQ(head.substr(4, 4), "ftyp");
}

TEST_F(DiffusersE2eTest, FailingChildrenEndAsErrorsWithTheirStandardError) {
  make_test_venv();
  const std::string repo = "Tongyi-MAI/Z-Image-Turbo";
  queue(record("DIFFUSERS_Z-IMAGE", repo, "stderr-flood"));
  queue(record("DIFFUSERS_Z-IMAGE", repo, "fail-exit-2"));
  queue(record("DIFFUSERS_Z-IMAGE", repo, "die-by-signal"));
  queue(record("DIFFUSERS_Z-IMAGE", repo, "no-output"));
  // Files the render's record cannot be written into.
  const std::string not_png = queue(record("DIFFUSERS_Z-IMAGE", repo, "bad-output"));
  auto wan = record("DIFFUSERS_WAN", "Wan-AI/Wan2.2-I2V-A14B-Diffusers", "bad-output");
  wan.frames = 2;
  const std::string not_mp4 = queue(wan);
  auto child = start(QIRO_BINARY);
  ASSERT_TRUE(child.has_value());
  ASSERT_TRUE(wait_outcomes(*child, 6)) << child->out() << child->err();
  stop(*child);
  // 1 MiB on standard error does not block the run.
  EXPECT_EQ(stored("1").status, "FINISHED") << stored("1").notes.value_or("");
  auto exit2 = stored("2");
  EXPECT_EQ(exit2.status, "ERROR");
  EXPECT_EQ(exit2.notes, "Python subprocess failed: exit status: 2\nCUDA out of memory (stand-in)");
  auto killed = stored("3");
  EXPECT_EQ(killed.status, "ERROR");
  EXPECT_TRUE(killed.notes.value_or("").starts_with("Python subprocess failed: signal: 9 (SIGKILL)")) << *killed.notes;
  auto none = stored("4");
  EXPECT_EQ(none.status, "ERROR");
  EXPECT_TRUE(none.notes.value_or("").starts_with("The Python script ended without writing " + root_)) << *none.notes;
  for (auto [id, path] : {std::pair{"5", not_png}, std::pair{"6", not_mp4}}) {
    auto bad = stored(id);
    EXPECT_EQ(bad.status, "ERROR") << path;
    EXPECT_TRUE(bad.notes.value_or("").starts_with("The render's record could not be written into " + path + ": "))
        << bad.notes.value_or("");
  }
  EXPECT_NE(stored("5").notes.value_or("").find("Invalid PNG signature"), std::string::npos);
}

TEST_F(DiffusersE2eTest, CancelEndsTheChildAndStoresCanceled) {
  make_test_venv();
  auto slow = record("DIFFUSERS_Z-IMAGE", "Tongyi-MAI/Z-Image-Turbo", "slow");
  slow.steps = 40;
  queue(slow);
  auto child = start(QIRO_STANDIN);
  ASSERT_TRUE(child.has_value());
  ASSERT_TRUE(testing::wait_for_text(*child, "Recieved PythonResponse { step: Some(2)")) << child->out();
  std::string got = testing::call_command(*child, "get_render", R"({"id":"1"})");
  ASSERT_TRUE(got.starts_with("ok {")) << got;
  auto r = core::render_model_v3_from_json_text(got.substr(3));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status, "RENDERING");
  r->status = "CANCEL";
  EXPECT_EQ(testing::call_command(*child, "update_render", R"({"render":)" + core::render_model_v3_to_json(*r) + "}"),
            "ok null");
  ASSERT_TRUE(testing::wait_for_text(*child, "the Python process has ended")) << child->out();
  EXPECT_EQ(children_in_data_root(), 0);
  ASSERT_TRUE(wait_outcomes(*child, 1));
  stop(*child);
  auto after = stored("1");
  EXPECT_EQ(after.status, "CANCELED");
  EXPECT_LT(after.step.value_or(0), 40u);
}

TEST_F(DiffusersE2eTest, AFailingSetUpIsAnErrorAndIsTriedAgain) {
  // No environment; pip finds nothing to install.
  fs::create_directories(home_ + "/empty");
  queue(record("DIFFUSERS_Z-IMAGE", "Tongyi-MAI/Z-Image-Turbo", "one"));
  queue(record("DIFFUSERS_Z-IMAGE", "Tongyi-MAI/Z-Image-Turbo", "two"));
  auto child = start(QIRO_BINARY, offline_pip(home_ + "/empty"));
  ASSERT_TRUE(child.has_value());
  ASSERT_TRUE(wait_outcomes(*child, 2)) << child->out() << child->err();
  stop(*child);
  EXPECT_EQ(count_of(child->out(), "Setting up Python virtual environment from setup-linux.sh"), 2u) << child->out();
  for (const char* id : {"1", "2"}) {
    auto r = stored(id);
    EXPECT_EQ(r.status, "ERROR");
    const std::string notes = r.notes.value_or("");
    EXPECT_TRUE(notes.starts_with("The Python environment could not be set up: ")) << notes;
    EXPECT_NE(notes.find("setup-linux.sh ended with exit status 1"), std::string::npos) << notes;
    EXPECT_NE(notes.find("torch"), std::string::npos) << notes;
  }
  EXPECT_FALSE(fs::exists(root_ + "/.venv"));
  for (const auto& e : fs::directory_iterator(root_)) {
    EXPECT_FALSE(e.path().filename().string().starts_with(".venv")) << e.path();
  }
}

TEST_F(DiffusersE2eTest, ResetVenvThenARenderMakesTheEnvironmentAgain) {
  make_test_venv();
  const std::string wheels = make_wheels();
  auto child = start(QIRO_STANDIN, offline_pip(wheels));
  ASSERT_TRUE(child.has_value());
  EXPECT_EQ(testing::call_command(*child, "reset_venv", "{}"), "ok null");
  EXPECT_FALSE(fs::exists(root_ + "/.venv"));
  std::string name = testing::call_command(
      *child, "generate",
      R"({"render":{"status":"QUEUED","pos":"again","steps":3,"width":32,"height":32,"seed":5,"img2imgstrength":0.5,)"
      R"("pipeline":"DIFFUSERS_Z-IMAGE","reponame":"Tongyi-MAI/Z-Image-Turbo"}})");
  ASSERT_TRUE(name.starts_with("ok \"")) << name;
  ASSERT_TRUE(wait_outcomes(*child, 1)) << child->out() << child->err();
  stop(*child);
  EXPECT_NE(child->out().find("The Python environment is ready at"), std::string::npos) << child->out();
  EXPECT_TRUE(fs::exists(root_ + "/.venv/bin/python3"));
  auto r = stored("1");
  EXPECT_EQ(r.status, "FINISHED") << r.notes.value_or("");
  ASSERT_TRUE(r.filename.has_value());
  EXPECT_EQ(png_size(*r.filename), (std::pair<uint32_t, uint32_t>{32, 32}));
}

}  // namespace
}  // namespace qiro::app
