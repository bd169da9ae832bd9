/*
 * Decides whether a path may be reached by comparing its normalised text with glob patterns.
 * in_scope normalises the path, tries the deny list, then the allow list; a pattern is split into
 * a folder, looked up in AppFolders, and a remainder that glob_match compares with what follows
 * the folder. An empty string stands for an unknown folder from app_folders on, and a pattern
 * naming one matches nothing.
 */
#include "shell/scope.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>

#include "qiro/os/known_folders.h"

namespace qiro::app::shell {

namespace {

// A base folder from the environment, or `fallback` below the home folder.
std::string base_folder(const char* variable, std::string_view fallback) {
  // An unset, empty or relative value falls through to the default; an empty result means the home
  // folder is not known either.
  const char* value = std::getenv(variable);
  // The XDG rules ignore a relative value.
  if (value && value[0] == '/') return value;
  auto home = os::home_dir();
  if (!home) return {};
  return *home + "/" + std::string(fallback);
}

std::string under(std::string base, std::string_view name) {
  // Without this test an unknown base would turn into a folder directly below the root, such as
  // "/logs".
  if (base.empty()) return {};
  auto normal = normalise_path(base + "/" + std::string(name));
  return normal ? *normal : std::string();
}

// Matches `glob` against `text`: "**" takes any text, "*" any text without
// "/", every other character itself.
bool glob_match(std::string_view glob, std::string_view text) {
  if (glob.empty()) return text.empty();
  // Tested before the single star, which would otherwise take the first of the two characters for
  // itself.
  if (glob.starts_with("**")) {
    for (size_t skip = 0; skip <= text.size(); ++skip) {
      if (glob_match(glob.substr(2), text.substr(skip))) return true;
    }
    return false;
  }
  if (glob.front() == '*') {
    for (size_t skip = 0; skip <= text.size(); ++skip) {
      if (glob_match(glob.substr(1), text.substr(skip))) return true;
      if (skip < text.size() && text[skip] == '/') break;
    }
    return false;
  }
  return !text.empty() && text.front() == glob.front() && glob_match(glob.substr(1), text.substr(1));
}

// The folder a pattern's leading variable names ("" for none), and the
// rest of the pattern; nullopt when the variable is unknown or its folder
// is not known.
std::optional<std::pair<std::string, std::string_view>> split_pattern(std::string_view pattern,
                                                                      const AppFolders& folders) {
  if (!pattern.starts_with('$')) return std::pair{std::string(), pattern};
  const size_t end = pattern.find('/');
  const std::string_view name = pattern.substr(0, end);
  const std::string_view rest = end == std::string_view::npos ? std::string_view() : pattern.substr(end);
  const std::pair<std::string_view, const std::string*> variables[] = {
      {"$APPCONFIG", &folders.config}, {"$APPDATA", &folders.data}, {"$APPLOCALDATA", &folders.local_data},
      {"$APPCACHE", &folders.cache},   {"$APPLOG", &folders.log},   {"$RESOURCE", &folders.resource},
  };
  for (const auto& [variable, folder] : variables) {
    if (variable != name) continue;
    // The folder is taken as it is: a "*" in its name is no wildcard.
    auto normal = normalise_path(*folder);
    if (folder->empty() || !normal) return std::nullopt;
    return std::pair{*normal, rest};
  }
  return std::nullopt;
}

bool matches(std::string_view pattern, const AppFolders& folders, std::string_view path) {
  auto split = split_pattern(pattern, folders);
  if (!split) return false;
  const auto& [folder, rest] = *split;
  if (!path.starts_with(folder)) return false;
  return glob_match(rest, path.substr(folder.size()));
}

}  // namespace

AppFolders app_folders() {
  AppFolders folders;
  folders.config = under(base_folder("XDG_CONFIG_HOME", ".config"), kAppIdentifier);
  folders.data = under(base_folder("XDG_DATA_HOME", ".local/share"), kAppIdentifier);
  folders.local_data = folders.data;
  folders.cache = under(base_folder("XDG_CACHE_HOME", ".cache"), kAppIdentifier);
  folders.log = under(folders.data, "logs");
  std::error_code error;
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", error);
  if (!error) folders.resource = exe.parent_path().string();
  return folders;
}

PathScope fs_scope() {
  return {.allow = {"$APPCONFIG", "$APPCONFIG/**", "$APPDATA", "$APPDATA/**", "$APPLOCALDATA", "$APPLOCALDATA/**",
                    "$APPCACHE", "$APPCACHE/*", "$APPCACHE/**", "$APPLOG", "$APPLOG/**", "$RESOURCE",
                    "$RESOURCE/**"},
          .deny = {"$APPLOCALDATA/EBWebView/**"}};
}

PathScope asset_scope() { return {.allow = {"**"}, .deny = {}}; }

std::expected<std::string, std::string> normalise_path(std::string_view path) {
  if (!path.starts_with('/')) return std::unexpected("the path is not absolute");
  // C file calls end a path at its first NUL, so the path checked and the path opened could
  // differ.
  if (path.find('\0') != std::string_view::npos) return std::unexpected("the path holds a NUL byte");
  std::string out;
  size_t at = 0;
  while (at < path.size()) {
    size_t end = path.find('/', at);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view part = path.substr(at, end - at);
    at = end + 1;
    // "/a//./b/" comes out as "/a/b"; a path with no components left becomes "/" below.
    if (part.empty() || part == ".") continue;
    if (part == "..") return std::unexpected("a path may not step up with \"..\"");
    out += '/';
    out += part;
  }
  if (out.empty()) out = "/";
  return out;
}

bool in_scope(const PathScope& scope, const AppFolders& folders, std::string_view path) {
  auto normal = normalise_path(path);
  if (!normal) return false;
  for (const auto& pattern : scope.deny) {
    if (matches(pattern, folders, *normal)) return false;
  }
  for (const auto& pattern : scope.allow) {
    if (matches(pattern, folders, *normal)) return true;
  }
  return false;
}

}  // namespace qiro::app::shell
