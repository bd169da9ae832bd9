#pragma once
// Self-update: asks the maker's update endpoint for a newer version,
// downloads the package, verifies its minisign signature against the
// configured key, and only then replaces the installed program and starts
// it anew. Nothing is written to the install location before the signature
// has been verified.
//
// The endpoint answers 204 when there is nothing newer, or 200 with
//   {"version": "0.13.0", "notes": "...", "pub_date": "...",
//    "platforms": {"linux-x86_64": {"url": "...", "signature": "..."}}}
// (or "url" and "signature" at the top level), where "signature" is the
// Base64 text of the package's minisign signature file.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "qiro/net/http.h"
#include "qiro/runtime/runtime.h"

namespace qiro::app::shell {

struct UpdateConfig {
  // With the placeholders {{target}}, {{arch}} and {{current_version}}.
  std::string endpoint;
  // The Base64 text of a minisign public-key file.
  std::string public_key;
  std::string current_version;
  std::string target = "linux";
  std::string arch = "x86_64";
};

// The program's own configuration: the maker's endpoint and key.
UpdateConfig default_update_config();

struct UpdateOffer {
  std::string current_version;
  std::string version;
  std::string date;
  std::string body;
  std::string raw_json;
  std::string url;
  std::string signature;
};

// Whether `version` is newer than `current` (major.minor.patch; a version
// with a pre-release part is older than the same version without).
bool is_newer_version(std::string_view version, std::string_view current);

// One update source. Thread-safe; each call stands alone.
class Updater {
 public:
  // `client` sends the requests; `install_path` is the program file the
  // package replaces; `restart` starts the installed program anew (in the
  // program it does not return).
  Updater(std::shared_ptr<net::Client> client, UpdateConfig config, std::string install_path,
          std::function<void()> restart);

  // An offer when the endpoint has a newer version, nothing otherwise.
  runtime::Task<std::expected<std::optional<UpdateOffer>, std::string>> check() const;

  // Downloads the package, calling `on_chunk` with each piece's length and
  // the total when the server gave one, then `on_finished`; verifies the
  // signature. Returns the verified package.
  runtime::Task<std::expected<std::string, std::string>> download(
      const UpdateOffer& offer, std::function<void(uint64_t, std::optional<uint64_t>)> on_chunk,
      std::function<void()> on_finished) const;

  // Replaces the program with a verified package: written beside it, made
  // executable and renamed over it, so the old program stays whole until
  // the new one is complete.
  std::expected<void, std::string> install(const std::string& package) const;

  void restart() const { restart_(); }

 private:
  std::shared_ptr<net::Client> client_;
  UpdateConfig config_;
  std::string install_path_;
  std::function<void()> restart_;
};

// The update run of every desktop start: check, download (printing the
// progress), install, restart. Prints its outcome when it ends without a
// restart: "Ok(())" when there was nothing to install, else the error.
runtime::Task<void> app_update(std::shared_ptr<const Updater> updater);

}  // namespace qiro::app::shell
