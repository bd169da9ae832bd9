// The cloud half of the real qiro window on a virtual display, against the
// fake web service, in a window that a window manager (Openbox) maximises as
// a desktop does: a render with two source images chosen from disk (one
// from the user's pictures) submitted to the network from the Generate
// screen, its job card in the queue panel followed to FINISHED, the job's
// output in the Cloud gallery and full screen; the Network settings panel
// signed out and in, with a cluster, a worker and a cloud GPU requested from
// the catalogue; quick generate under the Model Manager's preview. Each step
// leaves a screenshot of the whole display; with QIRO_UPDATE_BASELINES=1
// they also replace the reviewed ones beside the page's own baselines.
#include <cairo-xlib.h>
#include <cairo.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>

#include <signal.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "qiro/json/reader.h"
#include "qiro/json/value.h"
#include "qiro/json/writer.h"
#include "qiro/testing/hub_cache.h"
#include "window_e2e.h"
#include "x11_window_state.h"

extern "C" const char* __lsan_default_suppressions() {
  // libdbus keeps the calls of the accessibility client that were still
  // unanswered at its end (a busy window answers late).
  return "leak:libglib-2.0.so\nleak:libatspi.so\nleak:libdbus-1.so\nleak:libX11.so\nleak:libcairo.so\n";
}

namespace qiro::app {
namespace {

namespace fs = std::filesystem;
using namespace window_test;

// A small PNG (a gradient), as the service would send an output.
std::string gradient_png(int width, int height) {
  cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_RGB24, width, height);
  cairo_t* cr = cairo_create(s);
  cairo_pattern_t* p = cairo_pattern_create_linear(0, 0, width, height);
  cairo_pattern_add_color_stop_rgb(p, 0, 0.9, 0.3, 0.2);
  cairo_pattern_add_color_stop_rgb(p, 1, 0.2, 0.4, 0.9);
  cairo_set_source(cr, p);
  cairo_paint(cr);
  cairo_pattern_destroy(p);
  cairo_destroy(cr);
  std::string out;
  cairo_surface_write_to_png_stream(
      s,
      [](void* closure, const unsigned char* data, unsigned int length) {
        static_cast<std::string*>(closure)->append(reinterpret_cast<const char*>(data), length);
        return CAIRO_STATUS_SUCCESS;
      },
      &out);
  cairo_surface_destroy(s);
  return out;
}

class CloudWindowE2e : public WindowE2e, public ::testing::WithParamInterface<const char*> {
 protected:
  void SetUp() override {
    start(GetParam());
    if (IsSkipped() || HasFatalFailure()) return;
    auto wm = os::Subprocess::spawn({.argv = {"openbox", "--sm-disable"},
                                     .env = std::map<std::string, std::string>{{"DISPLAY", display_},
                                                                               {"HOME", home_.path().string()},
                                                                               {"PATH", "/usr/bin:/bin"}}});
    ASSERT_TRUE(wm) << "cannot start the window manager";
    window_manager_.emplace(std::move(*wm));
    // A connection for each look: one that could not be opened is tried
    // again, not taken as the answer.
    const bool managed = eventually([&] {
      test::XDisplay x(display_.c_str());
      return x.ok() && x.has_window_manager();
    }, 20s);
    if (!managed) window_manager_->read_until("\x01 never printed", 1s);
    ASSERT_TRUE(managed) << "the window manager did not start\n" << window_manager_->out() << window_manager_->err();
    service_->add_account(
        FakeAccount{.id = "u7", .email = "ada@example.com", .password = "secret", .display_name = "Ada Lovelace",
                    .available = 10});
    // The form starts on Network: the location is the stored setting's.
    // The program does not fetch finished jobs: it would mark each one
    // DOWNLOADED within seconds, which takes its card off the queue's
    // filters before a busy test has read it as FINISHED.
    fs::create_directories(home_.path() / "QIRO" / "config");
    auto db = vask::Database::create(home_.file("QIRO/config/system-v0.9.25.db"));
    ASSERT_TRUE(db);
    ASSERT_TRUE(core::settings_update(**db, [](core::QiroSettings& s) {
      s.render_location = core::RenderLocation::kNetwork;
      s.auto_download_images = false;
    }));
  }

  // The whole display as a PNG named `name` and the screen size, in the
  // build's screenshot folder (and the baselines when asked).
  void screenshot(const std::string& name) {
    Display* x = XOpenDisplay(display_.c_str());
    ASSERT_NE(x, nullptr) << display_;
    const int screen = DefaultScreen(x);
    const int w = DisplayWidth(x, screen), h = DisplayHeight(x, screen);
    XSync(x, False);
    cairo_surface_t* s = cairo_xlib_surface_create(x, RootWindow(x, screen), DefaultVisual(x, screen), w, h);
    const fs::path dir = QIRO_SCREENSHOT_DIR;
    fs::create_directories(dir);
    const fs::path file = dir / (name + "-" + GetParam() + ".png");
    EXPECT_EQ(cairo_surface_write_to_png(s, file.c_str()), CAIRO_STATUS_SUCCESS) << file;
    cairo_surface_destroy(s);
    XCloseDisplay(x);
    if (const char* update = std::getenv("QIRO_UPDATE_BASELINES"); update && std::string(update) == "1") {
      fs::copy_file(file, fs::path(QIRO_BASELINE_DIR) / file.filename(), fs::copy_options::overwrite_existing);
    }
  }

