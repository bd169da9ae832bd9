#pragma once
// Services the network-render media code shares: the registry of running
// media requests (cancel by id, at most 8 at once, preview folders that live
// as long as the front end holds them), the watch on the signed-in account,
// and safe file names.

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "qiro/operations/configuration.h"
#include "qiro/runtime/runtime.h"
#include "vask/database.h"

namespace qiro::app {

// A temporary folder deleted with everything in it when its owner drops it
// (failures ignored). Move-only.
class TempFolder {
 public:
  explicit TempFolder(std::string path) : path_(std::move(path)) {}
  TempFolder(TempFolder&& o) noexcept : path_(std::exchange(o.path_, {})) {}
  TempFolder& operator=(TempFolder&& o) noexcept;
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  ~TempFolder();
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

struct CancelState;

// The receiving side of a request's cancel cell (one boolean, false at
// first). Thread-safe against its sender; one waiter at a time.
class CancelReceiver {
 public:
  explicit CancelReceiver(std::shared_ptr<CancelState> state) : state_(std::move(state)) {}
  // Completes when the value changes from what this receiver last saw
  // (answering true) or when the sender is dropped (answering false).
  runtime::Task<bool> changed();
  // Without waiting: true when the value changed, false when the sender is
  // gone, nothing otherwise.
  std::optional<bool> poll();
  bool value() const;

 private:
  std::shared_ptr<CancelState> state_;
  uint64_t seen_ = 0;
};

// How often a waiting receiver looks at its cell.
inline constexpr std::chrono::milliseconds kCancelPoll{10};

inline constexpr std::size_t kMaxActiveMediaRequests = 8;
inline constexpr std::size_t kMaxCancelledMediaRequests = 64;
inline constexpr std::chrono::seconds kCancelMemory{30};

// Registers `id`. Refused ("Media request canceled or limit reached") when 8
// are active, when the id is active, or when it was cancelled in the last 30
// seconds.
std::expected<CancelReceiver, std::string> register_media_request(const std::string& id);
// Removes the entry (setting its cancel value, deleting its preview folder)
// and records the id as cancelled. Never fails.
void cancel_media_request(const std::string& id);
// Hands `dir` to the active entry of `id` (deleting a folder it held before);
// when there is none, deletes `dir` and fails with "Media canceled".
std::expected<void, std::string> attach_preview_dir(const std::string& id, TempFolder dir);
// Waits for the release of `id` (the receiver completes) or a change of
// account, which cancels the request.
runtime::Task<void> watch_preview_release(CancelReceiver receiver, std::string id, std::shared_ptr<vask::Database> system_db,
                                          operations::ApiConfiguration captured);
// For tests: forget every entry.
void reset_media_requests_for_testing();

// True when the stored account's API key is the captured one (a missing key
// counts as the empty one); an unreadable settings record counts as a change.
bool account_unchanged(vask::Database& system_db, const operations::ApiConfiguration& captured);
// Completes once the account changed, checking at once and then every 100 ms.
runtime::Task<void> watch_account_change(std::shared_ptr<vask::Database> system_db, operations::ApiConfiguration captured);

// A name from a server, a prompt or a record made safe to create in a folder
// (possibly empty): the last component of a Windows or POSIX path, reserved
// device names, forbidden and control characters removed, the stem cut to 255
// bytes, ',' and '.' in the stem turned into '_'.
std::string safe_file_name(std::string_view name);
// The first `n` characters (Unicode scalar values) of `text`.
std::string truncate_chars(std::string text, std::size_t n);
// The filename parameter of a Content-Disposition value (quoted or bare),
// cleaned like a stem of safe_file_name but keeping spaces, commas and dots.
std::optional<std::string> content_disposition_filename_regex(std::string_view value);

}  // namespace qiro::app
