/*
 * Pulls the output files of network-render jobs to the local disk and points the records embedded
 * in PNGs at local copies of their reference images. A loop pauses, then runs one pass, which
 * lists jobs by status, hands each job to the file downloader and, for finished ones, clears the
 * local queue record before reporting the job as downloaded. The downloader opens a GET per file,
 * claims a free name, saves the stream and then repairs the PNG record, which may in turn fetch up
 * to two reference images. The map of saved files is shared by the passes and decides what is
 * fetched, what is only repaired again and what is skipped. Authorization is read anew for each
 * pass and each download, and the account is compared again around the transfers.
 */
#include "network_render/downloads.h"

#include <array>
#include <system_error>
#include <utility>

#include "huggingface/media_requests.h"
#include "lib/console.h"
#include "media_download/media_download.h"
#include "network_render/service_url.h"
#include "network_render/worker.h"
#include "qiro/api/network_render_api.h"
#include "qiro/base/try.h"
#include "qiro/core/files/render_metadata.h"
#include "qiro/core/queue_db.h"
#include "qiro/operations/boundary.h"
#include "qiro/operations/error.h"

namespace qiro::app {

namespace fs = std::filesystem;
using operations::ApiError;

std::optional<std::string> response_file_name(const net::ResponseStream& response) {
  std::string value = response.header("content-disposition").value_or("");
  // One control or non-ASCII byte drops the whole header, even if another parameter in it is well
  // formed. The loop variable is unsigned so that bytes from 0x80 up compare as above 0x7e and not
  // as negative numbers.
  for (unsigned char c : value) {
    if ((c < 0x20 && c != '\t') || c > 0x7e) {
      value.clear();
      break;
    }
  }
  if (auto name = operations::disposition_file_name(value)) return name;
  return content_disposition_filename_regex(value);
}

// A transport failure becomes its message text, while an HTTP error status still counts as success
// here. The configuration is held by reference across the wait, so the caller must keep it alive
// until the task ends.
runtime::Task<std::expected<net::ResponseStream, std::string>> open_get(const operations::ApiConfiguration& config,
                                                                       std::string url, net::CancelToken cancel,
                                                                       bool with_user_agent,
                                                                       std::optional<net::Timeouts> timeouts) {
  net::Request request;
  request.url = std::move(url);
  request.cancel = std::move(cancel);
  request.timeouts = timeouts;
  if (with_user_agent && config.user_agent) request.headers.push_back({"User-Agent", *config.user_agent});
  auto response = co_await config.client->open(std::move(request));
  if (!response) co_return std::unexpected(response.error().message);
  co_return std::move(*response);
}

namespace {

using Done = std::expected<void, std::string>;

constexpr std::string_view kAccountChanged = "Account changed during request";

// Compares without regard to case, so "a.PNG" matches. A file named just ".png" has no extension
// for std::filesystem and does not match.
bool has_png_extension(const fs::path& p) {
  std::string ext = p.extension().string();
  for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return ext == ".png";
}

// Opens a GET of `url` through the configuration's client; a status outside
// 2xx is the body's text.

runtime::Task<std::expected<std::string, std::string>> error_body(net::ResponseStream response) {
  // Consumes the stream. The callers use the text differently: the reference download wraps it
  // with the status in an ApiError, the output download returns it as it is.
  auto body = co_await response.read_all();
  if (!body) co_return std::unexpected(body.error().message);
  co_return std::move(*body);
}

// Gives false once a stop is requested; without a flag it gives true after the wait. The flag is
// read on both sides of the sleep, so a stop set meanwhile prevents the next pass, but the sleep
// itself runs to its end.
runtime::Task<bool> pause(std::chrono::milliseconds d, const std::shared_ptr<std::atomic<bool>>& stop) {
  if (stop && stop->load()) co_return false;
  co_await runtime::sleep_for(d);
  co_return !(stop && stop->load());
}

}  // namespace

std::expected<fs::path, std::string> reference_image_path(const fs::path& data_root, std::string_view folder_name,
                                                          std::string_view cloud_render_id, std::string_view slot_name) {
  // The slot is checked before the folder, so an unknown slot fails even for folders whose path
  // does not use the number.
  std::string_view slot_number;
  if (slot_name == kReferenceSlot1) {
    slot_number = "1";
  } else if (slot_name == kReferenceSlot2) {
    slot_number = "2";
  } else {
    return std::unexpected(std::string("Invalid reference slot"));
  }
  // These folders have no part for the job or slot, so files of different jobs meet in one place;
  // the download therefore claims a free name there.
  if (folder_name != "img2img") return data_root / folder_name;
  // The id becomes a directory name. An id such as "a/b" or ".." would lead to another folder, so
  // anything that is not exactly one ordinary component is refused, not altered. With id "abc" and
  // the second slot the result is data_root/img2img/abc/2.
  const bool plain = !cloud_render_id.empty() && safe_file_name(cloud_render_id) == cloud_render_id &&
                     cloud_render_id.find_first_of("/\\") == std::string_view::npos && cloud_render_id != "." &&
                     cloud_render_id != "..";
  if (!plain) return std::unexpected(std::string("Invalid cloud render ID for reference download"));
  return data_root / "img2img" / cloud_render_id / slot_number;
}

runtime::Task<std::expected<std::string, std::string>> download_reference_media(
    runtime::Runtime& rt, std::string cloud_render_id, std::string folder_name,
    std::shared_ptr<vask::Database> system_db, std::string slot_name, fs::path data_root) {
  auto executor = rt.executor();
  // The lambda captures by reference, which holds because the coroutine stays suspended, with its
  // locals alive, until the blocking work is done.
  auto config = co_await rt.spawn_blocking([&] { return authorized_api_config(executor, *system_db); });
  if (!config) co_return std::unexpected(config.error());
  // Worked out before the request, so a bad slot or id fails without anything being sent.
  auto folder = reference_image_path(data_root, folder_name, cloud_render_id, slot_name);
  if (!folder) co_return std::unexpected(folder.error());
  auto changed = [&] { return operations::api_error_to_json(ApiError::boundary(std::string(kAccountChanged))); };
  if (!account_unchanged(*system_db, *config)) co_return std::unexpected(changed());

  net::CancelToken cancel;
  std::string url = service_url(config->base_path, {slot_name, cloud_render_id});
  auto response = co_await open_get(*config, std::move(url), cancel, /*with_user_agent=*/false);
  // Compared before the response is looked at, so an account change is reported in preference to a
  // transport error that came with it.
  if (!account_unchanged(*system_db, *config)) co_return std::unexpected(changed());
  if (!response) co_return std::unexpected(response.error());
  const int status = response->status();
  if (status < 200 || status > 299) {
    QIRO_CO_TRY(body, co_await error_body(std::move(*response)));
    co_return std::unexpected(operations::api_error_to_json(ApiError::http(static_cast<uint16_t>(status), std::move(body))));
  }
  auto name = response_file_name(*response);
  if (!name) co_return std::unexpected(std::string("Reference response has no filename"));
  const std::string safe = safe_file_name(*name);
  // An empty name would make the target the folder itself.
  if (safe.empty()) co_return std::unexpected(std::string("Reference response has no filename"));
  std::error_code ec;
  fs::create_directories(*folder, ec);
  if (ec) co_return std::unexpected(ec.message());
  fs::path target;
  if (folder_name == "img2img") {
    // A fixed name per slot folder lets a repeated repair overwrite its earlier copy and not pile
    // up new ones.
    target = *folder / safe;
  } else {
    auto claimed = operations::unique_output_path(*folder, safe);
    if (!claimed) co_return std::unexpected(operations::api_error_display(claimed.error()));
    target = std::move(*claimed);
  }
  // The reference folder keeps one file per name: a new download replaces
  // it; a claimed free name is ours to replace too.
  MediaDownload what{
      .target = target.string(), .overwrite = true, .check_account = true, .max_bytes = kMaxReferenceFileBytes};
  auto saved = co_await download_media_to_file(std::move(*response), cancel, std::move(what), system_db, *config);
  if (!saved) {
    // The empty file that claimed the free name goes with the download; in
    // the img2img folder the file of that name stays as it was.
    if (folder_name != "img2img") fs::remove(target, ec);
    co_return std::unexpected(operations::api_error_to_json(saved.error()));
  }
  co_return target.string();
}

namespace {

// The PNG's record pointed at local copies of its reference images.
runtime::Task<std::expected<void, std::string>> repair_png_record(runtime::Runtime& rt, const std::string& job_id,
                                                                  const std::string& path,
                                                                  std::shared_ptr<vask::Database> system_db,
                                                                  const fs::path& data_root) {
  // Only a failed reference download makes this method fail. An unreadable record, a missing one
  // or a failed write returns success, so the caller marks the file repaired and does not try
  // again.
  auto record = files::read_render_metadata(path);
  if (!record) {
    // Kept as it came: the file is the output all the same.
    say("downloading nr got png error loading metadata " + record.error().message);
    co_return Done{};
  }
  if (!*record) {
    say("png error");
    co_return Done{};
  }
  // The slots below point into this record, so changes stay in memory until the write after the
  // loop.
  core::RenderModelV3& r = **record;
  struct Slot {
    std::optional<std::string>* field;
    std::string_view name;
  };
  const std::array<Slot, 2> slots{Slot{&r.img2img, kReferenceSlot1}, Slot{&r.img2img2, kReferenceSlot2}};
  for (const Slot& slot : slots) {
    if (!*slot.field || slot.field->value().empty()) continue;
    // If the second slot fails, the first slot's new path is lost with the record in memory and
    // the PNG on disk is untouched; the next try fetches both images again.
    QIRO_CO_TRY(local, co_await download_reference_media(rt, job_id, "img2img", system_db, std::string(slot.name),
                                                         data_root));
    *slot.field = std::move(local);
  }
  if (auto written = files::write_png_metadata(path, r); !written) {
    // Kept as it came, as a PNG without a record is: the output is there,
    // only its record still names the worker's files.
    say("Network render " + job_id + ": the record of " + path + " was not repaired: " + written.error().message);
  }
  co_return Done{};
}

// ".png" for a PNG name in any letter case, so that its record is read.
std::string png_named(std::string name) {
  // "a.PNG" becomes "a.png", while "a.JPG" and a name without a dot come back unchanged.
  const size_t dot = name.rfind('.');
  if (dot == std::string::npos) return name;
  std::string ext = name.substr(dot + 1);
  for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (ext == "png") name.replace(dot + 1, std::string::npos, "png");
  return name;
}

}  // namespace

runtime::Task<std::expected<void, std::string>> network_render_files(runtime::Runtime& rt, core::NetworkRender job,
                                                                     std::shared_ptr<vask::Database> system_db,
                                                                     fs::path data_root, SavedFiles& saved) {
  auto executor = rt.executor();
  auto config = co_await rt.spawn_blocking([&] { return authorized_api_config(executor, *system_db); });
  if (!config) co_return std::unexpected(config.error());
  // Only an absent list is a failure. An empty list passes through the loop and succeeds with
  // nothing saved.
  if (!job.render_files) co_return std::unexpected(std::string("no render files"));
  const fs::path folder = data_root / "renders";
  for (const std::string& file_id : *job.render_files) {
    // The job id is part of the key, so the same file id under two jobs is fetched for each.
    const auto key = std::make_pair(job.id, file_id);
    if (auto known = saved.find(key); known != saved.end()) {
      // An entry that is not yet repaired is a PNG whose reference download failed earlier. It
      // goes through the repair again from its saved path, without a new fetch.
      if (known->second.repaired || !has_png_extension(known->second.path)) continue;
      QIRO_CO_TRY_VOID(co_await repair_png_record(rt, job.id, known->second.path, system_db, data_root));
      known->second.repaired = true;
      continue;
    }
    // URL handling resolves "." and ".." segments away, so such an id would request a different
    // path from the one built here.
    if (api::is_dot_segment(file_id)) {
      co_return std::unexpected("The service names an output file \"" + file_id + "\", which is no file id");
    }
    net::CancelToken cancel;
    std::string url = service_url(config->base_path, {"network_renders_file", file_id});
    QIRO_CO_TRY(response, co_await open_get(*config, std::move(url), cancel, /*with_user_agent=*/true));
    const int status = response.status();
    if (status < 200 || status > 299) {
      auto body = co_await error_body(std::move(response));
      co_return std::unexpected(body ? std::move(*body) : std::move(body.error()));
    }
    auto name = response_file_name(response);
    if (!name) co_return std::unexpected(std::string("no name"));
    const std::string safe = png_named(safe_file_name(*name));
    if (safe.empty()) co_return std::unexpected(std::string("no name"));
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) co_return std::unexpected(ec.message());
    auto target = operations::unique_output_path(folder, safe);
    if (!target) co_return std::unexpected(operations::api_error_display(target.error()));
    // The free name is claimed (an empty file) and the download replaces
    // that claim, never anyone else's file.
    MediaDownload what{.target = target->string(), .overwrite = true, .max_bytes = kMaxOutputFileBytes};
    auto written = co_await download_media_to_file(std::move(response), cancel, std::move(what), system_db, *config);
    if (!written) {
      fs::remove(*target, ec);
      co_return std::unexpected(operations::api_error_to_json(written.error()));
    }
    // Compared once the file is complete and before it is recorded, so a file fetched across an
    // account change is removed and never enters the saved map.
    if (!account_unchanged(*system_db, *config)) {
      fs::remove(*target, ec);
      co_return std::unexpected(std::string("Account changed during download"));
    }
    // Recorded before the repair: if that fails, the path is known with repaired still false, and
    // the next pass takes the repair branch above. The reference stays valid over the wait because
    // inserting into a std::map does not move its entries.
    SavedFile& entry = saved[key];
    entry.path = target->string();
    if (!has_png_extension(*target)) {
      entry.repaired = true;
      continue;
    }
    QIRO_CO_TRY_VOID(co_await repair_png_record(rt, job.id, entry.path, system_db, data_root));
    entry.repaired = true;
  }
  co_return Done{};
}

