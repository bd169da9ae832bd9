/*
 * Streams an HTTP response into a file so that the target name appears only once the whole body
 * has arrived. Pieces go into a temporary file in the target's folder, which is then synced,
 * closed and renamed; a return before the rename leaves its deletion to TempFile's destructor.
 * Beside this a watchdog coroutine watches the account and the time since the last piece. It
 * records its reason in the shared Watch and cancels the request, and the download turns that
 * reason into the error it returns. download_media_cancellable wraps this and checks the account
 * once more afterwards.
 */
#include "media_download/media_download.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <random>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "huggingface/media_requests.h"
#include "qiro/base/try.h"
#include "qiro/os/abandoned_files.h"

namespace qiro::app {

namespace {

using operations::ApiError;
using operations::ApiErrorKind;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kTempPrefix = ".qiro-download-";

ApiError io_error(int err) { return ApiError::make(ApiErrorKind::kIo, std::strerror(err)); }

// The temporary file: deleted unless it was renamed onto the target. It is
// held (os::hold_while_written) through a descriptor of its own until it is
// renamed or deleted, also after the written one is closed, so that another
// download's removal of files left by a killed process passes it by.
class TempFile {
 public:
  static std::expected<TempFile, ApiError> create(const std::string& folder) {
    static constexpr char kChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    thread_local std::mt19937_64 rng{std::random_device{}()};
    for (int attempt = 0; attempt < 100; ++attempt) {
      std::string name(kTempPrefix);
      for (int i = 0; i < 6; ++i) name.push_back(kChars[rng() % 62]);
      std::string path = folder + "/" + name;
      // O_EXCL makes the open fail when the name is taken; only then is another name drawn, up to
      // 100 times, while other errors end the search at once.
      int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
      if (fd < 0) {
        if (errno != EEXIST) return std::unexpected(io_error(errno));
        continue;
      }
      // Owned from here on, so the failures below close and delete the file through the
      // destructor.
      TempFile file(std::move(path), fd);
      if (auto held = os::hold_while_written(fd); !held) return std::unexpected(io_error(held.error()));
      // A duplicate refers to the same open file description, which therefore stays open when
      // close() gives up the written descriptor.
      file.lock_fd_ = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
      if (file.lock_fd_ < 0) return std::unexpected(io_error(errno));
      return file;
    }
    return std::unexpected(io_error(EEXIST));
  }
  // The source is left with an empty path and descriptors of -1, so its destructor neither deletes
  // nor closes what the new object owns.
  TempFile(TempFile&& o) noexcept
      : path_(std::exchange(o.path_, {})), fd_(std::exchange(o.fd_, -1)), lock_fd_(std::exchange(o.lock_fd_, -1)) {}
  TempFile& operator=(TempFile&&) = delete;
  ~TempFile() {
    if (fd_ >= 0) ::close(fd_);
    // Deleted before lock_fd_ is closed, so the file is held for as long as its name exists. An
    // empty path marks a renamed or moved-from file.
    if (!path_.empty()) ::unlink(path_.c_str());
    if (lock_fd_ >= 0) ::close(lock_fd_);
  }
  int fd() const { return fd_; }
  const std::string& path() const { return path_; }
  // Closes the written descriptor (the file stays held); the error number
  // of a failed close, else 0.
  int close() {
    int rc = ::close(fd_);
    // Cleared even after a failed close: Linux has released the number by then, and closing it
    // again in the destructor could hit a descriptor opened elsewhere.
    fd_ = -1;
    return rc == 0 ? 0 : errno;
  }
  // Renamed: the file is no longer this download's.
  void keep() {
    path_.clear();
    ::close(std::exchange(lock_fd_, -1));
  }

