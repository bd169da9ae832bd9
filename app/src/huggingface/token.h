#pragma once
// Storing the model hub's access token in the hub client's token file.

#include <expected>
#include <string>
#include <string_view>

namespace qiro::app {

// Writes `token` into the token file: prints "token path " and the path
// (quoted when `quote_path`), makes sure the folder exists (created 0700
// when missing, its parent must exist) and prints "read dir " with the
// listing, then replaces the file (0600, through a new file and a rename).
// An empty token writes nothing and succeeds. The token is never printed.
// Failures: the folder's error text, "Error creating token file" (after the
// line "Error creating file …"), or the write's error text.
std::expected<void, std::string> store_hub_token(std::string_view token, bool quote_path);

// The stored token, or "No Token".
std::expected<std::string, std::string> load_hub_token();

// The token as the front end may show it: its first three and last four
// characters around "****" (only "****" for a token under 12 characters).
std::string mask_hub_token(std::string_view token);

// The one-shot `--install-hf-token` action: stores the token and prints the
// outcome line, Ok(()) or Err("why"). Returns the exit status: 0, or 1 when
// the token could not be stored.
int install_hf_token_action(std::string_view token);

}  // namespace qiro::app
