#pragma once
// Paths that arrive from the front end (or a server, or a file) are used
// only inside the folder they belong to.

#include <expected>
#include <string>
#include <string_view>

namespace qiro::app {

// The path `path` inside `root`, or a readable refusal. A relative path is
// taken from `root`; an absolute one must lie under it. A ".." component is
// refused wherever it stands, "." and empty components are dropped, and the
// deepest part of the path that exists must resolve (symbolic links
// followed) inside the resolved `root`, so a link cannot lead out. The
// result is `root`, "/", and the remaining components; the entry itself
// need not exist.
std::expected<std::string, std::string> confine_path(const std::string& root, std::string_view path);

}  // namespace qiro::app
