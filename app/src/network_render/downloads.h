#pragma once
// The requesting desktop's side of network renders: the background task
// that downloads the output files of this account's finished (and still
// rendering) network-render jobs into the renders folder, and the download
// of a job's reference images.

#include <atomic>
#include <chrono>
#include <expected>
#include <filesystem>
#include <map>
#include <utility>
#include <memory>
#include <string>

#include "qiro/core/web_records.h"
#include "qiro/net/http.h"
#include "qiro/operations/configuration.h"
#include "qiro/runtime/runtime.h"
#include "vask/database.h"

namespace qiro::app {

// The two reference slots of a job: the request's first path segment, and
// the record fields they fill (img2img, img2img2).
inline constexpr std::string_view kReferenceSlot1 = "network_renders_img2img";
inline constexpr std::string_view kReferenceSlot2 = "network_renders_img2img2";

// The folder a reference image is saved in: for `folder_name` "img2img",
// data_root/img2img/<cloud render id>/<slot number>, the id checked to be
// one plain file-name component ("Invalid cloud render ID for reference
// download" otherwise); for any other folder name, data_root/<folder name>.
// An unknown slot is "Invalid reference slot".
std::expected<std::filesystem::path, std::string> reference_image_path(const std::filesystem::path& data_root,
                                                                      std::string_view folder_name,
                                                                      std::string_view cloud_render_id,
                                                                      std::string_view slot_name);

// Fetches the reference image of `slot_name` of the job and saves it under
// the name the service gives (Content-Disposition): in the "img2img" folder
// replacing a file of that name, elsewhere under a free name. The account
// must stay the same from the first to the last check. Gives the saved
// file's path, or a plain error text or an ApiError's JSON text. At most
// kMaxReferenceFileBytes are taken.
runtime::Task<std::expected<std::string, std::string>> download_reference_media(
    runtime::Runtime& rt, std::string cloud_render_id, std::string folder_name,
    std::shared_ptr<vask::Database> system_db, std::string slot_name, std::filesystem::path data_root);

// The name a response gives its file: an RFC 8187 "filename*" in UTF-8
// first, else the plain "filename" parameter. Values with bytes outside
// visible ASCII (tab allowed) count as absent.
std::optional<std::string> response_file_name(const net::ResponseStream& response);

// Opens a GET of `url` with the configuration's client (its User-Agent when
// asked); the answer's status is the caller's to check.
runtime::Task<std::expected<net::ResponseStream, std::string>> open_get(
    const operations::ApiConfiguration& config, std::string url, net::CancelToken cancel, bool with_user_agent,
    std::optional<net::Timeouts> timeouts = std::nullopt);

// What this process has saved of the jobs' files: the local path of each
// (job id, file id), and whether its record has been repaired. A file is
// fetched once per process; a repair that failed is tried again on the
// saved file.
struct SavedFile {
  std::string path;
  bool repaired = false;
};
using SavedFiles = std::map<std::pair<std::string, std::string>, SavedFile>;

// The largest output file the download takes.
inline constexpr uint64_t kMaxOutputFileBytes = 4ull << 30;
// The largest reference image taken: the most a requester's upload sends.
inline constexpr uint64_t kMaxReferenceFileBytes = 64ull << 20;

// Downloads the job's output files, in the order of `render_files`, into
// data_root/renders under free names, each through a temporary file that
// is renamed when complete (at most kMaxOutputFileBytes, no pause over the
// stall limit); files in `saved` are not fetched again. A PNG (".png" in
// any case, saved as ".png") has its embedded record's reference images
// downloaded and pointed at the local copies; a PNG without a record is
// kept as it came ("png error" is printed). Fails with "no render files"
// when the job lists none, or with the first failure's text; files written
// before a failure stay, and are remembered.
runtime::Task<std::expected<void, std::string>> network_render_files(runtime::Runtime& rt, core::NetworkRender job,
                                                                     std::shared_ptr<vask::Database> system_db,
                                                                     std::filesystem::path data_root,
                                                                     SavedFiles& saved);

// One pass: while `auto_download_images` is on and an account is signed
// in (else nothing is sent), the FINISHED jobs are downloaded, their local
// NETWORK records deleted and the jobs marked DOWNLOADED; a job that fails
// is printed and left for the next pass, the others go on. Then the files
// of the RENDERING jobs (those not finished in this pass) are downloaded.
runtime::Task<void> still_rendering_pass(runtime::Runtime& rt, std::shared_ptr<vask::Database> system_db,
                                         std::shared_ptr<vask::Database> queue_db, std::filesystem::path data_root,
                                         SavedFiles& saved);

struct StillRenderingOptions {
  // The pause before every pass.
  std::chrono::milliseconds pass_pause{4000};
  // Set, the task ends before its next pass (tests; the program's task
  // runs for the life of the process).
  std::shared_ptr<std::atomic<bool>> stop;
};

// The task: a pass after every pause, for the life of the process.
runtime::Task<void> check_still_rendering(runtime::Runtime& rt, std::shared_ptr<vask::Database> system_db,
                                          std::shared_ptr<vask::Database> queue_db, std::filesystem::path data_root,
                                          StillRenderingOptions options = {});

}  // namespace qiro::app