  // The window, then the window manager, then the display.
  void TearDown() override {
    if (window_) {
      window_->send_signal(SIGTERM);
      window_->wait(30s);
      window_.reset();
    }
    if (window_manager_) {
      window_manager_->send_signal(SIGTERM);
      window_manager_->wait(10s);
    }
    WindowE2e::TearDown();
  }

  // The window maximised over the screen, as the window manager placed it.
  bool maximised() {
    test::XDisplay x(display_.c_str());
    auto facts = x.ok() ? x.window("QIRO") : std::nullopt;
    return facts && facts->maximized;
  }

  std::optional<os::Subprocess> window_manager_;

  // Picks `file` with the window's file chooser, opened by the button
  // `button`: the path typed into the chooser's location field, then Enter.
  void choose(const std::string& button, const fs::path& file) {
    press(ATSPI_ROLE_PUSH_BUTTON, button);
    auto chooser = [](const Node& n) { return n.role() == ATSPI_ROLE_FILE_CHOOSER; };
    ASSERT_TRUE(search(chooser, 30s)) << "no file chooser\n" << tree();
    // The chooser takes the keyboard once it is shown; Ctrl+L opens its
    // location field, which takes a whole path.
    std::this_thread::sleep_for(1s);
    {
      Display* x = XOpenDisplay(display_.c_str());
      ASSERT_NE(x, nullptr);
      const int control = XKeysymToKeycode(x, XK_Control_L), l = XKeysymToKeycode(x, XK_l);
      XCloseDisplay(x);
      atspi_generate_keyboard_event(control, nullptr, ATSPI_KEY_PRESS, nullptr);
      atspi_generate_keyboard_event(l, nullptr, ATSPI_KEY_PRESSRELEASE, nullptr);
      atspi_generate_keyboard_event(control, nullptr, ATSPI_KEY_RELEASE, nullptr);
    }
    std::this_thread::sleep_for(500ms);
    EXPECT_TRUE(atspi_generate_keyboard_event(0, file.c_str(), ATSPI_KEY_STRING, nullptr));
    std::this_thread::sleep_for(500ms);
    // The first Return may only take the location field's completion.
    constexpr unsigned kReturn = 0xff0d;
    bool closed = false;
    for (int attempt = 0; attempt < 3 && !closed; ++attempt) {
      atspi_generate_keyboard_event(kReturn, nullptr, ATSPI_KEY_SYM, nullptr);
      closed = eventually([&] {
        Node still = app_.find(chooser);
        if (still) atspi_accessible_clear_cache(app_.get());
        return !still;
      }, 5s);
    }
    EXPECT_TRUE(closed) << "the file chooser stayed open";
  }

  // Presses the first object named `name` of any of `roles` (a button that
  // reports whether it is pressed is a toggle button).
  void press_any(std::initializer_list<AtspiRole> roles, const std::string& name) {
    Node n = wait_for_any(roles, name);
    ASSERT_TRUE(n) << "no " << name << " to press\n" << tree();
    ASSERT_NO_FATAL_FAILURE(click(n));
  }

  // Runs the object's first action (a button's press).
  static void click(const Node& n) {
    AtspiAction* action = atspi_accessible_get_action_iface(n.get());
    ASSERT_NE(action, nullptr) << n.name();
    EXPECT_TRUE(atspi_action_do_action(action, 0, nullptr)) << n.name();
    g_object_unref(action);
  }

  // Scrolls the object into view, at the top of its scrolling box.
  void scroll_to(AtspiRole role, const std::string& name) {
    Node n = wait_for(role, name);
    ASSERT_TRUE(n) << "no " << name << " to scroll to\n" << tree();
    AtspiComponent* component = atspi_accessible_get_component_iface(n.get());
    ASSERT_NE(component, nullptr) << name;
    EXPECT_TRUE(atspi_component_scroll_to(component, ATSPI_SCROLL_TOP_EDGE, nullptr)) << name;
    g_object_unref(component);
  }

  // Closes the error banner when it shows (a banner left from an earlier
  // step would cover a screenshot).
  void close_banner() {
    Node close = search([](const Node& n) { return n.role() == ATSPI_ROLE_PUSH_BUTTON && n.name() == "Close error"; }, 2s);
    if (close) {
      ASSERT_NO_FATAL_FAILURE(click(close));
    }
  }

  // Signs in from the Settings screen as the user would.
  void sign_in() {
    press(ATSPI_ROLE_PUSH_BUTTON, "Settings");
    type_into(ATSPI_ROLE_ENTRY, "Email", "ada@example.com");
    type_into(ATSPI_ROLE_PASSWORD_TEXT, "Password", "secret");
    press(ATSPI_ROLE_PUSH_BUTTON, "Sign in");
    ASSERT_TRUE(wait_for(ATSPI_ROLE_PUSH_BUTTON, "Logout")) << window_->out();
  }

  // The job's status and its render's step and step count, as its
  // worker's reports set them at the service.
  bool report_job(const std::string& job, const std::string& status, int step, int steps) {
    auto text = service_->record(FakeWebService::Collection::kJobs, job);
    if (!text) return false;
    auto record = json::parse(*text);
    if (!record || !record->as_object() || !record->as_object()->find("render")) return false;
    json::Value render = *record->as_object()->find("render");
    if (!render.as_object()) return false;
    render.as_object()->insert_or_assign("step", json::Value(json::Number::from_u64(static_cast<uint64_t>(step))));
    render.as_object()->insert_or_assign("steps", json::Value(json::Number::from_u64(static_cast<uint64_t>(steps))));
    std::string patch = "{\"status\":";
    json::append_string(patch, status);
    patch += ",\"render\":";
    json::append_value(patch, render);
    patch += "}";
    return service_->patch_record(FakeWebService::Collection::kJobs, job, patch);
  }