 private:
  TempFile(std::string path, int fd) : path_(std::move(path)), fd_(fd) {}
  std::string path_;
  int fd_;
  int lock_fd_ = -1;
};

// Removes the temporary files that downloads killed before their rename
// left in `folder`; those of downloads still running stay.
void remove_abandoned_temp_files(const std::string& folder) {
  // The 6 must match the number of random characters that TempFile::create appends to the prefix.
  os::remove_abandoned_files(
      folder, {.named = [](std::string_view name) { return os::is_prefix_and_random(name, kTempPrefix, 6); }});
}

// What ended a read early, set by the watchdog.
enum class Interrupt { kNone, kAccount, kStalled };

struct Watch {
  std::atomic<Interrupt> interrupt{Interrupt::kNone};
  // Steady-clock ticks, which the watchdog turns back into a time point. It starts at the present,
  // so the wait for the first piece counts towards the stall limit too.
  std::atomic<int64_t> last_piece{Clock::now().time_since_epoch().count()};
  std::atomic<bool> finished{false};
};

// A coroutine of its own (parameters live in its frame) that ends within
// 100 ms of the download.
runtime::Task<void> watchdog(std::shared_ptr<Watch> watch, net::CancelToken cancel,
                             std::shared_ptr<vask::Database> system_db, operations::ApiConfiguration captured,
                             std::chrono::milliseconds stall) {
  while (!watch->finished.load()) {
    if (!account_unchanged(*system_db, captured)) {
      // Stored before the cancel, so that a read ended by the cancel finds the reason already set.
      watch->interrupt.store(Interrupt::kAccount);
      cancel.cancel();
      co_return;
    }
    auto since = Clock::now() - Clock::time_point(Clock::duration(watch->last_piece.load()));
    if (since > stall) {
      watch->interrupt.store(Interrupt::kStalled);
      cancel.cancel();
      co_return;
    }
    co_await runtime::sleep_for(std::chrono::milliseconds(100));
  }
}

}  // namespace

runtime::Task<std::expected<void, ApiError>> download_media_to_file(net::ResponseStream response,
                                                                    net::CancelToken cancel, MediaDownload what,
                                                                    std::shared_ptr<vask::Database> system_db,
                                                                    operations::ApiConfiguration captured) {
  // The watchdog runs beside the download: every 100 ms it looks at the
  // account first, then at the time since the last piece.
  auto shared = std::make_shared<Watch>();
  boost::asio::co_spawn(co_await boost::asio::this_coro::executor,
                        watchdog(shared, cancel, system_db, captured, what.stall_limit), boost::asio::detached);
  struct Finish {
    std::shared_ptr<Watch> s;
    // Runs on every way out of the download; otherwise the watchdog would keep polling and later
    // cancel for a stall.
    ~Finish() { s->finished.store(true); }
  } finish{shared};

  auto interrupted = [&]() -> std::optional<ApiError> {
    switch (shared->interrupt.load()) {
      case Interrupt::kAccount: return ApiError::boundary("Media download canceled");
      case Interrupt::kStalled: return ApiError::boundary("Media download stalled");
      case Interrupt::kNone: return std::nullopt;
    }
    return std::nullopt;
  };

  if (response.status() != 200) co_return std::unexpected(ApiError::http(response.status(), "Media request failed"));
  std::filesystem::path target(what.target);
  std::string folder = target.parent_path().string();
  // A bare name such as clip.mp4 has an empty parent and is refused, as is a path ending in a
  // slash.
  if (folder.empty() || !target.has_filename()) co_return std::unexpected(ApiError::boundary("Invalid destination"));
  remove_abandoned_temp_files(folder);
  QIRO_CO_TRY(temp, TempFile::create(folder));

  const auto announced = response.content_length();
  const auto too_large = ApiError::boundary("Media exceeds the download size limit");
  // Refuses on the announced length before reading anything; the count in the loop covers
  // responses that announce none.
  if (announced && what.max_bytes && *announced > *what.max_bytes) co_return std::unexpected(too_large);
  uint64_t written = 0;
  for (;;) {
    if (auto stop = interrupted()) co_return std::unexpected(*stop);
    auto piece = co_await response.read_some();
    // Looked at before the read's own error, so that a read ended by the watchdog is reported with
    // the watchdog's reason.
    if (auto stop = interrupted()) co_return std::unexpected(*stop);
    if (!piece) {
      if (piece.error().kind == net::ErrorKind::kIncompleteBody) {
        co_return std::unexpected(ApiError::boundary("Incomplete media download"));
      }
      if (piece.error().kind == net::ErrorKind::kTimeout) {
        co_return std::unexpected(ApiError::boundary("Media download stalled"));
      }
      co_return std::unexpected(ApiError::make(ApiErrorKind::kNetwork, piece.error().message));
    }
    if (piece->empty()) break;
    shared->last_piece.store(Clock::now().time_since_epoch().count());
    // Keeps the sum below from wrapping round to a small number that would pass the size limit.
    if (piece->size() > UINT64_MAX - written) co_return std::unexpected(ApiError::boundary("Invalid media length"));
    written += piece->size();
    // Checked before the write: with a limit of 100, 90 bytes so far and a piece of 20 make 110,
    // and that piece is not written.
    if (what.max_bytes && written > *what.max_bytes) co_return std::unexpected(too_large);
    std::string_view rest = *piece;
    // One write may take only part of the piece, so the loop goes on with what is left.
    while (!rest.empty()) {
      ssize_t n = ::write(temp.fd(), rest.data(), rest.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) co_return std::unexpected(io_error(n < 0 ? errno : EIO));
      rest.remove_prefix(static_cast<size_t>(n));
    }
  }
  if (announced && *announced != written) co_return std::unexpected(ApiError::boundary("Incomplete media download"));
  // The contents reach the disk before the rename, so a crash cannot leave the target name on
  // unsynced data.
  if (::fsync(temp.fd()) != 0) co_return std::unexpected(io_error(errno));
  if (int err = temp.close(); err != 0) co_return std::unexpected(io_error(err));
  if (auto stop = interrupted()) co_return std::unexpected(*stop);
  if (what.check_account && !account_unchanged(*system_db, captured)) {
    co_return std::unexpected(ApiError::boundary("Account changed during download"));
  }
  // Both names lie in one folder, so the rename replaces the target in one step. Without
  // overwrite, an existing target makes it fail with EEXIST, with no gap between check and rename.
  int renamed = what.overwrite
                    ? ::rename(temp.path().c_str(), what.target.c_str())
                    : ::renameat2(AT_FDCWD, temp.path().c_str(), AT_FDCWD, what.target.c_str(), RENAME_NOREPLACE);
  if (renamed != 0) co_return std::unexpected(io_error(errno));
  temp.keep();
  // The rename itself reaches the disk with the folder.
  if (int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  co_return std::expected<void, ApiError>{};
}

runtime::Task<std::expected<void, std::string>> download_media_cancellable(net::ResponseStream response,
                                                                           net::CancelToken cancel,
                                                                           std::string target,
                                                                           std::shared_ptr<vask::Database> system_db,
                                                                           operations::ApiConfiguration captured) {
  auto done = co_await download_media_to_file(std::move(response), std::move(cancel),
                                              MediaDownload{.target = target}, system_db, captured);
  if (!done) co_return std::unexpected(operations::api_error_to_json(done.error()));
  // The account can still change after the download's last check, so the finished file is deleted
  // again in that case.
  if (!account_unchanged(*system_db, captured)) {
    std::error_code ec;
    // The error_code form does not throw on a failed removal; the caller gets the account message
    // either way.
    std::filesystem::remove(target, ec);
    co_return std::unexpected("Account changed during download");
  }
  co_return std::expected<void, std::string>{};
}

}  // namespace qiro::app
