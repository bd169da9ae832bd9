/*
 * Finds, downloads, verifies and installs a newer version of the program. `app_update` drives the
 * steps in order: `check` turns the server's answer into an offer, `download` turns the offer into
 * a verified temporary file owned by an `UpdatePackage`, `install` renames that file over the
 * program, and `restart` runs the callback given to the constructor. Checks and downloads each
 * hold a `Guarded`, which registers a cancel token in the shared `Activity` and sets a deadline.
 * `stop` marks that activity as stopped and cancels what is registered; nothing clears the mark
 * again.
 */
#include "shell/updater.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <utility>

#include <boost/asio/steady_timer.hpp>

#include <fmt/format.h>

#include "lib/console.h"
#include "lib/debug_format.h"
#include "lib/startup.h"
#include "qiro/json/reader.h"
#include "shell/minisign.h"
#include "qiro/os/abandoned_files.h"
#include "qiro/os/debug_text.h"
#include "qiro/os/fd_io.h"

namespace qiro::app::shell {

namespace {

namespace fs = std::filesystem;

// The limit of 1 MiB given to the client for the answer to an update check.
constexpr uint64_t kMaxAnswer = 1ull << 20;

// The public key of the maker's update signatures.
constexpr std::string_view kUpdatePublicKey =
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgQ0U0QjI3RkIyRUQ2NTZERgpSV1RmVnRZdSt5ZEx6bWNlYTI5"
    "UCtWQ01TdDZ1RzZuSXRMQ0s2WDZwOHBTQmh5WHRnQWhzMmxuWgo=";

// The search resumes behind the inserted text, so a replacement that contains `from` is not
// expanded again. `from` must not be empty, or the loop would not end.
std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// A missing member and one that is not a string both give an empty text, so callers test for
// emptiness.
std::string text_member(const json::Value& object, std::string_view key) {
  const json::Value* member = object.find(key);
  auto text = member ? member->as_string() : std::nullopt;
  return text ? std::string(*text) : std::string();
}

struct Version {
  int major = 0, minor = 0, patch = 0;
  bool pre_release = false;
};

// Takes an optional "v", three numbers with dots between them, then nothing, "-..." or "+...".
// "v0.13.0-rc1" gives 0, 13, 0 and a pre-release; "0.13" and "0.13.0x" are refused, as is a number
// too large for an int. What follows "-" or "+" is not examined.
std::optional<Version> parse_version(std::string_view text) {
  if (text.starts_with('v')) text.remove_prefix(1);
  Version v;
  int* parts[] = {&v.major, &v.minor, &v.patch};
  for (size_t i = 0; i < 3; ++i) {
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), *parts[i]);
    if (error != std::errc() || end == text.data()) return std::nullopt;
    text.remove_prefix(static_cast<size_t>(end - text.data()));
    if (i < 2) {
      if (!text.starts_with('.')) return std::nullopt;
      text.remove_prefix(1);
    }
  }
  if (text.starts_with('-')) {
    v.pre_release = true;
  } else if (!text.empty() && !text.starts_with('+')) {
    return std::nullopt;
  }
  return v;
}

std::string optional_debug(std::optional<uint64_t> value) {
  return value ? fmt::format("Some({})", *value) : std::string("None");
}

}  // namespace

// The parts in double braces are placeholders that `check` fills in from the configuration.
UpdateConfig default_update_config() {
  return {.endpoint = "https://api.qiro.app/update/{{target}}/{{arch}}/{{current_version}}",
          .public_key = std::string(kUpdatePublicKey),
          .current_version = std::string(kProgramVersion)};
}

// A text that does not parse is not newer, so a malformed version never leads to an update.
// Numbers are compared from major to patch: 0.13.0 beats 0.12.9. With equal numbers only a release
// beats a pre-release: 0.13.0 is newer than 0.13.0-rc1, while 0.13.0-rc2 is not newer than
// 0.13.0-rc1.
bool is_newer_version(std::string_view version, std::string_view current) {
  auto a = parse_version(version);
  auto b = parse_version(current);
  if (!a || !b) return false;
  if (a->major != b->major) return a->major > b->major;
  if (a->minor != b->minor) return a->minor > b->minor;
  if (a->patch != b->patch) return a->patch > b->patch;
  return !a->pre_release && b->pre_release;
}