  Node text_containing(const std::string& text) {
    return search([&](const Node& n) { return n.text().find(text) != std::string::npos; });
  }
};

// A box of the window in screen co-ordinates.
struct Extents {
  int x = 0, y = 0, width = 0, height = 0;
  bool inside(const Extents& o) const { return x >= o.x && y >= o.y && x + width <= o.x + o.width && y + height <= o.y + o.height; }
  bool meets(const Extents& o) const { return x < o.x + o.width && o.x < x + width && y < o.y + o.height && o.y < y + height; }
};

std::string describe(const Extents& e) { return fmt::format("{}x{} at {},{}", e.width, e.height, e.x, e.y); }

std::optional<Extents> extents_of(const Node& n) {
  if (!n) return std::nullopt;
  AtspiComponent* c = atspi_accessible_get_component_iface(n.get());
  if (!c) return std::nullopt;
  AtspiRect* r = atspi_component_get_extents(c, ATSPI_COORD_TYPE_SCREEN, nullptr);
  g_object_unref(c);
  if (!r) return std::nullopt;
  Extents e{r->x, r->y, r->width, r->height};
  g_free(r);
  return e;
}

// The nearest object above `n` (itself included) of `role`.
Node ancestor(const Node& n, AtspiRole role) {
  Node at(n.get() ? static_cast<AtspiAccessible*>(g_object_ref(n.get())) : nullptr);
  for (int depth = 0; at && depth < 40; ++depth) {
    if (at.role() == role) return at;
    at = Node(atspi_accessible_get_parent(at.get(), nullptr));
  }
  return {};
}

// The colour of one pixel of the display, as 0xRRGGBB.
std::optional<uint32_t> display_pixel(const std::string& display, int x, int y) {
  Display* dpy = XOpenDisplay(display.c_str());
  if (!dpy) return std::nullopt;
  const int screen = DefaultScreen(dpy);
  XSync(dpy, False);
  cairo_surface_t* root = cairo_xlib_surface_create(dpy, RootWindow(dpy, screen), DefaultVisual(dpy, screen),
                                                    DisplayWidth(dpy, screen), DisplayHeight(dpy, screen));
  cairo_surface_t* one = cairo_image_surface_create(CAIRO_FORMAT_RGB24, 1, 1);
  cairo_t* cr = cairo_create(one);
  cairo_set_source_surface(cr, root, -x, -y);
  cairo_paint(cr);
  cairo_destroy(cr);
  cairo_surface_flush(one);
  const uint32_t value = *reinterpret_cast<const uint32_t*>(cairo_image_surface_get_data(one)) & 0xffffff;
  cairo_surface_destroy(one);
  cairo_surface_destroy(root);
  XCloseDisplay(dpy);
  return value;
}

TEST_P(CloudWindowE2e, SubmitToTheNetworkAndOpenTheOutputInTheCloudGallery) {
  ASSERT_NO_FATAL_FAILURE(open_window());
  ASSERT_TRUE(eventually([&] { return maximised(); }, 30s)) << "the window did not open maximised";

  ASSERT_NO_FATAL_FAILURE(sign_in());
  const std::string key = service_->key_of("ada@example.com").value();

  // The submission with two source images chosen from disk: the job names
  // them by file name and the files travel as its two references.
  press(ATSPI_ROLE_PUSH_BUTTON, "QIRO IMAGES");
  // One from the user's pictures, outside the data folder, one from the
  // data folder's own source images.
  const fs::path first = home_.path() / "Pictures" / "harbour.png";
  const fs::path second = home_.path() / "QIRO" / "img2img" / "style guide.png";
  fs::create_directories(first.parent_path());
  fs::create_directories(second.parent_path());
  const std::string first_bytes = gradient_png(48, 32), second_bytes = gradient_png(24, 40);
  {
    std::ofstream(first, std::ios::binary) << first_bytes;
    std::ofstream(second, std::ios::binary) << second_bytes;
  }
  choose("Choose source image 1", first);
  press(ATSPI_ROLE_PUSH_BUTTON, "Show source image 2 controls");
  choose("Choose source image 2", second);
  type_over({ATSPI_ROLE_ENTRY, ATSPI_ROLE_TEXT}, "Prompt", 0, "a lighthouse in fog");
  size_t before = service_->requests().size();
  press(ATSPI_ROLE_PUSH_BUTTON, "Generate");
  auto create = received("POST", "/network-render", before);
  ASSERT_TRUE(create) << window_->out() << tree();
  EXPECT_EQ(create->header("X-API-Key"), key);
  EXPECT_NE(create->body.find(R"("pos":"a lighthouse in fog")"), std::string::npos) << create->body;
  EXPECT_NE(create->body.find(R"("img2img":"harbour.png")"), std::string::npos) << create->body;
  EXPECT_NE(create->body.find(R"("img2img2":"style guide.png")"), std::string::npos) << create->body;
  auto jobs = service_->ids(FakeWebService::Collection::kJobs);
  ASSERT_EQ(jobs.size(), 1u);
  const std::string job = jobs[0];
  ASSERT_TRUE(received("POST", "/network_renders_img2img2", before)) << tree();
  ASSERT_TRUE(eventually([&] { return service_->reference(job, 1).has_value() && service_->reference(job, 2).has_value(); }));
  EXPECT_EQ(service_->reference(job, 1)->bytes, first_bytes);
  EXPECT_EQ(service_->reference(job, 2)->bytes, second_bytes);

  // Its card in the queue panel, with the job's prompt; the card reads the
  // job itself.
  Node card = wait_for_any({ATSPI_ROLE_ARTICLE, ATSPI_ROLE_SECTION, ATSPI_ROLE_PANEL}, "Queue job " + job);
  ASSERT_TRUE(card) << tree();
  ASSERT_TRUE(text_containing("a lighthouse in fog")) << tree();
  ASSERT_TRUE(received("GET", "/network_renders/" + job, before));
  screenshot("window-network-submit");

  // A worker takes it and reports its steps; finished jobs are off the
  // panel's filters until the user turns them on.
  press_any({ATSPI_ROLE_PUSH_BUTTON, ATSPI_ROLE_TOGGLE_BUTTON}, "Toggle queue filters");
  press_any({ATSPI_ROLE_PUSH_BUTTON, ATSPI_ROLE_TOGGLE_BUTTON}, "Toggle FINISHED queue jobs");
  ASSERT_TRUE(report_job(job, "RENDERING", 4, 9));
  ASSERT_TRUE(text_containing("4/ 9 Steps")) << tree();
  ASSERT_TRUE(text_containing("RENDERING")) << tree();
  screenshot("window-queue-rendering");

  // Its worker finishes it: the card says so, and the output shows as a
  // tile of the Cloud gallery.
  service_->add_file("out-lighthouse", {.bytes = gradient_png(96, 64),
                                        .content_type = "image/png",
                                        .content_disposition = "attachment; filename=\"lighthouse.png\""});
  ASSERT_TRUE(service_->patch_record(FakeWebService::Collection::kJobs, job, R"({"render_files":["out-lighthouse"]})"));
  ASSERT_TRUE(report_job(job, "FINISHED", 9, 9));
  ASSERT_TRUE(text_containing("FINISHED")) << tree();
  press_any({ATSPI_ROLE_TOGGLE_BUTTON, ATSPI_ROLE_PUSH_BUTTON}, "Cloud");
  // The tile becomes the full-screen button once its preview is shown.
  ASSERT_TRUE(wait_for(ATSPI_ROLE_PUSH_BUTTON, "Open fullscreen")) << tree() << window_->out();
  auto stream = received("GET", "/network_renders_file/out-lighthouse");
  ASSERT_TRUE(stream);
  EXPECT_EQ(stream->header("X-API-Key"), key);
  screenshot("window-cloud-gallery");

  // Full screen, with the job's prompt as the image's text; Escape closes it.
  press(ATSPI_ROLE_PUSH_BUTTON, "Open fullscreen");
  ASSERT_TRUE(wait_for(ATSPI_ROLE_DIALOG, "Cloud fullscreen preview")) << tree();
  Node image = wait_for(ATSPI_ROLE_IMAGE, "a lighthouse in fog");
  ASSERT_TRUE(image) << tree();
  // The image is in the tree before its pixels are drawn: the screenshot
  // waits (at most 10 s) until its middle is no longer black.
  if (auto e = extents_of(image)) {
    eventually([&] {
      auto px = display_pixel(display_, e->x + e->width / 2, e->y + e->height / 2);
      return px && *px != 0;
    }, 10s);
  }
  screenshot("window-cloud-fullscreen");
  constexpr unsigned kEscape = 0xff1b;
  atspi_generate_keyboard_event(kEscape, nullptr, ATSPI_KEY_SYM, nullptr);
  EXPECT_TRUE(eventually([&] {
    Node still = app_.find([](const Node& n) { return n.role() == ATSPI_ROLE_DIALOG && n.name() == "Cloud fullscreen preview"; });
    if (still) atspi_accessible_clear_cache(app_.get());
    return !still;
  }, 20s)) << "the dialog stayed open";
}

// A cloud GPU offer as the service lists it.
std::string gpu_offer(const std::string& id, const std::string& name, double price, const std::string& availability,
                      int memory) {
  return fmt::format(
      R"({{"id":"{0}","name":"{1}","manufacturer":"NVIDIA","memory":{4},"secure":true,"community":true,)"
      R"("price":{{"secure":{2},"community":{2}}},"nelCloudPrice":{{"secure":{2},"community":{2}}},"maxCount":{{"secure":8,"community":8}},"availability":"{3}",)"
      R"("minVcpuCount":8,"minRam":62,"dataCenters":[{{"id":"EU-NO-1","name":"Oslo","availability":"{3}"}}]}})",
      id, name, price, availability, memory);
}

// The Network settings panel as a user meets it: signed out, then signed in
// with nothing yet (no cluster, no worker, no catalogue answer), then a
// cluster created, a worker of this account listed, and a cloud GPU taken
// from the catalogue.
TEST_P(CloudWindowE2e, ClustersWorkersAndCloudGpusInTheNetworkSettings) {
  ASSERT_NO_FATAL_FAILURE(open_window());
  ASSERT_TRUE(eventually([&] { return maximised(); }, 30s)) << "the window did not open maximised";
  press(ATSPI_ROLE_PUSH_BUTTON, "Network settings");
  ASSERT_TRUE(text_containing("Sign in to manage your GPU clusters and workers.")) << tree();
  screenshot("window-network-settings-signed-out");

  service_->script("GET", "/workers/available_cloud_gpus", net::testing::Reply::text(503, R"("capacity service down")", "application/json"));
  ASSERT_NO_FATAL_FAILURE(sign_in());
  press(ATSPI_ROLE_PUSH_BUTTON, "Network settings");
  ASSERT_TRUE(wait_for_any({ATSPI_ROLE_SECTION, ATSPI_ROLE_LANDMARK, ATSPI_ROLE_PANEL}, "My workers")) << tree();
  ASSERT_TRUE(text_containing("Launches wait for a successful check.")) << tree();
  ASSERT_TRUE(text_containing("You have no clusters yet.")) << tree();
  ASSERT_NO_FATAL_FAILURE(close_banner());
  std::this_thread::sleep_for(1s);
  screenshot("window-network-settings-empty");

  // A cluster.
  press(ATSPI_ROLE_PUSH_BUTTON, "New cluster");
  type_into(ATSPI_ROLE_ENTRY, "Cluster Name", "Render Farm");
  press(ATSPI_ROLE_PUSH_BUTTON, "Create");
  press(ATSPI_ROLE_PUSH_BUTTON, "Manage cluster Render Farm");
  ASSERT_EQ(service_->ids(FakeWebService::Collection::kFarms).size(), 1u);

  // A worker of this account, and the catalogue back.
  const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  service_->add_worker("ada@example.com",
                       fmt::format(R"({{"name":"Studio PC","kind":"PEER","status":"ACTIVE","machine_id":"machine-0123456789",)"
                                   R"("memory":24,"gpu":"RTX 4090","updated_at":{},"created_at":{},"peer_config":{{"serve_cloud":false}}}})",
                                   now, now - 3'600'000));
  service_->script("GET", "/workers/available_cloud_gpus",
                   net::testing::Reply::text(200, R"({"gpus":[)" + gpu_offer("NVIDIA A100", "A100 80GB", 1.89, "HIGH", 80) + "," +
                                                      gpu_offer("NVIDIA RTX 4090", "RTX 4090", 0.69, "LOW", 24) + "]}",
                                             "application/json"));
  press(ATSPI_ROLE_PUSH_BUTTON, "Refresh GPUs");
  ASSERT_TRUE(wait_for(ATSPI_ROLE_ARTICLE, "RTX 4090")) << tree();
  ASSERT_TRUE(wait_for(ATSPI_ROLE_ARTICLE, "Studio PC")) << tree();
  ASSERT_NO_FATAL_FAILURE(close_banner());
  std::this_thread::sleep_for(1s);
  screenshot("window-network-settings");

  // The field's name is its label and its placeholder, as WebKitGTK gives it.
  ASSERT_NO_FATAL_FAILURE(scroll_to(ATSPI_ROLE_ARTICLE, "RTX 4090"));
  ASSERT_NO_FATAL_FAILURE(close_banner());
  std::this_thread::sleep_for(1s);
  screenshot("window-cloud-gpus");
  type_into(ATSPI_ROLE_ENTRY, "Worker name (optional) Use GPU name", "Rented 4090");
  press(ATSPI_ROLE_PUSH_BUTTON, "Start GPU");
  ASSERT_TRUE(eventually([&] {
    for (const auto& id : service_->ids(FakeWebService::Collection::kWorkers)) {
      auto w = service_->record(FakeWebService::Collection::kWorkers, id);
      if (w && w->find("Rented 4090") != std::string::npos && w->find(R"("kind":"CLOUD")") != std::string::npos) return true;
    }
    return false;
  }, 30s));
  // The service stamps the new worker with its own clock.
  for (const auto& id : service_->ids(FakeWebService::Collection::kWorkers)) {
    auto w = service_->record(FakeWebService::Collection::kWorkers, id);
    if (w && w->find("Rented 4090") != std::string::npos) {
      const auto stamp = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
      service_->update_record(FakeWebService::Collection::kWorkers, id, fmt::format(R"({{"created_at":{0},"updated_at":{0}}})", stamp));
    }
  }
  ASSERT_TRUE(wait_for(ATSPI_ROLE_ARTICLE, "Rented 4090")) << tree();
  ASSERT_NO_FATAL_FAILURE(close_banner());
  ASSERT_NO_FATAL_FAILURE(scroll_to(ATSPI_ROLE_ARTICLE, "Rented 4090"));
  std::this_thread::sleep_for(1s);
  screenshot("window-network-settings-requested");
}

// Repositories with long owners and names, with descenders ("google",
// "tiny") that a row cut to one line would clip.
constexpr const char* kLongRepos[] = {
    "mradermacher/Josiefied-Qwen2.5-Coder-14B-Instruct-abliterated-GGUF",
    "stabilityai/stable-diffusion-xl-base-1.0",
    "google/gemma-3-4b-it-qat-q4_0-gguf",
    "black-forest-labs/FLUX.1-schnell",
    "qiro-test/tiny-sdxl-with-a-rather-long-repository-name",
    "QuantFactory/Polaris-7B-Preview-GGUF",
};

// The window's own hub cache (under its HOME) with every repository of
// kLongRepos in it.
fs::path fill_hub_cache(const fs::path& home) {
  const fs::path hub = home / ".cache" / "huggingface" / "hub";
  for (const char* id : kLongRepos) {
    test::put_hub_text(hub, id, "README.md", std::string("# ") + id + "\n");
    test::put_hub_text(hub, id, "model.safetensors", std::string(2048, 'm'));
  }
  return hub;
}

// Quick generate under the Model Manager's preview, with the render
// location Network: the job is created at the service with the prompt typed
// there, and its local copy waits in the queue under the job's id.
TEST_P(CloudWindowE2e, QuickGenerateFromTheModelManagerSendsANetworkJob) {
  const fs::path hub = fill_hub_cache(home_.path());
  test::put_hub_text(hub, "qiro-test/tiny-sdxl", "README.md", "# tiny sdxl\n");
  test::put_hub_text(hub, "qiro-test/tiny-sdxl", "unet/tiny.safetensors", std::string(4096, 'w'));
  ASSERT_NO_FATAL_FAILURE(open_window());
  ASSERT_TRUE(eventually([&] { return maximised(); }, 30s)) << "the window did not open maximised";
  ASSERT_NO_FATAL_FAILURE(sign_in());
  press(ATSPI_ROLE_PUSH_BUTTON, "MODEL BROWSER");
  type_into(ATSPI_ROLE_ENTRY, "Repository", "qiro-test/tiny-sdxl");
  press(ATSPI_ROLE_PUSH_BUTTON, "Get Model Repo");
  ASSERT_TRUE(wait_for_any({ATSPI_ROLE_PANEL, ATSPI_ROLE_SECTION}, "Quick generate")) << tree();
  ASSERT_NO_FATAL_FAILURE(close_banner());
  type_over({ATSPI_ROLE_ENTRY, ATSPI_ROLE_TEXT}, "Quick prompt", 0, "a kite over the dunes");
  std::this_thread::sleep_for(1s);
  screenshot("window-quick-generate");
  const size_t before = service_->requests().size();
  Node quick = wait_for_any({ATSPI_ROLE_PANEL, ATSPI_ROLE_SECTION}, "Quick generate");
  Node generate = quick.find([](const Node& n) { return n.role() == ATSPI_ROLE_PUSH_BUTTON && n.name() == "Generate"; });
  ASSERT_TRUE(generate) << tree();
  ASSERT_NO_FATAL_FAILURE(click(generate));
  auto create = received("POST", "/network-render", before);
  ASSERT_TRUE(create) << tree();
  EXPECT_NE(create->body.find(R"("pos":"a kite over the dunes")"), std::string::npos) << create->body;
  auto jobs = service_->ids(FakeWebService::Collection::kJobs);
  ASSERT_EQ(jobs.size(), 1u);
  // The local copy's card in the queue panel, under the job's id, reading
  // NETWORK. (The control's own status shows NETWORK only until its next
  // look at the queue, a second later: too short for a busy test.)
  if (Node show = search([](const Node& n) { return n.role() == ATSPI_ROLE_PUSH_BUTTON && n.name() == "Show queue"; }, 2s)) {
    ASSERT_NO_FATAL_FAILURE(click(show));
  }
  Node card = wait_for_any({ATSPI_ROLE_ARTICLE, ATSPI_ROLE_SECTION, ATSPI_ROLE_PANEL}, "Queue job " + jobs[0]);
  ASSERT_TRUE(card) << tree();
  ASSERT_TRUE(text_containing("NETWORK")) << tree();
  std::this_thread::sleep_for(1s);
  screenshot("window-quick-generate-sent");
}

// The seed field beside the Generate button holds a whole seed of the
// widest the form draws (five digits) in the window as the user sees it:
// every digit lies inside the field's text area (past its edge, and left of
// the spin buttons that WebKitGTK draws), also once the field has lost the
// focus.
TEST_P(CloudWindowE2e, TheSeedFieldShowsAWholeSeed) {
  ASSERT_NO_FATAL_FAILURE(open_window());
  ASSERT_TRUE(eventually([&] { return maximised(); }, 30s)) << "the window did not open maximised";
  press(ATSPI_ROLE_PUSH_BUTTON, "QIRO IMAGES");
  const std::string seed = "99999";
  type_over({ATSPI_ROLE_SPIN_BUTTON, ATSPI_ROLE_ENTRY, ATSPI_ROLE_TEXT}, "Seed", 12, seed);
  Node field = wait_for_any({ATSPI_ROLE_SPIN_BUTTON, ATSPI_ROLE_ENTRY, ATSPI_ROLE_TEXT}, "Seed");
  ASSERT_TRUE(field) << tree();
  ASSERT_TRUE(eventually([&] { return field.text().find(seed) != std::string::npos; }, 10s)) << field.text();
  // Each digit's box against the field's, in screen co-ordinates: the
  // field's border and padding, and its spin buttons with theirs.
  constexpr int kEdge = 3, kSpin = 16;
  auto digits_inside = [&](std::string& why) {
    AtspiComponent* component = atspi_accessible_get_component_iface(field.get());
    AtspiText* text = atspi_accessible_get_text_iface(field.get());
    if (component == nullptr || text == nullptr) {
      why = "the field has no extents";
      return false;
    }
    AtspiRect* box = atspi_component_get_extents(component, ATSPI_COORD_TYPE_SCREEN, nullptr);
    const std::string value = field.text();
    const size_t first = value.find(seed);
    bool inside = box != nullptr && first != std::string::npos;
    for (size_t i = 0; inside && i < seed.size(); ++i) {
      AtspiRect* c = atspi_text_get_character_extents(text, static_cast<gint>(first + i), ATSPI_COORD_TYPE_SCREEN, nullptr);
      inside = c != nullptr && c->width > 0 && c->x >= box->x + kEdge && c->x + c->width <= box->x + box->width - kSpin;
      if (c != nullptr) {
        why += fmt::format("digit {} at x {} width {}; ", i, c->x, c->width);
        g_free(c);
      }
    }
    if (box != nullptr) {
      why += fmt::format("field at x {} width {}", box->x, box->width);
      g_free(box);
    }
    g_object_unref(text);
    g_object_unref(component);
    return inside;
  };
  std::string why;
  EXPECT_TRUE(digits_inside(why)) << why;
  screenshot("window-generate-seed");
  constexpr unsigned kTab = 0xff09;
  atspi_generate_keyboard_event(kTab, nullptr, ATSPI_KEY_SYM, nullptr);
  std::this_thread::sleep_for(500ms);
  why.clear();
  EXPECT_TRUE(digits_inside(why)) << "after leaving the field: " << why;
}

// The screens with content in them as the user sees them in the real
// window: the update check's failure beside the sign-in fields, the Model
// Manager's rows of long-named repositories whole with their delete
// buttons, the chat's model column beside a conversation, and the image
// tools menu and resize dialog drawn opaque over a filled form.
TEST_P(CloudWindowE2e, ScreensWithContentShowWholeRowsAChatRowAndOpaqueDialogs) {
  const fs::path hub = fill_hub_cache(home_.path());
  auto read = [](const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  // The tiny chat model under the repository the TEXT screen starts on.
  test::put_hub_text(hub, "mradermacher/Qwen3-8B-abliterated-GGUF", "Qwen3-8B-abliterated.Q4_K_M.gguf",
                     read(fs::path(QIRO_CHAT_FIXTURES) / "qwen3-chatty-q8_0.gguf"));
  test::put_hub_text(hub, "Qwen/Qwen3-8B", "tokenizer.json", read(fs::path(QIRO_CHAT_FIXTURES) / "tokenizer.json"));
  extra_env_ = {{"HF_HUB_OFFLINE", "1"}};
  // The form starts local here: the source image stays on this machine.
  {
    auto db = vask::Database::create(home_.file("QIRO/config/system-v0.9.25.db"));
    ASSERT_TRUE(db);
    ASSERT_TRUE(core::settings_update(**db, [](core::QiroSettings& s) { s.render_location = core::RenderLocation::kLocal; }));
  }
  ASSERT_NO_FATAL_FAILURE(open_window());
  ASSERT_TRUE(eventually([&] { return maximised(); }, 30s)) << "the window did not open maximised";

  // Settings checks for a new version, which cannot be reached here: the
  // failure shows while the user fills in the sign-in fields, and covers
  // neither of them.
  press(ATSPI_ROLE_PUSH_BUTTON, "Settings");
  Node close = search([](const Node& n) { return n.role() == ATSPI_ROLE_PUSH_BUTTON && n.name() == "Close error"; }, 60s);
  ASSERT_TRUE(close) << "no update check failure\n" << tree() << window_->out();
  Node banner = ancestor(close, ATSPI_ROLE_NOTIFICATION);
  ASSERT_TRUE(banner) << tree();
  type_into(ATSPI_ROLE_ENTRY, "Email", "ada@example.com");
  {
    // The banner finds its place once the screen under it has settled:
    // wait for it (a busy machine takes longer), then say what is covered.
    std::string covered;
    auto clear = [&] {
      covered.clear();
      auto shown = extents_of(banner);
      if (!shown) covered = "no banner extents";
      for (const auto& [role, name] : {std::pair{ATSPI_ROLE_ENTRY, "Email"}, std::pair{ATSPI_ROLE_PASSWORD_TEXT, "Password"}}) {
        auto field = extents_of(wait_for(role, name));
        if (!field) covered += std::string(" no extents of ") + name;
        else if (shown && field->meets(*shown)) covered += fmt::format(" {} {} under the banner {};", name, describe(*field), describe(*shown));
      }
      return covered.empty();
    };
    EXPECT_TRUE(eventually(clear, 10s)) << covered;
  }
  screenshot("window-settings-update-failure");
  ASSERT_NO_FATAL_FAILURE(close_banner());

  // Every local repository's row holds its whole id and its delete button.
  press(ATSPI_ROLE_PUSH_BUTTON, "MODEL BROWSER");
  for (const char* id : kLongRepos) {
    const std::string name = std::string("Delete ") + id;
    ASSERT_TRUE(wait_for(ATSPI_ROLE_PUSH_BUTTON, name)) << name << "\n" << tree();
  }
  ASSERT_NO_FATAL_FAILURE(close_banner());
  for (const char* id : kLongRepos) {
    const std::string name = std::string("Delete ") + id;
    ASSERT_NO_FATAL_FAILURE(scroll_to(ATSPI_ROLE_PUSH_BUTTON, name));
    std::this_thread::sleep_for(300ms);
    Node button = wait_for(ATSPI_ROLE_PUSH_BUTTON, name);
    auto b = extents_of(button);
    auto row = extents_of(ancestor(button, ATSPI_ROLE_LIST_ITEM));
    ASSERT_TRUE(b && row) << name << "\n" << tree();
    EXPECT_GT(b->height, 0) << name;
    EXPECT_TRUE(b->inside(*row)) << name << ": button " << describe(*b) << ", row " << describe(*row);
    EXPECT_GE(row->height, 2 * b->height) << name << ": a row of one line, " << describe(*row);
  }
  // The list from its first row, for the screenshot.
  {
    Node list = wait_for(ATSPI_ROLE_LIST, "LOCAL models");
    ASSERT_TRUE(list && list.child_count() > 0) << tree();
    Node first = list.child(0);
    AtspiComponent* component = atspi_accessible_get_component_iface(first.get());
    ASSERT_NE(component, nullptr);
    EXPECT_TRUE(atspi_component_scroll_to(component, ATSPI_SCROLL_TOP_EDGE, nullptr));
    g_object_unref(component);
  }
  ASSERT_NO_FATAL_FAILURE(close_banner());
  std::this_thread::sleep_for(1s);
  screenshot("window-model-manager");

  // A conversation on the CPU, then the model list open: the conversation
  // and its message field stand right of the model column.
  press(ATSPI_ROLE_PUSH_BUTTON, "QIRO TEXT");
  press_any({ATSPI_ROLE_TOGGLE_BUTTON, ATSPI_ROLE_PUSH_BUTTON}, "CPU");
  type_into(ATSPI_ROLE_ENTRY, "Message", "Write a prompt for a quiet harbour at dawn");
  press(ATSPI_ROLE_PUSH_BUTTON, "Send");
  ASSERT_TRUE(eventually([&] {
    Node waiting = app_.find([](const Node& n) { return n.role() == ATSPI_ROLE_PUSH_BUTTON && n.name() == "Waiting"; });
    if (waiting) atspi_accessible_clear_cache(app_.get());
    return !waiting && app_.find([](const Node& n) { return n.role() == ATSPI_ROLE_PUSH_BUTTON && n.name() == "Send"; });
  }, 120s)) << "the answer did not end\n" << tree();
  Node selector = search([](const Node& n) {
    return (n.role() == ATSPI_ROLE_PUSH_BUTTON || n.role() == ATSPI_ROLE_TOGGLE_BUTTON) && n.name().find("Qwen3-8B-abliterated-GGUF") != std::string::npos;
  });
  ASSERT_TRUE(selector) << tree();
  ASSERT_NO_FATAL_FAILURE(click(selector));
  ASSERT_TRUE(wait_for(ATSPI_ROLE_PUSH_BUTTON, "Polaris 4B Preview GGUF")) << tree();
  {
    auto column = extents_of(selector);
    auto message = extents_of(wait_for(ATSPI_ROLE_ENTRY, "Message"));
    ASSERT_TRUE(column && message) << tree();
    EXPECT_GE(message->x, column->x + column->width) << "message field " << describe(*message) << ", model selector " << describe(*column);
    EXPECT_LT(message->y, column->y + 800) << describe(*message);
  }
  std::this_thread::sleep_for(1s);
  screenshot("window-chat");

  // A filled form with a source image; its image tools menu, then the
  // resize dialog, each drawn in its own colour over it.
  press(ATSPI_ROLE_PUSH_BUTTON, "QIRO IMAGES");
  const fs::path source = home_.path() / "Pictures" / "harbour.png";
  fs::create_directories(source.parent_path());
  std::ofstream(source, std::ios::binary) << gradient_png(64, 96);
  choose("Choose source image 1", source);
  type_over({ATSPI_ROLE_ENTRY, ATSPI_ROLE_TEXT}, "Prompt", 0, "a quiet harbour at dawn, mist over the water, fishing boats");
  press(ATSPI_ROLE_PUSH_BUTTON, "Image tools");
  Node menu = wait_for_any({ATSPI_ROLE_MENU, ATSPI_ROLE_LIST, ATSPI_ROLE_PANEL}, "Image tools menu");
  ASSERT_TRUE(menu) << tree();
  auto opaque = [&](const Node& box, uint32_t colour, const char* what) {
    auto e = extents_of(box);
    ASSERT_TRUE(e) << what;
    // Inside the box's top padding, clear of its rounded corners; a busy
    // machine may paint the box a while after it joins the tree.
    auto read = [&] { return display_pixel(display_, e->x + e->width / 2, e->y + 6); };
    eventually([&] { auto now = read(); return now && *now == colour; }, 10s);
    auto px = read();
    ASSERT_TRUE(px) << what;
    EXPECT_EQ(fmt::format("{:06x}", *px), fmt::format("{:06x}", colour)) << what << " at " << describe(*e);
  };
  ASSERT_NO_FATAL_FAILURE(opaque(menu, 0x181818, "the image tools menu"));
  screenshot("window-image-tools-menu");
  press(ATSPI_ROLE_MENU_ITEM, "Resize Image");
  Node dialog = wait_for(ATSPI_ROLE_DIALOG, "Resize image");
  ASSERT_TRUE(dialog) << tree();
  ASSERT_NO_FATAL_FAILURE(opaque(dialog, 0x292929, "the resize dialog"));
  screenshot("window-resize-dialog");
}

INSTANTIATE_TEST_SUITE_P(Screens, CloudWindowE2e, ::testing::Values("1280x800", "800x600"),
                         [](const auto& info) { return std::string(info.param == std::string("800x600") ? "Small" : "Large"); });

}  // namespace
}  // namespace qiro::app