runtime::Task<void> still_rendering_pass(runtime::Runtime& rt, std::shared_ptr<vask::Database> system_db,
                                         std::shared_ptr<vask::Database> queue_db, fs::path data_root,
                                         SavedFiles& saved) {
  auto settings = co_await rt.spawn_blocking([&] { return core::settings_get(*system_db); });
  // The setting is optional, and comparing with true makes an unset value count as off.
  if (!settings || settings->auto_download_images != true) co_return;
  auto executor = rt.executor();
  auto config = co_await rt.spawn_blocking([&] { return authorized_api_config(executor, *system_db); });
  // Nobody signed in: there are no jobs of this account to ask about.
  if (!config || !signed_in(*config)) co_return;

  auto by_status = [](std::string status) {
    return api::ListQuery{.search = std::move(status), .search_field = "status"};
  };
  // Queries are named: g++ 12 destroys aggregate temporaries of a co_await
  // too early.
  const api::ListQuery finished_query = by_status("FINISHED");
  auto finished = co_await api::network_renders_get(*config, finished_query);
  if (!finished) {
    say("error " + operations::api_error_display(finished.error()));
    co_return;
  }
  for (const core::NetworkRender& job : *finished) {
    auto files = co_await network_render_files(rt, job, system_db, data_root, saved);
    // The job stays FINISHED on the service and is taken again by the next
    // pass; the files it saved are not fetched again. The other jobs go on.
    if (!files) {
      say("Network render " + job.id + " not downloaded: " + files.error());
      continue;
    }
    // Only the local stand-in of the job goes: a record of this id that
    // is anything else (a local render) is not the job's.
    auto deleted = co_await rt.spawn_blocking([&]() -> std::optional<std::string> {
      auto local = core::queue_table_get(*queue_db, job.id);
      // Without a local record, or with one of another status, nothing is deleted and nothing is
      // printed.
      if (!local || local->status != "NETWORK") return std::nullopt;
      auto d = core::queue_table_delete(*queue_db, job.id);
      return d ? std::string("Ok(())") : "Err(" + d.error().message + ")";
    });
    if (deleted) say("deleted local queue " + *deleted);
    // Sent only after the files are saved, since a job no longer listed as FINISHED would not be
    // picked up by the query above. The result is ignored: if the update does not take effect, the
    // next pass lists the job again, skips its saved files and sends the update once more.
    core::UpdateNetworkRender downloaded{.status = core::NetworkRenderStatus::kDownloaded};
    (void)co_await api::network_renders_id_put(*config, job.id, downloaded);
    std::string where;
    // The list is present here, because the download fails for a job without one.
    for (const std::string& file_id : *job.render_files) {
      if (auto f = saved.find({job.id, file_id}); f != saved.end()) where += (where.empty() ? "" : ", ") + f->second.path;
    }
    say("Network render " + job.id + " downloaded" + (where.empty() ? std::string(" (no files)") : ": " + where));
  }

  const api::ListQuery rendering_query = by_status("RENDERING");
  auto rendering = co_await api::network_renders_get(*config, rendering_query);
  if (!rendering) {
    say("error " + operations::api_error_display(rendering.error()));
    co_return;
  }
  for (const core::NetworkRender& job : *rendering) {
    say("Check for still rendering for previews " + core::network_render_debug(job));
    bool done_above = false;
    // The two lists come from separate requests, so a job can be in both; its files were already
    // tried in this pass, whether or not that succeeded.
    for (const auto& f : *finished) done_above = done_above || f.id == job.id;
    if (done_above) continue;
    // A failure skips this job only; the next pass tries again.
    (void)co_await network_render_files(rt, job, system_db, data_root, saved);
  }
}

runtime::Task<void> check_still_rendering(runtime::Runtime& rt, std::shared_ptr<vask::Database> system_db,
                                          std::shared_ptr<vask::Database> queue_db, fs::path data_root,
                                          StillRenderingOptions options) {
  // Lives as long as the task, so files fetched while a job was RENDERING are not fetched again
  // once it is FINISHED. A new process starts with an empty map.
  SavedFiles saved;
  for (;;) {
    // Not in the loop's condition: g++ 12 miscompiles a co_await there.
    const bool go_on = co_await pause(options.pass_pause, options.stop);
    if (!go_on) break;
    // Awaited before the next pause, so passes of this task never overlap and the map has one user
    // at a time.
    co_await still_rendering_pass(rt, system_db, queue_db, data_root, saved);
  }
}

}  // namespace qiro::app