// What is in flight: every check and download registers its cancel
// handle here, so that stopping the updater ends them all.
struct Updater::Activity {
  std::mutex mutex;
  bool stopped = false;
  // The last id given out. It only grows, so an ending call erases its own entry and no other.
  uint64_t next = 0;
  std::map<uint64_t, net::CancelToken> running;
};

namespace {

// One check or download: cancelled by the updater's stop, or when its
// deadline passes. The deadline runs from construction to destruction.
class Guarded {
 public:
  Guarded(runtime::Executor executor, std::shared_ptr<Updater::Activity> activity,
          std::chrono::milliseconds deadline)
      : activity_(std::move(activity)),
        timer_(std::make_shared<boost::asio::steady_timer>(executor, deadline)),
        passed_(std::make_shared<std::atomic<bool>>(false)) {
    {
      // The stop mark is read and the token registered under one lock. A concurrent `stop`
      // therefore either finds the token in the map or has set the mark already, and no call slips
      // between the two.
      std::lock_guard lock(activity_->mutex);
      if (activity_->stopped) token_.cancel();
      id_ = ++activity_->next;
      activity_->running.emplace(id_, token_);
    }
    // The handler holds its own copies and never touches the `Guarded`, which may be gone when a
    // handler already queued runs. An error here means the timer was cancelled because the call
    // ended in time.
    timer_->async_wait([token = token_, passed = passed_](const boost::system::error_code& error) {
      if (error) return;
      passed->store(true);
      token.cancel();
    });
  }
  ~Guarded() {
    timer_->cancel();
    std::lock_guard lock(activity_->mutex);
    activity_->running.erase(id_);
  }
  Guarded(const Guarded&) = delete;
  Guarded& operator=(const Guarded&) = delete;

  const net::CancelToken& token() const { return token_; }

  // Why the call ended when it failed: the deadline, the stop, or `error`.
  std::string failure(std::string_view what, std::chrono::milliseconds deadline, std::string_view error) const {
    // A deadline and a stop both surface as a failed network call, so the cause is looked up here,
    // the deadline first. A deadline of 1500 ms reads as "1.5 s".
    if (passed_->load()) {
      return fmt::format("{} did not finish within {} s and was stopped", what,
                         std::chrono::duration_cast<std::chrono::duration<double>>(deadline).count());
    }
    if (stopped()) return std::string(kUpdateStoppedText);
    return fmt::format("{} failed: {}", what, error);
  }
  bool stopped() const {
    std::lock_guard lock(activity_->mutex);
    return activity_->stopped;
  }

 private:
  std::shared_ptr<Updater::Activity> activity_;
  net::CancelToken token_;
  uint64_t id_ = 0;
  std::shared_ptr<boost::asio::steady_timer> timer_;
  std::shared_ptr<std::atomic<bool>> passed_;
};

std::string strip_v(std::string_view version) {
  if (version.starts_with('v')) version.remove_prefix(1);
  return std::string(version);
}

}  // namespace

// The source is left with an empty path and descriptor -1, so its destructor neither closes nor
// deletes what now belongs to the new object.
UpdatePackage::UpdatePackage(UpdatePackage&& other) noexcept
    : path_(std::exchange(other.path_, {})),
      fd_(std::exchange(other.fd_, -1)),
      size_(other.size_),
      version_(std::move(other.version_)) {}

// The file held so far is closed and deleted before the other one is taken over. The self-check
// keeps an assignment to itself from deleting its own file.
UpdatePackage& UpdatePackage::operator=(UpdatePackage&& other) noexcept {
  if (this != &other) {
    discard();
    path_ = std::exchange(other.path_, {});
    fd_ = std::exchange(other.fd_, -1);
    size_ = other.size_;
    version_ = std::move(other.version_);
  }
  return *this;
}

UpdatePackage::~UpdatePackage() { discard(); }

