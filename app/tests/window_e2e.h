#pragma once
// Drives the real qiro window on a virtual display the way assistive
// technology does, through its accessibility tree (AT-SPI on a session bus
// of the test's own): objects found by role and name, fields focused and
// typed into, buttons pressed, against the fake web service.
//
// The test runs in a network namespace of its own with only the loopback
// up: the window also asks the maker's update server for a new version, and
// that request must fail here without leaving the machine.
#include <atspi/atspi.h>
#include <net/if.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <algorithm>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "qiro/core/queue_db.h"
#include "qiro/net/testing/fake_web_service.h"
#include "qiro/os/process.h"
#include "qiro/testing/home.h"
#include "qiro/testing/temp_dir.h"
#include "vask/database.h"
#include "virtual_display.h"


namespace qiro::app::window_test {

using namespace std::chrono_literals;
using net::testing::FakeAccount;
using net::testing::FakeWebService;
using net::testing::ReceivedRequest;

// Moves this process (the calling thread, and every thread and child it
// makes from now on) into a new network namespace with the loopback up.
inline std::string enter_loopback_only_network() {
  if (::unshare(CLONE_NEWNET) != 0) return std::string("unshare: ") + std::strerror(errno);
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::string("socket: ") + std::strerror(errno);
  ifreq request{};
  std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
  std::string error;
  if (::ioctl(fd, SIOCGIFFLAGS, &request) != 0) {
    error = std::string("SIOCGIFFLAGS: ") + std::strerror(errno);
  } else {
    request.ifr_flags |= IFF_UP;
    if (::ioctl(fd, SIOCSIFFLAGS, &request) != 0) error = std::string("SIOCSIFFLAGS: ") + std::strerror(errno);
  }
  ::close(fd);
  return error;
}

// A child whose first line of output names what the test needs of it (a
// display number, a bus address).
inline std::optional<std::pair<os::Subprocess, std::string>> start_announcing(
    std::vector<std::string> argv, std::optional<std::map<std::string, std::string>> env = std::nullopt) {
  auto child = os::Subprocess::spawn({.argv = std::move(argv), .env = std::move(env)});
  if (!child || !child->read_until("\n", 20s)) return std::nullopt;
  std::string first = child->out().substr(0, child->out().find('\n'));
  return std::pair{std::move(*child), std::move(first)};
}

// One accessible object, owned.
class Node {
 public:
  Node() = default;
  explicit Node(AtspiAccessible* a) : a_(a) {}
  Node(Node&& o) noexcept : a_(std::exchange(o.a_, nullptr)) {}
  Node& operator=(Node&& o) noexcept {
    std::swap(a_, o.a_);
    return *this;
  }
  ~Node() {
    if (a_) g_object_unref(a_);
  }
  explicit operator bool() const { return a_ != nullptr; }
  AtspiAccessible* get() const { return a_; }

  std::string name() const { return take(atspi_accessible_get_name(a_, nullptr)); }
  AtspiRole role() const { return atspi_accessible_get_role(a_, nullptr); }
  int child_count() const { return atspi_accessible_get_child_count(a_, nullptr); }
  Node child(int i) const { return Node(atspi_accessible_get_child_at_index(a_, i, nullptr)); }

  // The first object below this one (depth first, this one included) that
  // `match` accepts.
  Node find(const std::function<bool(const Node&)>& match, int depth = 0) const {
    if (match(*this)) return Node(ref());
    if (depth > 60) return {};
    const int n = child_count();
    for (int i = 0; i < n; ++i) {
      Node c = child(i);
      if (!c) continue;
      if (Node found = c.find(match, depth + 1)) return found;
    }
    return {};
  }

  // Every object below this one, one line each: role, name and text.
  void dump(std::string& out, int depth = 0) const {
    gchar* role = atspi_accessible_get_role_name(a_, nullptr);
    out += std::string(depth * 2, ' ') + (role ? role : "?") + " [" + name() + "] " + text().substr(0, 80) + "\n";
    g_free(role);
    if (depth > 60) return;
    for (int i = 0; i < child_count(); ++i) {
      if (Node c = child(i)) c.dump(out, depth + 1);
    }
  }

  // The whole text of a text object ("" when it has none).
  std::string text() const {
    AtspiText* t = atspi_accessible_get_text_iface(a_);
    if (!t) return "";
    std::string out = take(atspi_text_get_text(t, 0, -1, nullptr));
    g_object_unref(t);
    return out;
  }

