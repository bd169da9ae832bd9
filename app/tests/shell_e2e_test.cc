// The desktop window on a virtual display (Xvfb, started here on a free
// display number): the page loads from the embedded assets, calls commands
// through the bridge, and a snapshot of it shows the page.
#include <cairo.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "qiro/net/testing/test_server.h"
#include "qiro/os/process.h"
#include "qiro/testing/bytes.h"
#include "qiro/testing/loopback.h"
#include "qiro/testing/temp_dir.h"
#include "virtual_display.h"
#include "x11_window_state.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

class VirtualDisplay {
 public:
  // Starts Xvfb on a display number it picks itself (-displayfd), so tests
  // running side by side never share a server.
  bool start() {
    auto server = qiro::os::Subprocess::spawn({.argv = qiro::test::xvfb_command("1280x800")});
    if (!server || !server->read_until("\n", 20s)) return false;
    const std::string number = server->out().substr(0, server->out().find('\n'));
    if (number.empty() || number.find_first_not_of("0123456789") != std::string::npos) return false;
    server_.emplace(std::move(*server));
    name_ = ":" + number;
    return true;
  }
  // Starts a window manager (Openbox) on the display, as a desktop has one,
  // and waits until it has taken the screen.
  bool start_window_manager(const std::string& home) {
    auto wm = qiro::os::Subprocess::spawn(
        {.argv = {"openbox", "--sm-disable"},
         .env = {{{"DISPLAY", name_}, {"HOME", home}, {"PATH", "/usr/bin:/bin"}}}});
    if (!wm) return false;
    window_manager_.emplace(std::move(*wm));
    // A connection for each look: one that could not be opened is tried
    // again, not taken as the answer.
    for (int i = 0; i < 400; ++i) {
      if (qiro::test::XDisplay x(name_.c_str()); x.ok() && x.has_window_manager()) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }
  const std::string& name() const { return name_; }

 private:
  std::optional<qiro::os::Subprocess> server_;
  // Ends before the server does.
  std::optional<qiro::os::Subprocess> window_manager_;
  std::string name_;
};

class ShellE2eTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(display_.start()) << "cannot start Xvfb"; }

  // The probe's environment on this display, running `steps`; the page's
  // account calls go nowhere.
  std::map<std::string, std::string> probe_env(const std::string& steps) const {
    return {{"HOME", home_},
            {"PATH", "/usr/bin:/bin"},
            {"DISPLAY", display_.name()},
            {"XDG_RUNTIME_DIR", home_},
            {"NO_AT_BRIDGE", "1"},
            {"WEBKIT_DISABLE_COMPOSITING_MODE", "1"},
            {"SHELL_PROBE_STEPS", steps},
            {"QIRO_API_BASE_URL", qiro::test::kClosedLoopbackUrl},
            {"ASAN_OPTIONS", "detect_leaks=0"}};
  }

  // Runs the probe's `steps` to their end, with its snapshot at `png`, and
  // returns "\n" + its output; a probe that cannot start or does not exit 0
  // fails the test.
  std::string run_probe(const std::string& steps, const std::string& png) {
    auto probe = qiro::os::Subprocess::spawn({.argv = {SHELL_PROBE, png}, .env = probe_env(steps)});
    if (!probe) {
      ADD_FAILURE() << "cannot start the probe: " << probe.error();
      return "";
    }
    auto status = probe->wait(180s);
    const std::string out = "\n" + probe->out();
    EXPECT_EQ(status.code, 0) << out << probe->err();
    return out;
  }

  qiro::test::TempDir dir_{"qiro-shell"};
  std::string home_ = dir_.path().string();
  VirtualDisplay display_;
};

std::string line_after(const std::string& out, const std::string& label) {
  const size_t at = out.find("\n" + label + " ");
  if (at == std::string::npos) return "";
  const size_t start = at + label.size() + 2;
  return out.substr(start, out.find('\n', start) - start);
}