// Deletes the temporary file unless `install` has cleared the path. Both members are reset as they
// are used, so a second call does nothing.
void UpdatePackage::discard() {
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
  if (!path_.empty()) ::unlink(std::exchange(path_, {}).c_str());
}

// Splits the comment at blanks and tabs and keeps the words that parse as a version. "file:app
// version:0.13.0" gives "0.13.0". The same version may appear twice, but two different ones, as in
// "0.12.0 version:0.13.0", give nothing, since neither can be preferred.
std::optional<std::string> signed_version(std::string_view trusted_comment) {
  std::optional<std::string> found;
  size_t at = 0;
  while (at < trusted_comment.size()) {
    const size_t end = std::min(trusted_comment.find_first_of(" \t", at), trusted_comment.size());
    std::string_view word = trusted_comment.substr(at, end - at);
    at = end + 1;
    // "version:0.13.0", "version=0.13.0" or the bare number.
    if (const size_t mark = word.find_last_of(":="); mark != std::string_view::npos) word.remove_prefix(mark + 1);
    if (!parse_version(word)) continue;
    if (found && *found != strip_v(word)) return std::nullopt;
    found = strip_v(word);
  }
  return found;
}

Updater::Updater(std::shared_ptr<net::Client> client, UpdateConfig config, std::string install_path,
                 std::function<void()> restart)
    : client_(std::move(client)),
      config_(std::move(config)),
      install_path_(std::move(install_path)),
      restart_(std::move(restart)),
      activity_(std::make_shared<Activity>()) {}

// Tokens stay in the map after being cancelled; each `Guarded` removes its own when its call ends.
// Calls begun after this find the mark and start out cancelled.
void Updater::stop() const {
  std::lock_guard lock(activity_->mutex);
  activity_->stopped = true;
  for (auto& [id, token] : activity_->running) token.cancel();
}

bool Updater::stopped() const {
  std::lock_guard lock(activity_->mutex);
  return activity_->stopped;
}

void Updater::restart() const {
  if (!stopped()) restart_();
}

// Matches the names `download` creates: for a program file "qiro", the prefix "qiro.update-" and
// the six characters that `mkostemp` fills in. Suffix and count must change together with the
// template there.
size_t sweep_stale_downloads(const std::string& install_path, std::chrono::milliseconds min_age) {
  const fs::path program(install_path);
  const std::string prefix = program.filename().string() + ".update-";
  return os::remove_abandoned_files(program.parent_path().string(),
                                    {.named = [&](std::string_view name) { return os::is_prefix_and_random(name, prefix, 6); },
                                     .min_age = min_age});
}

runtime::Task<std::expected<std::optional<UpdateOffer>, std::string>> Updater::check() const {
  if (const size_t swept = sweep_stale_downloads(install_path_, config_.stale_download_age); swept > 0) {
    say(fmt::format("Removed {} unfinished update download(s) left beside {}", swept, install_path_));
  }
  std::string url = replace_all(config_.endpoint, "{{target}}", config_.target);
  url = replace_all(std::move(url), "{{arch}}", config_.arch);
  url = replace_all(std::move(url), "{{current_version}}", config_.current_version);
  // The deadline runs from here to the end of the coroutine, so the sweep above does not count
  // towards it.
  Guarded guard(co_await boost::asio::this_coro::executor, activity_, config_.check_deadline);
  net::Request request{.url = std::move(url)};
  request.headers.emplace_back("Accept", "application/json");
  request.cancel = guard.token();
  auto response = co_await client_->send(std::move(request), kMaxAnswer);
  if (!response) co_return std::unexpected(guard.failure("Update check", config_.check_deadline, response.error().message));
  // No content means no update, which is a success with an empty offer. Any other status but 200
  // is an error.
  if (response->status == 204) co_return std::nullopt;
  if (response->status != 200) {
    co_return std::unexpected(fmt::format("Update check failed with status: {}", response->status));
  }
  auto value = json::parse(response->body);
  if (!value) co_return std::unexpected("The update answer is not JSON: " + value.error().to_string());
  if (!value->is_object()) co_return std::unexpected(std::string("The update answer is not a JSON object"));
  UpdateOffer offer{.current_version = config_.current_version,
                    .version = text_member(*value, "version"),
                    .date = text_member(*value, "pub_date"),
                    .body = text_member(*value, "notes"),
                    .raw_json = response->body};
  // Address and signature come from the top level of the answer, or from the entry for this
  // platform if there is a "platforms" object. Target "linux" and architecture "x86_64" look up
  // "linux-x86_64"; a missing entry means no update rather than an error.
  const json::Value* source = value.operator->();
  if (const json::Value* platforms = value->find("platforms"); platforms && platforms->is_object()) {
    source = platforms->find(config_.target + "-" + config_.arch);
    if (!source || !source->is_object()) co_return std::nullopt;
  }
  offer.url = text_member(*source, "url");
  offer.signature = text_member(*source, "signature");
  // Tested before the address, so an answer that offers nothing newer is not an error even when it
  // names no package.
  if (!is_newer_version(offer.version, config_.current_version)) co_return std::nullopt;
  if (offer.url.empty()) co_return std::unexpected(std::string("The update answer names no package"));
  co_return offer;
}

