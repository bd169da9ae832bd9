// The window and web view on GTK 3 and WebKitGTK 4.1.
#include <dlfcn.h>
#include <gtk/gtk.h>
#include <regex.h>
#include <webkit2/webkit2.h>

#include <cstdlib>
#include <set>
#include <string_view>

#include "qiro/webview/webview.h"

// Oniguruma, which the program links for its tokenizer, exports POSIX
// regcomp, regexec, regfree and regerror of its own. The graphics driver
// that GTK loads for the window compiles and runs POSIX expressions while
// the display opens; when one half resolves to Oniguruma and the other to
// the C library (as it does under AddressSanitizer), the window hangs or
// crashes. These definitions, exported from the executable, send every
// caller to the C library's.
namespace {
// Puts a GTK window with one WebKit view behind the `Window` interface, and forwards four POSIX
// regex functions to the C library. `Window::create` builds a NativeWindow, whose signal callbacks
// get the object as user data and pass messages, navigation decisions and load events to the
// handlers in its options. Other threads reach GTK through `post_to_main`, which `eval`, `close`
// and script replies share. Asynchronous calls keep their callback on the heap until the
// completion function has run it. Destroying the GTK window clears `window_` and `view_` and ends
// the event loop.
template <class F>
F c_library_function(const char* name, const char* version) {
  // RTLD_NOLOAD yields the C library already in the process instead of loading one. Searching that
  // handle, rather than the global scope, keeps the lookup from finding the definitions below,
  // which would then call themselves.
  static void* libc = dlopen("libc.so.6", RTLD_LAZY | RTLD_NOLOAD);
  return reinterpret_cast<F>(libc ? dlvsym(libc, name, version) : nullptr);
}
}  // namespace

extern "C" {
int regcomp(regex_t* preg, const char* pattern, int cflags) {
  // The symbol is looked up on the first call and kept in the static; the language makes that
  // initialization thread-safe.
  static auto real = c_library_function<int (*)(regex_t*, const char*, int)>("regcomp", "GLIBC_2.2.5");
  return real(preg, pattern, cflags);
}
int regexec(const regex_t* preg, const char* text, size_t nmatch, regmatch_t* pmatch, int eflags) {
  // Asks for a newer symbol version than its three neighbours: on x86-64 glibc also keeps an older
  // regexec under GLIBC_2.2.5 for compatibility, so the version decides which one answers.
  static auto real =
      c_library_function<int (*)(const regex_t*, const char*, size_t, regmatch_t*, int)>("regexec", "GLIBC_2.3.4");
  return real(preg, text, nmatch, pmatch, eflags);
}
void regfree(regex_t* preg) {
  static auto real = c_library_function<void (*)(regex_t*)>("regfree", "GLIBC_2.2.5");
  real(preg);
}
size_t regerror(int code, const regex_t* preg, char* buffer, size_t size) {
  static auto real = c_library_function<size_t (*)(int, const regex_t*, char*, size_t)>("regerror", "GLIBC_2.2.5");
  return real(code, preg, buffer, size);
}
}

