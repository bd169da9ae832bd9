// The real qiro main body with the desktop window, driven from inside the
// page once it has loaded: it calls commands through the page's bridge as
// the front end does, prints what came back, saves a snapshot of the page
// and closes the window with the page's own close button. Usage: shell_probe <snapshot.png> [qiro args…]
#include <glib.h>
#include <gtk/gtk.h>

#include <cstdio>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include <cairo.h>

#include "lib/console.h"
#include "lib/startup.h"
#include "shell/shell.h"
#include "standin_backend.h"
#include "x11_window_state.h"

namespace {

using namespace qiro;

// Answers the next file chooser that opens, as a user would: chooses
// `path`, or cancels when it is empty. Prints what the chooser looked like.
void answer_file_chooser(std::string path, int tries = 0) {
  GtkWidget* found = nullptr;
  GList* windows = gtk_window_list_toplevels();
  for (GList* at = windows; at; at = at->next) {
    auto* w = GTK_WIDGET(at->data);
    if (GTK_IS_FILE_CHOOSER_DIALOG(w) && gtk_widget_get_visible(w)) found = w;
  }
  g_list_free(windows);
  const bool chosen = found && (path.empty() || [&] {
    char* now = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(found));
    const bool same = now && path == now;
    g_free(now);
    return same;
  }());
  if (found && chosen) {
    GtkWindow* dialog = GTK_WINDOW(found);
    app::say(std::string("chooser seen ") + (gtk_window_get_title(dialog) ? gtk_window_get_title(dialog) : "") +
             " modal " + (gtk_window_get_modal(dialog) ? "yes" : "no") + " over the window " +
             (gtk_window_get_transient_for(dialog) ? "yes" : "no"));
    gtk_dialog_response(GTK_DIALOG(found), path.empty() ? GTK_RESPONSE_CANCEL : GTK_RESPONSE_ACCEPT);
    return;
  }
  if (found && tries % 10 == 0) gtk_file_chooser_set_filename(GTK_FILE_CHOOSER(found), path.c_str());
  if (tries > 150) {
    app::say("no file chooser");
    return;
  }
  g_timeout_add(100, [](gpointer data) -> gboolean {
    auto* next = static_cast<std::function<void()>*>(data);
    (*next)();
    delete next;
    return G_SOURCE_REMOVE;
  }, new std::function<void()>([path, tries] { answer_file_chooser(path, tries + 1); }));
}

void step(webview::Window& window, std::vector<std::pair<std::string, std::string>> calls, std::string snapshot) {
  if (calls.empty()) {
    window.snapshot_png(snapshot, [&window](std::expected<void, std::string> done) {
      app::say(done ? "snapshot ok" : "snapshot failed " + done.error());
      // The page's own close button ends the program.
      window.call_async("document.getElementById('titlebar-close').click(); return 'clicked';",
                        [](std::expected<std::string, std::string>) { app::say("close clicked"); });
    });
    return;
  }
  auto [label, body] = calls.front();
  calls.erase(calls.begin());
  // "chooser <path>" answers the file chooser that the step opens.
  if (label.starts_with("chooser")) {
    const size_t space = label.find(' ', 8);
    answer_file_chooser(space == std::string::npos ? "" : label.substr(space + 1));
    label = label.substr(0, space);
  }
  if (label == "after reload" && !body.starts_with("/* later */")) {
    // A script sent while the old document is still there would go with it:
    // give the reload time to replace it first.
    auto later = new std::function<void()>([&window, label, body, calls, snapshot] {
      auto rest = calls;
      rest.insert(rest.begin(), {label, "/* later */" + body});
      step(window, rest, snapshot);
    });
    g_timeout_add(
        1500,
        [](gpointer data) -> gboolean {
          auto* fn = static_cast<std::function<void()>*>(data);
          (*fn)();
          delete fn;
          return G_SOURCE_REMOVE;
        },
        later);
    return;
  }
  window.call_async(body, [&window, label, calls, snapshot](std::expected<std::string, std::string> result) {
    app::say(label + " " + (result ? *result : "error " + result.error()));
    step(window, calls, snapshot);
  });
}

