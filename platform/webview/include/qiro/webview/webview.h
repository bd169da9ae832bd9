#pragma once
// One native window holding one web view (GTK 3 + WebKitGTK 4.1). The layer
// knows nothing of the program: it serves a custom URI scheme from a
// handler, hands every message the page posts to a handler, and runs
// scripts in the page. Everything here must be called on the thread that
// called `Window::create` (the GTK main thread) unless a method says
// otherwise.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace qiro::webview {

// Opens the display. Must be called once, on the main thread, before
// anything else of this layer; fails with a reason when no display can be
// opened (no X server or Wayland compositor reachable).
std::expected<void, std::string> init_display();

// The answer to one request of a custom scheme: `body`, or, when `file` is
// set, that file's bytes read as the page takes them (a file that cannot be
// opened by then is answered 404).
struct SchemeResponse {
  int status = 200;
  std::string mime;
  std::string body;
  std::string file;
  std::vector<std::pair<std::string, std::string>> headers;
};

// One request of a custom scheme. `origin` and `referer` are the request's
// headers of those names (empty when absent); `page_uri` is the main
// frame's URI when the request was made.
struct SchemeRequest {
  std::string uri;
  std::string method;
  std::string origin;
  std::string referer;
  std::string page_uri;
};

// A custom URI scheme and the handler that answers its requests, on the
// main thread.
struct CustomScheme {
  std::string name;
  std::function<SchemeResponse(const SchemeRequest&)> handler;
};

// A message posted by the page through `window.webkit.messageHandlers.<name>`.
// `page_uri` is the main frame's URI when the message arrived. Posting
// gives the page a promise, which `reply` resolves with a string; call it
// at most once, from any thread (it is queued onto the main thread, after
// anything already queued there by `eval`). A message dropped unanswered
// resolves it with `undefined`.
struct ScriptMessage {
  std::string body;
  std::string page_uri;
  std::function<void(std::string text)> reply;
};

struct WindowOptions {
  std::string title;
  int width = 800;
  int height = 600;
  int min_width = 0;
  bool maximized = false;
  bool decorated = true;
  // The custom schemes the page may load from. They are registered once
  // per process: the first window's handlers serve every later one.
  std::vector<CustomScheme> schemes;
  // The page loaded at start.
  std::string start_uri;
  // Script run at document start in the top frame only.
  std::string user_script;
  // The name of the script-message handler the page posts to.
  std::string message_handler;
  std::function<void(const ScriptMessage&)> on_message;
  // The origin the main frame must stay on ("scheme://host"): a request to
  // open a new window, or a main-frame navigation to any other origin, is
  // refused and its URI handed to `on_foreign_navigation` instead.
  std::string page_origin;
  std::function<void(const std::string& uri)> on_foreign_navigation;
  // Called once the first page has finished loading.
  std::function<void()> on_loaded;
  // Called on the main thread each time the main frame commits a new
  // document (the first page, a reload, a navigation): the page before it,
  // and whatever it was waiting for, is gone. Script messages of the new
  // document arrive after this call.
  std::function<void()> on_new_document;
};

// What the window manager has made of the window, as GTK last heard it.
// Size and position are the window's own, without any frame, in logical
// pixels.
struct WindowState {
  bool maximized = false;
  bool minimized = false;
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
};

// A file chooser over the window.
struct FileDialogOptions {
  std::string title;
  // Several files (or folders) may be chosen.
  bool multiple = false;
  // Folders are chosen instead of files.
  bool directory = false;
  // The folder the chooser opens in (or a file in it); empty for the
  // toolkit's default.
  std::string default_path;
  // Named sets of file-name extensions ("png", without the dot); the first
  // set applies at first. None: every file.
  std::vector<std::pair<std::string, std::vector<std::string>>> filters;
};

class Window {
 public:
  // Creates and shows the window. `init_display` must have succeeded.
  static std::unique_ptr<Window> create(WindowOptions options);
  virtual ~Window() = default;

  // Runs `script` in the page's main frame, fire and forget. Thread-safe:
  // from another thread the call is queued onto the main thread.
  virtual void eval(std::string script) = 0;
  // Runs `body` as the body of an async function in the page's main frame
  // and hands the awaited result, as JSON text, or the error message to
  // `done` on the main thread.
  virtual void call_async(std::string body,
                          std::function<void(std::expected<std::string, std::string>)> done) = 0;
  // Snapshot of the visible part of the page written as a PNG file;
  // `done` receives the outcome on the main thread.
  virtual void snapshot_png(std::string path, std::function<void(std::expected<void, std::string>)> done) = 0;

  // Shows a modal file chooser over the window; `done` receives the chosen
  // absolute paths on the main thread, none when the user cancels.
  virtual void choose_files(FileDialogOptions options, std::function<void(std::vector<std::string>)> done) = 0;

  virtual void minimize() = 0;
  // Brings the window to the front and gives it the focus.
  virtual void present() = 0;
  virtual void toggle_maximize() = 0;
  // Starts moving the window with the pointer, as a drag on a title bar.
  virtual void start_drag() = 0;
  virtual bool is_decorated() const = 0;
  virtual WindowState state() const = 0;
  virtual std::string title() const = 0;
  // Closes the window and ends `run`. Thread-safe.
  virtual void close() = 0;
  // Runs the event loop until the window is closed.
  virtual void run() = 0;
};

// Queues `task` onto the main thread. Thread-safe.
void post_to_main(std::function<void()> task);

// Whether the caller runs on the main thread, inside its event loop.
bool on_main_thread();

}  // namespace qiro::webview
