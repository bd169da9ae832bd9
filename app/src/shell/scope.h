#pragma once
// Which local paths the page may reach: the scope of the asset scheme and
// the file-system scope of the shell's file commands. A scope is a list of
// allow patterns and a list of deny patterns over absolute paths; a path is
// in scope when it matches an allow pattern and no deny pattern. Patterns
// may begin with a folder variable ("$APPDATA/**"); in the rest, "*"
// matches any text within one path component and "**" any text across
// components. Everything here is pure and thread-safe.

#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace qiro::app::shell {

// The application identifier the per-application folders are named after.
inline constexpr std::string_view kAppIdentifier = "com.tovanel.app";

// The per-application folders the scope's variables stand for. An empty
// folder is unknown: patterns that name it match nothing.
struct AppFolders {
  std::string config;      // $APPCONFIG
  std::string data;        // $APPDATA
  std::string local_data;  // $APPLOCALDATA
  std::string cache;       // $APPCACHE
  std::string log;         // $APPLOG
  std::string resource;    // $RESOURCE
};

// The folders of this user and program: under $XDG_CONFIG_HOME,
// $XDG_DATA_HOME and $XDG_CACHE_HOME (or their defaults below the home
// folder), each named `kAppIdentifier`; the log folder is "logs" in the
// data folder; the resource folder is the executable's folder.
AppFolders app_folders();

struct PathScope {
  std::vector<std::string> allow;
  std::vector<std::string> deny;
};

// The scope of the shell's file commands: the application's folders at any
// depth, without the web view's own data.
PathScope fs_scope();

// The scope of the asset scheme: any local file.
PathScope asset_scope();

// `path` as an absolute path without empty or "." components and without a
// trailing "/". A relative path, a NUL byte or a ".." component is refused
// (never resolved), so that no path can leave a folder it names.
std::expected<std::string, std::string> normalise_path(std::string_view path);

// Whether `path` (any form; it is normalised first) lies in `scope`. A path
// that cannot be normalised is never in scope.
bool in_scope(const PathScope& scope, const AppFolders& folders, std::string_view path);

}  // namespace qiro::app::shell