// A 7 × 5 PNG image at `path`.
void write_image(const std::string& path) {
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_RGB24, 7, 5);
  ASSERT_EQ(cairo_surface_write_to_png(surface, path.c_str()), CAIRO_STATUS_SUCCESS);
  cairo_surface_destroy(surface);
}

// The virtual display outlives its clients unchanged: what the last one
// left on the root window is there for the next. (A display that reset
// when its last client left dropped the window manager's check window and
// refused the connections that came while it rebuilt its keymap.)
TEST_F(ShellE2eTest, TheDisplayKeepsWhatItsLastClientLeftOnIt) {
  const std::string text = "left by the first client";
  {
    Display* x = XOpenDisplay(display_.name().c_str());
    ASSERT_NE(x, nullptr) << display_.name();
    XChangeProperty(x, DefaultRootWindow(x), XInternAtom(x, "QIRO_LEFT_HERE", False), XA_STRING, 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
    XSync(x, False);
    XCloseDisplay(x);
  }
  // Time for the server to see the client go (and, if it did, to reset).
  std::this_thread::sleep_for(500ms);
  Display* x = XOpenDisplay(display_.name().c_str());
  ASSERT_NE(x, nullptr) << "the display took no client after the last one left";
  Atom type = 0;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  std::string found;
  if (XGetWindowProperty(x, DefaultRootWindow(x), XInternAtom(x, "QIRO_LEFT_HERE", False), 0, 256, False, XA_STRING,
                         &type, &format, &count, &after, &data) == Success &&
      data != nullptr) {
    found.assign(reinterpret_cast<const char*>(data), count);
  }
  if (data != nullptr) XFree(data);
  XCloseDisplay(x);
  EXPECT_EQ(found, text);
}

TEST_F(ShellE2eTest, ThePageCallsCommandsThroughTheBridgeAndShows) {
  const std::string png = home_ + "/snapshot.png";
  const std::string local_image = home_ + "/renders/local image.png";
  fs::create_directories(home_ + "/renders");
  write_image(local_image);
  // The system browser: a script that notes what it was asked to open.
  fs::create_directories(home_ + "/bin");
  ASSERT_TRUE(qiro::test::write_file(home_ + "/bin/xdg-open", "#!/bin/sh\necho \"$1\" >> \"$HOME/opened.txt\"\n"));
  fs::permissions(home_ + "/bin/xdg-open", fs::perms::owner_all);

  // A page of another origin, for the frame and the navigation. It knows
  // the file's path, but not this launch's key.
  auto server = qiro::net::testing::TestServer::start();
  ASSERT_TRUE(server.has_value()) << server.error();
  std::string encoded;
  for (char c : local_image) encoded += c == '/' ? std::string("%2F") : c == ' ' ? std::string("%20") : std::string(1, c);
  (*server)->route("GET", "/frame.html", [encoded](const qiro::net::testing::ReceivedRequest&) {
    return qiro::net::testing::Reply::text(
        200,
        "<script>const img = new Image(); const url = 'asset://localhost/" + encoded + "';"
        "const shown = new Promise((r) => { img.onload = () => r('shown'); img.onerror = () => r('refused'); });"
        "img.src = url;"
        "const read = fetch(url).then((r) => 'read ' + r.status, () => 'unread');"
        "Promise.all([shown, read]).then((v) => parent.postMessage(v.join(' '), '*'));</script>",
        "text/html");
  });
  (*server)->route("GET", "/update/linux/x86_64/0.12.0", [&](const qiro::net::testing::ReceivedRequest&) {
    return qiro::net::testing::Reply::text(
        200, R"({"version":"0.13.0","notes":"Faster","pub_date":"2026-12-01","url":")" + (*server)->url("/package") + "\"}",
        "application/json");
  });
  (*server)->route("GET", "/package", [](const qiro::net::testing::ReceivedRequest&) {
    return qiro::net::testing::Reply::text(200, "#!/bin/sh\necho unsigned\n", "application/octet-stream");
  });
  // The maker's web service is this server too: nobody is signed in.
  (*server)->route("GET", "/api-me", [](const qiro::net::testing::ReceivedRequest&) {
    return qiro::net::testing::Reply::text(401, "Unauthorized");
  });
  (*server)->route("GET", "/away.html", [](const qiro::net::testing::ReceivedRequest&) {
    return qiro::net::testing::Reply::text(200, "<p>away</p>", "text/html");
  });

  auto probe = qiro::os::Subprocess::spawn(
      {.argv = {SHELL_PROBE, png},
       .env = {{{"HOME", home_},
                {"PATH", home_ + "/bin:/usr/bin:/bin"},
                {"SHELL_PROBE_IMAGE", local_image},
                {"SHELL_PROBE_SERVER", (*server)->url("")},
                {"SHELL_PROBE_UPDATES", (*server)->url("/update/{{target}}/{{arch}}/{{current_version}}")},
                {"QIRO_API_BASE_URL", (*server)->url("")},
                {"DISPLAY", display_.name()},
                {"XDG_RUNTIME_DIR", home_},
                {"NO_AT_BRIDGE", "1"},
                {"WEBKIT_DISABLE_COMPOSITING_MODE", "1"},
                {"ASAN_OPTIONS", "detect_leaks=0"}}}});
  ASSERT_TRUE(probe.has_value());
  auto status = probe->wait(120s);
  const std::string out = "\n" + probe->out();
  ASSERT_EQ(status.code, 0) << out << probe->err();

  EXPECT_EQ(line_after(out, "window title"), "QIRO decorated no") << out;
  // The settings record as the command reads it from the system database.
  const std::string settings = line_after(out, "bridge settings");
  EXPECT_TRUE(settings.starts_with("{\"ok\":{")) << settings;
  EXPECT_NE(settings.find("8188"), std::string::npos) << settings;
  EXPECT_EQ(line_after(out, "bridge refused"), R"({"err":"Command plugin:window|set_title not allowed by ACL"})");
  EXPECT_EQ(line_after(out, "bridge unknown"), R"({"err":"Command no_such_command not found"})");
  EXPECT_EQ(line_after(out, "frame bridge"), "\"undefined\"");
  EXPECT_EQ(line_after(out, "frame message"), R"("e\"Command get_qiro_settings not allowed by ACL\"")");
  // Every piece of a streamed answer arrives, in order, before the answer.
  EXPECT_EQ(line_after(out, "stream"), "\"streamed 10000 true\"");
  // A reload closes the old page's stream; the new page streams again.
  EXPECT_NE(out.find("\nstream closed\n"), std::string::npos) << out;
  EXPECT_EQ(line_after(out, "after reload"), "\"streamed 10000\"");
  EXPECT_EQ(line_after(out, "update"), "\"0.13.0 | Faster | Started,Progress,Finished | The update carries no signature\"");
  // The start's own update run ends the same way; the program is untouched.
  EXPECT_NE(out.find("\ndownload finished\nErr(\"The update carries no signature\")\n"), std::string::npos) << out;
  EXPECT_EQ(line_after(out, "asset image"), "\"7x5\"");
  EXPECT_EQ(line_after(out, "asset step up"), "\"refused\"");
  EXPECT_EQ(line_after(out, "asset without key"), "\"refused\"");
  EXPECT_EQ(line_after(out, "shell facts"), "\"QIRO 0.12.0 com.tovanel.app linux unix QIRO false false\"");
  EXPECT_EQ(line_after(out, "not in this build"), R"({"err":"plugin:dialog|save is not available in this build"})");
  // The file chooser: modal over the window; the chosen file, nothing when
  // cancelled, a list when several may be chosen.
  EXPECT_EQ(line_after(out, "chooser one"), "{\"ok\":\"" + local_image + "\"}");
  EXPECT_EQ(line_after(out, "chooser cancel"), R"({"ok":null})");
  EXPECT_EQ(line_after(out, "chooser several"), "{\"ok\":[\"" + local_image + "\"]}");
  EXPECT_NE(out.find("\nchooser seen Open File modal yes over the window yes\n"), std::string::npos) << out;
  EXPECT_NE(out.find("\nchooser seen Source images modal yes over the window yes\n"), std::string::npos) << out;
  EXPECT_EQ(line_after(out, "asset from frame"), "\"refused unread\"");
  EXPECT_EQ(line_after(out, "navigate away"), "\"qiro-app://localhost\"");
  EXPECT_EQ(qiro::test::read_file(home_ + "/opened.txt"), (*server)->url("/away.html") + "\n");
  EXPECT_EQ(line_after(out, "stream without channel"),
            R"({"err":"invalid args `reader` for command `chat`: command chat needs a stream for key reader"})");
  // The page's style sheet applies: its dark background.
  EXPECT_EQ(line_after(out, "page"), "\"QIRO rgb(18, 18, 18)\"");
  const std::string csp = line_after(out, "csp");
  EXPECT_TRUE(csp.starts_with("\"default-src 'self' ipc: ")) << csp;
  EXPECT_NE(csp.find("script-src 'self' 'sha256-"), std::string::npos) << csp;
  ASSERT_EQ(line_after(out, "snapshot"), "ok") << out;

  // The snapshot holds the page: not one flat colour, and the page's dark
  // background dominates.
  cairo_surface_t* image = cairo_image_surface_create_from_png(png.c_str());
  ASSERT_EQ(cairo_surface_status(image), CAIRO_STATUS_SUCCESS);
  const int width = cairo_image_surface_get_width(image);
  const int height = cairo_image_surface_get_height(image);
  EXPECT_GE(width, 640);
  EXPECT_GE(height, 300);
  const unsigned char* data = cairo_image_surface_get_data(image);
  const int stride = cairo_image_surface_get_stride(image);
  std::set<uint32_t> colours;
  size_t dark = 0;
  for (int y = 0; y < height; ++y) {
    const auto* row = reinterpret_cast<const uint32_t*>(data + static_cast<size_t>(y) * stride);
    for (int x = 0; x < width; ++x) {
      const uint32_t p = row[x];
      colours.insert(p);
      const int luma = (((p >> 16) & 0xff) + ((p >> 8) & 0xff) + (p & 0xff)) / 3;
      if (luma < 96) ++dark;
    }
  }
  cairo_surface_destroy(image);
  EXPECT_GT(colours.size(), 20u);
  EXPECT_GT(dark, static_cast<size_t>(width) * height / 2);
}

