// The TEXT screen of the real qiro window on a virtual display, with a tiny
// chat model in a hub cache of the test's own: the program ends on SIGTERM
// while an answer is being made as soon as it does when idle.
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "window_e2e.h"

// The accessibility client keeps a few bytes of GLib's (and of D-Bus's, for a
// call still pending on a busy machine) now and then at exit
// (one run in several, allocated inside GLib with no frame of ours above
// it); the program under test runs in its own process and is checked there.
extern "C" const char* __lsan_default_suppressions() { return "leak:libglib-2.0.so\nleak:libatspi.so\nleak:libdbus-1.so\n"; }

namespace qiro::app {
namespace {

namespace fs = std::filesystem;
using namespace window_test;

class ChatWindowE2e : public WindowE2e {
 protected:
  void SetUp() override {
    start("1280x800");
    if (IsSkipped() || HasFatalFailure()) return;
    // The screen starts on row 1 of its model list (a Qwen 3 model); this
    // model writes every answer to its whole budget of 10000 tokens, many
    // seconds here.
    const fs::path hub = home_.path() / "hf" / "hub";
    cache(hub, "mradermacher/Qwen3-8B-abliterated-GGUF", "Qwen3-8B-abliterated.Q4_K_M.gguf",
          fs::path(QIRO_CHAT_FIXTURES) / "qwen3-endless-q8_0.gguf");
    cache(hub, "Qwen/Qwen3-8B", "tokenizer.json", fs::path(QIRO_CHAT_FIXTURES) / "tokenizer.json");
    extra_env_ = {{"HF_HOME", (home_.path() / "hf").string()}, {"HF_HUB_OFFLINE", "1"}};
  }

  // The file of `repo` at "main", as the hub client caches it.
  static void cache(const fs::path& hub, std::string repo, const std::string& file, const fs::path& from) {
    const std::string commit = "0123456789abcdef0123456789abcdef01234567";
    repo.replace(repo.find('/'), 1, "--");
    const fs::path dir = hub / ("models--" + repo);
    fs::create_directories(dir / "refs");
    fs::create_directories(dir / "snapshots" / commit);
    std::ofstream(dir / "refs" / "main") << commit;
    fs::copy_file(from, dir / "snapshots" / commit / file);
  }

  // Fills the message field with `seed` typed once and then doubled
  // `doublings` times by copy and paste inside the page (typing thousands of
  // keys takes many seconds).
  void fill_message(const std::string& seed, int doublings) {
    type_into(ATSPI_ROLE_ENTRY, "Message", seed);
    Node field = wait_for(ATSPI_ROLE_ENTRY, "Message");
    ASSERT_TRUE(field) << tree();
    constexpr unsigned kControlMask = 1 << 2, kEnd = 0xff57;
    for (int i = 1; i <= doublings; ++i) {
      atspi_generate_keyboard_event(kControlMask, nullptr, ATSPI_KEY_LOCKMODIFIERS, nullptr);
      for (unsigned key : {unsigned('a'), unsigned('c'), kEnd, unsigned('v')}) {
        atspi_generate_keyboard_event(key, nullptr, ATSPI_KEY_SYM, nullptr);
      }
      atspi_generate_keyboard_event(kControlMask, nullptr, ATSPI_KEY_UNLOCKMODIFIERS, nullptr);
      const size_t want = seed.size() << i;
      ASSERT_TRUE(eventually([&] { return field.text().size() == want; }, 30s))
          << field.text().size() << " characters, not " << want;
    }
  }

  bool prompt_printed() { return window_->out().find("<|im_start|>assistant\n") != std::string::npos; }

  // The answer's bytes the program has printed so far (it prints each
  // piece as it sends it, after the prompt).
  size_t answer_bytes_printed() {
    const std::string& out = window_->out();
    const size_t prompt = out.find("formatted prompt: ");
    if (prompt == std::string::npos) return 0;
    const std::string start = "<|im_start|>assistant\n";
    const size_t answer = out.find(start, prompt);
    return answer == std::string::npos ? 0 : out.size() - answer - start.size();
  }
};

// The seconds from SIGTERM to the program's end; the program must end
// cleanly.
double seconds_to_end(os::Subprocess& window) {
  const auto sent = std::chrono::steady_clock::now();
  window.send_signal(SIGTERM);
  const os::ExitStatus status = window.wait(120s);
  EXPECT_TRUE(status.exited() && status.code == 0) << window.err();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - sent).count();
}

// Once idle on the TEXT screen, then while the model reads a long question
// (one pass over the whole conversation, nothing sent meanwhile), and while
// it writes the answer: the last two end within two seconds, or within
// twice the idle end where the machine is so busy that this takes longer.
TEST_F(ChatWindowE2e, SigtermWhileAnAnswerIsMadeEndsTheProgramAsWhenIdle) {
  ASSERT_NO_FATAL_FAILURE(open_window());
  press(ATSPI_ROLE_PUSH_BUTTON, "QIRO TEXT");
  ASSERT_TRUE(wait_for(ATSPI_ROLE_ENTRY, "Message")) << tree();
  const double idle = seconds_to_end(*window_);
  window_.reset();
  app_ = Node();
  const double bound = std::max(2.0, 2 * idle);

  struct Case {
    const char* name;
    size_t seed;  // characters typed, one token each with this tokenizer
    int doublings;
    bool writing;  // wait for the answer's first pieces
  };
  for (const Case c : {Case{"reading the question", 200, 4, false}, Case{"writing the answer", 5, 0, true}}) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(open_window());
    press(ATSPI_ROLE_PUSH_BUTTON, "QIRO TEXT");
    Node cpu = wait_for_any({ATSPI_ROLE_TOGGLE_BUTTON, ATSPI_ROLE_PUSH_BUTTON}, "CPU");
    ASSERT_TRUE(cpu) << tree();
    AtspiAction* action = atspi_accessible_get_action_iface(cpu.get());
    ASSERT_NE(action, nullptr);
    EXPECT_TRUE(atspi_action_do_action(action, 0, nullptr));
    g_object_unref(action);
    ASSERT_NO_FATAL_FAILURE(fill_message(std::string(c.seed, 'a'), c.doublings));
    press(ATSPI_ROLE_PUSH_BUTTON, "Send");
    // The prompt line comes just before the model reads it.
    ASSERT_TRUE(eventually([&] { return c.writing ? answer_bytes_printed() > 40 : prompt_printed(); }, 120s))
        << window_->out() << window_->err();
    if (!c.writing) {
      EXPECT_EQ(answer_bytes_printed(), 0u) << "the question was read before the signal";
    }

    const double seconds = seconds_to_end(*window_);
    EXPECT_LT(seconds, bound) << "idle, it ended in " << idle << " s\n"
                              << window_->out().substr(window_->out().size() - std::min<size_t>(2000, window_->out().size()));
    // The answer had far from its budget when the program ended.
    EXPECT_EQ(window_->out().find("tokens generated"), std::string::npos);
    window_.reset();
    app_ = Node();
  }
}

}  // namespace
}  // namespace qiro::app
