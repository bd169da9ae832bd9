#pragma once
// Self-update: asks the maker's update endpoint for a newer version,
// downloads the package, verifies its minisign signature against the
// configured key and that the signed trusted comment names the offered
// version, and only then replaces the installed program and starts it
// anew. The version the server's answer gives is not signed: it only says
// what to look for. Until the package has been verified the program file
// is not touched (the download goes to a temporary file beside it).
//
// The endpoint answers 204 when there is nothing newer, or 200 with
//   {"version": "0.13.0", "notes": "...", "pub_date": "...",
//    "platforms": {"linux-x86_64": {"url": "...", "signature": "..."}}}
// (or "url" and "signature" at the top level), where "signature" is the
// Base64 text of the package's minisign signature file. The signature's
// trusted comment names the package's version ("qiro 0.13.0").

#include <chrono>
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
  // The whole check, and the whole download, from the request to the last
  // byte: a server that trickles is stopped when its time is up.
  std::chrono::milliseconds check_deadline{std::chrono::minutes(2)};
  std::chrono::milliseconds download_deadline{std::chrono::minutes(30)};
  // The largest package taken; it is kept on disk, never in memory.
  uint64_t max_package = 1ull << 30;
  // A package file beside the program that no copy holds locked and that
  // has not been written for this long was left by a copy that died
  // mid-download; every check removes such files.
  std::chrono::milliseconds stale_download_age{std::chrono::minutes(2)};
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

// A downloaded package whose signature and signed version have been
// verified: a 0600 temporary file beside the program, removed when this
// goes without having been installed. Move-only.
class UpdatePackage {
 public:
  UpdatePackage() = default;
  UpdatePackage(UpdatePackage&& other) noexcept;
  UpdatePackage& operator=(UpdatePackage&& other) noexcept;
  ~UpdatePackage();

  const std::string& path() const { return path_; }
  uint64_t size() const { return size_; }
  // The version the signature's trusted comment names.
  const std::string& version() const { return version_; }

 private:
  friend class Updater;
  void discard();

  std::string path_;
  int fd_ = -1;
  uint64_t size_ = 0;
  std::string version_;
};

// One update source. Thread-safe; each call stands alone.
class Updater {
 public:
  // `client` sends the requests; `install_path` is the program file the
  // package replaces; `restart` starts the installed program anew (in the
  // program it does not return).
  Updater(std::shared_ptr<net::Client> client, UpdateConfig config, std::string install_path,
          std::function<void()> restart);

  // An offer when the endpoint has a newer version, nothing otherwise.
  // First removes the package files that a killed copy left beside the
  // program (sweep_stale_downloads), never one that a running copy writes.
  runtime::Task<std::expected<std::optional<UpdateOffer>, std::string>> check() const;

  // Streams the package into a temporary file beside the program, calling
  // `on_chunk` with each piece's length and the total when the server gave
  // one, then `on_finished`; then verifies the signature over the file,
  // and that its trusted comment names the offer's version, newer than the
  // running one. Fails when the download outlasts the configured deadline
  // or the updater is stopped meanwhile.
  runtime::Task<std::expected<UpdatePackage, std::string>> download(
      const UpdateOffer& offer, std::function<void(uint64_t, std::optional<uint64_t>)> on_chunk,
      std::function<void()> on_finished) const;

  // Replaces the program with a verified package: made executable and
  // renamed over it, so the old program stays whole until the new one is
  // complete. Refused once the updater is stopped.
  std::expected<void, std::string> install(UpdatePackage package) const;

  // Starts the installed program anew; nothing once the updater is stopped.
  void restart() const;

  // The program is ending: checks and downloads in flight end at once with
  // kUpdateStoppedText, and nothing is installed or restarted from now on.
  void stop() const;
  bool stopped() const;

  struct Activity;

 private:
  std::shared_ptr<net::Client> client_;
  UpdateConfig config_;
  std::string install_path_;
  std::function<void()> restart_;
  std::shared_ptr<Activity> activity_;
};

inline constexpr std::string_view kUpdateStoppedText = "The update was stopped: the program is ending";

// Removes the package files beside `install_path` ("<name>.update-" and
// six letters or digits) that were left behind (os::remove_abandoned_files):
// no process holds the lock that a downloading copy keeps on its file until
// it is installed or removed, and the file was last written `min_age` ago
// or earlier. Gives how many went.
size_t sweep_stale_downloads(const std::string& install_path, std::chrono::milliseconds min_age);

// The one version a signature's trusted comment names ("qiro 0.13.0",
// "version:0.13.0"), read from its words; nothing when it names none or
// more than one.
std::optional<std::string> signed_version(std::string_view trusted_comment);

// The update run of every desktop start: check, download (printing the
// progress), install, restart. Prints its outcome when it ends without a
// restart: "Ok(())" when there was nothing to install, else the error.
runtime::Task<void> app_update(std::shared_ptr<const Updater> updater);

}  // namespace qiro::app::shell
