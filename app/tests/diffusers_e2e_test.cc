// The Python back end end to end: the real qiro (or the same main body
// serving commands on its standard input), the real queue runner and a real
// python3 child running the installed scripts against the stand-ins of
// torch and diffusers in tools/diffusers_standins. Each test has a home
// folder of its own; most make the test environment (.venv with the system
// python3 and the stand-ins) themselves, the set-up tests let the installed
// set-up script make it.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "child_session.h"
#include "generation/generate.h"
#include "qiro/core/files/render_metadata.h"
#include "qiro/core/queue_db.h"
#include "qiro/os/process.h"
#include "diffusers_venv.h"
#include "qiro/net/testing/test_server.h"
#include "qiro/testing/bytes.h"
#include "qiro/testing/home.h"
#include "qiro/testing/loopback.h"
#include "vask/database.h"

namespace qiro::app {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using core::RenderModelV3;

// Moves on by one character after a hit, so overlapping matches count too: "aa" is found twice in
// "aaa". The console checks pass whole phrases, where this makes no difference.
size_t count_of(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Reads the size straight from the header: 8 signature bytes, then the first chunk's length and
// type (4 bytes each), so the width starts at byte 16 and the height at byte 20. The signature is
// not checked here, and a file that cannot be opened gives 0 by 0, which fails the size
// comparisons.
std::pair<uint32_t, uint32_t> png_size(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  unsigned char b[24] = {};
  f.read(reinterpret_cast<char*>(b), sizeof b);
  // PNG numbers are big-endian: the bytes 00 00 00 40 give 64. Each byte is widened to uint32_t
  // before its shift, because a top byte of 0x80 or more would otherwise shift into the sign bit
  // of an int.
  auto be = [&](int at) { return uint32_t(b[at]) << 24 | uint32_t(b[at + 1]) << 16 | uint32_t(b[at + 2]) << 8 | b[at + 3]; };
  return {be(16), be(20)};
}

class DiffusersE2eTest : public ::testing::Test {
 protected:
  // Only the config folder is made here, since queue() and stored() open the database file in it.
  // The data folder is just named, so a test without make_test_venv() starts with no .venv.
  void SetUp() override {
    home_ = fake_.str();
    root_ = home_ + "/QIRO";
    fs::create_directories(fake_.config());
  }

  // The test environment: the system python3 and the stand-ins.
  void make_test_venv() { make_diffusers_standin_venv(root_); }

  // Writes the record into the queue database directly, without a running program, so the tests
  // call it before start(). The result is the render's output path, or an empty string after a
  // recorded failure. The tests later look records up as "1", "2" and so on, in the order of these
  // calls, so adding or moving a call shifts the ids.
  std::string queue(RenderModelV3 r) {
    auto db = vask::Database::create(fake_.config().string() + "/render-queue-v0.9.13.db");
    EXPECT_TRUE(db.has_value());
    r.status = r.status.empty() ? "QUEUED" : r.status;
    auto name = generate(**db, root_, r);
    // The streamed part of a gtest check is evaluated only when the check fails, so error() is not
    // touched on a result that holds a name.
    EXPECT_TRUE(name.has_value()) << name.error();
    return name.value_or("");
  }
  // Width and height differ on purpose of the checks: 64 by 48 read back as 48 by 64 would fail.
  // The 4 steps are also what the first test looks for in the console and in the stored record.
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
  // Opens the database file itself, and the tests call it after stop(); while the program runs
  // they go through stored_through() instead. A missing record is a recorded failure and yields an
  // empty record, so the checks that follow still run.
  RenderModelV3 stored(const std::string& id) {
    auto db = vask::Database::create(fake_.config().string() + "/render-queue-v0.9.13.db");
    auto r = core::queue_table_get(**db, id);
    EXPECT_TRUE(r.has_value()) << id;
    return r.value_or(RenderModelV3{});
  }

  // The stored record through the running program's own command.
  RenderModelV3 stored_through(os::Subprocess& child, const std::string& id) {
    // The id goes into the JSON unescaped, which is fine for the plain numbers used here. An
    // answer looks like "ok {...}", and substr(3) below drops "ok " to leave the JSON object.
    const std::string got = testing::call_command(child, "get_render", R"({"id":")" + id + R"("})");
    EXPECT_TRUE(got.starts_with("ok {")) << got;
    if (!got.starts_with("ok {")) return {};
    auto r = core::render_model_v3_from_json_text(got.substr(3));
    EXPECT_TRUE(r.has_value());
    return r.value_or(RenderModelV3{});
  }

  // The record once its end is stored: the console says how a render ended
  // just before the outcome is written, so a read right after the line can
  // still find it rendering.
  RenderModelV3 ended_through(os::Subprocess& child, const std::string& id) {
    // Polls up to 300 times with 100 ms between reads, about 30 seconds. If the record is still
    // RENDERING after that it is returned as it is, and the caller's check of the status reports
    // it.
    RenderModelV3 r = stored_through(child, id);
    for (int i = 0; i < 300 && r.status == "RENDERING"; ++i) {
      // Used as a pause: the text is one the program does not print, so the call runs into its 100
      // ms limit while the child's output keeps being collected.
      child.read_until("\x01 not printed", 100ms);
      r = stored_through(child, id);
    }
    return r;
  }

  // Tests that fill the queue beforehand and only watch use QIRO_BINARY; those that talk to the
  // running program through call_command() use QIRO_STANDIN. The extra variables reach the set-up
  // script through the program's environment.
  std::expected<os::Subprocess, std::string> start(const char* binary, std::map<std::string, std::string> env = {}) {
    return testing::start_headless(binary, home_, std::move(env));
  }
  // Waits until `n` renders have ended, well or not.
  bool wait_outcomes(os::Subprocess& child, size_t n, int tenths = 1200) {
    // Both phrases are counted over the whole output since the start, so `n` is a running total:
    // after two ended renders, waiting for one more means passing 3. The default of 1200 tenths is
    // about two minutes.
    for (int i = 0; i < tenths; ++i) {
      if (count_of(child.out(), "render is ok") + count_of(child.out(), "in Queue bounced") >= n) return true;
      child.read_until("\x01 not printed", 100ms);
    }
    return false;
  }
  // Asks for an orderly end and insists on exit code 0, so a program killed by the signal instead
  // of handling it fails the test. Reading the database with stored() comes after this; the text
  // in out() stays readable.
  void stop(os::Subprocess& child) {
    child.close_stdin();
    child.send_signal(SIGTERM);
    auto status = child.wait(60s);
    EXPECT_EQ(status.code, 0) << child.err();
  }
  // Pipe-free environment variables that make the set-up script install
  // from a folder of wheels instead of a package index.
  std::map<std::string, std::string> offline_pip(const std::string& wheels) {
    // pip takes PIP_* variables as its options. With no index and only this folder to look in, an
    // empty folder makes the installation fail and a full one makes it succeed, both without a
    // network.
    return {{"PIP_NO_INDEX", "1"}, {"PIP_FIND_LINKS", wheels}, {"PIP_DISABLE_PIP_VERSION_CHECK", "1"}};
  }
  std::string make_wheels() {
    const std::string out = home_ + "/wheels";
    // The script gets the program's own requirements file, so the wheels follow the packages the
    // set-up script asks for. They land beside the data folder, not in it, and so outlive a
    // removal of .venv.
    auto made = os::run_process({.argv = {"/usr/bin/python3", std::string(QIRO_DIFFUSERS_STANDINS) + "/make_wheels.py",
                                          QIRO_REQUIREMENTS, out}});
    EXPECT_TRUE(made && made->status.code == 0) << (made ? made->err : made.error());
    return out;
  }
  // Processes whose working folder is the data folder: the Python children.
  int children_in_data_root() {
    // Compares the cwd link of each process with the data folder. Entries of /proc that are no
    // process, processes that end during the scan and those whose link may not be read set `ec`
    // and are passed over; the test's own process is left out.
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

// One image and one video go through the same run, queued first and second, so they are records 1
// and 2.
TEST_F(DiffusersE2eTest, PngAndMp4RendersCarryTheirRecordAndFinishWithTheLastStep) {
  make_test_venv();
  const std::string png = queue(record("DIFFUSERS_Z-IMAGE", "Tongyi-MAI/Z-Image-Turbo", "a red fox"));
  auto wan = record("DIFFUSERS_WAN", "Wan-AI/Wan2.2-I2V-A14B-Diffusers", "a river");
  wan.frames = 3;
  const std::string mp4 = queue(wan);
  // The names are fixed when the render is queued, so the file types can be checked before the
  // program starts.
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
  // The closing parenthesis matters: "Some(4)" does not match a step such as 40. If the line were
  // missing, npos, the largest size_t, would still satisfy the comparison below, which is why both
  // positions are checked on their own first.
  const size_t step4 = out.find("Recieved PythonResponse { step: Some(4), steps: Some(4)");
  EXPECT_NE(loading, std::string::npos) << out;
  EXPECT_NE(step4, std::string::npos) << out;
  EXPECT_LT(loading, step4);

  for (auto [id, path] : {std::pair{"1", png}, std::pair{"2", mp4}}) {
    auto r = stored(id);
    EXPECT_EQ(r.status, "FINISHED") << r.notes.value_or("");
    EXPECT_EQ(r.step, 4u);
    // Two layers have to hold before the record is used: the read itself and the record inside its
    // result.
    auto meta = files::read_render_metadata(path);
    ASSERT_TRUE(meta.has_value() && meta->has_value()) << path;
    // The copy inside the file says RENDERED while the database says FINISHED, so the two cannot
    // be compared as whole records.
    EXPECT_EQ((*meta)->status, "RENDERED");
    EXPECT_EQ((*meta)->pos, r.pos);
    EXPECT_EQ((*meta)->filename, path);
  }
  EXPECT_EQ(png_size(png), (std::pair<uint32_t, uint32_t>{64, 48}));
  // An MP4 starts with a box: 4 bytes of length, then the type "ftyp" at offset 4. A short read
  // leaves zero bytes in `head` and fails the comparison.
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
  // Six ends are awaited, of either kind: record 1 finishes and the other five bounce.
  ASSERT_TRUE(wait_outcomes(*child, 6)) << child->out() << child->err();
  stop(*child);
  // 1 MiB on standard error does not block the run.
  EXPECT_EQ(stored("1").status, "FINISHED") << stored("1").notes.value_or("");
  auto exit2 = stored("2");
  EXPECT_EQ(exit2.status, "ERROR");
  // Compared in full: the reason comes first, then a line break, then what the child wrote to its
  // standard error.
  EXPECT_EQ(exit2.notes, "Python subprocess failed: exit status: 2\nCUDA out of memory (stand-in)");
  auto killed = stored("3");
  EXPECT_EQ(killed.status, "ERROR");
  EXPECT_TRUE(killed.notes.value_or("").starts_with("Python subprocess failed: signal: 9 (SIGKILL)")) << *killed.notes;
  auto none = stored("4");
  EXPECT_EQ(none.status, "ERROR");
  // Only the start is compared, up to the data folder, because the rest of the output's name
  // follows it.
  EXPECT_TRUE(none.notes.value_or("").starts_with("The Python script ended without writing " + root_)) << *none.notes;
  for (auto [id, path] : {std::pair{"5", not_png}, std::pair{"6", not_mp4}}) {
    auto bad = stored(id);
    EXPECT_EQ(bad.status, "ERROR") << path;
    EXPECT_TRUE(bad.notes.value_or("").starts_with("The render's record could not be written into " + path + ": "))
        << bad.notes.value_or("");
  }
  // The reason after the path is pinned down for the PNG only; for the MP4 the common start of the
  // note is enough.
  EXPECT_NE(stored("5").notes.value_or("").find("Invalid PNG signature"), std::string::npos);
}

TEST_F(DiffusersE2eTest, CancelEndsTheChildAndStoresCanceled) {
  make_test_venv();
  auto slow = record("DIFFUSERS_Z-IMAGE", "Tongyi-MAI/Z-Image-Turbo", "slow");
  // With 40 steps the render is still under way when step 2 shows up, which leaves time to cancel
  // it.
  slow.steps = 40;
  queue(slow);
  auto child = start(QIRO_STANDIN);
  ASSERT_TRUE(child.has_value());
  // The parenthesis after the 2 keeps step 20 and later from matching.
  ASSERT_TRUE(testing::wait_for_text(*child, "Recieved PythonResponse { step: Some(2)")) << child->out();
  std::string got = testing::call_command(*child, "get_render", R"({"id":"1"})");
  ASSERT_TRUE(got.starts_with("ok {")) << got;
  auto r = core::render_model_v3_from_json_text(got.substr(3));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status, "RENDERING");
  // The record just read is sent back whole with only its status changed, as update_render takes a
  // full render and not a single field.
  r->status = "CANCEL";
  EXPECT_EQ(testing::call_command(*child, "update_render", R"({"render":)" + core::render_model_v3_to_json(*r) + "}"),
            "ok null");
  // Has to come before the count of processes: right after the command the child may still be
  // running, and the count would not be 0.
  ASSERT_TRUE(testing::wait_for_text(*child, "the Python process has ended")) << child->out();
  EXPECT_EQ(children_in_data_root(), 0);
  ASSERT_TRUE(wait_outcomes(*child, 1));
  stop(*child);
  auto after = stored("1");
  EXPECT_EQ(after.status, "CANCELED");
  // A step below 40 shows that the render was cut short and did not simply run out. A record
  // without a step counts as 0 and passes.
  EXPECT_LT(after.step.value_or(0), 40u);
}

TEST_F(DiffusersE2eTest, AFailingSetUpIsAnErrorAndIsNotRunAgainInTheSameProcess) {
  // No environment; pip finds nothing to install.
  fs::create_directories(home_ + "/empty");
  queue(record("DIFFUSERS_Z-IMAGE", "Tongyi-MAI/Z-Image-Turbo", "one"));
  queue(record("DIFFUSERS_Z-IMAGE", "Tongyi-MAI/Z-Image-Turbo", "two"));
  auto child = start(QIRO_BINARY, offline_pip(home_ + "/empty"));
  ASSERT_TRUE(child.has_value());
  ASSERT_TRUE(wait_outcomes(*child, 2)) << child->out() << child->err();
  stop(*child);
  // Two renders but one set-up: the second gets the remembered failure, which is also why both
  // notes are compared for equality further down.
  EXPECT_EQ(count_of(child->out(), "Setting up Python virtual environment from setup-linux.sh"), 1u) << child->out();
  const std::string log = root_ + "/python-setup.log";
  for (const char* id : {"1", "2"}) {
    auto r = stored(id);
    EXPECT_EQ(r.status, "ERROR");
    const std::string notes = r.notes.value_or("");
    EXPECT_TRUE(notes.starts_with("The Python environment could not be set up: setup-linux.sh ended with exit "
                                  "status 1: ERROR: No matching distribution found for torch==")) << notes;
    EXPECT_TRUE(notes.ends_with(". Reinstall Python Env in Settings, or a restart of QIRO, tries again (the whole "
                                "output: " + log + ").")) << notes;
    // What the card shows is the note, not pip's output.
    EXPECT_EQ(count_of(notes, "\n"), 0u) << notes;
  }
  EXPECT_EQ(stored("2").notes, stored("1").notes);
  const std::string output = test::read_file(log);
  EXPECT_NE(output.find("Installing the packages of"), std::string::npos) << output;
  EXPECT_NE(output.find("No matching distribution found for torch"), std::string::npos) << output;
  EXPECT_FALSE(fs::exists(root_ + "/.venv"));
  // Looks for any name that begins with ".venv", so a half-made environment left under a longer
  // name is caught as well as .venv itself.
  for (const auto& e : fs::directory_iterator(root_)) {
    EXPECT_FALSE(e.path().filename().string().starts_with(".venv")) << e.path();
  }
}

// A loopback port that takes connections (the kernel completes them) and
// never answers: nothing ever accepts them.
class SilentListener {
 public:
  // The port is left at 0, so the kernel picks a free one and getsockname() reads it back.
  // SOCK_CLOEXEC keeps the started program from inheriting the socket. gtest's ASSERT macros
  // cannot be used in a constructor, so a failure is recorded with ADD_FAILURE and port_ stays 0.
  SilentListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 16) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      ADD_FAILURE() << "cannot listen on the loopback";
      return;
    }
    port_ = ntohs(a.sin_port);
  }
  ~SilentListener() {
    if (fd_ >= 0) ::close(fd_);
  }
  std::string url(const std::string& path) const { return fmt::format("http://127.0.0.1:{}{}", port_, path); }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

// The first Python render on a machine whose package index cannot be
// reached: the set-up ends before pip starts, every render of the process
// gets the same short note without another set-up, and the environment's
// reset lets the next render try again.
TEST_F(DiffusersE2eTest, AnUnreachableIndexEndsTheSetUpBeforePipAndOnlyTheResetRunsItAgain) {
  // Declared outside the loop so that the port stays open for as long as the second case runs.
  SilentListener silent;
  struct Case {
    const char* name;
    std::string index;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"a closed port", std::string(test::kClosedLoopbackUrl) + "/simple", "connection refused"},
      {"a server that never answers", silent.url("/simple"), "no answer within 5 seconds"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case begins without a data folder, so neither an environment nor the set-up log of the
    // case before can satisfy the checks.
    fs::remove_all(root_);
    auto child = start(QIRO_STANDIN, {{"PIP_INDEX_URL", c.index}, {"PIP_DISABLE_PIP_VERSION_CHECK", "1"}});
    ASSERT_TRUE(child.has_value());
    // Queues through the running program, unlike the fixture's queue(). The prompt is pasted into
    // the JSON unescaped, so it must hold no quotes or backslashes.
    auto generate = [&](const std::string& prompt) {
      const std::string answer = testing::call_command(
          *child, "generate",
          R"({"render":{"status":"QUEUED","pos":")" + prompt +
              R"(","steps":3,"width":32,"height":32,"seed":5,"img2imgstrength":0.5,)"
              R"("pipeline":"DIFFUSERS_Z-IMAGE","reponame":"Tongyi-MAI/Z-Image-Turbo"}})");
      EXPECT_TRUE(answer.starts_with("ok \"")) << answer;
    };
    generate("first");
    generate("second");
    // pip's own retries would take minutes; the check before it seconds.
    ASSERT_TRUE(wait_outcomes(*child, 2, 450)) << child->out() << child->err();
    EXPECT_EQ(count_of(child->out(), "Setting up Python virtual environment from setup-linux.sh"), 1u)
        << child->out();
    const std::string log = root_ + "/python-setup.log";
    const std::string want =
        "The Python environment could not be set up: the package index " + c.index + " cannot be reached (" +
        c.reason +
        "). The native pipelines (SDXL, Flux, SD3, Z-Image) need no Python; once the index answers, Reinstall "
        "Python Env in Settings, or a restart of QIRO, tries again (the whole output: " + log + ").";
    // The program is still running and may store the outcome a moment after its console line,
    // hence ended_through() and not stored().
    for (const char* id : {"1", "2"}) {
      auto r = ended_through(*child, id);
      EXPECT_EQ(r.status, "ERROR") << id;
      EXPECT_EQ(r.notes.value_or(""), want) << id;
    }
    const std::string output = test::read_file(log);
    EXPECT_NE(output.find("The package index " + c.index + " cannot be reached (" + c.reason + ")"),
              std::string::npos) << output;
    // Nothing was made and pip never ran.
    EXPECT_EQ(output.find("Creating the Python environment"), std::string::npos) << output;
    EXPECT_EQ(child->out().find("Retrying"), std::string::npos) << child->out();
    EXPECT_FALSE(fs::exists(root_ + "/.venv"));