namespace qiro::webview {

namespace {

// Idle callback behind `post_to_main`. It owns the task: runs it once, destroys it with its
// captures on the main thread, and removes the source so that GLib does not call again with the
// freed pointer.
gboolean run_posted(gpointer data) {
  auto* task = static_cast<std::function<void()>*>(data);
  (*task)();
  delete task;
  return G_SOURCE_REMOVE;
}

// Takes ownership of `error`, which the caller must not use afterwards; the message is copied
// before it is freed. A null error or message gives "unknown error".
std::string js_error_text(GError* error) {
  std::string text = error && error->message ? error->message : "unknown error";
  if (error) g_error_free(error);
  return text;
}

// The reply to one script message, held until the answer comes. Touched
// on the main thread only; the last holder may let go of it on any thread.
class PendingReply {
 public:
  // Takes a reference of its own on both objects, so they outlive the signal handler that supplied
  // them.
  PendingReply(WebKitScriptMessageReply* reply, JSCContext* context)
      : reply_(webkit_script_message_reply_ref(reply)), context_(JSC_CONTEXT(g_object_ref(context))) {}
  // A copy would release the same two references a second time.
  PendingReply(const PendingReply&) = delete;
  PendingReply& operator=(const PendingReply&) = delete;
  ~PendingReply() {
    // Unanswered, the page's promise resolves with undefined as the last
    // reference goes.
    auto release = [reply = reply_, context = context_] {
      webkit_script_message_reply_unref(reply);
      g_object_unref(context);
    };
    // The release captures the two raw pointers, not `this`, because a queued release runs after
    // this object is gone.
    if (on_main_thread()) {
      release();
    } else {
      post_to_main(release);
    }
  }
  void send(const std::string& text) {
    // The first answer wins; later ones are dropped without an error.
    if (sent_) return;
    sent_ = true;
    // Wraps the buffer without copying, so `text` must stay alive until the JavaScript string has
    // been made from it. The explicit size lets zero bytes inside the text through.
    GBytes* bytes = g_bytes_new_static(text.data(), text.size());
    JSCValue* value = jsc_value_new_string_from_bytes(context_, bytes);
    g_bytes_unref(bytes);
    webkit_script_message_reply_return_value(reply_, value);
    g_object_unref(value);
  }

 private:
  WebKitScriptMessageReply* reply_;
  JSCContext* context_;
  // Needs no lock, since `send` runs on the main thread only.
  bool sent_ = false;
};

// Signals and queued tasks hold a plain pointer to this object, so it must keep its address and
// outlive the tasks it has queued. The constructor just stores the options; `build` has to run
// before the window can be used.
class NativeWindow final : public Window {
 public:
  explicit NativeWindow(WindowOptions options) : options_(std::move(options)) {}

  ~NativeWindow() override {
    // Emits "destroy", so `on_destroy` runs while the members still exist. After an earlier close
    // `window_` is null and there is nothing left to do.
    if (window_) gtk_widget_destroy(window_);
  }

