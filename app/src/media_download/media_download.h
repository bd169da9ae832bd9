#pragma once
// Saving the body of a media response to a file so that the target is
// either the complete announced body or untouched: the body goes to a new
// ".qiro-download-XXXXXX" file beside the target, each pause between pieces
// is limited, the length is compared with the announced one, the file is
// synced, and only then renamed onto the target (without replacing an
// existing file unless asked to), the folder synced after. The signed-in
// account is watched meanwhile; a change abandons the download.
// The temporary file is held locked until it is renamed or deleted, and each
// download first removes the temporary files of its folder that a process
// killed mid-download left (nobody holds them and they were not written for
// two minutes); those of downloads still running stay.

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "qiro/operations/configuration.h"
#include "qiro/operations/error.h"
#include "qiro/net/http.h"
#include "qiro/runtime/runtime.h"
#include "vask/database.h"

namespace qiro::app {

inline constexpr std::chrono::seconds kMediaStallLimit{120};

struct MediaDownload {
  std::string target;
  bool overwrite = false;
  // Compare the account once more just before the rename.
  bool check_account = false;
  // The longest pause before a piece of the body.
  std::chrono::milliseconds stall_limit = kMediaStallLimit;
  // More body bytes than this (announced or received) fail with "Media
  // exceeds the download size limit"; none: no limit.
  std::optional<uint64_t> max_bytes;
};

// `response` must come from a request made with `cancel`, which the
// operation uses to interrupt a read on a stall or an account change.
runtime::Task<std::expected<void, operations::ApiError>> download_media_to_file(net::ResponseStream response,
                                                                         net::CancelToken cancel,
                                                                         MediaDownload what,
                                                                         std::shared_ptr<vask::Database> system_db,
                                                                         operations::ApiConfiguration captured);

// For the network-render download tasks: no overwrite, no final check;
// failures as the ApiError's JSON text; a file that finished after the
// account changed is deleted and answered "Account changed during download".
runtime::Task<std::expected<void, std::string>> download_media_cancellable(net::ResponseStream response,
                                                                           net::CancelToken cancel,
                                                                           std::string target,
                                                                           std::shared_ptr<vask::Database> system_db,
                                                                           operations::ApiConfiguration captured);

}  // namespace qiro::app