// "x <label> …" of the probe's output, split into its "key=value" fields.
std::map<std::string, std::string> x_facts(const std::string& out, const std::string& label) {
  std::map<std::string, std::string> facts;
  const std::string line = line_after(out, "x " + label);
  size_t at = 0;
  while (at < line.size()) {
    const size_t eq = line.find('=', at);
    if (eq == std::string::npos) break;
    // A value runs to the next " key=", so "geometry=0,0 1280x800" stays whole.
    size_t next = line.find('=', eq + 1);
    size_t end = next == std::string::npos ? line.size() : line.rfind(' ', next);
    facts[line.substr(at, eq - at)] = line.substr(eq + 1, end - eq - 1);
    at = end + 1;
  }
  return facts;
}

struct Snapshot {
  int width = 0;
  int height = 0;
  size_t colours = 0;
  size_t dark = 0;
};

Snapshot read_snapshot(const std::string& png) {
  Snapshot shot;
  cairo_surface_t* image = cairo_image_surface_create_from_png(png.c_str());
  if (cairo_surface_status(image) == CAIRO_STATUS_SUCCESS) {
    shot.width = cairo_image_surface_get_width(image);
    shot.height = cairo_image_surface_get_height(image);
    const unsigned char* data = cairo_image_surface_get_data(image);
    const int stride = cairo_image_surface_get_stride(image);
    std::set<uint32_t> colours;
    for (int y = 0; y < shot.height; ++y) {
      const auto* row = reinterpret_cast<const uint32_t*>(data + static_cast<size_t>(y) * stride);
      for (int x = 0; x < shot.width; ++x) {
        const uint32_t p = row[x] & 0xffffff;
        colours.insert(p);
        if ((((p >> 16) & 0xff) + ((p >> 8) & 0xff) + (p & 0xff)) / 3 < 96) ++shot.dark;
      }
    }
    shot.colours = colours.size();
  }
  cairo_surface_destroy(image);
  return shot;
}

