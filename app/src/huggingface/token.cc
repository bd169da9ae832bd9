/*
 * Stores the hub's token, loads it and shortens it for display. Storing reports its progress on
 * the console and returns failures as text. The install action turns that result into an outcome
 * line and an exit status.
 */
#include "huggingface/token.h"

#include <sys/stat.h>

#include "files/read_dir.h"
#include "lib/console.h"
#include "lib/debug_format.h"
#include "qiro/hub/cache.h"
#include "qiro/os/utf8.h"
#include "qiro/os/debug_text.h"

namespace qiro::app {

std::expected<void, std::string> store_hub_token(std::string_view token, bool quote_path) {
  if (token.empty()) return {};
  auto path = hub::hub_token_path();
  if (!path) return std::unexpected(hub::cache_dir_error_text(path.error()));
  say("token path " + (quote_path ? os::debug_quoted(*path) : *path));
  // "/token" has its only slash at 0, where the prefix would be empty, so the root is named
  // instead; "/a/token" gives "/a".
  auto slash = path->rfind('/');
  std::string folder = slash == 0 ? "/" : path->substr(0, slash);
  if (!os::is_valid_utf8(folder)) return std::unexpected("The token folder's path is not valid Unicode text");
  struct stat st;
  // Must be asked before the next call, which may create the folder and so hide that it is new.
  bool existed = ::stat(folder.c_str(), &st) == 0;
  auto listing = read_dir_or_create(folder);
  if (!listing) return std::unexpected(os_error_text(listing.error()));
  // A folder made here for the token is the user's alone.
  if (!existed) ::chmod(folder.c_str(), 0700);
  say("read dir ReadDir(" + os::debug_quoted(folder) + ")");
  auto written = hub::write_token_file(*path, token);
  if (!written) {
    // The detail of a failed creation goes to the console only; other write failures return their
    // own message.
    if (written.error().kind == hub::TokenWriteError::Kind::kCreate) {
      say("Error creating file " + os::debug_quoted(written.error().message));
      return std::unexpected("Error creating token file");
    }
    return std::unexpected(written.error().message);
  }
  return {};
}

std::expected<std::string, std::string> load_hub_token() {
  auto path = hub::hub_token_path();
  if (!path) return std::unexpected(hub::cache_dir_error_text(path.error()));
  auto token = hub::read_token_file(*path);
  if (!token) return std::unexpected("No Token");
  return *token;
}

std::string mask_hub_token(std::string_view token) {
  // From 12 bytes on, at least five stay hidden: "abcdefghijkl" becomes "abc****ijkl".
  if (token.size() < 12) return "****";
  return std::string(token.substr(0, 3)) + "****" + std::string(token.substr(token.size() - 4));
}

int install_hf_token_action(std::string_view token) {
  auto stored = store_hub_token(token, false);
  if (!stored) {
    say("Err(" + os::debug_quoted(stored.error()) + ")");
    return 1;
  }
  say("Ok(())");
  return 0;
}

}  // namespace qiro::app