runtime::Task<std::expected<UpdatePackage, std::string>> Updater::download(
    const UpdateOffer& offer, std::function<void(uint64_t, std::optional<uint64_t>)> on_chunk,
    std::function<void()> on_finished) const {
  Guarded guard(co_await boost::asio::this_coro::executor, activity_, config_.download_deadline);
  if (guard.stopped()) co_return std::unexpected(std::string(kUpdateStoppedText));
  // Beside the program, so that installing is a rename on one file system;
  // mkstemp makes it 0600.
  UpdatePackage package;
  std::string temp = install_path_ + ".update-XXXXXX";
  // `mkostemp` writes the final name into `temp`. The package takes over descriptor and path right
  // after, so each later failure removes the file through its destructor.
  const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) co_return std::unexpected(fmt::format("Cannot write beside {}: {}", install_path_, std::strerror(errno)));
  package.fd_ = fd;
  package.path_ = temp;
  // Held until the file is installed or removed: another copy's sweep of
  // left-behind downloads passes it by.
  if (auto held = os::hold_while_written(fd); !held) {
    co_return std::unexpected(fmt::format("Cannot lock the package at {}: {}", temp, std::strerror(held.error())));
  }

  net::Request request{.url = offer.url};
  request.headers.emplace_back("Accept", "application/octet-stream");
  request.cancel = guard.token();
  auto stream = co_await client_->open(std::move(request));
  if (!stream) co_return std::unexpected(guard.failure("Download", config_.download_deadline, stream.error().message));
  if (stream->status() < 200 || stream->status() > 299) {
    co_return std::unexpected(fmt::format("Download request failed with status: {}", stream->status()));
  }
  const std::optional<uint64_t> total = stream->content_length();
  const std::string too_large = fmt::format("The package is larger than {} bytes", config_.max_package);
  // The announced length only allows an early refusal; it may be absent, so the loop also counts
  // the bytes that arrive.
  if (total && *total > config_.max_package) co_return std::unexpected(too_large);
  while (true) {
    auto piece = co_await stream->read_some();
    if (!piece) co_return std::unexpected(guard.failure("Download", config_.download_deadline, piece.error().message));
    if (piece->empty()) break;
    // Tested before writing: with a limit of 100 bytes, 90 on disk and a piece of 11, the piece is
    // refused. Exactly 100 is accepted.
    if (package.size_ + piece->size() > config_.max_package) co_return std::unexpected(too_large);
    if (!os::write_all(fd, *piece)) {
      co_return std::unexpected(fmt::format("Cannot write the package at {}: {}", temp, std::strerror(errno)));
    }
    package.size_ += piece->size();
    // Passes the length of this piece, not the sum so far; the caller adds up.
    if (on_chunk) on_chunk(piece->size(), total);
  }
  // Reports that the bytes have arrived. The signature and version tests come after it and can
  // still refuse the package.
  if (on_finished) on_finished();

  if (offer.signature.empty()) co_return std::unexpected(std::string("The update carries no signature"));
  auto key = read_minisign_key_base64(config_.public_key);
  if (!key) co_return std::unexpected(key.error());
  // The offer carries the signature file as Base64 text.
  auto signature_file = decode_base64(offer.signature);
  if (!signature_file) co_return std::unexpected("The update's signature is " + signature_file.error());
  // Over the file as it stands on disk, which is what gets installed.
  auto comment = verify_minisign_file(*key, fd, *signature_file);
  if (!comment) co_return std::unexpected("The update's signature is refused: " + comment.error());
  // Only the trusted comment is signed; the offer's version is the
  // server's word. They must agree, and be newer than this program.
  auto version = signed_version(*comment);
  if (!version) {
    co_return std::unexpected(fmt::format("The update's signed comment names no version: {}", os::debug_quoted(*comment)));
  }
  // Compared as text once a leading "v" is dropped: an offer of "v0.13.0" matches a signed
  // "0.13.0", but "0.13.0+1" does not.
  if (*version != strip_v(offer.version)) {
    co_return std::unexpected(
        fmt::format("The update is signed as version {}, not as the offered {}", *version, offer.version));
  }
  // `download` accepts an offer from any caller, so it does not rely on the comparison made in
  // `check`.
  if (!is_newer_version(*version, config_.current_version)) {
    co_return std::unexpected(
        fmt::format("The update's signed version {} is not newer than {}", *version, config_.current_version));
  }
  package.version_ = *version;
  // Moving hands on the file and its descriptor, so the local package has nothing left to delete.
  co_return std::move(package);
}