 private:
  AtspiAccessible* ref() const { return static_cast<AtspiAccessible*>(g_object_ref(a_)); }
  static std::string take(gchar* s) {
    std::string out = s ? s : "";
    g_free(s);
    return out;
  }
  AtspiAccessible* a_ = nullptr;
};

class WindowE2e : public ::testing::Test {
 protected:
  // Starts the virtual display of `screen` ("WIDTHxHEIGHT"), a session bus
  // with the accessibility client on it, and the fake web service; a test
  // skips where no network namespace can be made.
  void start(const std::string& screen) {
    const std::string isolated = enter_loopback_only_network();
    // Without the right to make a namespace (not root, or a sandbox that
    // forbids it) the window would reach the real service: do not run.
    if (isolated == std::string("unshare: ") + std::strerror(EPERM)) {
      GTEST_SKIP() << "cannot make a network namespace here (the test needs root): " << isolated;
    }
    ASSERT_EQ(isolated, "") << "cannot make a network namespace";
    std::string xvfb_failure;
    for (int attempt = 0; attempt < 3 && !xvfb_; ++attempt) {
      const int number = claim_display_number();
      ASSERT_GE(number, 0) << "no free display number";
      auto child = os::Subprocess::spawn({.argv = test::xvfb_command(screen, number)});
      ASSERT_TRUE(child) << "cannot run Xvfb";
      if (child->read_until("\n", 20s)) {
        xvfb_.emplace(std::move(*child));
        display_ = ":" + std::to_string(number);
      } else {
        child->wait(5s);
        xvfb_failure = child->err();
        release_display_number();
      }
    }
    ASSERT_TRUE(xvfb_) << "cannot start Xvfb: " << xvfb_failure;
    // The accessibility bus and registry, which the session bus starts on
    // demand, type into the display through it.
    auto bus = start_announcing({"dbus-daemon", "--session", "--nofork", "--print-address=1"},
                                std::map<std::string, std::string>{{"HOME", home_.path().string()},
                                                                   {"PATH", "/usr/bin:/bin"},
                                                                   {"DISPLAY", display_},
                                                                   {"XDG_RUNTIME_DIR", home_.path().string()}});
    ASSERT_TRUE(bus) << "cannot start a session bus";
    bus_.emplace(std::move(bus->first));
    bus_address_ = bus->second;
    // The test's own accessibility client talks over the same bus.
    env_.set("DBUS_SESSION_BUS_ADDRESS", bus_address_);
    env_.set("DISPLAY", display_);
    // The key the program seals the API key with lives under HOME.
    env_.set("HOME", home_.path().string());
    ASSERT_GE(atspi_init(), 0);
    atspi_ready_ = true;
    // A busy window answers late. libatspi waits 0.8 s for an answer once
    // the application has run 15 s, and a call that runs out reads as an
    // object without name or children: on a loaded machine the window's
    // tree came back empty.
    atspi_set_timeout(10'000, 60'000);

    service_ = std::move(*FakeWebService::start());
  }
  void TearDown() override {
    if (window_) {
      window_->send_signal(SIGTERM);
      window_->wait(30s);
    }
    window_.reset();
    app_ = Node();
    if (atspi_ready_) atspi_exit();
    bus_.reset();
    xvfb_.reset();
    release_display_number();
  }

  // Xvfb asked to choose its own display takes 0 in every network namespace
  // and keeps no lock file, and servers of one number write their compiled
  // keymap to one file, so windows tested side by side broke each other's
  // start. Each test holds a number of its own, by a lock on a file of ours
  // for as long as its display runs; -1 when every number is taken.
  int claim_display_number() {
    for (int number = 20; number < 400; ++number) {
      if (number == last_display_number_) continue;
      const std::string path = "/tmp/.qiro-window-test-display-" + std::to_string(number) + ".lock";
      const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
      if (fd < 0) continue;
      if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
        display_lock_ = fd;
        last_display_number_ = number;
        return number;
      }
      ::close(fd);
    }
    return -1;
  }
  void release_display_number() {
    if (display_lock_ >= 0) ::close(display_lock_);
    display_lock_ = -1;
  }

  std::map<std::string, std::string> env() const {
    std::map<std::string, std::string> all = {{"HOME", home_.path().string()},
                                              {"PATH", "/usr/bin:/bin"},
                                              {"DISPLAY", display_},
                                              {"XDG_RUNTIME_DIR", home_.path().string()},
                                              {"DBUS_SESSION_BUS_ADDRESS", bus_address_},
                                              {"WEBKIT_DISABLE_COMPOSITING_MODE", "1"},
                                              {"QIRO_API_BASE_URL", service_->base_url()},
                                              {"ASAN_OPTIONS", "detect_leaks=0"},
                                              // A window that a fault ends says where.
                                              {"UBSAN_OPTIONS", "print_stacktrace=1:halt_on_error=1"}};
    all.insert(extra_env_.begin(), extra_env_.end());
    return all;
  }

