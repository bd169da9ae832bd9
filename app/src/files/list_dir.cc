/*
 * Lists a folder's direct sub-folders by age. Each entry is filtered by name and type, paired with
 * its modification second, then sorted, and only the paths are handed back.
 */
#include "files/list_dir.h"

#include <sys/stat.h>

#include <algorithm>

#include "files/read_dir.h"
#include "lib/debug_format.h"

namespace qiro::app {

std::expected<std::vector<std::string>, std::string> list_subdirectories(const std::string& path) {
  auto listing = read_dir_or_create(path);
  if (!listing) return std::unexpected(os_error_text(listing.error()));
  struct Entry {
    std::string path;
    long long seconds;
  };
  std::vector<Entry> entries;
  std::error_code ec;
  for (auto it = std::move(*listing); it != std::filesystem::directory_iterator(); it.increment(ec)) {
    const auto& entry = *it;
    // Kept apart from ec: an entry whose type cannot be read is skipped and does not fail the
    // listing.
    std::error_code type_ec;
    std::string name = entry.path().filename().string();
    if (name.starts_with('.')) continue;
    // The entry's own type: a link to a folder is not a folder here.
    if (entry.is_symlink(type_ec) || !entry.is_directory(type_ec)) continue;
    struct stat st;
    if (::lstat(entry.path().c_str(), &st) != 0) continue;
    entries.push_back({entry.path().string(), static_cast<long long>(st.st_mtim.tv_sec)});
  }
  // A failed increment sets the iterator to the end, so the loop stops as if finished; only this
  // check tells the two apart.
  if (ec) return std::unexpected(ec.message());
  std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.seconds > b.seconds; });
  std::vector<std::string> out;
  out.reserve(entries.size());
  for (auto& e : entries) out.push_back(std::move(e.path));
  return out;
}

}  // namespace qiro::app
