// The shell's pieces that need no window: the embedded assets, the
// policy they are served under, and the gate in front of the commands.
#include <brotli/encode.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>
#include <vector>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "command_support.h"
#include "qiro/os/process.h"
#include "qiro/testing/home.h"
#include "qiro/testing/temp_dir.h"
#include "shell/assets.h"
#include "shell/scope.h"
#include "shell/shell.h"

namespace qiro::app::shell {
namespace {

// Calls the shell's functions directly and compares their answers with tables of cases, so a
// changed rule shows up as a changed row. The gate tests wrap a command name in the JSON a page
// sends and check whether it comes back as a call or as a refusal. The file tests start with plain
// string steps (normalising, scope matching, address decoding) and end with whole requests for a
// file on disk. The single-instance tests depend on their order: acquire, hand over, listen,
// release, acquire again. The last tests collect answers in Answered, whose fields a worker writes
// and the test thread reads under one mutex.
const std::string kToken(64, 'a');

// Token and command are pasted into the body without escaping, so callers pass text with no quotes
// or backslashes. The id is fixed at "7", which lets a refusal be checked for still naming its
// call. The args value is itself a string holding JSON, not a nested object.
webview::ScriptMessage message(std::string token, std::string cmd, std::string page = "qiro-app://localhost/index.html") {
  return {.body = R"({"t":")" + token + R"(","id":"7","cmd":")" + cmd + R"(","args":"{}"})", .page_uri = page};
}

TEST(ShellGate, OnlyTheOwnPageWithTheTokenReachesTheCommands) {
  struct Case {
    const char* what;
    webview::ScriptMessage msg;
    bool allowed;
  };
  // Each refused row differs from an accepted one in a single respect, so a failure points at one
  // check: the page's origin, the token or the command name. The 63-character prefix of the token
  // shows that a matching start is not enough, and "localhost.evil" shows the same for the host.
  const Case cases[] = {
      {"own page, token", message(kToken, "get_qiro_settings"), true},
      {"own page, query string", message(kToken, "get_qiro_settings", "qiro-app://localhost/index.html?x=1#y"), true},
      {"granted window command", message(kToken, "plugin:window|minimize"), true},
      {"title bar maximise", message(kToken, "plugin:window|toggle_maximize"), true},
      {"drag region double click", message(kToken, "plugin:window|internal_toggle_maximize"), true},
      {"close", message(kToken, "plugin:window|close"), true},
      {"drag", message(kToken, "plugin:window|start_dragging"), true},
      {"maximise outside the title bar", message(kToken, "plugin:window|maximize"), false},
      {"unmaximise outside the title bar", message(kToken, "plugin:window|unmaximize"), false},
      {"unminimise", message(kToken, "plugin:window|unminimize"), false},
      {"web view", message(kToken, "plugin:webview|internal_toggle_devtools"), false},
      {"missing token", message("", "get_qiro_settings"), false},
      {"wrong token", message(std::string(64, 'b'), "get_qiro_settings"), false},
      {"token prefix", message(kToken.substr(0, 63), "get_qiro_settings"), false},
      {"foreign origin", message(kToken, "get_qiro_settings", "https://example.com/"), false},
      {"origin as prefix of a host", message(kToken, "get_qiro_settings", "qiro-app://localhost.evil/"), false},
      {"loopback page", message(kToken, "get_qiro_settings", "http://127.0.0.1:8188/"), false},
      {"updater command", message(kToken, "plugin:updater|download_and_install"), true},
      {"restart", message(kToken, "plugin:process|restart"), true},
      {"deep link", message(kToken, "plugin:deep-link|get_current"), true},
      {"ungranted window command", message(kToken, "plugin:window|set_title"), false},
      {"shell execute", message(kToken, "plugin:shell|execute"), false},
      {"granted file command", message(kToken, "plugin:fs|read_file"), true},
      {"ungranted file command", message(kToken, "plugin:fs|start_accessing_security_scoped_resource"), false},
  };
  // A refusal must still carry the id and a text in a fixed form, because the page needs the id to
  // settle the waiting call. The id is read even when the token or the origin is wrong.
  for (const auto& c : cases) {
    auto call = check_bridge_message(c.msg, kToken);
    EXPECT_EQ(call.has_value(), c.allowed) << c.what;
    if (!call) {
      EXPECT_EQ(call.error().id, "7") << c.what;
      EXPECT_EQ(call.error().text.rfind("Command ", 0), 0u) << c.what;
      EXPECT_TRUE(call.error().text.ends_with(" not allowed by ACL")) << c.what;
    } else {
      EXPECT_EQ(call->args_json, "{}");
    }
  }
  // The loop above checks only how the text begins and ends; this pins the whole of it once, with
  // the command name in the middle.
  EXPECT_EQ(check_bridge_message(message(kToken, "plugin:window|set_title"), kToken).error().text,
            "Command plugin:window|set_title not allowed by ACL");
}

// Split "a b c" into its words.
std::vector<std::string> words(std::string_view text) {
  // Extraction skips whitespace of any length, so the lists below may span several adjacent
  // literals. Each literal that continues must end in a space: without it two names fuse into one.
  // In the granted table that breaks the count, but in the refused table the fused name would be
  // refused too and two commands would silently go untested.
  std::vector<std::string> out;
  std::istringstream in{std::string(text)};
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

// The shell's grant table, group by group, and the commands its manifests
// define without granting them.
TEST(ShellGate, TheGrantTableDecidesEveryShellCommand) {
  const std::pair<const char*, const char*> granted[] = {
      {"app", "bundle_type identifier name register_listener remove_listener supports_multiple_windows version"},
      {"deep-link", "get_current is_registered register unregister"},
      {"dialog", "message open save"},
      {"event", "emit emit_to listen unlisten"},
      {"fs", "copy_file create exists fstat ftruncate lstat mkdir open read read_dir read_file read_text_file "
             "read_text_file_lines read_text_file_lines_next remove rename seek size stat truncate unwatch watch "
             "write write_file write_text_file"},
      {"image", "from_bytes from_path new rgba size"},
      {"menu", "append create_default get insert is_checked is_enabled items new popup prepend remove remove_at "
               "set_accelerator set_as_app_menu set_as_help_menu_for_nsapp set_as_window_menu "
               "set_as_windows_menu_for_nsapp set_checked set_enabled set_icon set_text text"},
      {"os", "arch exe_extension family locale os_type platform version"},
      {"path", "basename dirname extname is_absolute join normalize resolve resolve_directory"},
      {"process", "exit restart"},
      {"resources", "close"},
      {"shell", "open"},
      {"tray", "get_by_id new remove_by_id set_icon set_icon_as_template set_icon_with_as_template set_menu "
               "set_show_menu_on_left_click set_temp_dir_path set_title set_tooltip set_visible"},
      {"updater", "check download download_and_install install"},
      {"window", "activity_name available_monitors close current_monitor cursor_position get_all_windows "
                 "inner_position inner_size internal_toggle_maximize is_always_on_top is_closable is_decorated "
                 "is_enabled is_focused is_fullscreen is_maximizable is_maximized is_minimizable is_minimized "
                 "is_resizable is_visible minimize monitor_from_point outer_position outer_size primary_monitor "
                 "scale_factor scene_identifier start_dragging theme title toggle_maximize"},
  };
  const std::pair<const char*, const char*> refused[] = {
      {"app", "app_hide app_show default_window_icon fetch_data_store_identifiers remove_data_store set_app_theme "
              "set_dock_visibility"},
      {"webview", "clear_all_browsing_data create_webview create_webview_window get_all_webviews "
                  "internal_toggle_devtools print reparent set_webview_auto_resize set_webview_background_color "
                  "set_webview_focus set_webview_position set_webview_size set_webview_zoom webview_close "
                  "webview_hide webview_position webview_show webview_size"},
      {"window", "center create destroy hide maximize request_user_attention set_always_on_bottom "
                 "set_always_on_top set_background_color set_badge_count set_badge_label set_closable "
                 "set_content_protected set_cursor_grab set_cursor_icon set_cursor_position set_cursor_visible "
                 "set_decorations set_effects set_enabled set_focus set_focusable set_fullscreen set_icon "
                 "set_ignore_cursor_events set_max_size set_maximizable set_min_size set_minimizable "
                 "set_overlay_icon set_position set_progress_bar set_resizable set_shadow set_simple_fullscreen "
                 "set_size set_size_constraints set_skip_taskbar set_theme set_title set_title_bar_style "
                 "set_visible_on_all_workspaces show start_resize_dragging unmaximize unminimize"},
      {"fs", "start_accessing_security_scoped_resource stop_accessing_security_scoped_resource"},
      {"os", "hostname"},
      {"shell", "execute kill spawn stdin_write"},
  };
  // Counted by hand rather than taken from the table, so a name dropped from or added to the lists
  // above has to be matched by a deliberate change of the total below.
  size_t granted_count = 0;
  for (const auto& [group, commands] : granted) {
    for (const std::string& command : words(commands)) {
      const std::string name = std::string("plugin:") + group + "|" + command;
      EXPECT_TRUE(check_bridge_message(message(kToken, name), kToken).has_value()) << name;
      // Never from another page.
      EXPECT_FALSE(check_bridge_message(message(kToken, name, "https://example.com/"), kToken).has_value()) << name;
      ++granted_count;
    }
  }
  // All but the one that reports the shell's own version.
  EXPECT_EQ(granted_count, 137u);
  for (const auto& [group, commands] : refused) {
    for (const std::string& command : words(commands)) {
      const std::string name = std::string("plugin:") + group + "|" + command;
      auto call = check_bridge_message(message(kToken, name), kToken);
      // This has to stop the test, since error() on the next line may only be read when no call is
      // held.
      ASSERT_FALSE(call.has_value()) << name;
      EXPECT_EQ(call.error().text, "Command " + name + " not allowed by ACL");
    }
  }
  // Only the exact identifier counts.
  for (const char* name : {"plugin:window|", "plugin:window", "plugin:|minimize", "plugin:Window|minimize",
                           "plugin:window|minimize ", "plugin:window|minimize|close", "plugin:window|minimize close",
                           "plugin:windowminimize", "plugin:os|platform\n"}) {
    EXPECT_FALSE(check_bridge_message(message(kToken, name), kToken).has_value()) << name;
  }
}

// An empty id in the error tells the caller that there is no call to answer. The bodies fail for
// different reasons: not JSON, not an object, no id, an id with characters beyond a plain number,
// and an id that is a number instead of a string. The wrong or absent token is not what empties
// the id, since the first test gets "7" back with a wrong token.
TEST(ShellGate, MessagesThatAreNotCallsGoUnanswered) {
  for (const char* body : {"", "not json", "[]", R"({"t":"x","cmd":"a"})", R"({"id":"1);alert(1","cmd":"a"})",
                           R"({"id":7,"cmd":"a"})"}) {
    auto call = check_bridge_message({.body = body, .page_uri = "qiro-app://localhost/"}, kToken);
    ASSERT_FALSE(call.has_value()) << body;
    EXPECT_TRUE(call.error().id.empty()) << body;
  }
}

TEST(ShellAssets, EveryEmbeddedFileDecompressesAndTheIndexCarriesThePolicy) {
  auto assets = embedded_assets();
  ASSERT_FALSE(assets.empty());
  // raw_size is recorded beside the packed bytes and is passed in as the expected length, so a
  // table whose size and data have drifted apart fails here before a page ever asks for the file.
  for (const auto& asset : assets) {
    auto body = brotli_decompress({asset.data, asset.size}, asset.raw_size);
    ASSERT_TRUE(body.has_value()) << asset.path;
    EXPECT_EQ(body->size(), asset.raw_size);
  }
  // The bare root has to give the index page, with the same policy text that
  // content_security_policy() returns, so the policy tests below also hold for what is served.
  auto index = serve_embedded({.uri = "qiro-app://localhost/", .method = "GET"});
  EXPECT_EQ(index.status, 200);
  EXPECT_EQ(index.mime, "text/html");
  EXPECT_NE(index.body.find("<title>QIRO</title>"), std::string::npos);
  bool has_csp = false;
  for (const auto& [name, value] : index.headers) {
    // Without this header the browser engine keeps other origins from reading the embedded files
    // by script.
    EXPECT_NE(name, "Access-Control-Allow-Origin");
    if (name == "Content-Security-Policy") {
      has_csp = true;
      EXPECT_EQ(value, content_security_policy());
    }
  }
  EXPECT_TRUE(has_csp);
}

// Reads n bytes starting at offset at, most significant first: 00 01 00 00 gives 0x00010000. The
// result holds at most four bytes. An offset past the end throws from at(), which fails the test
// instead of reading beyond the font.
uint32_t big_endian(std::string_view b, size_t at, size_t n) {
  uint32_t v = 0;
  // The cast keeps a byte of 0x80 or more from being sign-extended where char is signed; 0xFF
  // would otherwise set every higher bit of v.
  for (size_t i = 0; i < n; ++i) v = (v << 8) | static_cast<unsigned char>(b.at(at + i));
  return v;
}

// The theme's face is a TrueType file with a weight axis that spans the
// weights the style sheet declares, at the path the style sheet names.
TEST(ShellAssets, TheVariableFontIsServedWhereTheStyleSheetLooks) {
  auto font = serve_embedded({.uri = "qiro-app://localhost/fonts/Nunito-VariableFont_wght.ttf", .method = "GET"});
  ASSERT_EQ(font.status, 200);
  EXPECT_EQ(font.mime, "font/ttf");
  const std::string_view b = font.body;
  // The fixed header takes twelve bytes, and the table records start right after it.
  ASSERT_GE(b.size(), 12u);
  EXPECT_EQ(big_endian(b, 0, 4), 0x00010000u);
  const uint32_t tables = big_endian(b, 4, 2);
  std::optional<uint32_t> fvar;
  for (uint32_t i = 0; i < tables; ++i) {
    // Records are 16 bytes each, with the tag first and the table's offset 8 bytes in. For record
    // 2 the tag is at 12 + 32 = 44 and the offset at 52.
    if (b.substr(12 + 16 * i, 4) == "fvar") fvar = big_endian(b, 12 + 16 * i + 8, 4);
  }
  // Must end the test here, because the offsets that follow are computed from the table's
  // position.
  ASSERT_TRUE(fvar.has_value()) << "no variation table";
  // The axis list does not start at a fixed place: its distance from the start of the table is
  // itself stored in the table. The record size is read as well, so the loop steps correctly even
  // if records are longer than the fields used here.
  const uint32_t axes_at = *fvar + big_endian(b, *fvar + 4, 2);
  const uint32_t axis_count = big_endian(b, *fvar + 8, 2);
  const uint32_t axis_size = big_endian(b, *fvar + 10, 2);
  bool weight = false;
  for (uint32_t i = 0; i < axis_count; ++i) {
    const uint32_t at = axes_at + i * axis_size;
    if (b.substr(at, 4) != "wght") continue;
    weight = true;
    // Axis limits are 16.16 fixed-point numbers, so the shift drops the fraction: 0x012C0000 >> 16
    // is 300. The axis must begin at or below 300 and end at or above 700.
    EXPECT_LE(big_endian(b, at + 4, 4) >> 16, 300u);
    EXPECT_GE(big_endian(b, at + 12, 4) >> 16, 700u);
  }
  EXPECT_TRUE(weight) << "no weight axis";

  // The style sheet's file name is not fixed here, so it is found by folder and extension. One
  // sheet naming the font is enough. From /assets/ the relative address ../fonts/ resolves to
  // /fonts/, the path requested at the top of this test.
  bool sheet_names_it = false;
  for (const auto& asset : embedded_assets()) {
    if (!std::string_view(asset.path).starts_with("/assets/") || !std::string_view(asset.path).ends_with(".css")) continue;
    auto css = serve_embedded({.uri = std::string("qiro-app://localhost") + asset.path, .method = "GET"});
    sheet_names_it |= css.body.find("url(../fonts/Nunito-VariableFont_wght.ttf) format(\"truetype-variations\")") !=
                      std::string::npos;
  }
  EXPECT_TRUE(sheet_names_it);
}

TEST(ShellAssets, RequestsOutsideTheTableOrOriginAreRefused) {
  struct Case {
    const char* uri;
    const char* method;
    int status;
  };
  // The statuses keep three reasons apart: 403 for another host, 405 for another method, 404 for a
  // path that is not in the table. A path that steps up is simply an unknown name, whether its
  // dots are plain or percent-encoded. The query string is cut off before the lookup.
  const Case cases[] = {
      {"qiro-app://localhost/index.html?v=1", "GET", 200},
      {"qiro-app://localhost/missing.js", "GET", 404},
      {"qiro-app://localhost/../../etc/passwd", "GET", 404},
      {"qiro-app://localhost/%2e%2e/etc/passwd", "GET", 404},
      {"qiro-app://other/index.html", "GET", 403},
      {"qiro-app://localhost.evil/index.html", "GET", 403},
      {"qiro-app://localhost/index.html", "POST", 405},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(serve_embedded({.uri = c.uri, .method = c.method}).status, c.status) << c.uri << " " << c.method;
  }
}

TEST(ShellAssets, DamagedOrMisSizedDataIsRefused) {
  const std::string raw(10000, 'q');
  std::string packed(BrotliEncoderMaxCompressedSize(raw.size()), '\0');
  // An in-out value: the encoder reads the room available in it and writes back the length used,
  // which is why the buffer is shrunk afterwards.
  size_t size = packed.size();
  ASSERT_TRUE(BrotliEncoderCompress(5, 22, BROTLI_MODE_GENERIC, raw.size(),
                                    reinterpret_cast<const uint8_t*>(raw.data()), &size,
                                    reinterpret_cast<uint8_t*>(packed.data())));
  packed.resize(size);
  // The span only points into the string it is given. In the last check below that string is a
  // temporary, which lives just until the end of that statement, so the span must not be kept.
  auto bytes = [](const std::string& s) {
    return std::span<const unsigned char>(reinterpret_cast<const unsigned char*>(s.data()), s.size());
  };
  EXPECT_EQ(brotli_decompress(bytes(packed), raw.size()).value_or(""), raw);
  // The expected size must match exactly. With 10000 bytes of content, both 9999 and 10001 are
  // refused, so a caller never gets a body that is shorter or longer than it was told.
  EXPECT_FALSE(brotli_decompress(bytes(packed), raw.size() - 1).has_value());
  EXPECT_FALSE(brotli_decompress(bytes(packed), raw.size() + 1).has_value());
  EXPECT_FALSE(brotli_decompress(bytes(packed.substr(0, packed.size() / 2)), raw.size()).has_value());
}

TEST(ShellPolicy, DirectivesAsConfigured) {
  const std::string csp = content_security_policy();
  // Each piece includes its closing semicolon, so a source added at the end of a directive fails
  // the test, as does a removed one.
  for (const char* directive :
       {"connect-src 'self' ipc: http://ipc.localhost https: http: ws: wss:;",
        "img-src 'self' asset: http://asset.localhost blob: data: https: http:;",
        "media-src 'self' asset: http://asset.localhost blob: data: https: http:;",
        "font-src https://fonts.gstatic.com qiro-app://localhost;"}) {
    EXPECT_NE(csp.find(directive), std::string::npos) << directive << "\n" << csp;
  }
  EXPECT_TRUE(csp.starts_with("default-src 'self' ipc: "));
  // The script directive names the page's own origin and the hash of each
  // embedded script, computed here by OpenSSL's command-line tool.
  std::string scripts = "script-src 'self'";
  for (const auto& asset : embedded_assets()) {
    if (std::string_view(asset.mime) != "text/javascript") continue;
    auto body = brotli_decompress({asset.data, asset.size}, asset.raw_size);
    ASSERT_TRUE(body.has_value()) << asset.path;
    // The digest is of the decompressed script, the bytes the page's engine hashes, not of the
    // packed data. The -w0 option stops base64 from wrapping its output and adding a newline.
    auto digest = os::run_process({.argv = {"sh", "-c", "openssl dgst -sha256 -binary | base64 -w0"}}, *body);
    ASSERT_TRUE(digest.has_value()) << digest.error();
    // A 32-byte digest encodes to 44 characters. The shell reports only the last command of the
    // pipe, so if openssl could not run the call might still succeed with empty output; this
    // length check catches that.
    ASSERT_EQ(digest->out.size(), 44u) << digest->out;
    scripts += " 'sha256-" + digest->out + "'";
  }
  // The "; " after the last hash shows that the directive ends there and allows no further source.
  EXPECT_NE(csp.find(scripts + "; "), std::string::npos) << scripts << "\n" << csp;
  EXPECT_TRUE(csp.ends_with("style-src 'unsafe-inline' 'self' https://fonts.googleapis.com"));
}

TEST(ShellScript, AnswersAreQuotedSoTheyCannotEndTheScript) {
  EXPECT_EQ(js_string("a\"b\\c\n</script>\xe2\x80\xa8"), "\"a\\\"b\\\\c\\n\\u003c/script>\\u2028\"");
  const std::string token = new_launch_token();
  // The same length as kToken, so the gate cases compare tokens of realistic size. A second call
  // must give a different token.
  EXPECT_EQ(token.size(), 64u);
  EXPECT_NE(token, new_launch_token());
  EXPECT_NE(bridge_script(token, "k3y").find(token), std::string::npos);
}

TEST(ShellWindow, OptionsOfTheMainWindow) {
  // The window has no system frame, so the gate has to grant the page the commands for minimising,
  // closing and dragging. The start address is the page that message() uses by default and must
  // stay on the origin the gate accepts.
  auto o = main_window_options();
  EXPECT_EQ(o.title, "QIRO");
  EXPECT_EQ(o.width, 800);
  EXPECT_EQ(o.height, 600);
  EXPECT_EQ(o.min_width, 640);
  EXPECT_TRUE(o.maximized);
  EXPECT_FALSE(o.decorated);
  EXPECT_EQ(o.start_uri, "qiro-app://localhost/index.html");
}

// Plain text used for matching; the scope tests need none of these folders to exist. data and
// local_data are the same folder and log lies inside it, so a log path is covered by more than one
// entry.
const AppFolders kFolders{.config = "/h/.config/com.tovanel.app",
                          .data = "/h/.local/share/com.tovanel.app",
                          .local_data = "/h/.local/share/com.tovanel.app",
                          .cache = "/h/.cache/com.tovanel.app",
                          .log = "/h/.local/share/com.tovanel.app/logs",
                          .resource = "/opt/qiro"};

TEST(ShellScope, PathsAreNormalisedAndNeverStepUp) {
  // A null second value means the path must be refused. Only a whole component of ".." counts as a
  // step up, so "/a/..b/c.." passes unchanged. Steps up are refused rather than resolved:
  // "/a/../b" does not become "/b". The path with a NUL is given with its length, since a plain
  // literal would end at "/a".
  const std::pair<std::string_view, const char*> cases[] = {
      {"/a//b/./c/", "/a/b/c"}, {"/", "/"}, {"/a/..b/c..", "/a/..b/c.."}, {"//x", "/x"},
      {"a/b", nullptr},         {"", nullptr}, {"/a/../b", nullptr}, {"/a/..", nullptr},
      {std::string_view("/a\0b", 4), nullptr},
  };
  for (const auto& [path, want] : cases) {
    auto got = normalise_path(path);
    if (want) {
      EXPECT_EQ(got.value_or("<refused>"), want) << path;
    } else {
      // The message is evaluated only when the expectation fails, so got is dereferenced only when
      // it holds a path.
      EXPECT_FALSE(got.has_value()) << path << " gave " << *got;
    }
  }
}

TEST(ShellScope, TheFileCommandsReachOnlyTheAppFoldersWithoutTheWebViewData) {
  // The folder itself and what lies at any depth below it are in scope. Three rows show the
  // limits: "com.tovanel.appx" shares the leading text but is another folder, the web view's
  // folder is refused although it lies inside the granted data folder, and a path with ".." is
  // refused even if it starts in a granted one.
  const std::pair<const char*, bool> cases[] = {
      {"/h/.config/com.tovanel.app", true},
      {"/h/.config/com.tovanel.app/a/b/settings.json", true},
      {"/h/.config//com.tovanel.app/./x", true},
      {"/h/.local/share/com.tovanel.app/renders/r.png", true},
      {"/h/.cache/com.tovanel.app/entry", true},
      {"/h/.cache/com.tovanel.app/deep/er/entry", true},
      {"/h/.local/share/com.tovanel.app/logs/today.log", true},
      {"/opt/qiro/resources/x.py", true},
      {"/h/.local/share/com.tovanel.app/EBWebView/Default/Cookies", false},
      {"/h/.config/com.tovanel.appx/secret", false},
      {"/h/.config/other/file", false},
      {"/etc/passwd", false},
      {"/h/.config/com.tovanel.app/../../.ssh/id_ed25519", false},
      {"/h/.config/com.tovanel.app/..", false},
      {"relative/com.tovanel.app", false},
  };
  for (const auto& [path, allowed] : cases) EXPECT_EQ(in_scope(fs_scope(), kFolders, path), allowed) << path;

  // An unknown folder grants nothing; a wildcard in a folder's own name is
  // no wildcard.
  AppFolders odd = kFolders;
  odd.config.clear();
  odd.data = "/h/*";
  // Taken as a mere prefix, the empty config folder would match every absolute path, so an unset
  // folder has to drop out of the scope.
  EXPECT_FALSE(in_scope(fs_scope(), odd, "/h/.config/com.tovanel.app/x"));
  EXPECT_FALSE(in_scope(fs_scope(), odd, "/h/other/x"));
  EXPECT_TRUE(in_scope(fs_scope(), odd, "/h/*/x"));
  // The asset scheme's scope is any file, but never through "..".
  EXPECT_TRUE(in_scope(asset_scope(), kFolders, "/etc/hostname"));
  EXPECT_FALSE(in_scope(asset_scope(), kFolders, "/tmp/../etc/hostname"));
}

TEST(ShellScope, FoldersFollowTheUsersBaseFolders) {
  test::ScopedEnv env;
  // Three treatments of a base folder: an absolute value is used as it is, a trailing slash does
  // not lead to a double one, and a relative value is ignored so that the default under HOME
  // applies. That is why only the cache path below contains /home/u.
  env.set("XDG_CONFIG_HOME", "/x/conf");
  env.set("XDG_DATA_HOME", "/x/data/");
  env.set("XDG_CACHE_HOME", "relative-is-ignored");
  env.set("HOME", "/home/u");
  const AppFolders f = app_folders();
  EXPECT_EQ(f.config, "/x/conf/com.tovanel.app");
  EXPECT_EQ(f.data, "/x/data/com.tovanel.app");
  EXPECT_EQ(f.local_data, f.data);
  EXPECT_EQ(f.cache, "/home/u/.cache/com.tovanel.app");
  EXPECT_EQ(f.log, "/x/data/com.tovanel.app/logs");
  // Not derived from the variables set above, so only its presence can be checked.
  EXPECT_FALSE(f.resource.empty());
}

TEST(ShellLocalFiles, AddressesDecodeToNormalisedPaths) {
  // The key has to be a whole path segment, so a shorter key, a longer one and none at all are
  // refused. What follows it is percent-decoded once, after the query or fragment is cut off, and
  // then has to be an absolute path without steps up. Because the check follows the decoding,
  // %2E%2E is refused just like "..". Cut-off or non-hex escapes and %00 are refused too.
  const std::pair<const char*, const char*> cases[] = {
      {"asset://localhost/k3y/%2Ftmp%2Fa%20b.png?v=3", "/tmp/a b.png"},
      {"asset://localhost/k3y/%2Ftmp%2fr%C3%A9.png#x", "/tmp/r\xc3\xa9.png"},
      {"asset://localhost/k3y/%2Ftmp%2F%2E%2E%2Fetc%2Fpasswd", nullptr},
      {"asset://localhost/k3y/%2Ftmp%2F..%2Fetc", nullptr},
      {"asset://localhost/k3y/%2Fa%00b", nullptr},
      {"asset://localhost/k3y/%2Fa%2", nullptr},
      {"asset://localhost/k3y/%2Fa%zz", nullptr},
      {"asset://localhost/k3y/tmp", nullptr},
      {"asset://localhost/%2Ftmp%2Fa.png", nullptr},
      {"asset://localhost/k3/%2Ftmp%2Fa.png", nullptr},
      {"asset://localhost/k3yy/%2Ftmp%2Fa.png", nullptr},
      {"asset://other/%2Ftmp", nullptr},
      {"qiro-app://localhost/%2Ftmp", nullptr},
  };
  for (const auto& [uri, want] : cases) {
    auto got = local_file_path(uri, "k3y");
    if (want) {
      EXPECT_EQ(got.value_or("<refused>"), want) << uri;
    } else {
      EXPECT_FALSE(got.has_value()) << uri << " gave " << *got;
    }
  }
}

TEST(ShellLocalFiles, OnlyTheOwnPageGetsFilesInScope) {
  test::TempDir dir("qiro-shell-files");
  const std::string image = dir.file("render.png");
  // The temporary stream closes at the end of the statement, so the bytes are on disk before the
  // first request. The content is no real image: the expected type comes from the name.
  std::ofstream(image) << "\x89PNG not really";
  std::filesystem::create_directory(dir / "folder");
  // Only slashes are encoded here; the other characters go in unchanged, so the temporary path
  // must not contain a percent sign, "?" or "#".
  const std::string url = "asset://localhost/k3y/" + [&] {
    std::string out;
    for (char c : image) out += c == '/' ? std::string("%2F") : std::string(1, c);
    return out;
  }();
  const std::string page = "qiro-app://localhost/index.html";
  struct Case {
    const char* what;
    webview::SchemeRequest request;
    int status;
  };
  // Page, origin and referer are checked separately: origin and referer may be absent, but once
  // present they have to be the program's own, even if page_uri is right. The literal "null"
  // counts as foreign. The folder row cuts the 10 characters of "render.png" off the address and
  // puts the folder's name there; a folder is answered like a file that does not exist.
  const Case cases[] = {
      {"own page", {.uri = url, .method = "GET", .page_uri = page}, 200},
      {"own origin and referer", {.uri = url, .method = "GET", .origin = "qiro-app://localhost",
                                  .referer = "qiro-app://localhost/", .page_uri = page}, 200},
      {"head", {.uri = url, .method = "HEAD", .page_uri = page}, 200},
      {"foreign origin", {.uri = url, .method = "GET", .origin = "http://127.0.0.1:8188", .page_uri = page}, 403},
      {"foreign frame", {.uri = url, .method = "GET", .referer = "http://127.0.0.1:8188/", .page_uri = page}, 403},
      {"null origin", {.uri = url, .method = "GET", .origin = "null", .page_uri = page}, 403},
      {"foreign page", {.uri = url, .method = "GET", .page_uri = "https://example.com/"}, 403},
      {"step up", {.uri = url + "%2F..%2Frender.png", .method = "GET", .page_uri = page}, 403},
      {"post", {.uri = url, .method = "POST", .page_uri = page}, 405},
      {"missing", {.uri = url + ".gone", .method = "GET", .page_uri = page}, 404},
      {"folder", {.uri = url.substr(0, url.size() - 10) + "folder", .method = "GET", .page_uri = page}, 404},
  };
  for (const auto& c : cases) {
    auto answer = serve_local_file(c.request, asset_scope(), kFolders, "k3y");
    EXPECT_EQ(answer.status, c.status) << c.what;
    // The header may be absent, but where it is set it must name the program's own origin and not
    // a wildcard or an echo of the request.
    for (const auto& [name, value] : answer.headers) {
      if (name == "Access-Control-Allow-Origin") {
        EXPECT_EQ(value, "qiro-app://localhost") << c.what;
      }
    }
    if (c.status == 200) {
      // A granted answer names the file instead of carrying its content, so on a refusal the name
      // has to stay empty.
      EXPECT_EQ(answer.file, image) << c.what;
      EXPECT_EQ(answer.mime, "image/png") << c.what;
    } else {
      EXPECT_TRUE(answer.file.empty()) << c.what;
    }
  }
  // A narrower scope refuses what lies outside it.
  EXPECT_EQ(serve_local_file({.uri = url, .method = "GET", .page_uri = page}, fs_scope(), kFolders, "k3y").status, 403);
  // Without this launch's key nothing is served.
  EXPECT_EQ(serve_local_file({.uri = url, .method = "GET", .page_uri = page}, asset_scope(), kFolders, "k4y").status,
            403);
  // The extension is compared without regard to case, and a dot in a folder's name is not taken
  // for one. HTML gets the general binary type, so a local page is not handed to the web view as a
  // document.
  EXPECT_EQ(local_file_mime("/a/B.JPEG"), "image/jpeg");
  EXPECT_EQ(local_file_mime("/a.d/noext"), "application/octet-stream");
  EXPECT_EQ(local_file_mime("/a/page.html"), "application/octet-stream");
}

TEST(ShellDeepLinks, OnlyALoneLinkOfTheProgramsSchemeIsTaken) {
  using Args = std::vector<std::string>;
  // A link counts only if it is the one argument after the program's name; with "--headless"
  // behind it the start is an ordinary one. Only the scheme is checked, so "qiro:model" without
  // slashes and unknown targets pass through unchanged for later code to judge.
  const std::pair<Args, const char*> cases[] = {
      {{"qiro", "qiro://model/owner/name"}, "qiro://model/owner/name"},
      {{"qiro", "qiro://other/thing"}, "qiro://other/thing"},
      {{"qiro", "qiro://model/"}, "qiro://model/"},
      {{"qiro"}, nullptr},
      {{"qiro", "qiro://model/a/b", "--headless"}, nullptr},
      {{"qiro", "--headless"}, nullptr},
      {{"qiro", "https://example.com/model/a/b"}, nullptr},
      {{"qiro", "qiro:model"}, "qiro:model"},
      {{"qiro", "not a url"}, nullptr},
  };
  for (const auto& [args, want] : cases) {
    auto got = deep_link_of(args);
    if (want) {
      EXPECT_EQ(got.value_or("<none>"), want) << args.back();
    } else {
      EXPECT_FALSE(got.has_value()) << args.back();
    }
  }
}

TEST(ShellSingleInstance, TheHandOverTravelsAsJson) {
  const HandOver h{.args = {"/usr/bin/qiro", "qiro://model/a/b", "\"q\""}, .cwd = "/home/u"};
  // The exact text is pinned, including the key order and the escaped quotes, because sender and
  // receiver are separate processes. Reading is strict: both fields must be there, and args must
  // be an array of strings only.
  EXPECT_EQ(hand_over_json(h), R"({"args":["/usr/bin/qiro","qiro://model/a/b","\"q\""],"cwd":"/home/u"})");
  auto back = read_hand_over(hand_over_json(h));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->args, h.args);
  EXPECT_EQ(back->cwd, h.cwd);
  for (const char* bad : {"", "[]", R"({"args":["a"]})", R"({"args":"a","cwd":"/"})", R"({"args":[1],"cwd":"/"})"}) {
    EXPECT_FALSE(read_hand_over(bad).has_value()) << bad;
  }
}

TEST(ShellSingleInstance, ALaterStartHandsOverToTheFirst) {
  test::TempDir dir("qiro-single");
  const std::string runtime = dir.file("run");
  // The folder does not exist yet, so acquire has to create it. The result is either the instance
  // itself, which makes this the first start, or HandedOver, and every check below depends on
  // which of the two is held.
  auto first = SingleInstance::acquire(runtime, {.args = {"qiro"}, .cwd = "/"});
  ASSERT_TRUE(first.has_value()) << first.error();
  ASSERT_TRUE(std::holds_alternative<std::unique_ptr<SingleInstance>>(*first));
  struct stat info {};
  ASSERT_EQ(::stat(runtime.c_str(), &info), 0);
  // Only the owner may enter the folder or use the socket, which keeps other users of the machine
  // from handing links to this program.
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((runtime + "/qiro.sock").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  // Hand-overs that come before the window listens wait for it.
  auto second = SingleInstance::acquire(runtime, {.args = {"qiro", "qiro://model/a/b"}, .cwd = "/work"});
  ASSERT_TRUE(second.has_value()) << second.error();
  EXPECT_TRUE(std::holds_alternative<SingleInstance::HandedOver>(*second));
  std::mutex mutex;
  std::vector<HandOver> got;
  auto& guard = *std::get<std::unique_ptr<SingleInstance>>(*first);
  // The handler may run on another thread, hence the lock around the vector here and in the check
  // below.
  guard.listen([&](HandOver h) {
    std::lock_guard lock(mutex);
    got.push_back(std::move(h));
  });
  auto third = SingleInstance::acquire(runtime, {.args = {"qiro"}, .cwd = "/"});
  ASSERT_TRUE(third.has_value() && std::holds_alternative<SingleInstance::HandedOver>(*third));
  {
    std::lock_guard lock(mutex);
    // There is no waiting here: the test relies on the third acquire returning only after the
    // handler has run. The early hand-over must come first, so the order of the starts is kept.
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].args, (std::vector<std::string>{"qiro", "qiro://model/a/b"}));
    EXPECT_EQ(got[0].cwd, "/work");
    EXPECT_EQ(got[1].args, (std::vector<std::string>{"qiro"}));
  }

  // Once the first has ended, the next start is the first again.
  first->emplace<SingleInstance::HandedOver>();
  auto next = SingleInstance::acquire(runtime, {.args = {"qiro"}, .cwd = "/"});
  ASSERT_TRUE(next.has_value()) << next.error();
  EXPECT_TRUE(std::holds_alternative<std::unique_ptr<SingleInstance>>(*next));
}

TEST(ShellSingleInstance, AStaleSocketIsTakenOverAndAnOpenFolderRefused) {
  test::TempDir dir("qiro-single");
  const std::string runtime = dir.file("run");
  ASSERT_EQ(::mkdir(runtime.c_str(), 0700), 0);
  // A socket left by a program that ended without removing it.
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string path = runtime + "/qiro.sock";
  // The copied length includes the terminating NUL. sun_path is a short fixed array, so the
  // temporary folder's path has to be short enough to fit.
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ::close(fd);
  auto first = SingleInstance::acquire(runtime, {.args = {"qiro"}, .cwd = "/"});
  ASSERT_TRUE(first.has_value()) << first.error();
  EXPECT_TRUE(std::holds_alternative<std::unique_ptr<SingleInstance>>(*first));

  const std::string open_folder = dir.file("open");
  ASSERT_EQ(::mkdir(open_folder.c_str(), 0700), 0);
  // Set separately because mkdir filters its mode through the process's umask, while chmod applies
  // 0755 exactly.
  ASSERT_EQ(::chmod(open_folder.c_str(), 0755), 0);
  auto refused = SingleInstance::acquire(open_folder, {.args = {"qiro"}, .cwd = "/"});
  ASSERT_FALSE(refused.has_value());
  // The folder is refused rather than tightened, and the error has to name the mode the user
  // should set.
  EXPECT_NE(refused.error().find("0700"), std::string::npos) << refused.error();
}

// What a call through the dispatcher came to, and where.
struct Answered {
  std::mutex mutex;
  std::condition_variable done;
  std::optional<CommandAnswer> answer;
  std::thread::id thread;