  // Waits up to `limit` for `probe` to give a value, reading the window's
  // output meanwhile so that it never blocks on a full pipe.
  template <class F>
  auto eventually(F probe, std::chrono::milliseconds limit = 60s) -> decltype(probe()) {
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      if (auto v = probe()) return v;
      if (std::chrono::steady_clock::now() > end) return {};
      if (window_) {
        window_->read_until("\x01 never printed", 100ms);
      } else {
        std::this_thread::sleep_for(100ms);
      }
    }
  }

  // Starts the program's window and waits for its application in the
  // accessibility tree; call through ASSERT_NO_FATAL_FAILURE.
  // The page is waited for too: under heavy load (some twenty windows at once
  // on fewer cores) the web process's part of the tree was seen, about once
  // in fifty starts, never to join the window's, which then shows its frame
  // and two empty fillers for good. Such a window is closed and started once
  // more, and the test says so; a page that misses twice fails the test.
  void open_window() {
    for (int attempt = 1;; ++attempt) {
      auto window = os::Subprocess::spawn({.argv = {QIRO_BINARY}, .env = env()});
      ASSERT_TRUE(window) << window.error();
      window_.emplace(std::move(*window));
      app_ = application();
      ASSERT_TRUE(app_) << "the window never joined the accessibility tree\n" << window_->out() << window_->err();
      if (search([](const Node& n) { return n.role() == ATSPI_ROLE_DOCUMENT_WEB; }, 60s)) return;
      ASSERT_LT(attempt, 2) << "the page never joined the accessibility tree\n"
                            << tree() << window_->out() << window_->err();
      std::fprintf(stderr, "the page never joined the accessibility tree; the window is started again\n");
      window_->send_signal(SIGTERM);
      window_->wait(30s);
      window_.reset();
      app_ = Node();
    }
  }

  // The window's application in the accessibility tree, waited for.
  Node application() { return eventually([] { return application_now(); }); }
  // The window's application as the desktop lists it now.
  static Node application_now() {
    Node desktop(atspi_get_desktop(0));
    const int n = desktop.child_count();
    for (int i = 0; i < n; ++i) {
      Node app = desktop.child(i);
      if (app && app.name() == "qiro") return app;
    }
    atspi_accessible_clear_cache(desktop.get());
    return Node();
  }
  // The first object of the window that `match` accepts, waited for. The
  // client keeps a copy of the tree that the window's change events keep
  // current; under load an event can be lost, and the copy would never show
  // what the page added. A search that finds nothing drops the copy, so the
  // next one reads the tree from the window again.
  Node search(const std::function<bool(const Node&)>& match, std::chrono::milliseconds limit = 60s) {
    return eventually(
        [&] {
          Node found = app_.find(match);
          if (!found) {
            atspi_accessible_clear_cache(app_.get());
            // An application object that has lost its name is stale (the
            // window's side of the bus came back under a new name): the
            // desktop's current one is read instead.
            if (app_.name().empty()) {
              if (Node again = application_now()) app_ = std::move(again);
            }
          }
          return found;
        },
        limit);
  }
  Node wait_for(AtspiRole role, const std::string& name) {
    return search([&](const Node& n) { return n.role() == role && n.name() == name; });
  }
  void press(AtspiRole role, const std::string& name) {
    Node n = wait_for(role, name);
    ASSERT_TRUE(n) << "no " << name << " to press\n" << tree() << window_->out();
    AtspiAction* action = atspi_accessible_get_action_iface(n.get());
    ASSERT_NE(action, nullptr) << name;
    EXPECT_TRUE(atspi_action_do_action(action, 0, nullptr)) << name;
    g_object_unref(action);
  }
  // The window's tree as it stands, for a failure's message.
  std::string tree() const {
    std::string out;
    if (app_) app_.dump(out);
    return out;
  }
  // The first object named `name` of any of `roles`, waited for.
  Node wait_for_any(std::initializer_list<AtspiRole> roles, const std::string& name) {
    return search([&](const Node& n) {
      return std::find(roles.begin(), roles.end(), n.role()) != roles.end() && n.name() == name;
    });
  }
  // Focuses a field whose text may not be readable (a number field), clears
  // what it holds with `clear` backspaces and types `text`; what arrived is
  // checked where it is sent.
  void type_over(std::initializer_list<AtspiRole> roles, const std::string& name, size_t clear,
                 const std::string& text) {
    Node n = wait_for_any(roles, name);
    ASSERT_TRUE(n) << "no field " << name << "\n" << tree() << window_->out();
    AtspiComponent* component = atspi_accessible_get_component_iface(n.get());
    ASSERT_NE(component, nullptr) << name;
    EXPECT_TRUE(atspi_component_grab_focus(component, nullptr)) << name;
    g_object_unref(component);
    constexpr unsigned kEnd = 0xff57, kBackSpace = 0xff08;
    atspi_generate_keyboard_event(kEnd, nullptr, ATSPI_KEY_SYM, nullptr);
    for (size_t i = 0; i < clear; ++i) atspi_generate_keyboard_event(kBackSpace, nullptr, ATSPI_KEY_SYM, nullptr);
    EXPECT_TRUE(atspi_generate_keyboard_event(0, text.c_str(), ATSPI_KEY_STRING, nullptr)) << name;
    // The keystrokes reach the page later than the call returns: under load
    // the next field's focus could overtake them. Wait until the field shows
    // the text (some fields report their value in another form; the checks
    // after the typing tell what arrived).
    eventually([&] { return n.text().find(text) != std::string::npos; }, 10s);
  }
  // Focuses the field, empties it and types `text` into it, as keystrokes;
  // waits until the field holds as many characters.
  void type_into(AtspiRole role, const std::string& name, const std::string& text) {
    Node n = wait_for(role, name);
    ASSERT_TRUE(n) << "no field " << name << "\n" << tree() << window_->out();
    AtspiComponent* component = atspi_accessible_get_component_iface(n.get());
    ASSERT_NE(component, nullptr) << name;
    EXPECT_TRUE(atspi_component_grab_focus(component, nullptr)) << name;
    g_object_unref(component);
    const size_t before = characters(n, role);
    if (before > 0) {
      constexpr unsigned kEnd = 0xff57, kBackSpace = 0xff08;
      atspi_generate_keyboard_event(kEnd, nullptr, ATSPI_KEY_SYM, nullptr);
      for (size_t i = 0; i < before; ++i) atspi_generate_keyboard_event(kBackSpace, nullptr, ATSPI_KEY_SYM, nullptr);
      EXPECT_TRUE(eventually([&] { return characters(n, role) == 0; })) << name << ": " << n.text();
    }
    EXPECT_TRUE(atspi_generate_keyboard_event(0, text.c_str(), ATSPI_KEY_STRING, nullptr)) << name;
    EXPECT_TRUE(eventually([&] { return characters(n, role) == text.size(); })) << name << ": " << n.text();
  }
  // The characters in a field: a password field shows a bullet for each
  // one, and its placeholder while it is empty.
  static size_t characters(const Node& field, AtspiRole role) {
    const std::string shown = field.text();
    if (role != ATSPI_ROLE_PASSWORD_TEXT) return shown.size();
    size_t n = 0;
    for (size_t at = shown.find("\u2022"); at != std::string::npos; at = shown.find("\u2022", at + 1)) ++n;
    return n;
  }
  // The first request the service received on `target` after the first
  // `skip` requests, waited for.
  std::optional<ReceivedRequest> received(const std::string& method, const std::string& target, size_t skip = 0) {
    return eventually([&]() -> std::optional<ReceivedRequest> {
      auto all = service_->requests();
      for (size_t i = skip; i < all.size(); ++i) {
        if (all[i].method == method && all[i].target == target) return all[i];
      }
      return std::nullopt;
    });
  }
  // The settings record as this user reads it (the test's HOME is the
  // program's), and as it is stored.
  std::string stored_key() {
    auto db = vask::Database::create(home_.file("QIRO/config/system-v0.9.25.db"));
    if (!db) return "unreadable";
    auto settings = core::settings_get(**db);
    return settings ? settings->tovanel_settings.api_key : "unreadable";
  }
  std::string stored_bytes() {
    auto db = vask::Database::create(home_.file("QIRO/config/system-v0.9.25.db"));
    if (!db) return "";
    auto bytes = core::settings_stored_bytes(**db);
    if (!bytes || !*bytes) return "";
    return std::string((*bytes)->begin(), (*bytes)->end());
  }

  test::TempDir home_{"qiro-window"};
  // More of the window's environment, set by a test before open_window
  // (the entries above win).
  std::map<std::string, std::string> extra_env_;
  test::ScopedEnv env_;
  std::optional<os::Subprocess> xvfb_, bus_, window_;
  std::string display_, bus_address_;
  int display_lock_ = -1, last_display_number_ = -1;
  std::unique_ptr<FakeWebService> service_;
  Node app_;
  bool atspi_ready_ = false;
};

}  // namespace qiro::app::window_test
