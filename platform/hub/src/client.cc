#include "qiro/hub/client.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "qiro/base/try.h"
#include "qiro/hub/cache.h"
#include "qiro/hub/progress.h"
#include "qiro/hub/sha256.h"
#include "qiro/json/reader.h"
#include "qiro/net/file_writer.h"
#include "qiro/net/url.h"
#include "qiro/os/abandoned_files.h"
#include "qiro/os/debug_text.h"
#include "qiro/os/fd_io.h"

namespace qiro::hub {

namespace {

namespace fs = std::filesystem;
using runtime::Task;

HubError err(HubError::Kind kind, std::string detail = {}) { return HubError{kind, std::move(detail)}; }

HubError io_error(std::string_view what, const std::string& path, int e) {
  return err(HubError::Kind::kIo, fmt::format("{} {}: {}", what, path, std::strerror(e)));
}

// Percent-encodes one path segment: unreserved bytes stay, so do the
// sub-delimiters the hub's own addresses use; "." and ".." segments are
// encoded whole so they cannot climb the address.
std::string encode_segment(std::string_view part) {
  std::string out;
  bool dots = part == "." || part == "..";
  for (unsigned char c : part) {
    bool keep = !dots && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                          c == '.' || c == '_' || c == '~');
    if (keep) {
      out.push_back(static_cast<char>(c));
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

std::string encode_path(std::string_view path) {
  std::string out;
  size_t start = 0;
  for (;;) {
    size_t slash = path.find('/', start);
    out += encode_segment(path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (slash == std::string_view::npos) return out;
    out.push_back('/');
    start = slash + 1;
  }
}

bool visible_ascii(std::string_view v) {
  for (unsigned char c : v) {
    if (c != '\t' && (c < 32 || c > 126)) return false;
  }
  return true;
}

// A header of `response` that must be there and be visible ASCII.
HubResult<std::string> required_header(const net::Response& response, std::string_view name) {
  auto v = response.header(name);
  if (!v) return std::unexpected(err(HubError::Kind::kMissingHeader, std::string(name)));
  if (!visible_ascii(*v)) return std::unexpected(err(HubError::Kind::kHeaderNotString));
  return *v;
}

std::string strip_quotes(std::string v) {
  std::erase(v, '"');
  return v;
}

// "+digits" or "digits", within 64 bits.
std::optional<std::uint64_t> parse_u64(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t v = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
  return v;
}

std::string request_failure(const net::Error& e) { return e.message; }

std::string status_description(const net::Response& r) {
  return fmt::format("HTTP status {} {} for url ({})", r.status, r.reason, r.url);
}

// An error answer that was read whole: its description and body.
HubError status_error(const net::Response& r) {
  return err(HubError::Kind::kRequest,
             fmt::format("Request error: {}\nResponse body:\n{}\n", status_description(r), r.text()));
}

bool is_repo_api_address(const std::string& url) {
  auto parsed = net::Url::parse(url);
  if (!parsed || parsed->scheme() != "https") return false;
  std::string path = parsed->path();
  for (std::string_view kind : {"/api/models/", "/api/datasets/", "/api/spaces/"}) {
    auto at = path.find(kind);
    if (at != std::string::npos && at + kind.size() < path.size()) return true;
  }
  return path.find("/resolve/") != std::string::npos;
}

// The hub's classification of an error answer (status 400 to 599).
HubError classify_error(const net::Response& r, const std::string& url) {
  auto code = r.header("X-Error-Code");
  auto message = r.header("X-Error-Message");
  if (code == "RevisionNotFound") return err(HubError::Kind::kRevisionNotFound, url);
  if (code == "EntryNotFound") return err(HubError::Kind::kEntryNotFound, url);
  if (code == "GatedRepo") return err(HubError::Kind::kGatedRepo, url);
  if (message == "Access to this resource is disabled.") return err(HubError::Kind::kAccessDisabled, url);
  if (code == "RepoNotFound" && r.status == 401 && is_repo_api_address(url)) {
    return err(HubError::Kind::kRepoNotFound, url);
  }
  return status_error(r);
}

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return fd_; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

void sync_dir(const std::string& dir) {
  Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() >= 0) ::fsync(fd.get());
}

HubResult<void> make_dirs(const std::string& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return std::unexpected(err(HubError::Kind::kIo, fmt::format("creating {}: {}", dir, ec.message())));
  return {};
}

// A name beside `path` that no other writer uses: this process's id, a
// number of this process's own and a random part. Other writers (other
// tasks, other processes, other tools) pick their own.
std::string temporary_name(const std::string& path) {
  static std::atomic<std::uint64_t> counter{0};
  std::uint64_t random = 0;
  if (::getentropy(&random, sizeof random) != 0) random = std::uint64_t(::time(nullptr));
  return fmt::format("{}.tmp-{}-{}-{:08x}", path, ::getpid(), counter.fetch_add(1), random & 0xffffffffu);
}

// Whether `name` is one that temporary_name gives: "<name>.tmp-", two
// numbers and eight hexadecimal digits, dash-separated.
bool is_temporary_name(std::string_view name) {
  auto take = [&name](auto is_part, size_t least, size_t most) {
    size_t n = 0;
    while (n < name.size() && is_part(name[name.size() - 1 - n])) ++n;
    if (n < least || n > most) return false;
    name.remove_suffix(n);
    return true;
  };
  auto hex = [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); };
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  auto dash = [&name] {
    if (!name.ends_with('-')) return false;
    name.remove_suffix(1);
    return true;
  };
  if (!take(hex, 8, 8) || !dash() || !take(digit, 1, 20) || !dash() || !take(digit, 1, 20)) return false;
  return name.size() > 5 && name.ends_with(".tmp-");
}

// Removes the temporary files and links that a copy killed before their
// rename left in `dir`; those of writers still running stay.
void remove_abandoned_temporaries(const std::string& dir) {
  os::remove_abandoned_files(dir, {.named = is_temporary_name, .links = true});
}

// Replaces `path` with exactly `text`: written to a temporary file of its
// own, synced and renamed over it, so a reader sees the old or the new text.
// The file is held until it is renamed, so no removal of left-behind
// temporaries takes it.
HubResult<void> replace_file(const std::string& path, std::string_view text) {
  std::string temp;
  Fd fd;
  for (int attempt = 0; fd.get() < 0; ++attempt) {
    temp = temporary_name(path);
    fd = Fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
    if (fd.get() < 0 && (errno != EEXIST || attempt == 8)) return std::unexpected(io_error("creating", temp, errno));
  }
  auto fail = [&temp](std::string_view what, int e) {
    ::unlink(temp.c_str());
    return std::unexpected(io_error(what, temp, e));
  };
  if (auto held = os::hold_while_written(fd.get()); !held) return fail("locking", held.error());
  if (!os::write_all(fd.get(), text) || ::fsync(fd.get()) != 0) return fail("writing", errno);
  if (::rename(temp.c_str(), path.c_str()) != 0) return fail("renaming", errno);
  fd.reset();
  sync_dir(path.substr(0, path.rfind('/')));
  return {};
}

// Notices other opens of a file: an inotify watch for its opens, set up
// after this task opened it (descriptors duplicated from that one open
// none). Any open from then on, by any program, and a watch that could not
// be set up count as seen.
class OpenWatch {
 public:
  explicit OpenWatch(const std::string& path) : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    if (fd_.get() >= 0 && ::inotify_add_watch(fd_.get(), path.c_str(), IN_OPEN) < 0) fd_.reset();
  }
  bool saw_open() {
    if (fd_.get() < 0) return true;
    alignas(struct inotify_event) char events[4096];
    ssize_t n = ::read(fd_.get(), events, sizeof events);
    // An open, or the watch ending (the file removed) or overflowing.
    if (n > 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) seen_ = true;
    return seen_;
  }

 private:
  Fd fd_;
  bool seen_ = false;
};

// The SHA-256 of the first `size` bytes of `fd`, read back from the file.
HubResult<std::string> sha256_of_file(int fd, std::uint64_t size, const std::string& path) {
  ::posix_fadvise(fd, 0, static_cast<off_t>(size), POSIX_FADV_SEQUENTIAL);
  Sha256 hash;
  std::vector<char> buffer(4u << 20);
  std::uint64_t at = 0;
  while (at < size) {
    ssize_t n = ::pread(fd, buffer.data(), std::min<std::uint64_t>(buffer.size(), size - at), static_cast<off_t>(at));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::unexpected(io_error("reading", path, n < 0 ? errno : EIO));
    hash.update(std::string_view(buffer.data(), static_cast<size_t>(n)));
    at += static_cast<std::uint64_t>(n);
  }
  return hash.hex_digest();
}

// What syncing a finished download and reading it back found: the errno of
// the sync (0 when it succeeded) and, when asked for, the SHA-256 of the
// file read back.
struct SyncAndHash {
  int sync_error = 0;
  std::optional<HubResult<std::string>> sha256;
};

// Syncs `fd` and, with `hash`, reads back the SHA-256 of its first `size`
// bytes at the same time, each on a thread of its own: the sync waits for
// the disk and the hash for a processor, so the check costs no time beyond
// the sync's, and neither holds the task's worker thread. The hash reads
// the file as the sync leaves it on disk (the written-back pages are these
// same ones), through its own descriptor of the file. The threads are
// joined before the channels they send on go away, also when the task ends
// without being resumed.
Task<HubResult<SyncAndHash>> sync_and_hash_apart(int fd, std::uint64_t size, bool hash, std::string path) {
  auto executor = co_await boost::asio::this_coro::executor;
  int own_sync = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (own_sync < 0) co_return std::unexpected(io_error("syncing", path, errno));
  Fd sync_file(own_sync);
  Fd hash_file;
  if (hash) {
    hash_file = Fd(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
    if (hash_file.get() < 0) co_return std::unexpected(io_error("reading", path, errno));
  }
  runtime::Channel<int> synced(executor, 1);
  runtime::Channel<HubResult<std::string>> hashed(executor, 1);
  std::jthread syncer([&synced, file = sync_file.release()] {
    Fd owned(file);
    synced.try_send(boost::system::error_code{}, ::fsync(owned.get()) == 0 ? 0 : errno);
  });
  std::jthread hasher;
  if (hash) {
    hasher = std::jthread([&hashed, file = hash_file.release(), size, path] {
      Fd owned(file);
      hashed.try_send(boost::system::error_code{}, sha256_of_file(owned.get(), size, path));
    });
  }
  constexpr auto kTuple = boost::asio::as_tuple(boost::asio::use_awaitable);
  SyncAndHash out;
  auto [sync_ec, sync_error] = co_await synced.async_receive(kTuple);
  out.sync_error = sync_ec ? EIO : sync_error;
  if (hash) {
    auto [hash_ec, digest] = co_await hashed.async_receive(kTuple);
    if (hash_ec) co_return std::unexpected(err(HubError::Kind::kIo, "checking " + path + ": " + hash_ec.message()));
    out.sha256 = std::move(digest);
  }
  co_return out;
}

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

bool unchanged(const struct stat& a, const struct stat& b) {
  return same_file(a, b) && a.st_size == b.st_size && a.st_mtim.tv_sec == b.st_mtim.tv_sec &&
         a.st_mtim.tv_nsec == b.st_mtim.tv_nsec && a.st_ctim.tv_sec == b.st_ctim.tv_sec &&
         a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

// Renames `from` onto `to` unless `to` exists; true when renamed, false
// with errno EEXIST when it existed.
bool rename_no_replace(const std::string& from, const std::string& to) {
  return ::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0;
}

// Holds an exclusive lock on a lock file (polled, so the task never blocks a
// worker thread for long).
class FileLock {
 public:
  static Task<HubResult<FileLock>> acquire(std::string path) {
    Fd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
    if (fd.get() < 0) co_return std::unexpected(io_error("opening lock", path, errno));
    for (;;) {
      if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0) break;
      if (errno != EWOULDBLOCK && errno != EINTR) co_return std::unexpected(io_error("locking", path, errno));
      co_await runtime::sleep_for(std::chrono::milliseconds(50));
    }
    co_return FileLock(std::move(fd));
  }

 private:
  explicit FileLock(Fd fd) : fd_(std::move(fd)) {}
  Fd fd_;
};

// Records that `revision` of the repository in `folder` is `commit`. Every
// download of the repository may do this at once, so the ref is written
// under the repository's lock (its name cannot be an etag's lock, which
// never starts with "."), by one writer at a time.
Task<HubResult<void>> write_ref(std::string folder, std::string locks, std::string revision, std::string commit) {
  if (is_valid_commit(revision) || read_ref(folder, revision) == commit) co_return HubResult<void>{};
  auto lock = co_await FileLock::acquire(locks + "/.refs.lock");
  if (!lock) co_return std::unexpected(lock.error());
  if (read_ref(folder, revision) == commit) co_return HubResult<void>{};
  co_return replace_file(folder + "/refs/" + revision, commit);
}

// Progress lines on standard error, at most one a second and one at the end.
class Progress {
 public:
  Progress(bool on, std::string name, std::uint64_t total) : on_(on), name_(std::move(name)), total_(total) {}
  void update(std::uint64_t done, bool last = false) {
    if (!on_) return;
    auto now = std::chrono::steady_clock::now();
    if (!last && now - shown_ < std::chrono::seconds(1)) return;
    shown_ = now;
    double pct = total_ == 0 ? 100.0 : 100.0 * static_cast<double>(done) / static_cast<double>(total_);
    std::fprintf(stderr, "%s [%.1f%%] %.1f/%.1f MiB\n", name_.c_str(), pct, static_cast<double>(done) / 1048576.0,
                 static_cast<double>(total_) / 1048576.0);
  }

 private:
  bool on_;
  std::string name_;
  std::uint64_t total_;
  std::chrono::steady_clock::time_point shown_{};
};

// A byte count in decimal units with at most two decimals, as the Model
// Manager writes sizes: 25000000 gives "25 MB", 52428800 gives "52.43 MB".
std::string decimal_size(std::uint64_t bytes) {
  static constexpr std::string_view kUnits[] = {"B", "kB", "MB", "GB", "TB", "PB", "EB"};
  std::size_t unit = 0;
  double value = static_cast<double>(bytes);
  while (unit + 1 < std::size(kUnits) && value >= 999.995) {
    value /= 1000.0;
    ++unit;
  }
  std::string text = unit == 0 ? fmt::format("{}", bytes) : fmt::format("{:.2f}", value);
  if (unit > 0) {
    while (text.ends_with('0')) text.pop_back();
    if (text.ends_with('.')) text.pop_back();
  }
  return text + " " + std::string(kUnits[unit]);
}

// The cause of a failed request without the request itself ("GET <url>: "),
// which names the address the transfer went to, not the hub.
std::string failure_cause(const net::Error& e) {
  std::string_view text = e.message;
  auto space = text.find(' ');
  auto colon = text.find(": ");
  if (space != std::string_view::npos && colon != std::string_view::npos && space < colon &&
      text.substr(space + 1).starts_with("http")) {
    text.remove_prefix(colon + 2);
  }
  return std::string(text);
}

std::string origin_of(const std::string& url) {
  auto parsed = net::Url::parse(url);
  return parsed ? parsed->origin() : url;
}

// A request to `url` that failed: a request error when it went to the hub
// itself, else one that names the file server and the hub that sent the
// client there.
HubError request_error(const net::Error& e, const std::string& url, const std::string& endpoint,
                       std::string_view path) {
  const std::string host = origin_of(url);
  if (host == origin_of(endpoint)) return err(HubError::Kind::kRequest, request_failure(e));
  return err(HubError::Kind::kTransfer,
             fmt::format("Could not reach the file server at {} that the Hugging Face HUB at {} sent {} to: {}", host,
                         endpoint, path, failure_cause(e)));
}

std::string relative_blob_link(std::string_view path, const std::string& etag) {
  // snapshots/<commit>/<dirs...>/<file> -> ../../<dirs as ..>/blobs/<etag>
  std::string link = "../../";
  for (char c : path) {
    if (c == '/') link += "../";
  }
  return link + "blobs/" + etag;
}

}  // namespace

std::string HubError::text() const {
  switch (kind) {
    case Kind::kMissingHeader: return fmt::format("Header {} is missing", detail);
    case Kind::kInvalidHeader: return fmt::format("Header {} is invalid", detail);
    case Kind::kInvalidHeaderValue: return fmt::format("Invalid header value {}", detail);
    case Kind::kHeaderNotString: return "header value is not a string";
    case Kind::kRequest: return "request error: " + detail;
    case Kind::kParseInt: return "Cannot parse int";
    case Kind::kIo: return "I/O error " + detail;
    case Kind::kInvalidResponse: return "Invalid Response: " + detail;
    case Kind::kRevisionNotFound: return "Revision Not Found for url: " + detail;
    case Kind::kEntryNotFound: return "Entry Not Found for url: " + detail;
    case Kind::kGatedRepo: return "Cannot access gated repo for url: " + detail;
    case Kind::kAccessDisabled: return "Cannot access repo - access to resource is disabled for url: " + detail;
    case Kind::kRepoNotFound: return "Repository Not Found for url: " + detail;
    case Kind::kInvalidName: return "Invalid name: " + detail;
    case Kind::kCache: return detail;
    case Kind::kTransfer: return detail;
  }
  return detail;
}

std::string HubError::debug() const {
  static constexpr std::string_view kNames[] = {
      "MissingHeader", "InvalidHeader", "InvalidHeaderValue", "HeaderNotString", "RequestError",
      "ParseIntError", "IoError",       "InvalidResponse",    "RevisionNotFound", "EntryNotFound",
      "GatedRepo",     "AccessDisabled", "RepoNotFound",      "InvalidName",     "CacheDirectory",
      "TransferError"};
  return fmt::format("HubError {{ kind: {}, detail: {} }}", kNames[static_cast<int>(kind)], os::debug_quoted(detail));
}

HubResult<HubClientOptions> default_client_options() {
  HubClientOptions options;
  auto cache = hub_cache_dir();
  if (!cache) return std::unexpected(err(HubError::Kind::kCache, cache_dir_error_text(cache.error())));
  options.cache_dir = *cache;
  if (const char* endpoint = std::getenv("HF_ENDPOINT"); endpoint != nullptr && *endpoint != '\0') {
    options.endpoint = endpoint;
    while (options.endpoint.ends_with('/')) options.endpoint.pop_back();
  }
  if (auto token_path = hub_token_path()) options.token = read_token_file(*token_path);
  return options;
}

HubResult<HubClient> HubClient::create(runtime::Executor executor, HubClientOptions options) {
  auto endpoint = net::Url::parse(options.endpoint);
  if (!endpoint || (endpoint->scheme() != "https" && endpoint->scheme() != "http")) {
    return std::unexpected(err(HubError::Kind::kInvalidName, "hub address " + options.endpoint));
  }
  if (options.token && net::check_header("Authorization", "Bearer " + *options.token)) {
    return std::unexpected(err(HubError::Kind::kInvalidHeaderValue, "Authorization"));
  }
  net::ClientOptions http;
  http.tls = options.tls;
  http.timeouts = options.timeouts;
  auto client = net::Client::create(std::move(executor), std::move(http));
  if (!client) return std::unexpected(err(HubError::Kind::kRequest, request_failure(client.error())));
  return HubClient(std::move(*client), std::move(options));
}

std::string HubClient::file_url(std::string_view repo_id, std::string_view revision, std::string_view path) const {
  return fmt::format("{}/{}/resolve/{}/{}", options_.endpoint, encode_path(repo_id), encode_segment(revision),
                     encode_path(path));
}

std::string HubClient::model_info_url(std::string_view repo_id, std::string_view revision) const {
  return fmt::format("{}/api/models/{}/revision/{}", options_.endpoint, encode_path(repo_id),
                     encode_segment(revision));
}

net::Headers HubClient::auth_headers(std::string_view url) const {
  if (!options_.token) return {};
  auto target = net::Url::parse(url);
  auto hub = net::Url::parse(options_.endpoint);
  if (!target || !hub || target->origin() != hub->origin()) return {};
  return {{"Authorization", "Bearer " + *options_.token}};
}

Task<HubResult<std::string>> HubClient::model_info(std::string repo_id, std::string revision) {
  std::string url = model_info_url(repo_id, revision);
  net::Request request;
  request.url = url;
  request.headers = auth_headers(url);
  auto response = co_await http_->send(std::move(request));
  if (!response) co_return std::unexpected(err(HubError::Kind::kRequest, request_failure(response.error())));
  if (response->status >= 400 && response->status <= 599) co_return std::unexpected(classify_error(*response, url));
  co_return std::move(response->body);
}

Task<HubResult<RepoInfo>> HubClient::repo_info(std::string repo_id, std::string revision) {
  std::string url = model_info_url(repo_id, revision);
  net::Request request;
  request.url = url;
  request.headers = auth_headers(url);
  auto response = co_await http_->send(std::move(request));
  if (!response) co_return std::unexpected(err(HubError::Kind::kRequest, request_failure(response.error())));
  auto undecodable = err(HubError::Kind::kRequest, "error decoding response body");
  auto value = json::parse(response->body);
  if (!value) co_return std::unexpected(undecodable);
  const json::Value* sha = value->find("sha");
  const json::Value* siblings = value->find("siblings");
  if (sha == nullptr || !sha->is_string() || siblings == nullptr || !siblings->is_array()) {
    co_return std::unexpected(undecodable);
  }
  RepoInfo info;
  info.sha = std::string(*sha->as_string());
  for (const auto& entry : *siblings->as_array()) {
    const json::Value* name = entry.find("rfilename");
    if (name == nullptr || !name->is_string()) co_return std::unexpected(undecodable);
    info.files.emplace_back(*name->as_string());
  }
  co_return info;
}

Task<HubResult<FileMetadata>> HubClient::file_metadata(std::string repo_id, std::string revision, std::string path) {
  std::string url = file_url(repo_id, revision, path);
  net::Request first;
  first.url = url;
  first.headers = auth_headers(url);
  first.range = net::ByteRange{0, 0};
  // The hub's own answer carries the commit and etag; its redirect leads to
  // the file host, which must not see the token.
  first.redirects = net::RedirectPolicy::none();
  auto response = co_await http_->send(std::move(first), 1 << 20);
  if (!response) co_return std::unexpected(err(HubError::Kind::kRequest, request_failure(response.error())));
  if (response->status >= 400 && response->status <= 599) co_return std::unexpected(status_error(*response));

  FileMetadata meta;
  auto etag = response->header("x-linked-etag");
  if (!etag) etag = response->header("etag");
  if (!etag) co_return std::unexpected(err(HubError::Kind::kMissingHeader, "etag"));
  if (!visible_ascii(*etag)) co_return std::unexpected(err(HubError::Kind::kHeaderNotString));
  meta.etag = strip_quotes(*etag);
  QIRO_CO_TRY(commit, required_header(*response, "x-repo-commit"));
  meta.commit_hash = commit;

  net::Response sized = std::move(*response);
  if (sized.status >= 300 && sized.status <= 399) {
    auto location = sized.header("location");
    if (!location) co_return std::unexpected(err(HubError::Kind::kInvalidResponse, "redirect without a Location"));
    if (!visible_ascii(*location)) co_return std::unexpected(err(HubError::Kind::kHeaderNotString));
    auto base = net::Url::parse(sized.url.empty() ? url : sized.url);
    auto target = base ? net::resolve(*base, *location) : std::expected<net::Url, net::UrlError>(std::unexpected(base.error()));
    if (!target) co_return std::unexpected(err(HubError::Kind::kInvalidHeader, "location"));
    if (base->scheme() == "https" && target->scheme() != "https") {
      co_return std::unexpected(err(HubError::Kind::kRequest, "refused a redirect from https to " + target->scheme()));
    }
    meta.location = target->str();
    net::Request second;
    second.url = target->str();
    second.headers = auth_headers(second.url);
    second.range = net::ByteRange{0, 0};
    auto again = co_await http_->send(std::move(second), 1 << 20);
    if (!again) co_return std::unexpected(request_error(again.error(), meta.location.value(), options_.endpoint, path));
    sized = std::move(*again);
  }
  QIRO_CO_TRY(range, required_header(sized, "content-range"));
  std::string_view text = range;
  if (auto slash = text.rfind('/'); slash != std::string_view::npos) text.remove_prefix(slash + 1);
  auto size = parse_u64(text);
  if (!size) co_return std::unexpected(err(HubError::Kind::kParseInt));
  meta.size = *size;
  co_return meta;
}

Task<HubResult<std::string>> HubClient::download(std::string repo_id, std::string revision, std::string path) {
  if (!is_valid_repo_id(repo_id)) co_return std::unexpected(err(HubError::Kind::kInvalidName, "repository " + repo_id));
  if (!is_valid_repo_file(path)) co_return std::unexpected(err(HubError::Kind::kInvalidName, "file " + path));
  if (!is_valid_commit(revision) && !is_valid_repo_part(revision)) {
    co_return std::unexpected(err(HubError::Kind::kInvalidName, "revision " + revision));
  }
  QIRO_CO_TRY(meta, co_await file_metadata(repo_id, revision, path));
  if (!is_valid_commit(meta.commit_hash)) {
    co_return std::unexpected(err(HubError::Kind::kInvalidResponse, "commit " + meta.commit_hash));
  }
  if (!is_valid_etag(meta.etag)) co_return std::unexpected(err(HubError::Kind::kInvalidResponse, "etag " + meta.etag));

  const std::string folder = repo_dir(options_.cache_dir, repo_id);
  const std::string blobs = folder + "/blobs";
  const std::string snapshot = folder + "/snapshots/" + meta.commit_hash;
  const std::string pointer = snapshot + "/" + path;
  const std::string pointer_dir = pointer.substr(0, pointer.rfind('/'));
  const std::string blob = blobs + "/" + meta.etag;
  const std::string locks = options_.cache_dir + "/.locks/" + folder.substr(folder.rfind('/') + 1);
  for (const auto& dir : {blobs, pointer_dir, folder + "/refs", locks}) {
    QIRO_CO_TRY_VOID(make_dirs(dir));
  }
  // The temporaries this download would make itself, left by a killed copy.
  // Blobs' ".incomplete" files stay: a later download resumes them.
  remove_abandoned_temporaries(folder + "/refs");
  remove_abandoned_temporaries(pointer_dir);

  auto blob_complete = [&]() {
    struct stat st;
    return ::stat(blob.c_str(), &st) == 0 && S_ISREG(st.st_mode) && static_cast<std::uint64_t>(st.st_size) == meta.size;
  };

  auto link_snapshot = [&]() -> HubResult<void> {
    struct stat st;
    if (::stat(pointer.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return {};
    // A link whose blob is gone is replaced; anything else stays.
    if (::lstat(pointer.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) ::unlink(pointer.c_str());
    const std::string target = relative_blob_link(path, meta.etag);
    for (int attempt = 0;; ++attempt) {
      const std::string temp = temporary_name(pointer);
      if (::symlink(target.c_str(), temp.c_str()) != 0) {
        if (errno != EEXIST || attempt == 8) return std::unexpected(io_error("linking", temp, errno));
        continue;
      }
      if (rename_no_replace(temp, pointer)) break;
      int e = errno;
      ::unlink(temp.c_str());
      if (e == EEXIST) break;
      // A link left unrenamed for minutes (this process was stopped) may
      // have been taken for a killed copy's and removed: made anew.
      if (e != ENOENT || attempt == 8) return std::unexpected(io_error("linking", pointer, e));
    }
    sync_dir(pointer_dir);
    return {};
  };

  // The download itself, unless the file is there already; the etag's lock
  // is held until the snapshot entry exists.
  std::optional<FileLock> lock;
  struct stat present;
  if (::stat(pointer.c_str(), &present) != 0 || !S_ISREG(present.st_mode) ||
      static_cast<std::uint64_t>(present.st_size) != meta.size) {
    auto locked = co_await FileLock::acquire(locks + "/" + meta.etag + ".lock");
    if (!locked) co_return std::unexpected(locked.error());
    lock.emplace(std::move(*locked));
    if (!blob_complete()) {
      QIRO_CO_TRY_VOID(co_await fetch_blob(meta, repo_id, revision, path, blob));
    }
  }
  QIRO_CO_TRY_VOID(link_snapshot());
  lock.reset();
  QIRO_CO_TRY_VOID(co_await write_ref(folder, locks, revision, meta.commit_hash));
  co_return pointer;
}

Task<HubResult<void>> HubClient::fetch_blob(FileMetadata meta, std::string repo_id, std::string revision,
                                           std::string path, std::string blob) {
  const std::string incomplete = blob + ".incomplete";
  Fd fd(::open(incomplete.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
  if (fd.get() < 0) co_return std::unexpected(io_error("opening", incomplete, errno));
  OpenWatch others(incomplete);
  std::uint64_t have = 0;
  {
    struct stat st;
    if (::fstat(fd.get(), &st) != 0) co_return std::unexpected(io_error("reading", incomplete, errno));
    have = static_cast<std::uint64_t>(st.st_size);
    if (have > meta.size) {
      if (::ftruncate(fd.get(), 0) != 0) co_return std::unexpected(io_error("truncating", incomplete, errno));
      have = 0;
    }
  }

  // The SHA-256 of the bytes written, when this task wrote the whole file
  // and saw no other writer change it.
  Sha256 written_hash;
  bool hashed_as_written = false;
  Progress progress(options_.progress, path, meta.size);
  detail::DownloadTracker tracker(options_.cache_dir, repo_id, path, meta.etag, meta.size, have);
  // What the user is told when the transfer stops part-way: how far it got,
  // that the bytes are kept, and the hub they set (not the file server it
  // sent the download to).
  auto stopped = [&](std::uint64_t kept, const std::string& cause) {
    return err(HubError::Kind::kTransfer,
               fmt::format("The download of {} from the Hugging Face HUB at {} stopped after {} of {}: {}. "
                           "Downloading it again resumes from there.",
                           path, options_.endpoint, decimal_size(kept), decimal_size(meta.size), cause));
  };
  if (have < meta.size) {
    net::Request request;
    request.url = meta.location.value_or(file_url(repo_id, revision, path));
    request.headers = auth_headers(request.url);
    if (have > 0) request.range = net::ByteRange{have, std::nullopt};
    request.received = tracker.received();
    const std::string url = request.url;
    auto stream = co_await http_->open(std::move(request));
    if (!stream) co_return std::unexpected(request_error(stream.error(), url, options_.endpoint, path));
    if (stream->status() == 200) {
      if (have > 0) {
        // The host ignored the range: start over.
        if (::ftruncate(fd.get(), 0) != 0) co_return std::unexpected(io_error("truncating", incomplete, errno));
        have = 0;
        tracker.start_over();
      }
    } else if (stream->status() == 206) {
      auto range = stream->header("content-range");
      std::string expect = fmt::format("bytes {}-", have);
      if (!range || !range->starts_with(expect)) {
        co_return std::unexpected(err(HubError::Kind::kInvalidResponse, "unexpected Content-Range for " + path));
      }
    } else {
      auto body = co_await stream->read_all(1 << 20);
      net::Response r;
      r.status = stream->status();
      r.reason = stream->reason();
      r.url = stream->url();
      r.headers = stream->headers();
      if (body) r.body = std::move(*body);
      co_return std::unexpected(status_error(r));
    }
    // Receiving, writing and hashing overlap: the writer's thread writes one
    // buffer and another thread hashes it while the next is received. A file
    // written whole here is hashed as it is written.
    std::optional<HubError> failed;
    bool too_long = false;
    {
      auto executor = co_await boost::asio::this_coro::executor;
      const bool whole = have == 0 && is_sha256_etag(meta.etag);
      net::FileWriterExtras extras{.notice_other_writers = true};
      if (whole) {
        extras.inspect = [&written_hash](std::span<const char> bytes) {
          written_hash.update(std::string_view(bytes.data(), bytes.size()));
        };
      }
      net::FileWriter writer(executor, fd.get(), have, true, std::move(extras));
      const std::uint64_t from = have;
      const auto received = tracker.received();
      for (;;) {
        if (int e = writer.error()) {
          failed = io_error("writing", incomplete, e);
          break;
        }
        auto buffer = co_await writer.take();
        auto got = co_await stream->read_into(buffer);
        if (!got) {
          // The read that failed placed what arrived before the failure at
          // the start of the buffer, and the counter has it: kept too.
          std::uint64_t placed = received->load(std::memory_order_relaxed) - (have - from);
          placed = std::min<std::uint64_t>({placed, buffer.size(), meta.size - have});
          writer.submit(static_cast<std::size_t>(placed));
          have += placed;
          failed = stopped(have, failure_cause(got.error()));
          break;
        }
        if (*got > meta.size - have) {
          writer.submit(0);
          too_long = true;
          failed = err(HubError::Kind::kInvalidResponse, fmt::format("{} is longer than {} bytes", path, meta.size));
          break;
        }
        writer.submit(*got);
        have += *got;
        progress.update(have);
        if (*got < buffer.size()) break;
      }
      if (int e = co_await writer.drain(); e && !failed) failed = io_error("writing", incomplete, e);
      hashed_as_written = whole && !writer.other_writer();
    }
    if (failed) {
      if (too_long) {
        ::ftruncate(fd.get(), 0);
      } else {
        // What was written stays in the incomplete file for the next try.
        ::fsync(fd.get());
      }
      co_return std::unexpected(*failed);
    }
  }
  if (have != meta.size) {
    ::fsync(fd.get());
    co_return std::unexpected(stopped(have, "the answer ended early"));
  }
  // What is published is the file as it stands on disk, not the bytes this
  // task received: other tools write the same incomplete file without a
  // lock, and one that started over meanwhile leaves other bytes there. So
  // the file must still be the same file, unchanged, when it is renamed,
  // and its SHA-256 is that of the file as written: the hash of the bytes
  // this task wrote, when it wrote the whole file and nothing else opened
  // or changed the file in between (each write found the file as the last
  // one left it); otherwise the file read back. The sync runs meanwhile
  // and must succeed before anything is published.
  struct stat before, after, named;
  if (::fstat(fd.get(), &before) != 0) co_return std::unexpected(io_error("reading", incomplete, errno));
  std::optional<HubError> wrong;
  const bool sized = static_cast<std::uint64_t>(before.st_size) == meta.size;
  const bool as_written = hashed_as_written && sized && !others.saw_open();
  const bool read_back = sized && is_sha256_etag(meta.etag) && !as_written;
  QIRO_CO_TRY(checked, co_await sync_and_hash_apart(fd.get(), meta.size, read_back, incomplete));
  if (checked.sync_error != 0) co_return std::unexpected(io_error("syncing", incomplete, checked.sync_error));
  if (!sized) {
    wrong = err(HubError::Kind::kInvalidResponse, fmt::format("{} holds {} bytes on disk, the hub announced {}",
                                                              incomplete, before.st_size, meta.size));
  } else if (is_sha256_etag(meta.etag)) {
    if (checked.sha256 && !*checked.sha256) co_return std::unexpected(checked.sha256->error());
    const std::string got = as_written ? written_hash.hex_digest() : **checked.sha256;
    if (got != meta.etag) {
      wrong = err(HubError::Kind::kInvalidResponse,
                  fmt::format("SHA-256 of {} is {}, the hub announced {}", path, got, meta.etag));
    }
  }
  if (!wrong && (::fstat(fd.get(), &after) != 0 || !unchanged(before, after))) {
    wrong = err(HubError::Kind::kInvalidResponse,
                fmt::format("{} was changed by another program while it was checked", incomplete));
  }
  const bool ours = ::stat(incomplete.c_str(), &named) == 0 && same_file(named, before);
  if (!wrong && !ours) {
    wrong = err(HubError::Kind::kInvalidResponse,
                fmt::format("{} was replaced by another program while it was checked", incomplete));
  }
  if (wrong) {
    // Only this task's own file is removed; another writer's stays its own.
    if (ours) ::unlink(incomplete.c_str());
    co_return std::unexpected(*wrong);
  }
  if (::close(fd.release()) != 0) co_return std::unexpected(io_error("closing", incomplete, errno));
  progress.update(have, true);
  if (!rename_no_replace(incomplete, blob)) {
    int e = errno;
    struct stat st;
    if (e != EEXIST || ::stat(blob.c_str(), &st) != 0 || static_cast<std::uint64_t>(st.st_size) != meta.size) {
      co_return std::unexpected(io_error("renaming", incomplete, e));
    }
    ::unlink(incomplete.c_str());
  }
  sync_dir(blob.substr(0, blob.rfind('/')));
  co_return HubResult<void>{};
}

Task<HubResult<std::string>> HubClient::get_file(std::string repo_id, std::string path) {
  if (auto cached = cached_file(options_.cache_dir, repo_id, path, "main")) co_return *cached;
  co_return co_await download(std::move(repo_id), "main", std::move(path));
}

}  // namespace qiro::hub