// One state of the window under a window manager: what brings it about,
// and when it has come (as the X server holds it). A stage that must not
// change the window waits for a change that should never come, for
// `wait_ms` only.
struct WindowStage {
  std::string label;
  std::function<void(webview::Window&)> act;
  std::function<bool(const test::XWindowFacts&)> reached;
  int wait_ms = 10000;
};

void click(webview::Window& window, const std::string& id) {
  window.call_async("document.getElementById('" + id + "').click(); return true;",
                    [](std::expected<std::string, std::string>) {});
}

// Calls `fn` after `ms` milliseconds on the main loop.
void later(unsigned ms, std::function<void()> fn) {
  g_timeout_add(
      ms,
      [](gpointer data) -> gboolean {
        auto* f = static_cast<std::function<void()>*>(data);
        (*f)();
        delete f;
        return G_SOURCE_REMOVE;
      },
      new std::function<void()>(std::move(fn)));
}

// Brings about each stage in turn, waits until the X server and GTK both
// show it (at most 10 s), prints what each says and takes a snapshot of the
// page in that state ("<prefix>-<label>.png"); then closes the window with
// the page's close button.
void run_stages(webview::Window& window, std::shared_ptr<test::XDisplay> x, std::vector<WindowStage> stages,
                std::string prefix, size_t at = 0, int waited = -1) {
  if (at == stages.size()) {
    app::say("clicking close");
    click(window, "titlebar-close");
    return;
  }
  const WindowStage& stage = stages[at];
  if (waited < 0) {
    if (stage.act) stage.act(window);
    waited = 0;
  }
  auto facts = x->window(window.title());
  const webview::WindowState gtk = window.state();
  const bool agreed = facts && stage.reached(*facts) && gtk.maximized == facts->maximized &&
                      gtk.minimized == facts->minimized &&
                      (facts->minimized || (gtk.width == facts->width && gtk.height == facts->height));
  if (!agreed && waited < stage.wait_ms) {
    later(50, [&window, x, stages = std::move(stages), prefix, at, waited] {
      run_stages(window, x, stages, prefix, at, waited + 50);
    });
    return;
  }
  // The page lays itself out for the new size before the snapshot.
  later(400, [&window, x, stages = std::move(stages), prefix, at] {
    const WindowStage& stage = stages[at];
    auto facts = x->window(window.title());
    const webview::WindowState gtk = window.state();
    app::say("x " + stage.label + " " + (facts ? facts->describe() : "no window"));
    app::say("gtk " + stage.label + " maximized=" + (gtk.maximized ? "yes" : "no") +
             " minimized=" + (gtk.minimized ? "yes" : "no") + " size=" + std::to_string(gtk.width) + "x" +
             std::to_string(gtk.height));
    // Whether the Generate form shows whole at this size or scrolls.
    window.call_async(
        "const f = document.querySelector('.form-column, .form-wide');"
        "return !f ? 'none' : f.scrollHeight <= f.clientHeight + 1 ? 'whole'"
        " : 'scrolls ' + f.scrollHeight + '>' + f.clientHeight;",
        [&window, x, stages, prefix, at](std::expected<std::string, std::string> form) {
          app::say("form " + stages[at].label + " " + (form ? *form : "error " + form.error()));
          const std::string png = prefix + "-" + stages[at].label + ".png";
          window.snapshot_png(png, [&window, x, stages, prefix, at](std::expected<void, std::string> done) {
            app::say("snapshot " + stages[at].label + " " + (done ? "ok" : "failed " + done.error()));
            run_stages(window, x, stages, prefix, at + 1);
          });
        });
  });
}