  Responder responder() {
    return [this](CommandAnswer a) {
      std::lock_guard lock(mutex);
      answer = std::move(a);
      thread = std::this_thread::get_id();
      // Notifying while the mutex is held keeps wait() from returning, and the test from
      // destroying this object, until the notification is done.
      done.notify_all();
    };
  }
  CommandAnswer wait() {
    std::unique_lock lock(mutex);
    // The condition covers an answer that came before the wait began as well as spurious wake-ups.
    // The limit turns a lost answer into a failed comparison instead of a test that hangs.
    done.wait_for(lock, std::chrono::seconds(30), [&] { return answer.has_value(); });
    return answer.value_or(CommandAnswer{.ok = false, .json = "\"never answered\""});
  }
  bool has_answer() {
    std::lock_guard lock(mutex);
    return answer.has_value();
  }
};

// The arguments have to be valid JSON, since the parsed payload is used without a check. The empty
// default sink marks a call that does not stream.
CommandCall call_of(std::string name, std::string_view args, Responder respond, StreamSink stream = {}) {
  return {.name = std::move(name), .payload = *CommandPayload::from_json_text(args), .respond = std::move(respond),
          .stream = std::move(stream)};
}

// The window's thread answers quick reads itself: the answer is the one a
// worker would give, and it is given before the call returns.
TEST(ShellInPlaceCalls, QuickReadsAreAnsweredOnTheCallingThread) {
  testing::CommandHost host;
  // Stores the render that the first case reads. The cases after it cover an unknown id, an id of
  // the wrong type and a command without arguments, so errors too are given in place.
  ASSERT_TRUE(host.call("update_render", R"({"render":{"id":"r1","status":"QUEUED","img2imgstrength":0.5}})").ok);
  struct Case {
    const char* name;
    const char* args;
  };
  for (const Case& c : {Case{"get_render", R"({"id":"r1"})"}, Case{"get_render", R"({"id":"missing"})"},
                        Case{"get_render", R"({"id":7})"}, Case{"app_dir", "{}"}}) {
    SCOPED_TRACE(std::string(c.name) + " " + c.args);
    Answered here;
    host.dispatcher().invoke_in_place(call_of(c.name, c.args, here.responder()));
    // Checked without waiting: the answer has to be there as soon as invoke_in_place returns. The
    // next lines read it without the lock, which is fine because no other thread has been
    // involved.
    ASSERT_TRUE(here.has_answer());
    EXPECT_EQ(here.thread, std::this_thread::get_id());
    EXPECT_EQ(*here.answer, host.call(c.name, c.args));
  }
}

// Everything else still runs on the workers: commands outside the quick
// list, a quick command asked to stream, and names outside the table.
TEST(ShellInPlaceCalls, OtherCallsGoToTheWorkers) {
  testing::CommandHost host;
  struct Case {
    const char* name;
    const char* args;
    bool streams;
  };
  for (const Case& c : {Case{"get_queue", "{}", false}, Case{"get_render", R"({"id":"r1"})", true},
                        Case{"no_such_command", "{}", false}}) {
    SCOPED_TRACE(c.name);
    Answered answered;
    StreamSink sink;
    // The sink is never inspected. Its mere presence turns the quick get_render into a streaming
    // call, which must leave the calling thread.
    if (c.streams) sink = [](std::string) { return true; };
    host.dispatcher().invoke_in_place(call_of(c.name, c.args, answered.responder(), sink));
    const CommandAnswer answer = answered.wait();
    if (std::string_view(c.name) == "no_such_command") {
      EXPECT_EQ(answer, testing::err("Command no_such_command not found"));
      // For an unknown name only the answer is compared, not the thread it came from.
      continue;
    }
    EXPECT_NE(answered.thread, std::this_thread::get_id());
    EXPECT_EQ(answer, host.call(c.name, c.args));
  }
}

// A quick command whose handler waits after all (on the blocking pool, then
// on a timer) never holds up the calling thread: it returns at once, and the
// answer comes from elsewhere, once.
TEST(ShellInPlaceCalls, AHandlerThatWaitsFinishesElsewhere) {
  testing::CommandHost host;
  // A copy of the program's table, so the handler bound below replaces get_render for this
  // dispatcher alone.
  auto table = std::make_shared<CommandTable>(*app_command_table());
  std::atomic<int> runs = 0;
  table->bind("get_render", [&runs](CommandContext& ctx) -> runtime::Task<CommandReply> {
    ++runs;
    auto id = ctx.text("id");
    if (!id) co_return std::unexpected(id.error());
    // The job takes its own copy of the id, because it runs on a thread of the blocking pool while
    // the handler is suspended.
    auto job = [id = *id] { return "\"" + id + " read\""; };
    // The first point where the handler is suspended. Up to here it can run on the calling thread;
    // what follows resumes elsewhere, and the timer adds a second suspension.
    std::string read = co_await ctx.runtime().spawn_blocking(std::move(job));
    co_await runtime::sleep_for(std::chrono::milliseconds(20));
    co_return read;
  });
  // Runtime and state are the host's own and only the table differs, so the handler meets the
  // usual surroundings.
  CommandDispatcher dispatcher(host.runtime(), table,
                               app_shared_state(host.root(), host.system_handle(), host.queue_handle()));
  Answered answered;
  dispatcher.invoke_in_place(call_of("get_render", R"({"id":"r9"})", answered.responder()));
  EXPECT_EQ(answered.wait(), testing::ok("\"r9 read\""));
  EXPECT_NE(answered.thread, std::this_thread::get_id());
  // The count rises at the very start of the handler, so a handler begun in place and then started
  // afresh on a worker would give 2. One means the suspended run itself was carried on.
  EXPECT_EQ(runs, 1);
}

}  // namespace
}  // namespace qiro::app::shell
