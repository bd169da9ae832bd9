/*
 * Turns a requested path into one under a given root, or refuses it. The text is checked first: an
 * absolute path loses its root prefix, then the rest is split into components. The file system is
 * asked next, component by component, because a link can lead elsewhere although the text looks
 * right.
 */
#include "files/confine.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <memory>
#include <vector>

#include <fmt/format.h>

namespace qiro::app {

namespace {

// realpath(3), or empty when the path does not resolve.
std::string resolved(const std::string& path) {
  std::unique_ptr<char, decltype(&::free)> r(::realpath(path.c_str(), nullptr), &::free);
  return r ? std::string(r.get()) : std::string();
}

bool inside(const std::string& path, const std::string& root) {
  // The character after the prefix must be a slash: with root "/data", "/database/x" has 'b' at
  // index 5 and is not inside. Equality is tested first, so that index exists.
  return path == root || (path.starts_with(root) && (root == "/" || path[root.size()] == '/'));
}

}  // namespace

std::expected<std::string, std::string> confine_path(const std::string& root, std::string_view path) {
  std::string_view rest = path;
  if (path.starts_with('/')) {
    std::string_view r = root;
    while (r.size() > 1 && r.ends_with('/')) r.remove_suffix(1);
    if (!(path == r || (path.starts_with(r) && path.size() > r.size() && path[r.size()] == '/'))) {
      return std::unexpected(fmt::format("The path {} is outside the data folder {}", path, root));
    }
    // With root "/data/", "/data/a/b" leaves "/a/b"; the leading slash yields an empty component,
    // dropped below.
    rest = path.substr(r.size());
  }
  std::vector<std::string_view> parts;
  while (!rest.empty()) {
    const size_t slash = rest.find('/');
    std::string_view part = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    if (part.empty() || part == ".") continue;
    if (part == "..") return std::unexpected(fmt::format("The path {} may not contain \"..\"", path));
    // The C calls below stop at a NUL, so they would check a shorter path than the one returned.
    if (part.find('\0') != std::string_view::npos) return std::unexpected(fmt::format("The path {} is not valid", path));
    parts.push_back(part);
  }
  std::string out = root;
  while (out.size() > 1 && out.ends_with('/')) out.pop_back();
  const std::string real_root = resolved(out);
  if (real_root.empty()) return std::unexpected(fmt::format("The data folder {} cannot be resolved", root));
  // The deepest existing prefix, with links followed, must stay inside.
  std::string probe = out;
  for (auto part : parts) {
    probe += "/";
    probe += part;
    std::string real = resolved(probe);
    if (real.empty()) {
      // Missing: fine, unless it is a link that points nowhere yet, which
      // a later write would follow wherever it points.
      struct stat st;
      if (::lstat(probe.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
        return std::unexpected(fmt::format("The path {} leads outside the data folder {}", path, root));
      }
      // Nothing can exist below a missing entry, so the remaining components need no resolving.
      break;
    }
    if (!inside(real, real_root)) {
      return std::unexpected(fmt::format("The path {} leads outside the data folder {}", path, root));
    }
  }
  // Built on the root as given, not on real_root, so links stay unresolved in the result.
  for (auto part : parts) {
    out += "/";
    out += part;
  }
  return out;
}

}  // namespace qiro::app
