#include "shell/shell.h"

#include <spawn.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>
#include <variant>

#include <fmt/format.h>

#include "handlers/handlers.h"
#include "lib/cli.h"
#include "lib/console.h"
#include "lib/debug_format.h"
#include "qiro/json/reader.h"
#include "qiro/json/writer.h"
#include "qiro/net/http.h"
#include "qiro/net/url.h"
#include "shell/assets.h"

namespace qiro::app::shell {

namespace {

// Hosts the policy names beside the page's own origin.
constexpr std::string_view kServiceOrigin = "https://api.qiro.app";
constexpr std::string_view kFontFileOrigin = "https://fonts.gstatic.com";
constexpr std::string_view kFontStyleOrigin = "https://fonts.googleapis.com";
constexpr std::string_view kIpcHttpOrigin = "http://ipc.localhost";
constexpr std::string_view kAssetHttpOrigin = "http://asset.localhost";

// The shell's and its plugins' commands granted to the app's own page in
// the main window, by group: "plugin:<group>|<command>". Every other
// "plugin:" command is refused; of the window's commands that change the
// window only the title bar's are granted.
constexpr std::pair<std::string_view, std::string_view> kGrantedShellCommands[] = {
    {"app", "bundle_type identifier name register_listener remove_listener supports_multiple_windows version"},
    {"deep-link", "get_current is_registered register unregister"},
    {"dialog", "message open save"},
    {"event", "emit emit_to listen unlisten"},
    {"fs",
     "copy_file create exists fstat ftruncate lstat mkdir open read read_dir read_file read_text_file "
     "read_text_file_lines read_text_file_lines_next remove rename seek size stat truncate unwatch watch write "
     "write_file write_text_file"},
    {"image", "from_bytes from_path new rgba size"},
    {"menu",
     "append create_default get insert is_checked is_enabled items new popup prepend remove remove_at "
     "set_accelerator set_as_app_menu set_as_help_menu_for_nsapp set_as_window_menu set_as_windows_menu_for_nsapp "
     "set_checked set_enabled set_icon set_text text"},
    {"os", "arch exe_extension family locale os_type platform version"},
    {"path", "basename dirname extname is_absolute join normalize resolve resolve_directory"},
    {"process", "exit restart"},
    {"resources", "close"},
    {"shell", "open"},
    {"tray",
     "get_by_id new remove_by_id set_icon set_icon_as_template set_icon_with_as_template set_menu "
     "set_show_menu_on_left_click set_temp_dir_path set_title set_tooltip set_visible"},
    {"updater", "check download download_and_install install"},
    {"window",
     "activity_name available_monitors close current_monitor cursor_position get_all_windows inner_position "
     "inner_size internal_toggle_maximize is_always_on_top is_closable is_decorated is_enabled is_focused "
     "is_fullscreen is_maximizable is_maximized is_minimizable is_minimized is_resizable is_visible minimize "
     "monitor_from_point outer_position outer_size primary_monitor scale_factor scene_identifier start_dragging "
     "theme title toggle_maximize"},
};

bool is_granted(std::string_view name) {
  if (!name.starts_with("plugin:")) return false;
  const std::string_view rest = name.substr(7);
  const size_t bar = rest.find('|');
  if (bar == std::string_view::npos) return false;
  const std::string_view group = rest.substr(0, bar);
  const std::string_view command = rest.substr(bar + 1);
  if (command.empty() || command.find(' ') != std::string_view::npos) return false;
  for (const auto& [granted_group, commands] : kGrantedShellCommands) {
    if (granted_group != group) continue;
    for (size_t at = 0; at <= commands.size();) {
      const size_t end = std::min(commands.find(' ', at), commands.size());
      if (commands.substr(at, end - at) == command) return true;
      at = end + 1;
    }
  }
  return false;
}

// Compared in full whatever the first difference, so timing shows nothing.
bool same_secret(std::string_view given, std::string_view secret) {
  if (given.size() != secret.size() || secret.empty()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < secret.size(); ++i) diff |= static_cast<unsigned char>(given[i] ^ secret[i]);
  return diff == 0;
}

bool is_digits(std::string_view text) {
  if (text.empty() || text.size() > 15) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// The page's path, without query or fragment, when `uri` is on the app's
// origin.
std::optional<std::string_view> page_path(std::string_view uri) {
  if (!uri.starts_with(kPageOrigin)) return std::nullopt;
  std::string_view rest = uri.substr(kPageOrigin.size());
  if (rest.empty()) return "/";
  if (rest.front() != '/') return std::nullopt;
  return rest.substr(0, rest.find_first_of("?#"));
}

webview::SchemeResponse plain(int status, std::string text) {
  return {.status = status, .mime = "text/plain; charset=utf-8", .body = std::move(text)};
}

// The page's promise of one call: resolved with "o" or "e" (answer or
// failure) followed by the answer's JSON.
using Reply = std::function<void(std::string)>;

// Answers of the page's commands, the pieces of streamed answers and the
// events all go to the page through here, in one queue: scripts run in the
// page and answers reach their calls in the order they were queued,
// whatever thread queued them, so a call's pieces always arrive before its
// answer. Scripts queued while the main thread is busy go to the page as
// one batch. Anything queued after the window has closed is dropped.
class Outbox : public std::enable_shared_from_this<Outbox> {
 public:
  void attach(webview::Window* window) {
    std::lock_guard lock(mutex_);
    window_ = window;
    if (!window_) {
      pending_.clear();
      answers_.clear();
    }
  }
  void eval(std::string_view script) {
    std::lock_guard lock(mutex_);
    if (!window_) return;
    pending_ += script;
    // Each script is one statement; a failure in one does not stop the
    // rest of its batch from running.
    pending_ += ";\n";
    schedule();
  }
  void settle(const Reply& reply, bool ok, std::string_view json) {
    std::string text;
    text.reserve(json.size() + 1);
    text += ok ? 'o' : 'e';
    text += json;
    {
      std::lock_guard lock(mutex_);
      if (!window_ || !reply) return;
      answers_.push_back({std::exchange(pending_, {}), reply, std::move(text)});
      if (!webview::on_main_thread()) {
        schedule();
        return;
      }
    }
    // On the main thread the answer goes to the page at once, after
    // everything queued before it.
    flush();
  }
  // Each document the window loads is one generation: the streams a page
  // opened close when the next document replaces it, or the window goes.
  void new_document() {
    std::lock_guard lock(mutex_);
    ++document_;
    // Scripts queued for the page that went would reach the new one, whose
    // calls reuse the same ids.
    pending_.clear();
    for (Answer& answer : answers_) answer.scripts_before.clear();
  }
  uint64_t document() {
    std::lock_guard lock(mutex_);
    return document_;
  }
  // A piece for the stream `id` opened by `document`; false, and dropped,
  // once that document is gone.
  bool stream(const std::string& id, std::string_view json, uint64_t document) {
    {
      std::lock_guard lock(mutex_);
      if (!window_ || document != document_) return false;
    }
    eval(fmt::format("window.__QIRO_IPC__&&window.__QIRO_IPC__.stream({},{})", id, js_string(json)));
    return true;
  }
  void emit(std::string_view event, std::string_view json) {
    eval(fmt::format("window.__QIRO_IPC__&&window.__QIRO_IPC__.emit({},{})", js_string(event), js_string(json)));
  }

 private:
  // An answer, and the scripts queued before it.
  struct Answer {
    std::string scripts_before;
    Reply reply;
    std::string text;
  };

  // With the mutex held.
  void schedule() {
    if (scheduled_) return;
    scheduled_ = true;
    webview::post_to_main([self = shared_from_this()] { self->flush(); });
  }

  // On the main thread.
  void flush() {
    std::vector<Answer> answers;
    std::string batch;
    webview::Window* window = nullptr;
    {
      std::lock_guard lock(mutex_);
      answers.swap(answers_);
      batch.swap(pending_);
      scheduled_ = false;
      window = window_;
    }
    if (!window) return;
    for (auto& answer : answers) {
      if (!answer.scripts_before.empty()) window->eval(std::move(answer.scripts_before));
      answer.reply(std::move(answer.text));
    }
    if (!batch.empty()) window->eval(std::move(batch));
  }

  std::mutex mutex_;
  webview::Window* window_ = nullptr;
  std::string pending_;
  std::vector<Answer> answers_;
  bool scheduled_ = false;
  uint64_t document_ = 0;
};

// The current deep link: the last one accepted, at start or from a later
// start's hand-over.
class DeepLinks {
 public:
  void set(std::string url) {
    std::lock_guard lock(mutex_);
    current_ = std::move(url);
  }
  std::optional<std::string> current() const {
    std::lock_guard lock(mutex_);
    return current_;
  }

 private:
  mutable std::mutex mutex_;
  std::optional<std::string> current_;
};

// What the shell holds from the single-instance guard to the window's end.
struct ShellState {
  std::vector<std::string> process_args;
  std::unique_ptr<SingleInstance> guard;

  // A stop asked for from any thread: the open window closes; a window
  // that opens later closes at once.
  void request_stop() {
    std::lock_guard lock(mutex);
    stop_requested = true;
    if (window) window->close();
  }
  void attach(webview::Window* opened) {
    std::lock_guard lock(mutex);
    window = opened;
    if (window && stop_requested) window->close();
  }

  std::mutex mutex;
  bool stop_requested = false;
  webview::Window* window = nullptr;
};

// A later start's hand-over, on the main thread: its deep link reaches
// the page. The window stays where the user left it (not raised, not
// restored from the task bar): the link changes what the page shows.
void on_second_instance(DeepLinks& links, Outbox& outbox, const HandOver& hand_over) {
  if (auto url = deep_link_of(hand_over.args)) {
    links.set(*url);
    std::string payload;
    json::Writer w(payload);
    w.begin_array();
    w.string(*url);
    w.end_array();
    outbox.emit(kDeepLinkEvent, payload);
    say("deep link URLs: " + debug_list({*url}));
  }
  say("a new app instance was opened with " + debug_list(mask_secret_args(hand_over.args)) +
      " and the deep link event was already triggered");
}

// The page's side of self-update: offers found by "check", kept by their
// handle until "download_and_install" takes one.
class UpdatePlugin {
 public:
  UpdatePlugin(runtime::Runtime& rt, std::shared_ptr<const Updater> updater)
      : rt_(&rt), updater_(std::move(updater)) {}

  const std::shared_ptr<const Updater>& updater() const { return updater_; }

  void check(Reply reply, std::shared_ptr<Outbox> outbox) {
    rt_->spawn(check_task(this, std::move(reply), std::move(outbox)));
  }
  void download_and_install(Reply reply, std::string args_json, StreamSink events, std::shared_ptr<Outbox> outbox) {
    rt_->spawn(install_task(this, std::move(reply), std::move(args_json), std::move(events), std::move(outbox)));
  }

 private:
  static runtime::Task<void> check_task(UpdatePlugin* self, Reply reply, std::shared_ptr<Outbox> outbox) {
    auto offer = co_await self->updater_->check();
    if (!offer) {
      outbox->settle(reply, false, failure_answer(offer.error()).json);
      co_return;
    }
    if (!*offer) {
      outbox->settle(reply, true, "null");
      co_return;
    }
    uint64_t rid = 0;
    {
      std::lock_guard lock(self->mutex_);
      rid = ++self->next_rid_;
      self->offers_[rid] = **offer;
    }
    const UpdateOffer& o = **offer;
    std::string json;
    json::Writer w(json);
    w.begin_object();
    w.key("rid");
    w.u64(rid);
    w.key("available");
    w.boolean(true);
    w.key("currentVersion");
    w.string(o.current_version);
    w.key("version");
    w.string(o.version);
    w.key("date");
    w.string(o.date);
    w.key("body");
    w.string(o.body);
    w.key("rawJson");
    auto raw = json::parse(o.raw_json);
    if (raw) {
      w.value(*raw);
    } else {
      w.null();
    }
    w.end_object();
    outbox->settle(reply, true, json);
  }

  static runtime::Task<void> install_task(UpdatePlugin* self, Reply reply, std::string args_json,
                                          StreamSink events, std::shared_ptr<Outbox> outbox) {
    std::optional<UpdateOffer> offer;
    if (auto args = json::parse(args_json.empty() ? "{}" : args_json); args && args->is_object()) {
      const json::Value* rid = args->find("rid");
      auto number = rid ? rid->as_number() : std::nullopt;
      std::lock_guard lock(self->mutex_);
      if (number && number->kind == json::NumberKind::kUnsigned) {
        if (auto found = self->offers_.find(number->u); found != self->offers_.end()) offer = found->second;
      }
    }
    if (!offer) {
      outbox->settle(reply, false, failure_answer("No update offer with this handle; check again").json);
      co_return;
    }
    auto send = [&events](std::string piece) {
      if (events) events(std::move(piece));
    };
    bool started = false;
    auto start = [&](std::optional<uint64_t> total) {
      if (started) return;
      started = true;
      send(total ? fmt::format(R"({{"event":"Started","data":{{"contentLength":{}}}}})", *total)
                 : std::string(R"({"event":"Started","data":{}})"));
    };
    auto on_chunk = [&](uint64_t length, std::optional<uint64_t> total) {
      start(total);
      send(fmt::format(R"({{"event":"Progress","data":{{"chunkLength":{}}}}})", length));
    };
    auto on_finished = [&] {
      start(std::nullopt);
      send(R"({"event":"Finished"})");
    };
    auto package = co_await self->updater_->download(*offer, on_chunk, on_finished);
    if (!package) {
      outbox->settle(reply, false, failure_answer(package.error()).json);
      co_return;
    }
    if (auto installed = self->updater_->install(std::move(*package)); !installed) {
      outbox->settle(reply, false, failure_answer(installed.error()).json);
      co_return;
    }
    outbox->settle(reply, true, "null");
  }

  runtime::Runtime* rt_;
  std::shared_ptr<const Updater> updater_;
  std::mutex mutex_;
  uint64_t next_rid_ = 0;
  std::map<uint64_t, UpdateOffer> offers_;
};

// What the app and os groups tell about the program and the system.
std::optional<std::string> program_fact(std::string_view name) {
  if (name == "plugin:app|name") return "QIRO";
  if (name == "plugin:app|version") return kProgramVersion;
  if (name == "plugin:app|identifier") return std::string(kAppIdentifier);
  if (name == "plugin:os|platform" || name == "plugin:os|os_type") return "linux";
  if (name == "plugin:os|family") return "unix";
  if (name == "plugin:os|exe_extension") return "";
  if (name == "plugin:os|arch" || name == "plugin:os|version") {
    struct utsname system {};
    if (::uname(&system) != 0) return std::nullopt;
    return name.ends_with("arch") ? system.machine : system.release;
  }
  return std::nullopt;
}

// The chooser the page asks for with "plugin:dialog|open": its arguments'
// `options` (title, multiple, directory, defaultPath, filters of {name,
// extensions}). Members of the wrong kind are ignored.
webview::FileDialogOptions file_dialog_options(std::string_view args_json) {
  webview::FileDialogOptions options;
  auto args = json::parse(args_json.empty() ? "{}" : args_json);
  const json::Value* given = args && args->is_object() ? args->find("options") : nullptr;
  if (!given || !given->is_object()) return options;
  auto flag = [&](std::string_view key) {
    const json::Value* v = given->find(key);
    const bool* b = v ? v->as_bool() : nullptr;
    return b && *b;
  };
  auto text = [&](const json::Value* v) { return std::string(v ? v->as_string().value_or("") : ""); };
  options.multiple = flag("multiple");
  options.directory = flag("directory");
  options.title = text(given->find("title"));
  options.default_path = text(given->find("defaultPath"));
  if (const json::Value* filters = given->find("filters"); filters && filters->as_array()) {
    for (const json::Value& filter : *filters->as_array()) {
      if (!filter.is_object()) continue;
      std::vector<std::string> extensions;
      if (const json::Value* list = filter.find("extensions"); list && list->as_array()) {
        for (const json::Value& e : *list->as_array()) {
          if (auto ext = e.as_string(); ext && !ext->empty()) extensions.emplace_back(*ext);
        }
      }
      if (!extensions.empty()) options.filters.emplace_back(text(filter.find("name")), std::move(extensions));
    }
  }
  return options;
}

void run_shell_command(webview::Window& window, const BridgeCall& call, const Reply& reply,
                       const std::shared_ptr<Outbox>& outbox_ptr,
                       const DeepLinks& links, UpdatePlugin* updates) {
  Outbox& outbox = *outbox_ptr;
  const std::string& name = call.name;
  const bool update_command = name == "plugin:updater|check" || name == "plugin:updater|download_and_install" ||
                              name == "plugin:process|restart";
  if (update_command) {
    if (!updates) {
      outbox.settle(reply, false, failure_answer("Updates are not available in this start").json);
    } else if (name == "plugin:updater|check") {
      updates->check(reply, outbox_ptr);
    } else if (name == "plugin:updater|download_and_install") {
      StreamSink events;
      if (call.streams) {
        events = [outbox_ptr, id = call.id, document = outbox.document()](std::string piece) {
          return outbox_ptr->stream(id, piece, document);
        };
      }
      updates->download_and_install(reply, call.args_json, std::move(events), outbox_ptr);
    } else {
      // Restarting replaces this process; the page is gone with it.
      outbox.settle(reply, true, "null");
      updates->updater()->restart();
    }
    return;
  }
  if (name == "plugin:deep-link|get_current") {
    std::string answer = "null";
    if (auto url = links.current()) {
      answer.clear();
      json::Writer w(answer);
      w.begin_array();
      w.string(*url);
      w.end_array();
    }
    outbox.settle(reply, true, answer);
    return;
  }
  if (name == "plugin:dialog|open") {
    // The chosen path, or all of them when several may be chosen; null
    // when the user cancels.
    const webview::FileDialogOptions options = file_dialog_options(call.args_json);
    const bool multiple = options.multiple;
    window.choose_files(options, [outbox_ptr, reply, multiple](std::vector<std::string> chosen) {
      std::string answer;
      json::Writer w(answer);
      if (chosen.empty()) {
        w.null();
      } else if (!multiple) {
        w.string(chosen.front());
      } else {
        w.begin_array();
        for (const auto& path : chosen) w.string(path);
        w.end_array();
      }
      outbox_ptr->settle(reply, true, answer);
    });
    return;
  }
  if (name == "plugin:window|minimize") {
    window.minimize();
  } else if (name == "plugin:window|toggle_maximize" || name == "plugin:window|internal_toggle_maximize") {
    window.toggle_maximize();
  } else if (name == "plugin:window|start_dragging") {
    window.start_drag();
  } else if (name == "plugin:window|close") {
    outbox.settle(reply, true, "null");
    window.close();
    return;
  } else if (name == "plugin:window|is_maximized" || name == "plugin:window|is_minimized" ||
             name == "plugin:window|is_decorated") {
    const webview::WindowState state = window.state();
    const bool yes = name.ends_with("maximized") ? state.maximized
                     : name.ends_with("minimized") ? state.minimized
                                                   : window.is_decorated();
    outbox.settle(reply, true, yes ? "true" : "false");
    return;
  } else if (name == "plugin:window|title") {
    std::string json;
    json::append_string(json, window.title());
    outbox.settle(reply, true, json);
    return;
  } else if (auto fact = program_fact(name)) {
    std::string json;
    json::append_string(json, *fact);
    outbox.settle(reply, true, json);
    return;
  } else {
    // Granted, but this build carries nothing behind it.
    outbox.settle(reply, false, failure_answer(fmt::format("{} is not available in this build", name)).json);
    return;
  }
  outbox.settle(reply, true, "null");
}

// The updater of this start: it replaces the running program's file and
// restarts it with the same arguments.
std::shared_ptr<const Updater> make_updater(runtime::Runtime& rt, const UpdateConfig& config,
                                            std::vector<std::string> process_args) {
  auto client = net::Client::create(rt.executor());
  std::error_code error;
  const std::string program = std::filesystem::read_symlink("/proc/self/exe", error).string();
  if (!client || error) {
    say_error("The update check cannot start: " + (client ? error.message() : client.error().message));
    return nullptr;
  }
  auto restart = [program, args = std::move(process_args)] {
    std::vector<char*> argv;
    for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    if (argv.empty()) argv.push_back(const_cast<char*>(program.c_str()));
    argv.push_back(nullptr);
    ::execv(program.c_str(), argv.data());
    say_error(fmt::format("Cannot restart {}: {}", program, std::strerror(errno)));
  };
  return std::make_shared<const Updater>(std::move(*client), config, program, std::move(restart));
}

int run_window(runtime::Runtime& rt, std::shared_ptr<SharedState> state, const DesktopHooks& hooks,
               ShellState& shell) {
  auto table = std::make_shared<CommandTable>();
  bind_all_commands(*table);
  if (hooks.bind_commands) hooks.bind_commands(*table);
  auto dispatcher = std::make_shared<CommandDispatcher>(rt, std::move(table), std::move(state));
  auto outbox = std::make_shared<Outbox>();
  auto links = std::make_shared<DeepLinks>();
  // A link the program was started with is kept for the page to ask for.
  if (auto url = deep_link_of(shell.process_args)) links->set(*url);
  const std::string token = new_launch_token();

  const std::string local_file_key = new_launch_token();
  webview::WindowOptions options = main_window_options(local_file_key);
  options.user_script = bridge_script(token, local_file_key);
  webview::Window* window_ptr = nullptr;
  // The updater of this start, shared by its update run and the page.
  auto updater = make_updater(rt, hooks.update, shell.process_args);
  auto updates = updater ? std::make_unique<UpdatePlugin>(rt, updater) : nullptr;
  options.on_message = [&, dispatcher, outbox](const webview::ScriptMessage& message) {
    auto call = check_bridge_message(message, token);
    if (!call) {
      if (!call.error().id.empty()) outbox->settle(message.reply, false, failure_answer(call.error().text).json);
      return;
    }
    if (call->name.starts_with("plugin:")) {
      run_shell_command(*window_ptr, *call, message.reply, outbox, *links, updates.get());
      return;
    }
    auto payload = CommandPayload::from_json_text(call->args_json);
    if (!payload) {
      outbox->settle(message.reply, false, failure_answer(payload.error()).json);
      return;
    }
    StreamSink sink;
    const uint64_t document = outbox->document();
    if (call->streams) {
      sink = [outbox, id = call->id, document](std::string piece) { return outbox->stream(id, piece, document); };
    }
    // Quick reads are answered right here on the main thread, which hands
    // the answer to the page: no hop to a worker and back.
    dispatcher->invoke_in_place({.name = call->name,
                                 .payload = std::move(*payload),
                                 .respond = [outbox, reply = message.reply](CommandAnswer answer) {
                                   outbox->settle(reply, answer.ok, answer.json);
                                 },
                                 .stream = std::move(sink)});
  };
  options.on_new_document = [outbox] { outbox->new_document(); };
  options.on_foreign_navigation = [](const std::string& uri) {
    // Links that leave the app open in the user's browser; the URI is one
    // argument of the opener, never read by a shell.
    if (!uri.starts_with("https://") && !uri.starts_with("http://")) return;
    pid_t pid = 0;
    char* argv[] = {const_cast<char*>("xdg-open"), const_cast<char*>(uri.c_str()), nullptr};
    if (posix_spawnp(&pid, "xdg-open", nullptr, nullptr, argv, environ) == 0) {
      std::thread([pid] { waitpid(pid, nullptr, 0); }).detach();
    }
  };
  options.on_loaded = [&] {
    // The program checks for an update once per start, beside everything
    // else; it ends the process only to restart it updated.
    if (updater) rt.spawn(app_update(updater));
    if (hooks.on_loaded) hooks.on_loaded(*window_ptr);
  };
  auto window = webview::Window::create(std::move(options));
  window_ptr = window.get();
  outbox->attach(window_ptr);
  shell.attach(window_ptr);
  if (shell.guard) {
    shell.guard->listen([links, outbox](HandOver hand_over) {
      webview::post_to_main([links, outbox, hand_over = std::move(hand_over)] {
        on_second_instance(*links, *outbox, hand_over);
      });
    });
  }
  window->run();
  // The event loop has ended: nothing posted from now on runs. An update
  // still downloading stops here, and nothing is installed or restarted
  // while the program ends.
  if (updater) updater->stop();
  shell.attach(nullptr);
  if (shell.guard) shell.guard->listen([](HandOver) {});
  outbox->attach(nullptr);
  return kExitOk;
}

}  // namespace

webview::WindowOptions main_window_options(std::string local_file_key) {
  webview::WindowOptions options;
  options.title = "QIRO";
  options.width = 800;
  options.height = 600;
  options.min_width = 640;
  options.maximized = true;
  options.decorated = false;
  options.start_uri = std::string(kPageOrigin) + "/index.html";
  options.page_origin = std::string(kPageOrigin);
  options.message_handler = std::string(kMessageHandler);
  options.schemes.push_back({.name = std::string(kPageScheme), .handler = &serve_embedded});
  options.schemes.push_back(
      {.name = std::string(kAssetScheme),
       .handler = [folders = app_folders(), key = std::move(local_file_key)](const webview::SchemeRequest& request) {
         return serve_local_file(request, asset_scope(), folders, key);
       }});
  return options;
}

std::string content_security_policy() {
  const std::string self_origin(kPageOrigin);
  // The hashes of the embedded script files join the script directive.
  std::string scripts = "'self'";
  for (std::string_view hash : script_hash_sources()) {
    scripts += ' ';
    scripts += hash;
  }
  return fmt::format(
      "default-src 'self' ipc: {ipc} {svc} http: https:; "
      "connect-src 'self' ipc: {ipc} https: http: ws: wss:; "
      "font-src {fontfile} {self}; "
      "frame-src 'self' {svc} https: http:; "
      "img-src 'self' asset: {asset} blob: data: https: http:; "
      "media-src 'self' asset: {asset} blob: data: https: http:; "
      "script-src {scripts}; "
      "style-src 'unsafe-inline' 'self' {fontstyle}",
      fmt::arg("ipc", kIpcHttpOrigin), fmt::arg("svc", kServiceOrigin), fmt::arg("fontfile", kFontFileOrigin),
      fmt::arg("self", self_origin), fmt::arg("asset", kAssetHttpOrigin), fmt::arg("fontstyle", kFontStyleOrigin),
      fmt::arg("scripts", scripts));
}

webview::SchemeResponse serve_embedded(const webview::SchemeRequest& request) {
  auto path = page_path(request.uri);
  if (!path) return plain(403, "Only the app's own pages are served here.");
  if (request.method != "GET" && request.method != "HEAD") return plain(405, "Method not allowed");
  const EmbeddedAsset* asset = find_asset(*path);
  if (!asset) return plain(404, fmt::format("Not found: {}", *path));
  auto body = brotli_decompress({asset->data, asset->size}, asset->raw_size);
  if (!body) return plain(500, body.error());
  webview::SchemeResponse response{.status = 200, .mime = asset->mime, .body = std::move(*body)};
  response.headers.emplace_back("X-Content-Type-Options", "nosniff");
  if (std::string_view(asset->mime).starts_with("text/html")) {
    response.headers.emplace_back("Content-Security-Policy", content_security_policy());
  }
  return response;
}

std::expected<std::string, std::string> local_file_path(std::string_view uri, std::string_view key) {
  const std::string prefix = std::string(kAssetOrigin) + "/";
  if (!uri.starts_with(prefix)) return std::unexpected("not a local file address");
  std::string_view rest = uri.substr(prefix.size());
  const size_t slash = rest.find('/');
  if (key.empty() || slash == std::string_view::npos || !same_secret(rest.substr(0, slash), key)) {
    return std::unexpected("not an address this window gave out");
  }
  rest = rest.substr(slash + 1);
  rest = rest.substr(0, rest.find_first_of("?#"));
  std::string path;
  for (size_t i = 0; i < rest.size(); ++i) {
    if (rest[i] != '%') {
      path += rest[i];
      continue;
    }
    auto hex = [](char c) -> int {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      if (c >= 'A' && c <= 'F') return c - 'A' + 10;
      return -1;
    };
    const int h = i + 1 < rest.size() ? hex(rest[i + 1]) : -1;
    const int l = i + 2 < rest.size() ? hex(rest[i + 2]) : -1;
    if (h < 0 || l < 0) return std::unexpected("a broken percent escape");
    path += static_cast<char>(h * 16 + l);
    i += 2;
  }
  return normalise_path(path);
}

webview::SchemeResponse serve_local_file(const webview::SchemeRequest& request, const PathScope& scope,
                                         const AppFolders& folders, std::string_view key) {
  // Only the app's own page loads local files: a frame or page of any
  // other origin is refused, whatever it names.
  const bool own_page = page_path(request.page_uri).has_value();
  const bool own_origin = request.origin.empty() || request.origin == kPageOrigin;
  const bool own_referer = request.referer.empty() || page_path(request.referer).has_value();
  if (!own_page || !own_origin || !own_referer) return plain(403, "Local files are shown only to the app's own page.");
  if (request.method != "GET" && request.method != "HEAD") return plain(405, "Method not allowed");
  auto path = local_file_path(request.uri, key);
  if (!path) return plain(403, fmt::format("Refused: {}", path.error()));
  if (!in_scope(scope, folders, *path)) return plain(403, "Refused: the path is outside the allowed folders");
  struct stat info {};
  if (::stat(path->c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return plain(404, "Not found");
  webview::SchemeResponse response{.status = 200, .mime = std::string(local_file_mime(*path)), .file = *path};
  response.headers.emplace_back("X-Content-Type-Options", "nosniff");
  // The page's own reads (fetch, canvas) are cross-origin; only its origin
  // is named, never "*".
  if (request.origin == kPageOrigin) {
    response.headers.emplace_back("Access-Control-Allow-Origin", std::string(kPageOrigin));
    response.headers.emplace_back("Vary", "Origin");
  }
  return response;
}

std::string_view local_file_mime(std::string_view path) {
  const size_t dot = path.rfind('.');
  const size_t slash = path.rfind('/');
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) {
    return "application/octet-stream";
  }
  std::string ext(path.substr(dot + 1));
  for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {"png", "image/png"},   {"jpg", "image/jpeg"},       {"jpeg", "image/jpeg"}, {"webp", "image/webp"},
      {"gif", "image/gif"},   {"bmp", "image/bmp"},        {"tif", "image/tiff"},  {"tiff", "image/tiff"},
      {"avif", "image/avif"}, {"mp4", "video/mp4"},        {"webm", "video/webm"}, {"mov", "video/quicktime"},
      {"json", "application/json"}, {"txt", "text/plain; charset=utf-8"},
  };
  for (const auto& [known, mime] : kTypes) {
    if (known == ext) return mime;
  }
  return "application/octet-stream";
}

std::string js_string(std::string_view text) {
  std::string json;
  json::append_string(json, text);
  // A JSON string is a script string literal too; "<" is escaped as well so
  // that no answer can close a script element, and U+2028/U+2029 because
  // older script parsers end a line there.
  std::string out;
  out.reserve(json.size());
  for (size_t i = 0; i < json.size(); ++i) {
    const char c = json[i];
    if (c == '<') {
      out += "\\u003c";
    } else if (c == '\xe2' && i + 2 < json.size() && json[i + 1] == '\x80' &&
               (json[i + 2] == '\xa8' || json[i + 2] == '\xa9')) {
      out += json[i + 2] == '\xa8' ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

std::string bridge_script(std::string_view token, std::string_view local_file_key) {
  // Runs before the page's own scripts. The token lives only in this
  // closure; frames of other origins cannot reach it, and the native side
  // checks the page's origin as well.
  return fmt::format(R"JS((() => {{
  if (window.top !== window || location.origin !== {origin}) return;
  const token = {token};
  const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers[{handler}];
  if (!handler) return;
  const streams = new Map();
  const listeners = new Map();
  let next = 1;
  const parse = (text) => {{
    try {{ return JSON.parse(text); }} catch (e) {{ return text; }}
  }};
  // The native side answers a call as the reply to its message: "o" (an
  // answer) or "e" (a failure), then the JSON of the value.
  const post = async (name, args, onPiece) => {{
    const id = next++;
    try {{
      const message = {{ t: token, id: String(id), cmd: String(name), args: JSON.stringify(args ?? {{}}) }};
      if (typeof onPiece === "function") {{
        streams.set(id, onPiece);
        message.s = true;
      }}
      const text = await handler.postMessage(JSON.stringify(message));
      if (typeof text !== "string") throw new Error("Command " + name + " was not answered");
      const value = parse(text.slice(1));
      if (text[0] !== "o") throw value;
      return value;
    }} finally {{
      streams.delete(id);
    }}
  }};
  Object.defineProperty(window, "__QIRO_IPC__", {{ value: Object.freeze({{
    stream(id, text) {{
      const onPiece = streams.get(id);
      if (!onPiece) return;
      try {{ onPiece(parse(text)); }} catch (e) {{ console.error(e); }}
    }},
    emit(event, text) {{
      const payload = parse(text);
      for (const h of listeners.get(event) ?? []) {{
        try {{ h(payload); }} catch (e) {{ console.error(e); }}
      }}
    }},
  }}) }});
  Object.defineProperty(window, "__QIRO_BRIDGE__", {{ value: Object.freeze({{
    invoke: (name, args, onPiece) => post(name, args, onPiece),
    convertFileSrc: (path) => {asset} + "/" + encodeURIComponent(path),
    listen(event, h) {{
      if (!listeners.has(event)) listeners.set(event, new Set());
      listeners.get(event).add(h);
      return Promise.resolve(() => listeners.get(event).delete(h));
    }},
  }}) }});
  // The page's own title bar moves the window; a double click maximises.
  // Only a press on the bar itself counts: what it holds (the logo text,
  // the file menu, the window buttons) is never a handle.
  document.addEventListener("mousedown", (e) => {{
    if (e.button !== 0 || !(e.target instanceof Element)) return;
    if (!e.target.hasAttribute("data-drag-region")) return;
    post(e.detail === 2 ? "plugin:window|internal_toggle_maximize" : "plugin:window|start_dragging").catch(() => {{}});
  }});
}})();)JS",
                     fmt::arg("origin", js_string(kPageOrigin)), fmt::arg("token", js_string(token)),
                     fmt::arg("asset", js_string(fmt::format("{}/{}", kAssetOrigin, local_file_key))),
                     fmt::arg("handler", js_string(kMessageHandler)));
}

std::string not_allowed_text(std::string_view name) { return fmt::format("Command {} not allowed by ACL", name); }

std::expected<BridgeCall, BridgeRefusal> check_bridge_message(const webview::ScriptMessage& message,
                                                              std::string_view token) {
  auto value = json::parse(message.body);
  if (!value || !value->is_object()) return std::unexpected(BridgeRefusal{});
  auto text_of = [&](std::string_view key) -> std::string {
    const json::Value* member = value->find(key);
    if (!member) return {};
    auto text = member->as_string();
    return text ? std::string(*text) : std::string();
  };
  BridgeCall call{.id = text_of("id"), .name = text_of("cmd"), .args_json = text_of("args")};
  const json::Value* streams = value->find("s");
  call.streams = streams && streams->as_bool() && *streams->as_bool();
  if (!is_digits(call.id)) return std::unexpected(BridgeRefusal{});
  const std::string given = text_of("t");
  const bool own_page = page_path(message.page_uri).has_value();
  const bool token_ok = same_secret(given, token);
  if (!own_page || !token_ok) return std::unexpected(BridgeRefusal{call.id, not_allowed_text(call.name)});
  if (call.name.starts_with("plugin:") && !is_granted(call.name)) {
    return std::unexpected(BridgeRefusal{call.id, not_allowed_text(call.name)});
  }
  return call;
}

std::string new_launch_token() {
  std::array<unsigned char, 32> bytes{};
  size_t filled = 0;
  while (filled < bytes.size()) {
    const ssize_t got = getrandom(bytes.data() + filled, bytes.size() - filled, 0);
    if (got > 0) filled += static_cast<size_t>(got);
  }
  std::string hex;
  for (unsigned char b : bytes) hex += fmt::format("{:02x}", b);
  return hex;
}

std::optional<std::string> deep_link_of(const std::vector<std::string>& args) {
  if (args.size() != 2) return std::nullopt;
  auto url = net::Url::parse(args[1]);
  if (!url) return std::nullopt;
  std::string scheme = url->scheme();
  for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (scheme != kDeepLinkScheme) return std::nullopt;
  return url->str();
}

DesktopShell desktop_shell(DesktopHooks hooks) {
  auto state = std::make_shared<ShellState>();
  DesktopShell shell;
  shell.open_display = [] { return webview::init_display(); };
  shell.hand_over = [state](const std::vector<std::string>& process_args) -> std::expected<bool, std::string> {
    state->process_args = process_args;
    std::error_code error;
    const auto cwd = std::filesystem::current_path(error);
    auto taken = SingleInstance::acquire(default_runtime_dir(), {.args = process_args, .cwd = cwd.string()});
    if (!taken) return std::unexpected(taken.error());
    if (std::holds_alternative<SingleInstance::HandedOver>(*taken)) return true;
    state->guard = std::move(std::get<std::unique_ptr<SingleInstance>>(*taken));
    return false;
  };
  shell.request_stop = [state] { state->request_stop(); };
  shell.run = [hooks = std::move(hooks), state](runtime::Runtime& rt, std::shared_ptr<SharedState> shared) {
    return run_window(rt, std::move(shared), hooks, *state);
  };
  return shell;
}

}  // namespace qiro::app::shell
