#pragma once
// The desktop shell: the one window, the page served from the embedded
// front end, and the bridge that carries the page's command calls into the
// command table. Runs on the process's main thread.

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <vector>
#include <string>
#include <string_view>

#include "lib/invoke.h"
#include "lib/startup.h"
#include "qiro/webview/webview.h"
#include "shell/scope.h"
#include "shell/single_instance.h"
#include "shell/updater.h"

namespace qiro::app::shell {

// The page's origin: a scheme of the shell's own, never a network origin.
inline constexpr std::string_view kPageScheme = "qiro-app";
inline constexpr std::string_view kPageOrigin = "qiro-app://localhost";
// Local files reach the page as
// asset://localhost/<per-launch key>/<encoded absolute path>.
inline constexpr std::string_view kAssetScheme = "asset";
inline constexpr std::string_view kAssetOrigin = "asset://localhost";
// The name the page posts its calls to.
inline constexpr std::string_view kMessageHandler = "qiro";

// The window as the program opens it. Local files are served at addresses
// under `local_file_key`, a per-launch secret that only the app's page
// learns (through the bridge's `convertFileSrc`), so that no other page or
// frame can name a local file.
webview::WindowOptions main_window_options(std::string local_file_key = {});

// The content security policy every page of the embedded front end is
// served under.
std::string content_security_policy();

// Answers one request of the page's scheme from the embedded assets.
webview::SchemeResponse serve_embedded(const webview::SchemeRequest& request);

// The absolute path a local-file address names: percent escapes decoded,
// then normalised; an address without `key`, a ".." component or a broken
// escape is refused.
std::expected<std::string, std::string> local_file_path(std::string_view uri, std::string_view key);

// Answers one request of the local-file scheme: the file, when the request
// comes from the app's own page (main frame, own origin), carries `key`,
// names a path in `scope` and the path is a regular file. No header lets
// another origin read the answer.
webview::SchemeResponse serve_local_file(const webview::SchemeRequest& request, const PathScope& scope,
                                         const AppFolders& folders, std::string_view key);

// The content type of a local file, from its extension.
std::string_view local_file_mime(std::string_view path);

// The script injected at document start into the top frame: defines
// `window.__QIRO_BRIDGE__` carrying `token` and the local-file key, when
// the page is the app's own origin.
std::string bridge_script(std::string_view token, std::string_view local_file_key);

// A call of the page, once it has passed the gate.
struct BridgeCall {
  std::string id;
  std::string name;
  std::string args_json;
  // The page passed a channel: the call's handler may stream pieces of its
  // answer (CommandContext::channel).
  bool streams = false;
};

// What the gate decided about a message that is not a valid call: `id` is
// empty when the message cannot be answered at all.
struct BridgeRefusal {
  std::string id;
  std::string text;
};

// The gate: a call must come from the app's origin in the main frame and
// carry this launch's token. Plugin commands must be granted.
std::expected<BridgeCall, BridgeRefusal> check_bridge_message(const webview::ScriptMessage& message,
                                                              std::string_view token);

// "Command <name> not allowed by ACL".
std::string not_allowed_text(std::string_view name);

// A JavaScript string literal holding `text`.
std::string js_string(std::string_view text);

// The program's own link scheme, and the event that carries a link to the
// page (payload: a JSON array of URL texts).
inline constexpr std::string_view kDeepLinkScheme = "qiro";
inline constexpr std::string_view kDeepLinkEvent = "deep-link://new-url";

// The deep link an argument list carries: exactly one argument after the
// program path, which parses as a URL of the scheme "qiro"; its URL text.
// Any other list carries none.
std::optional<std::string> deep_link_of(const std::vector<std::string>& args);

// A fresh per-launch token: 64 hexadecimal digits from the system's
// random source.
std::string new_launch_token();

// What a test host may add to the desktop run.
struct DesktopHooks {
  // Called on the main thread once the page has loaded.
  std::function<void(webview::Window&)> on_loaded;
  // Called once the program's commands are bound, before the window opens.
  std::function<void(CommandTable&)> bind_commands;
  // Where the update run of the start asks for updates.
  UpdateConfig update = default_update_config();
};

// The desktop shell for start-up's hook.
DesktopShell desktop_shell(DesktopHooks hooks = {});

}  // namespace qiro::app::shell