// Takes the package by value, so a failure at any step deletes the download when the parameter is
// destroyed. The file is made executable and synced before the rename, which replaces the program
// in one step: the path holds either the old program or the complete new one.
std::expected<void, std::string> Updater::install(UpdatePackage package) const {
  if (stopped()) return std::unexpected(std::string(kUpdateStoppedText));
  if (package.path_.empty() || package.fd_ < 0) return std::unexpected(std::string("No downloaded package to install"));
  // Renamed while still open, and so locked: no sweep can take it between.
  if (::fchmod(package.fd_, 0755) != 0 || ::fsync(package.fd_) != 0 ||
      ::rename(package.path_.c_str(), install_path_.c_str()) != 0) {
    // The package's own destructor removes the file.
    return std::unexpected(fmt::format("Cannot install the update at {}: {}", install_path_, std::strerror(errno)));
  }
  package.path_.clear();
  // Written and synced: a failing close changes nothing installed.
  ::close(std::exchange(package.fd_, -1));
  return {};
}

runtime::Task<void> app_update(std::shared_ptr<const Updater> updater) {
  // The inner coroutine gathers all failures into one outcome that is printed in a single place.
  // It receives the updater as a parameter, so its frame keeps the object alive across the waits.
  auto outcome = co_await [](std::shared_ptr<const Updater> updater) -> runtime::Task<std::expected<void, std::string>> {
    auto offer = co_await updater->check();
    if (!offer) co_return std::unexpected(offer.error());
    if (!*offer) co_return std::expected<void, std::string>();
    // Lives in the coroutine's frame, so the reference in `on_chunk` stays valid while the
    // download is awaited.
    uint64_t downloaded = 0;
    auto on_chunk = [&downloaded](uint64_t length, std::optional<uint64_t> total) {
      downloaded += length;
      say(fmt::format("downloaded {} from {}", downloaded, optional_debug(total)));
    };
    auto on_finished = [] { say("download finished"); };
    auto package = co_await updater->download(**offer, on_chunk, on_finished);
    if (!package) co_return std::unexpected(package.error());
    if (auto installed = updater->install(std::move(*package)); !installed) {
      co_return std::unexpected(installed.error());
    }
    say("update installed");
    updater->restart();
    co_return std::expected<void, std::string>();
  }(updater);
  // Reached after success, after finding no update, and after a failure, which is printed and goes
  // no further. After an installation it is reached only if the restart callback returns or was
  // skipped because of a stop.
  say(outcome ? std::string("Ok(())") : "Err(" + os::debug_quoted(outcome.error()) + ")");
}

}  // namespace qiro::app::shell