  // The order matters: schemes, user script and message handler are set up before the view exists,
  // and the view's signals are connected before the first page is loaded, so that page already
  // finds all of them in place.
  void build() {
    // The page's own title bar sits on a dark frame.
    g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", TRUE, nullptr);

    WebKitWebContext* context = webkit_web_context_get_default();
    for (const auto& scheme : options_.schemes) {
      // The default context is shared by the process, so a name registered earlier, by another
      // window or earlier in this list, keeps its first handler.
      if (registered_schemes().contains(scheme.name)) continue;
      // Lives as long as the process, as the registration does.
      auto* handler = new std::function<SchemeResponse(const SchemeRequest&)>(scheme.handler);
      registered_schemes().insert(scheme.name);
      webkit_web_context_register_uri_scheme(context, scheme.name.c_str(), &NativeWindow::on_scheme_request, handler,
                                             nullptr);
      WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
      // Marking the scheme secure keeps its content from counting as insecure content; marking it
      // CORS-enabled lets cross-origin requests to it be made at all.
      webkit_security_manager_register_uri_scheme_as_secure(security, scheme.name.c_str());
      webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.name.c_str());
    }

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    if (!options_.user_script.empty()) {
      WebKitUserScript* script =
          webkit_user_script_new(options_.user_script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                 WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
      webkit_user_content_manager_add_script(content, script);
      webkit_user_script_unref(script);
    }
    if (!options_.message_handler.empty()) {
      // Answers travel back as the reply to their message: one message to
      // the page, and no script to compile there.
      const std::string signal = "script-message-with-reply-received::" + options_.message_handler;
      // Connected before the name is registered, so no message can arrive while nobody listens.
      // The detail after "::" limits the signal to this handler's name.
      g_signal_connect(content, signal.c_str(), G_CALLBACK(&NativeWindow::on_script_message), this);
      webkit_user_content_manager_register_script_message_handler_with_reply(content,
                                                                             options_.message_handler.c_str(), nullptr);
    }

    // Context and content manager can be given only at construction, hence g_object_new with
    // properties.
    view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager",
                                         content, nullptr));
    // The view holds its own reference by now.
    g_object_unref(content);
    WebKitSettings* settings = webkit_web_view_get_settings(view_);
    webkit_settings_set_enable_javascript(settings, TRUE);
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    g_signal_connect(view_, "decide-policy", G_CALLBACK(&NativeWindow::on_decide_policy), this);
    g_signal_connect(view_, "load-changed", G_CALLBACK(&NativeWindow::on_load_changed), this);

    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window_), options_.title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(window_), options_.width, options_.height);
    // Zero or less sets no minimum; the height is left free in either case.
    if (options_.min_width > 0) {
      GdkGeometry hints{};
      hints.min_width = options_.min_width;
      hints.min_height = 0;
      gtk_window_set_geometry_hints(GTK_WINDOW(window_), nullptr, &hints, GDK_HINT_MIN_SIZE);
    }
    gtk_window_set_decorated(GTK_WINDOW(window_), options_.decorated ? TRUE : FALSE);
    // Asked for before the window is shown, so it appears maximized; the default size above
    // remains for when it is restored.
    if (options_.maximized) gtk_window_maximize(GTK_WINDOW(window_));
    // The window takes over the view's floating reference, so the view goes when the window is
    // destroyed. That is why `on_destroy` clears both pointers together.
    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
    g_signal_connect(window_, "destroy", G_CALLBACK(&NativeWindow::on_destroy), this);
    gtk_widget_show_all(window_);
    if (!options_.start_uri.empty()) webkit_web_view_load_uri(view_, options_.start_uri.c_str());
  }

  void eval(std::string script) override {
    // On the main thread the script goes to the page at once, so scripts
    // keep the order of the calls wherever they come from.
    if (on_main_thread()) {
      // Once the window is destroyed, scripts are dropped silently.
      if (view_) {
        // The length -1 means the script is zero-terminated, so it ends at the first zero byte.
        // With no completion callback, script errors go unreported.
        webkit_web_view_evaluate_javascript(view_, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
      }
      return;
    }
    // Calls `eval` again from the main loop, where the first branch is taken.
    post_to_main([this, script = std::move(script)] { eval(script); });
  }

  void call_async(std::string body, std::function<void(std::expected<std::string, std::string>)> done) override {
    // The C interface carries a single pointer, so the callback moves to the heap; the completion
    // function below calls it once and deletes it.
    auto* pending = new std::function<void(std::expected<std::string, std::string>)>(std::move(done));
    webkit_web_view_call_async_javascript_function(
        view_, body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          auto* callback = static_cast<std::function<void(std::expected<std::string, std::string>)>*>(data);
          GError* error = nullptr;
          // A null value means failure, with `error` set; js_error_text frees that error.
          JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result,
                                                                                  &error);
          if (!value) {
            (*callback)(std::unexpected(js_error_text(error)));
          } else {
            // Values without a JSON form, such as the undefined of a body that returns nothing,
            // give a null pointer here and are reported as "null".
            char* json = jsc_value_to_json(value, 0);
            (*callback)(std::string(json ? json : "null"));
            g_free(json);
            g_object_unref(value);
          }
          delete callback;
        },
        pending);
  }

  void snapshot_png(std::string path, std::function<void(std::expected<void, std::string>)> done) override {
    // Path and callback travel together, as the path is needed only when the picture is ready.
    struct Pending {
      std::string path;
      std::function<void(std::expected<void, std::string>)> done;
    };
    auto* pending = new Pending{std::move(path), std::move(done)};
    webkit_web_view_get_snapshot(
        view_, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          auto* p = static_cast<Pending*>(data);
          GError* error = nullptr;
          cairo_surface_t* surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, &error);
          if (!surface) {
            p->done(std::unexpected(js_error_text(error)));
          } else {
            // The status is kept so that the surface can be freed before `done` runs, whatever the
            // outcome of the write.
            const cairo_status_t status = cairo_surface_write_to_png(surface, p->path.c_str());
            cairo_surface_destroy(surface);
            if (status != CAIRO_STATUS_SUCCESS) {
              p->done(std::unexpected(std::string("cannot write the snapshot: ") + cairo_status_to_string(status)));
            } else {
              p->done({});
            }
          }
          delete p;
        },
        pending);
  }

  // Returns as soon as the dialog is shown; the answer comes later through the "response" handler,
  // which owns both the callback and the dialog from then on.
  void choose_files(FileDialogOptions options, std::function<void(std::vector<std::string>)> done) override {
    const GtkFileChooserAction action =
        options.directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN;
    // May point into `options.title`, which lives until this function returns.
    const char* title = options.title.empty() ? (options.directory ? "Open Folder" : "Open File")
                                              : options.title.c_str();
    // The native chooser is a plain object, not a widget owned by its parent. The reference
    // created here keeps it alive until the response handler drops it.
    GtkFileChooserNative* chooser =
        gtk_file_chooser_native_new(title, window_ ? GTK_WINDOW(window_) : nullptr, action, "_Open", "_Cancel");
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser), TRUE);
    GtkFileChooser* files = GTK_FILE_CHOOSER(chooser);
    gtk_file_chooser_set_select_multiple(files, options.multiple ? TRUE : FALSE);
    // Limits the choice to local files, since the result is read back as file names and a remote
    // location may have none.
    gtk_file_chooser_set_local_only(files, TRUE);
    if (!options.default_path.empty()) {
      // A folder is opened as it is. Any other path is taken as a file: the chooser opens the
      // folder it lies in and selects it.
      if (g_file_test(options.default_path.c_str(), G_FILE_TEST_IS_DIR)) {
        gtk_file_chooser_set_current_folder(files, options.default_path.c_str());
      } else {
        gtk_file_chooser_set_filename(files, options.default_path.c_str());
      }
    }
    for (const auto& [name, extensions] : options.filters) {
      GtkFileFilter* filter = gtk_file_filter_new();
      gtk_file_filter_set_name(filter, name.c_str());
      for (const auto& extension : extensions) {
        // Extensions come without the dot, so "png" becomes the pattern "*.png".
        gtk_file_filter_add_pattern(filter, ("*." + extension).c_str());
      }
      gtk_file_chooser_add_filter(files, filter);  // takes the floating reference
    }
    auto* pending = new std::function<void(std::vector<std::string>)>(std::move(done));
    // The unary plus turns the lambda into a plain function pointer, which G_CALLBACK can cast.
    g_signal_connect(chooser, "response", G_CALLBACK(+[](GtkNativeDialog* dialog, gint response, gpointer data) {
                       auto* callback = static_cast<std::function<void(std::vector<std::string>)>*>(data);
                       // One answer per dialog: a second response (Return pressed again as the
                       // dialog closes) must not reach the callback freed below.
                       g_signal_handlers_disconnect_by_data(dialog, data);
                       std::vector<std::string> chosen;
                       // Cancelling or closing the dialog leaves the list empty, and the callback
                       // is still called.
                       if (response == GTK_RESPONSE_ACCEPT) {
                         GSList* names = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog));
                         // The caller owns both the names and the list: each name is freed once
                         // copied, then the list itself.
                         for (GSList* at = names; at; at = at->next) {
                           chosen.emplace_back(static_cast<char*>(at->data));
                           g_free(at->data);
                         }
                         g_slist_free(names);
                       }
                       (*callback)(std::move(chosen));
                       delete callback;
                       // Drops the reference from gtk_file_chooser_native_new, so it comes after
                       // the last use of the dialog.
                       g_object_unref(dialog);
                     }),
                     pending);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
  }

  void minimize() override { gtk_window_iconify(GTK_WINDOW(window_)); }

  void present() override {
    if (window_) gtk_window_present(GTK_WINDOW(window_));
  }

  void toggle_maximize() override {
    // Reads the state GTK last heard from the window manager. Two calls in quick succession may
    // both see the old state and ask for the same change.
    if (gtk_window_is_maximized(GTK_WINDOW(window_))) {
      gtk_window_unmaximize(GTK_WINDOW(window_));
    } else {
      gtk_window_maximize(GTK_WINDOW(window_));
    }
  }

  // No button event is at hand, so the pointer's present root position is queried and
  // GDK_CURRENT_TIME is passed as the time. Button 1 is the primary button, whose release ends the
  // move. Without a pointer device nothing happens.
  void start_drag() override {
    GdkSeat* seat = gdk_display_get_default_seat(gdk_display_get_default());
    GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
    if (!pointer) return;
    gint x = 0;
    gint y = 0;
    gdk_device_get_position(pointer, nullptr, &x, &y);
    gtk_window_begin_move_drag(GTK_WINDOW(window_), 1, x, y, GDK_CURRENT_TIME);
  }

  bool is_decorated() const override { return gtk_window_get_decorated(GTK_WINDOW(window_)); }

  WindowState state() const override {
    WindowState state;
    // A closed window reports the defaults: zeros and false.
    if (!window_) return state;
    state.maximized = gtk_window_is_maximized(GTK_WINDOW(window_));
    // The GDK window exists only once the widget is realized; until then `minimized` stays false.
    if (GdkWindow* native = gtk_widget_get_window(window_)) {
      state.minimized = (gdk_window_get_state(native) & GDK_WINDOW_STATE_ICONIFIED) != 0;
    }
    gtk_window_get_position(GTK_WINDOW(window_), &state.x, &state.y);
    gtk_window_get_size(GTK_WINDOW(window_), &state.width, &state.height);
    return state;
  }

  std::string title() const override {
    const char* text = gtk_window_get_title(GTK_WINDOW(window_));
    return text ? text : "";
  }

  void close() override {
    // Queued even when called on the main thread, so the window is not destroyed in the middle of
    // the caller's own callback. `window_` is tested when the task runs, which makes a second
    // close harmless.
    post_to_main([this] {
      if (window_) gtk_widget_destroy(window_);
    });
  }

  void run() override {
    // With the window already gone, no "destroy" signal would come to end the loop, and gtk_main
    // would not return.
    if (window_) gtk_main();
  }

 private:
  // Runs for every way the window can go: `close`, the destructor or the user. The pointers are
  // cleared before the loop is told to quit, so code that runs afterwards sees that the window is
  // gone.
  static void on_destroy(GtkWidget*, gpointer data) {
    auto* self = static_cast<NativeWindow*>(data);
    self->window_ = nullptr;
    self->view_ = nullptr;
    gtk_main_quit();
  }

  // One set for all windows of the process; names are added and not removed, as the registrations
  // are permanent.
  static std::set<std::string>& registered_schemes() {
    static std::set<std::string> names;
    return names;
  }

  // `data` is the handler allocated in `build`, not a window, so requests from any view of the
  // shared context can be served. The answer becomes one input stream with a known length, from
  // either a file or memory.
  static void on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
    const auto& handler = *static_cast<std::function<SchemeResponse(const SchemeRequest&)>*>(data);
    SchemeRequest req;
    req.uri = webkit_uri_scheme_request_get_uri(request);
    const char* method = webkit_uri_scheme_request_get_http_method(request);
    req.method = method ? method : "GET";
    // The header strings belong to the request, so they are copied; an absent header becomes an
    // empty string.
    if (SoupMessageHeaders* sent = webkit_uri_scheme_request_get_http_headers(request)) {
      const char* origin = soup_message_headers_get_one(sent, "Origin");
      const char* referer = soup_message_headers_get_one(sent, "Referer");
      req.origin = origin ? origin : "";
      req.referer = referer ? referer : "";
    }
    WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request);
    const char* page = view ? webkit_web_view_get_uri(view) : nullptr;
    req.page_uri = page ? page : "";
    // An empty handler answers 404 rather than being called, which would throw.
    SchemeResponse answer = handler ? handler(req) : SchemeResponse{.status = 404, .mime = "text/plain", .body = "Not found"};

    GInputStream* stream = nullptr;
    gint64 length = 0;
    // A file takes precedence over `body`, while the handler's status, type and headers are kept.
    if (!answer.file.empty()) {
      GFile* file = g_file_new_for_path(answer.file.c_str());
      GFileInputStream* input = g_file_read(file, nullptr, nullptr);
      // The size is asked of the open stream, not of the path, so it belongs to the file being
      // read even if the path is replaced meanwhile.
      GFileInfo* info = input ? g_file_input_stream_query_info(input, G_FILE_ATTRIBUTE_STANDARD_SIZE, nullptr, nullptr)
                              : nullptr;
      g_object_unref(file);
      if (info) {
        // The stream takes over the reference to `input`, released at the end of the function.
        stream = G_INPUT_STREAM(input);
        length = g_file_info_get_size(info);
        g_object_unref(info);
      } else {
        if (input) g_object_unref(input);
        // Replaces the whole answer, so the handler's headers go too. `stream` is still null, and
        // the block below sends the 9 bytes of "Not found".
        answer = {.status = 404, .mime = "text/plain; charset=utf-8", .body = "Not found"};
      }
    }
    if (!stream) {
      // The stream owns a copy of the body; WebKit reads it after we return.
      GBytes* bytes = g_bytes_new(answer.body.data(), answer.body.size());
      stream = g_memory_input_stream_new_from_bytes(bytes);
      g_bytes_unref(bytes);
      length = static_cast<gint64>(answer.body.size());
    }
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, length);
    webkit_uri_scheme_response_set_status(response, static_cast<guint>(answer.status), nullptr);
    webkit_uri_scheme_response_set_content_type(response, answer.mime.c_str());
    // Headers given here replace the content type set above, so it is
    // repeated among them.
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    if (!answer.mime.empty()) soup_message_headers_append(headers, "Content-Type", answer.mime.c_str());
    for (const auto& [name, value] : answer.headers) soup_message_headers_append(headers, name.c_str(), value.c_str());
    webkit_uri_scheme_response_set_http_headers(response, headers);  // takes ownership
    webkit_uri_scheme_request_finish_with_response(request, response);
    // The request holds what it needs of the response and stream, so the local references can go.
    g_object_unref(response);
    g_object_unref(stream);
  }

  // "scheme://authority" of `uri`, or "" when it has none.
  static std::string origin_of(std::string_view uri) {
    const size_t scheme_end = uri.find("://");
    if (scheme_end == std::string_view::npos) return {};
    const size_t end = uri.find_first_of("/?#", scheme_end + 3);
    return std::string(uri.substr(0, end));
  }

  static gboolean on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                    gpointer data) {
    auto* self = static_cast<NativeWindow*>(data);
    // FALSE tells WebKit that nobody took the message; the TRUE at the end promises an answer
    // through the reply object, possibly later.
    if (!self->options_.on_message || !self->view_) return FALSE;
    ScriptMessage message;
    // A value that is not a string reaches the handler with an empty body.
    if (jsc_value_is_string(value)) {
      char* text = jsc_value_to_string(value);
      message.body = text ? text : "";
      g_free(text);
    }
    const char* uri = webkit_web_view_get_uri(self->view_);
    message.page_uri = uri ? uri : "";
    // Shared because std::function needs a copyable callable. If the handler keeps no copy of
    // `reply`, the last reference goes when this function returns, and the promise resolves
    // unanswered.
    auto pending = std::make_shared<PendingReply>(reply, jsc_value_get_context(value));
    message.reply = [pending](std::string text) {
      if (on_main_thread()) {
        pending->send(text);
      } else {
        // The task holds its own reference, so the reply survives until it is sent even if the
        // caller drops `reply` at once.
        post_to_main([pending, text = std::move(text)] { pending->send(text); });
      }
    };
    self->options_.on_message(message);
    return TRUE;
  }

  // Returning FALSE leaves the decision to WebKit's default; TRUE means it was settled here. An
  // empty `page_origin` turns off the main-frame check, but new windows are refused all the same.
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer data) {
    auto* self = static_cast<NativeWindow*>(data);
    const char* uri = nullptr;
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
      // A new window is never opened inside the program.
      WebKitNavigationAction* action =
          webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
      uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    } else if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE && !self->options_.page_origin.empty()) {
      // Only the response tells a main-frame navigation from a frame's; the
      // page is left before anything of the foreign answer is shown.
      auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
      // Responses for frames and subresources pass, whatever their origin.
      if (!webkit_response_policy_decision_is_main_frame_main_resource(response)) return FALSE;
      uri = webkit_uri_request_get_uri(webkit_response_policy_decision_get_request(response));
      if (uri && origin_of(uri) == self->options_.page_origin) return FALSE;
    } else {
      return FALSE;
    }
    // Cancels the load before the handler hears of it.
    webkit_policy_decision_ignore(decision);
    if (uri && self->options_.on_foreign_navigation) self->options_.on_foreign_navigation(uri);
    return TRUE;
  }

  static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    auto* self = static_cast<NativeWindow*>(data);
    // Committed comes before finished within a load, so the first page triggers `on_new_document`
    // before `on_loaded`.
    if (event == WEBKIT_LOAD_COMMITTED && self->options_.on_new_document) self->options_.on_new_document();
    // WebKit also reports finished after a failed load, so `on_loaded` says that the first load
    // has ended, not that it succeeded.
    if (event != WEBKIT_LOAD_FINISHED || self->loaded_) return;
    self->loaded_ = true;
    if (self->options_.on_loaded) self->options_.on_loaded();
  }

  WindowOptions options_;
  // Null before `build` and after destruction. GTK owns the toplevel window, so no reference is
  // held here.
  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  bool loaded_ = false;
};

}  // namespace

std::expected<void, std::string> init_display() {
  // Unlike gtk_init, which ends the process when no display opens, this variant returns false.
  if (!gtk_init_check(nullptr, nullptr)) {
    return std::unexpected("no display is available (neither DISPLAY nor WAYLAND_DISPLAY reaches a server)");
  }
  return {};
}

std::unique_ptr<Window> Window::create(WindowOptions options) {
  // The object gets its final address before `build` hands `this` to the signal handlers.
  auto window = std::make_unique<NativeWindow>(std::move(options));
  window->build();
  return window;
}

void post_to_main(std::function<void()> task) {
  // Sources of equal priority are dispatched in the order they were added, which keeps scripts and
  // replies in sequence. G_PRIORITY_DEFAULT ranks the tasks above ordinary idle work, which could
  // otherwise delay them. The task always waits for the loop, even when posted from the main
  // thread.
  g_idle_add_full(G_PRIORITY_DEFAULT, &run_posted, new std::function<void()>(std::move(task)), nullptr);
}

// A thread owns the default context only while it runs the loop, so before `run` even the main
// thread gets false, and an `eval` made then is queued.
bool on_main_thread() { return g_main_context_is_owner(g_main_context_default()); }

}  // namespace qiro::webview