// Under a window manager: the window opens maximised over the work area,
// without a frame, and the page's title-bar buttons (and a double click on
// the bare bar, never on the logo text it holds) change what the X server
// holds of the window.
TEST_F(ShellE2eTest, TheTitleBarButtonsDriveTheWindowUnderAWindowManager) {
  ASSERT_TRUE(display_.start_window_manager(home_)) << "the window manager did not start";
  // The page's close button ends the program.
  const std::string out = run_probe("titlebar", home_ + "/window.png");
  ASSERT_FALSE(HasFailure());
  ASSERT_NE(out.find("\nclicking close\n"), std::string::npos) << out;

  const auto start = x_facts(out, "start");
  ASSERT_FALSE(start.empty()) << out;
  const std::string work_area = start.at("workarea");
  EXPECT_EQ(work_area, "0,0 1280x800");
  struct Stage {
    const char* label;
    const char* maximized;
    const char* minimized;
    std::string geometry;  // empty: not checked
    int width;             // of the snapshot; 0: not checked
    int height;
  };
  const Stage stages[] = {
      {"start", "yes", "no", work_area, 1280, 800},
      // Restored, the window has the size it was made with.
      {"restored", "no", "no", "", 800, 600},
      {"maximized", "yes", "no", work_area, 1280, 800},
      {"minimized", "yes", "yes", "", 0, 0},
      {"presented", "yes", "no", work_area, 1280, 800},
      {"drag-restored", "no", "no", "", 800, 600},
      {"drag-maximized", "yes", "no", work_area, 1280, 800},
      // A double click on the logo text changes nothing.
      {"logo-pressed", "yes", "no", work_area, 1280, 800},
  };
  for (const Stage& stage : stages) {
    SCOPED_TRACE(stage.label);
    const auto facts = x_facts(out, stage.label);
    ASSERT_FALSE(facts.empty()) << out;
    EXPECT_EQ(facts.at("maximized"), stage.maximized);
    EXPECT_EQ(facts.at("minimized"), stage.minimized);
    // No system frame in any state.
    EXPECT_EQ(facts.at("undecorated"), "yes");
    EXPECT_EQ(facts.at("frame"), "0,0,0,0");
    if (!stage.geometry.empty()) {
      EXPECT_EQ(facts.at("geometry"), stage.geometry);
    }
    // GTK sees what the X server holds.
    const std::string gtk = line_after(out, "gtk " + std::string(stage.label));
    EXPECT_TRUE(gtk.starts_with(fmt::format("maximized={} minimized={}", stage.maximized, stage.minimized))) << gtk;
    if (stage.width == 0) continue;
    EXPECT_EQ(facts.at("geometry").substr(facts.at("geometry").find(' ') + 1),
              fmt::format("{}x{}", stage.width, stage.height));
    // The page fills the window in each state: a snapshot of its full size,
    // showing the page's dark theme and its content.
    ASSERT_EQ(line_after(out, "snapshot " + std::string(stage.label)), "ok") << out;
    // The Generate form of a fresh start shows whole, Generate button
    // included, in the restored window as in the maximised one.
    EXPECT_EQ(line_after(out, "form " + std::string(stage.label)), "\"whole\"");
    const Snapshot shot = read_snapshot(home_ + "/window-" + stage.label + ".png");
    EXPECT_EQ(shot.width, stage.width);
    EXPECT_EQ(shot.height, stage.height);
    EXPECT_GT(shot.colours, 20u);
    EXPECT_GT(shot.dark, static_cast<size_t>(shot.width) * shot.height / 2);
  }
}