    EXPECT_EQ(testing::call_command(*child, "reset_venv", "{}"), "ok null");
    generate("after the reset");
    // Three ends in total, the two before the reset included. The index is still out of reach, so
    // the new attempt is a second set-up that ends with the same note.
    ASSERT_TRUE(wait_outcomes(*child, 3, 450)) << child->out() << child->err();
    EXPECT_EQ(count_of(child->out(), "Setting up Python virtual environment from setup-linux.sh"), 2u)
        << child->out();
    EXPECT_EQ(ended_through(*child, "3").notes.value_or(""), want);
    stop(*child);
  }
}

// A package index on the loopback (PEP 503 pages over the test's wheels):
// the set-up downloads and installs from it, the card shows its lines
// meanwhile, and the render then finishes without the note.
TEST_F(DiffusersE2eTest, AReachableIndexInstallsTheEnvironmentWithItsProgressOnTheCard) {
  const std::string wheels = make_wheels();
  auto server = net::testing::TestServer::start();
  ASSERT_TRUE(server.has_value()) << server.error();
  // Turns a wheel's file name into its project name: "Foo_Bar-1.0-py3-none-any.whl" is cut at the
  // first '-' to "Foo_Bar" and becomes "foo-bar". pip asks for projects in this normalized form,
  // so an unchanged name would not match the request.
  auto project_of = [](std::string file) {
    std::string name = file.substr(0, file.find('-'));
    for (char& ch : name) ch = ch == '_' || ch == '.' ? '-' : static_cast<char>(std::tolower(ch));
    return name;
  };
  (*server)->route("*", "*", [&](const net::testing::ReceivedRequest& q) {
    // Answered ahead of the rest, so a HEAD request gets an empty success whatever its path.
    if (q.method == "HEAD") return net::testing::Reply{};
    if (q.path.starts_with("/files/")) {
      // Drops the 7 characters of "/files/". What remains must be a bare file name that exists
      // among the wheels; a further slash or an unknown name gets a 404.
      const std::string file = q.path.substr(7);
      if (file.find('/') != std::string::npos || !fs::exists(wheels + "/" + file)) return net::testing::Reply::text(404, "");
      net::testing::Reply r;
      r.body = test::read_file(wheels + "/" + file);
      r.headers.emplace_back("Content-Type", "application/octet-stream");
      return r;
    }
    // Lists the wheels whose project matches the path, for example /simple/foo-bar/ with its
    // closing slash. An unknown project gets a page without links, not a 404.
    std::string page = "<!DOCTYPE html><html><body>\n";
    for (const auto& e : fs::directory_iterator(wheels)) {
      const std::string file = e.path().filename().string();
      if (q.path == "/simple/" + project_of(file) + "/") page += "<a href=\"/files/" + file + "\">" + file + "</a>\n";
    }
    return net::testing::Reply::text(200, page + "</body></html>\n", "text/html");
  });
  auto child = start(QIRO_STANDIN, {{"PIP_INDEX_URL", (*server)->url("/simple/")}, {"PIP_DISABLE_PIP_VERSION_CHECK", "1"}});
  ASSERT_TRUE(child.has_value());
  const std::string name = testing::call_command(
      *child, "generate",
      R"({"render":{"status":"QUEUED","pos":"from the index","steps":3,"width":32,"height":32,"seed":5,)"
      R"("img2imgstrength":0.5,"pipeline":"DIFFUSERS_Z-IMAGE","reponame":"Tongyi-MAI/Z-Image-Turbo"}})");
  ASSERT_TRUE(name.starts_with("ok \"")) << name;
  // A set, because many polls see the same note; what matters is which different texts were shown.
  std::set<std::string> notes_seen;
  // Waits like wait_outcomes() for the first end, but reads the record on each round, since the
  // progress notes are replaced as the set-up goes on and are gone at the end.
  for (int i = 0; i < 1200 && count_of(child->out(), "render is ok") + count_of(child->out(), "in Queue bounced") == 0; ++i) {
    auto r = stored_through(*child, "1");
    if (r.notes) notes_seen.insert(*r.notes);
    child->read_until("\x01 not printed", 100ms);
  }
  ASSERT_TRUE(wait_outcomes(*child, 1)) << child->out() << child->err();
  const RenderModelV3 done = ended_through(*child, "1");
  stop(*child);
  EXPECT_EQ(done.status, "FINISHED") << done.notes.value_or("");
  // The note has to be absent, not merely empty, once the render has finished.
  EXPECT_FALSE(done.notes.has_value()) << *done.notes;
  ASSERT_FALSE(notes_seen.empty()) << child->out();
  for (const std::string& n : notes_seen) {
    EXPECT_TRUE(n.starts_with("Setting up the Python environment (once; it downloads several GB): ")) << n;
  }
  EXPECT_TRUE(fs::exists(root_ + "/.venv/bin/python3"));
  const std::string output = test::read_file(root_ + "/python-setup.log");
  EXPECT_NE(output.find("The package index " + (*server)->url("/simple/") + " answers"), std::string::npos) << output;
  EXPECT_NE(output.find("Successfully installed"), std::string::npos) << output;
  // Every package came through the index.
  size_t downloads = 0;
  // Counts requests, not different files, so the equality below fails both when a package came
  // from elsewhere and when one was fetched twice.
  for (const auto& q : (*server)->requests()) downloads += q.path.starts_with("/files/") ? 1 : 0;
  EXPECT_EQ(downloads, static_cast<size_t>(std::distance(fs::directory_iterator(wheels), fs::directory_iterator())));
}

TEST_F(DiffusersE2eTest, ResetVenvThenARenderMakesTheEnvironmentAgain) {
  // Gives the reset an environment to remove; the one checked at the end can then only come from
  // the new set-up.
  make_test_venv();
  const std::string wheels = make_wheels();
  auto child = start(QIRO_STANDIN, offline_pip(wheels));
  ASSERT_TRUE(child.has_value());
  EXPECT_EQ(testing::call_command(*child, "reset_venv", "{}"), "ok null");
  // Checked right after the answer, without waiting: the folder must be gone by the time
  // reset_venv says "ok null".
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
