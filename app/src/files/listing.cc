#include "files/listing.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>

#include <fmt/format.h>

#include "files/read_dir.h"
#include "lib/debug_format.h"
#include "qiro/os/utf8.h"
#include "qiro/os/debug_text.h"

namespace qiro::app {

namespace {

enum class Kind { kFiles, kFolders };

struct Entry {
  std::string path;
  uint64_t age;
};

std::expected<std::vector<std::string>, std::string> list(const std::string& folder, Kind kind) {
  auto listing = read_dir_or_create(folder);
  if (!listing) return std::unexpected(os_error_text(listing.error()));
  std::vector<Entry> entries;
  std::error_code ec;
  // One clock reading for the whole listing: read per entry, a second that
  // ticks over midway would age the later entries and break the order.
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  for (auto it = std::move(*listing); it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) return std::unexpected(fmt::format("read dir {}: {}", folder, ec.message()));
    const auto& entry = *it;
    // The type comes with the enumeration; only when the file system gives
    // none does this cost an lstat.
    const bool link = entry.is_symlink(ec);
    if (ec) return std::unexpected(fmt::format("{}: {}", entry.path().string(), ec.message()));
    if (link) continue;
    const bool dir = entry.is_directory(ec);
    if (ec) return std::unexpected(fmt::format("{}: {}", entry.path().string(), ec.message()));
    if ((kind == Kind::kFolders) != dir) continue;
    std::string name = entry.path().filename().string();
    if (name.starts_with('.')) continue;
    if (!os::is_valid_utf8(name)) {
      return std::unexpected(fmt::format("The name {} in {} is not valid Unicode", os::debug_quoted(name), folder));
    }
    std::string path = join_path(folder, name);
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return std::unexpected(fmt::format("{}: {}", path, os_error_text(errno)));
    const auto modified = std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec);
    // A time in the future counts as age 0: such a file is taken as the
    // newest, which is what the gallery shows first.
    const auto age = now > modified ? std::chrono::duration_cast<std::chrono::seconds>(now - modified).count() : 0;
    entries.push_back({std::move(path), static_cast<uint64_t>(age)});
  }
  if (ec) return std::unexpected(fmt::format("read dir {}: {}", folder, ec.message()));
  std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.age < b.age; });
  std::vector<std::string> out;
  out.reserve(entries.size());
  for (auto& e : entries) out.push_back(std::move(e.path));
  return out;
}

}  // namespace

std::string join_path(std::string base, std::string_view part) {
  if (!base.empty() && !base.ends_with('/')) base += '/';
  base += part;
  return base;
}

std::expected<std::vector<std::string>, std::string> list_files(const std::string& folder) {
  return list(folder, Kind::kFiles);
}

std::expected<std::vector<std::string>, std::string> list_subdirectories(const std::string& folder) {
  return list(folder, Kind::kFolders);
}

}  // namespace qiro::app