// Under a window manager, with the window on the task bar: a later start
// hands over its link, and the window stays where the user put it.
TEST_F(ShellE2eTest, ALaterStartHandsItsLinkToTheRunningWindow) {
  ASSERT_TRUE(display_.start_window_manager(home_)) << "the window manager did not start";
  std::map<std::string, std::string> env = probe_env("link");
  env["SHELL_PROBE_MINIMIZE"] = "1";
  auto first = qiro::os::Subprocess::spawn(
      {.argv = {SHELL_PROBE, home_ + "/snapshot.png", "qiro://model/first/start"}, .env = env});
  ASSERT_TRUE(first.has_value());
  ASSERT_TRUE(first->read_until("\nlistening true", 90s)) << first->out() << first->err();

  // A headless start takes no part in the hand-over: it ends at the lock.
  auto headless = qiro::os::Subprocess::spawn({.argv = {QIRO_BINARY, "--headless"}, .env = env});
  ASSERT_TRUE(headless.has_value());
  EXPECT_EQ(headless->wait(60s).code, 101) << headless->out() << headless->err();

  // A start by a link hands over and ends without opening a database.
  auto second = qiro::os::Subprocess::spawn({.argv = {QIRO_BINARY, "qiro://model/owner/name"}, .env = env});
  ASSERT_TRUE(second.has_value());
  auto second_status = second->wait(60s);
  EXPECT_EQ(second_status.code, 0) << second->out() << second->err();
  EXPECT_NE(second->out().find("setting up single instance"), std::string::npos) << second->out();
  EXPECT_EQ(second->out().find("In run"), std::string::npos) << second->out();
  EXPECT_EQ(second->out().find("got db"), std::string::npos) << second->out();

  auto status = first->wait(120s);
  const std::string out = "\n" + first->out();
  ASSERT_EQ(status.code, 0) << out << first->err();
  EXPECT_EQ(line_after(out, "current at start"), R"({"ok":["qiro://model/first/start"]})");
  EXPECT_EQ(line_after(out, "link event"), R"(["qiro://model/owner/name"])");
  EXPECT_EQ(line_after(out, "current after"), R"({"ok":["qiro://model/owner/name"]})");
  EXPECT_EQ(line_after(out, "minimized before"), "true");
  EXPECT_EQ(line_after(out, "minimized after"), "true");
  // The running program reports the link, then the hand-over.
  const size_t link_line = out.find("\ndeep link URLs: [\"qiro://model/owner/name\"]\n");
  const size_t hand_over_line = out.find("\na new app instance was opened with [\"" + std::string(QIRO_BINARY) +
                                         "\", \"qiro://model/owner/name\"] and the deep link event was already triggered\n");
  ASSERT_NE(link_line, std::string::npos) << out;
  ASSERT_NE(hand_over_line, std::string::npos) << out;
  EXPECT_LT(link_line, hand_over_line);
}

// A qiro:// link opened through the desktop, as a browser hands it on: the
// entry `make run` registers in the user's applications folder is the
// scheme's default, GIO (what GTK browsers use) starts the program it names
// with the link, and that start hands the link to the running window.
TEST_F(ShellE2eTest, ALinkOpenedThroughTheDesktopReachesTheRunningWindow) {
  const std::map<std::string, std::string> env = probe_env("link");
  auto registered = qiro::os::run_process(
      {.argv = {"bash", std::string(QIRO_SOURCE_DIR) + "/scripts/register-scheme.sh", QIRO_BINARY}, .env = env}, {},
      60s);
  ASSERT_TRUE(registered.has_value());
  ASSERT_EQ(registered->status.code, 0) << registered->out << registered->err;
  const std::string entry = qiro::test::read_file(home_ + "/.local/share/applications/qiro.desktop");
  EXPECT_NE(entry.find("\nMimeType=x-scheme-handler/qiro;\n"), std::string::npos) << entry;
  EXPECT_NE(entry.find("\nExec=\"" + std::string(QIRO_BINARY) + "\" %u\n"), std::string::npos) << entry;

  auto first = qiro::os::Subprocess::spawn(
      {.argv = {SHELL_PROBE, home_ + "/snapshot.png", "qiro://model/first/start"}, .env = env});
  ASSERT_TRUE(first.has_value());
  ASSERT_TRUE(first->read_until("\nlistening true", 90s)) << first->out() << first->err();
  auto opened = qiro::os::run_process({.argv = {"gio", "open", "qiro://model/owner/name"}, .env = env}, {}, 60s);
  ASSERT_TRUE(opened.has_value());
  EXPECT_EQ(opened->status.code, 0) << opened->out << opened->err;

  auto status = first->wait(120s);
  const std::string out = "\n" + first->out();
  ASSERT_EQ(status.code, 0) << out << first->err();
  EXPECT_EQ(line_after(out, "link event"), R"(["qiro://model/owner/name"])");
  EXPECT_NE(out.find("\na new app instance was opened with [\"" + std::string(QIRO_BINARY) +
                     "\", \"qiro://model/owner/name\"] and the deep link event was already triggered\n"),
            std::string::npos)
      << out;
}

// The real program with its window ends on SIGTERM and on SIGINT as in
// headless mode: the queue runner stops and the exit status is 0.
TEST_F(ShellE2eTest, TheWindowEndsOnTheStopSignals) {
  ASSERT_TRUE(display_.start_window_manager(home_)) << "the window manager did not start";
  for (int signal : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(signal);
    auto qiro = qiro::os::Subprocess::spawn({.argv = {QIRO_BINARY}, .env = probe_env("")});
    ASSERT_TRUE(qiro.has_value());
    qiro::test::XDisplay x(display_.name().c_str());
    bool shown = false;
    for (int i = 0; i < 1200 && x.ok() && !shown; ++i) {
      shown = x.window("QIRO").has_value();
      if (!shown) std::this_thread::sleep_for(50ms);
    }
    ASSERT_TRUE(shown) << qiro->out() << qiro->err();
    qiro->send_signal(signal);
    const auto status = qiro->wait(30s);
    EXPECT_EQ(status.code, 0) << qiro->out() << qiro->err();
    EXPECT_EQ(qiro->err().find("did not stop in time"), std::string::npos) << qiro->err();
    if (status.code != 0) {
      qiro->send_signal(SIGKILL);
      qiro->wait(30s);
    }
  }
}

TEST_F(ShellE2eTest, GenerateRendersIntoTheGalleryOfTheWindow) {
  const std::string png = home_ + "/render-snapshot.png";
  const std::string out = run_probe("render", png);
  ASSERT_FALSE(HasFailure());
  // The render's own image, loaded through the asset scheme from the
  // renders folder.
  const std::string gallery = line_after(out, "gallery");
  EXPECT_TRUE(gallery.starts_with("\"64x48 asset " + home_ + "/QIRO/renders/")) << out;
  EXPECT_TRUE(gallery.ends_with("_a_lighthouse_at_dusk.png\"")) << gallery;

  // The window shows the tile: the image's orange and blue halves are in
  // the snapshot.
  cairo_surface_t* image = cairo_image_surface_create_from_png(png.c_str());
  ASSERT_EQ(cairo_surface_status(image), CAIRO_STATUS_SUCCESS);
  const unsigned char* data = cairo_image_surface_get_data(image);
  const int stride = cairo_image_surface_get_stride(image);
  size_t orange = 0;
  size_t blue = 0;
  for (int y = 0; y < cairo_image_surface_get_height(image); ++y) {
    const auto* row = reinterpret_cast<const uint32_t*>(data + static_cast<size_t>(y) * stride);
    for (int x = 0; x < cairo_image_surface_get_width(image); ++x) {
      const int r = (row[x] >> 16) & 0xff;
      const int g = (row[x] >> 8) & 0xff;
      const int b = row[x] & 0xff;
      if (r > 220 && g > 100 && g < 155 && b < 40) ++orange;
      if (r < 30 && g > 55 && g < 100 && b > 220) ++blue;
    }
  }
  cairo_surface_destroy(image);
  EXPECT_GT(orange, 100u);
  EXPECT_GT(blue, 100u);
}

}  // namespace