std::vector<WindowStage> title_bar_stages() {
  auto fills_work_area = [](const test::XWindowFacts& f) {
    return f.maximized && !f.minimized && f.x == f.work_x && f.y == f.work_y && f.width == f.work_width &&
           f.height == f.work_height;
  };
  auto restored = [](const test::XWindowFacts& f) { return !f.maximized && !f.minimized; };
  // A double click, as the mouse sends it, on the element `selector` names.
  auto double_click_on = [](std::string selector) {
    return [selector](webview::Window& window) {
      window.call_async("document.querySelector('" + selector +
                            "').dispatchEvent(new MouseEvent('mousedown', {bubbles: true, button: 0, detail: 2}));"
                            "return true;",
                        [](std::expected<std::string, std::string>) {});
    };
  };
  // The bare title bar is the drag region; the logo text it holds is not.
  auto double_click = double_click_on(".titlebar");
  return {
      {"start", nullptr, fills_work_area},
      {"restored", [](webview::Window& w) { click(w, "titlebar-maximize"); }, restored},
      {"maximized", [](webview::Window& w) { click(w, "titlebar-maximize"); }, fills_work_area},
      {"minimized", [](webview::Window& w) { click(w, "titlebar-minimize"); },
       [](const test::XWindowFacts& f) { return f.minimized; }},
      // A later start brings the window back this way.
      {"presented", [](webview::Window& w) { w.present(); }, fills_work_area},
      {"drag-restored", double_click, restored},
      {"drag-maximized", double_click, fills_work_area},
      // Were the logo a handle the window would leave its maximised state
      // within a moment, as it does for the bar above.
      {"logo-pressed", double_click_on(".titlebar-logo"), restored, 2000},
  };
}

std::string env_or(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

std::string js_text(const std::string& text) { return app::shell::js_string(text); }

// Loads an image from `src_expr` and tells its size, or "refused".
std::string load_image(const std::string& src_expr) {
  return "const img = new Image(); img.src = " + src_expr +
         "; const ok = await new Promise((r) => { img.onload = () => r(true); img.onerror = () => r(false); });"
         "return ok ? img.naturalWidth + 'x' + img.naturalHeight : 'refused';";
}

// The stand-in back end, writing a real 64 × 48 image: orange above, blue
// below.
app::BackendResult render_png(const app::GenerationJob& job) {
  auto done = app::testing::standin_render(job);
  if (!done || !job.render.filename) return done;
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_RGB24, 64, 48);
  cairo_t* cr = cairo_create(surface);
  cairo_set_source_rgb(cr, 1.0, 0.5, 0.0);
  cairo_rectangle(cr, 0, 0, 64, 24);
  cairo_fill(cr);
  cairo_set_source_rgb(cr, 0.0, 0.3, 1.0);
  cairo_rectangle(cr, 0, 24, 64, 24);
  cairo_fill(cr);
  cairo_destroy(cr);
  const auto status = cairo_surface_write_to_png(surface, job.render.filename->c_str());
  cairo_surface_destroy(surface);
  if (status != CAIRO_STATUS_SUCCESS) return std::unexpected(std::string("cannot write the image"));
  return {};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: shell_probe <snapshot.png> [args…]\n";
    return 2;
  }
  const std::string snapshot = argv[1];
  std::vector<char*> args{argv[0]};
  for (int i = 2; i < argc; ++i) args.push_back(argv[i]);

  app::StartupHooks hooks;
  app::shell::DesktopHooks desktop;
  // The update check of the start asks the test's server, or nobody.
  desktop.update.endpoint = env_or("SHELL_PROBE_UPDATES").empty() ? "http://127.0.0.1:9/update/{{target}}"
                                                                   : env_or("SHELL_PROBE_UPDATES");
  // A command that streams 10,000 numbered pieces before it answers; with
  // `untilClosed` it streams until the page that called it goes away.
  desktop.bind_commands = [](app::CommandTable& table) {
    table.bind("chat", [](app::CommandContext& ctx) -> runtime::Task<app::CommandReply> {
      auto reader = ctx.channel("reader");
      if (!reader) co_return std::unexpected(reader.error());
      if (ctx.boolean("untilClosed").value_or(false)) {
        auto send = *reader;
        auto work = [send]() {
          for (int i = 0; i < 60000; ++i) {
            if (!send("{\"i\":" + std::to_string(i) + "}")) return std::string("stream closed");
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
          }
          return std::string("stream never closed");
        };
        const std::string outcome = co_await ctx.runtime().spawn_blocking(std::move(work));
        app::say(outcome);
        co_return app::reply_string(outcome);
      }
      for (int i = 0; i < 10000; ++i) (*reader)("{\"i\":" + std::to_string(i) + "}");
      co_return app::reply_string("streamed");
    });
  };
  const std::string image = env_or("SHELL_PROBE_IMAGE");
  const std::string image_dir = image.substr(0, image.rfind('/'));
  const std::string server = env_or("SHELL_PROBE_SERVER");
  desktop.on_loaded = [snapshot, image, image_dir, server](webview::Window& window) {
    app::say("window title " + window.title() + " decorated " + (window.is_decorated() ? "yes" : "no"));
    // Calls as the page makes them; a rejected call prints its error value.
    auto call = [](const std::string& name, const std::string& args) {
      return "try { return {ok: await window.__QIRO_BRIDGE__.invoke('" + name + "', " + args +
             ")}; } catch (e) { return {err: e}; }";
    };
    std::vector<std::pair<std::string, std::string>> calls = {
        {"csp", "return (await fetch('/')).headers.get('content-security-policy');"},
        {"bridge settings", call("get_qiro_settings", "{}")},
        {"bridge refused", call("plugin:window|set_title", "{title: 'x'}")},
        {"bridge unknown", call("no_such_command", "{}")},
        {"stream",
         "const got = []; const answer = await window.__QIRO_BRIDGE__.invoke('chat', {reader: {channel: true}},"
         " (p) => got.push(p.i));"
         "return answer + ' ' + got.length + ' ' + got.every((v, i) => v === i);"},
        {"stream without channel", call("chat", "{reader: {channel: true}}")},
        // A local file through the asset scheme, as the gallery shows it.
        {"asset image", load_image("window.__QIRO_BRIDGE__.convertFileSrc(" + js_text(image) + ")")},
        {"asset step up", load_image("window.__QIRO_BRIDGE__.convertFileSrc(" +
                                     js_text(image_dir + "/../" + image_dir.substr(image_dir.rfind('/') + 1) +
                                             image.substr(image_dir.size())) + ")")},
        {"asset without key", load_image("'asset://localhost/' + encodeURIComponent(" + js_text(image) + ")")},
        // What the shell's own groups tell the page, and a granted command
        // this build has nothing behind.
        {"shell facts",
         "const ask = (name) => window.__QIRO_BRIDGE__.invoke(name);"
         "return [await ask('plugin:app|name'), await ask('plugin:app|version'), await ask('plugin:app|identifier'),"
         " await ask('plugin:os|platform'), await ask('plugin:os|family'), await ask('plugin:window|title'),"
         " await ask('plugin:window|is_decorated'), await ask('plugin:window|is_minimized')].join(' ');"},
        {"not in this build", call("plugin:dialog|save", "{}")},
        // The file chooser of the source-image controls, answered natively.
        {"chooser one " + image, call("plugin:dialog|open", "{options: {multiple: false, directory: false}}")},
        {"chooser cancel", call("plugin:dialog|open", "{options: {multiple: false, directory: false}}")},
        {"chooser several " + image,
         call("plugin:dialog|open",
              "{options: {multiple: true, title: 'Source images', filters: [{name: 'Images', extensions: ['png']}]}}")},
        // The page's update check finds the test server's offer; its
        // package carries no signature, so nothing is installed.
        {"update",
         "const bridge = window.__QIRO_BRIDGE__;"
         "const offer = await bridge.invoke('plugin:updater|check', {});"
         "const events = []; let error = null;"
         "try { await bridge.invoke('plugin:updater|download_and_install', {onEvent: {channel: true}, rid: offer.rid},"
         " (e) => events.push(e.event)); } catch (e) { error = e; }"
         "return [offer.version, offer.body, [...new Set(events)].join(','), error].join(' | ');"},
        // A frame of another origin may not read local files.
        {"asset from frame",
         "const f = document.createElement('iframe'); f.src = " + js_text(server + "/frame.html") + ";"
         "const got = new Promise((r) => window.addEventListener('message', (e) => r(e.data), {once: true}));"
         "document.body.appendChild(f); const text = await got; f.remove(); return text;"},
        // The main frame stays on the app; the link goes to the browser.
        {"navigate away",
         "location.href = " + js_text(server + "/away.html") + ";"
         "await new Promise((r) => setTimeout(r, 1500)); return location.origin;"},
        // A frame of the page's own origin has no bridge and no token; a
        // message it posts by hand is refused and never answered.
        {"frame bridge",
         "const f = document.createElement('iframe'); f.src = '/index.html';"
         "await new Promise((r) => { f.onload = r; document.body.appendChild(f); });"
         "const kind = typeof f.contentWindow.__QIRO_BRIDGE__; f.remove(); return kind;"},
        // A call forged by hand in such a frame is refused, and the refusal
        // is the reply to that frame's own message.
        {"frame message",
         "const f = document.createElement('iframe'); f.src = '/index.html';"
         "await new Promise((r) => { f.onload = r; document.body.appendChild(f); });"
         "const forged = JSON.stringify({t: '0'.repeat(64), id: '1', cmd: 'get_qiro_settings', args: '{}'});"
         "const answer = await f.contentWindow.webkit.messageHandlers.qiro.postMessage(forged);"
         "f.remove(); return answer;"},
        // A reload takes the page's streams with it: the command streaming
        // to the old page learns it and stops. The next document's own
        // calls go on.
        {"reload",
         "window.__QIRO_BRIDGE__.invoke('chat', {reader: {channel: true}, untilClosed: true}, () => {});"
         "await new Promise((r) => setTimeout(r, 300)); window.__before_reload = true; location.reload();"
         "return true;"},
        // Started a while later (see step), on the reloaded document.
        {"after reload",
         "if (window.__before_reload) return 'not reloaded';"
         "for (let i = 0; i < 100 && document.readyState !== 'complete'; ++i)"
         "  await new Promise((r) => setTimeout(r, 100));"
         "const got = []; const answer = await window.__QIRO_BRIDGE__.invoke('chat', {reader: {channel: true}},"
         " (p) => got.push(p.i));"
         "return answer + ' ' + got.length;"},
        // Give the page's first screen a moment to settle before the snapshot.
        {"page", "await new Promise((r) => setTimeout(r, 700));"
                 "return document.title + ' ' + getComputedStyle(document.documentElement).backgroundColor;"},
    };
    if (env_or("SHELL_PROBE_STEPS") == "render") {
      // Generate in the page's own form; the render shows in the gallery.
      // Under load the form can appear a while after the page has loaded:
      // each control is waited for.
      const std::string set_field =
          "const find = async (pick, what) => { for (let i = 0; i < 300; ++i) {"
          " const e = pick(); if (e) return e; await new Promise((r) => setTimeout(r, 100)); }"
          " throw new Error('no ' + what); };"
          "const set = async (selector, value) => {"
          " const e = await find(() => document.querySelector(selector), selector);"
          " e.value = value; e.dispatchEvent(new Event('input', {bubbles: true}));"
          " e.dispatchEvent(new Event('change', {bubbles: true})); };";
      calls = {
          {"generate",
           set_field + "await set('textarea[aria-label=\"Prompt\"]', 'a lighthouse at dusk');"
                       "await set('input[aria-label=\"Steps\"]', '3');"
                       // The stand-in takes the seed as its milliseconds per step.
                       "await set('input[aria-label=\"Seed\"]', '20');"
                       "const button = await find(() => [...document.querySelectorAll('button')]"
                       ".find((b) => b.textContent.trim() === 'Generate'), 'Generate');"
                       "button.click(); return true;"},
          {"gallery",
           "for (let i = 0; i < 900; ++i) {"
           "  const tile = document.querySelector('[data-testid=\"render-item\"]');"
           "  const img = tile && tile.querySelector('img');"
           "  if (img && img.complete && img.naturalWidth > 0)"
           "    return img.naturalWidth + 'x' + img.naturalHeight + ' ' + img.src.split(':')[0] + ' ' + tile.dataset.path;"
           "  await new Promise((r) => setTimeout(r, 100));"
           "}"
           "return 'no tile';"},
          {"settle", "await new Promise((r) => setTimeout(r, 700)); return true;"},
      };
    }
    if (env_or("SHELL_PROBE_STEPS") == "titlebar") {
      auto x = std::make_shared<test::XDisplay>();
      if (!x->ok()) {
        app::say("cannot open the display for X");
        window.close();
        return;
      }
      const std::string prefix = snapshot.substr(0, snapshot.rfind('.'));
      run_stages(window, std::move(x), title_bar_stages(), prefix);
      return;
    }
    if (env_or("SHELL_PROBE_STEPS") == "link") {
      // Started by a link; then waits for a later start's link.
      // With SHELL_PROBE_MINIMIZE the window is on the task bar when the
      // link comes, and tells whether it is still there afterwards.
      const std::string is_minimized =
          "const ask = () => window.__QIRO_BRIDGE__.invoke('plugin:window|is_minimized');";
      calls = {
          {"current at start", call("plugin:deep-link|get_current", "{}")},
      };
      if (!env_or("SHELL_PROBE_MINIMIZE").empty()) {
        calls.push_back({"minimized before",
                         is_minimized + "await window.__QIRO_BRIDGE__.invoke('plugin:window|minimize');"
                                        "for (let i = 0; i < 100 && !(await ask()); ++i)"
                                        "  await new Promise((r) => setTimeout(r, 100));"
                                        "return await ask();"});
      }
      calls.push_back({"listening", "window.__link = new Promise((r) => window.__QIRO_BRIDGE__.listen('deep-link://new-url', r));"
                                    "return true;"});
      calls.push_back({"link event", "return await Promise.race([window.__link,"
                                     " new Promise((r) => setTimeout(() => r('no link'), 60000))]);"});
      if (!env_or("SHELL_PROBE_MINIMIZE").empty()) {
        // A window manager restores a presented window within a moment.
        calls.push_back({"minimized after", is_minimized + "await new Promise((r) => setTimeout(r, 2000));"
                                                           "return await ask();"});
      }
      calls.push_back({"current after", call("plugin:deep-link|get_current", "{}")});
    }
    step(window, calls, snapshot);
  };
  hooks.desktop = app::shell::desktop_shell(std::move(desktop));
  // The page's default pipeline is a Diffusers one.
  hooks.configure_router = [](app::GenerationRouter& router) {
    router.set_backend(app::Backend::kDiffusers, render_png);
    router.set_backend(app::Backend::kStableDiffusion, render_png);
  };
  hooks.router.pause_scale = 0.05;
  hooks.runner = {.tick = std::chrono::milliseconds(100),
                  .no_table = std::chrono::milliseconds(100),
                  .idle = std::chrono::milliseconds(200)};
  return app::qiro_main(static_cast<int>(args.size()), args.data(), std::move(hooks));
}
