#include "network_render/delivery.h"

#include <algorithm>
#include <filesystem>
#include <functional>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "lib/console.h"
#include "network_render/account_guard.h"
#include "network_render/downloads.h"
#include "network_render/service_url.h"
#include "qiro/api/network_render_api.h"
#include "qiro/core/files/output_files.h"
#include "qiro/core/web_render.h"
#include "qiro/json/reader.h"
#include "qiro/json/writer.h"
#include "qiro/operations/upload.h"

namespace qiro::app {

namespace {

namespace fs = std::filesystem;
using operations::ApiConfiguration;
using operations::ApiError;

// Output files are read in pieces of this size while they are sent.
constexpr size_t kOutputPiece = 4096;

bool holds(const std::optional<std::vector<std::string>>& list, const std::string& name) {
  return list && std::find(list->begin(), list->end(), name) != list->end();
}

// Whether the job as re-read is still this worker's job, rendering.
bool still_ours(const core::NetworkRender& now, const core::NetworkRender& listed) {
  return now.id == listed.id && now.user_id == listed.user_id && now.worker_id && listed.worker_id &&
         *now.worker_id == *listed.worker_id && now.status == core::NetworkRenderStatus::kRendering;
}

// A file of the re-read job that was not there before the first attempt.
bool output_landed(const core::NetworkRender& now, const std::optional<std::vector<std::string>>& before) {
  if (!now.render_files) return false;
  for (const std::string& name : *now.render_files) {
    if (!name.empty() && !holds(before, name)) return true;
  }
  return false;
}

constexpr std::string_view kRecoveryReason = "Output upload requires recovery: job state or worker assignment changed";

// A record is a few names and the job's render: anything larger is not one.
constexpr uint64_t kMaxRecordBytes = 16u << 20;

std::string record_path(const std::string& output_path) { return output_path + std::string(kKeptOutputSuffix); }

// The render of a job in one canonical text, whether it came from the
// service or from a record.
std::string canonical_render(std::string_view json_text) {
  auto v = json::parse(json_text);
  return v ? json::to_text(*v) : std::string();
}

std::optional<std::string> text_member(const json::Value& v, std::string_view key) {
  const json::Value* m = v.find(key);
  if (m == nullptr) return std::nullopt;
  auto s = m->as_string();
  if (!s) return std::nullopt;
  return std::string(*s);
}

// The record at `path` and the output it sits beside; none for a file that
// is no record.
std::optional<KeptOutput> read_kept_output(const fs::path& path) {
  std::error_code ec;
  const uintmax_t size = fs::file_size(path, ec);
  if (ec || size > kMaxRecordBytes) return std::nullopt;
  auto bytes = files::read_file(path.string());
  if (!bytes) return std::nullopt;
  auto v = json::parse(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
  if (!v) return std::nullopt;
  auto job_id = text_member(*v, "network_render_id");
  auto user_id = text_member(*v, "user_id");
  const json::Value* render = v->find("render");
  const json::Value* listed = v->find("render_files");
  if (!job_id || !user_id || render == nullptr || listed == nullptr || !listed->as_array()) return std::nullopt;
  KeptOutput kept{.output_path = path.string().substr(0, path.string().size() - kKeptOutputSuffix.size()),
                  .job_id = std::move(*job_id),
                  .user_id = std::move(*user_id),
                  .render_json = json::to_text(*render)};
  for (const json::Value& f : *listed->as_array()) {
    auto name = f.as_string();
    if (!name) return std::nullopt;
    kept.files_before.emplace_back(*name);
  }
  return kept;
}

// The name under which the service serves the job's file `file_id`, from
// the answer's headers alone (the body is not read); none when it does not
// serve it or names none.
runtime::Task<std::optional<std::string>> served_file_name(std::shared_ptr<vask::Database> system_db,
                                                           const ApiConfiguration& config, std::string file_id) {
  if (api::is_dot_segment(file_id)) co_return std::nullopt;
  std::function work = [file_id](ApiConfiguration c) -> runtime::Task<std::expected<std::string, ApiError>> {
    std::string url = service_url(c.base_path, {"network_renders_file", file_id});
    const net::Timeouts timeouts{.connect = std::chrono::seconds(5), .idle = std::chrono::seconds(20)};
    auto response = co_await open_get(c, std::move(url), c.cancel, /*with_user_agent=*/true, timeouts);
    if (!response) co_return std::unexpected(ApiError::make(operations::ApiErrorKind::kNetwork, response.error()));
    if (response->status() < 200 || response->status() > 299) {
      co_return std::unexpected(ApiError::make(operations::ApiErrorKind::kHttp, "not served"));
    }
    auto name = response_file_name(*response);
    if (!name) co_return std::unexpected(ApiError::make(operations::ApiErrorKind::kHttp, "no name"));
    co_return std::move(*name);
  };
  auto name = co_await run_guarded<std::string>(system_db, config, std::move(work));
  if (!name) co_return std::nullopt;
  co_return std::move(*name);
}

// Whether the service holds the kept output already: one of the job's
// files that came after `before` is served under the output's name. A
// file that cannot be asked about counts as not the output: the output is
// then sent again rather than the job reported finished without it.
runtime::Task<bool> kept_output_landed(std::shared_ptr<vask::Database> system_db, const ApiConfiguration& config,
                                       const core::NetworkRender& now, const std::vector<std::string>& before,
                                       std::string name) {
  if (!now.render_files) co_return false;
  for (const std::string& file_id : *now.render_files) {
    if (file_id.empty() || std::find(before.begin(), before.end(), file_id) != before.end()) continue;
    auto served = co_await served_file_name(system_db, config, file_id);
    if (served && *served == name) co_return true;
  }
  co_return false;
}

}  // namespace

std::string stopped_render_text(const core::Render& render) { return canonical_render(core::render_to_json(render)); }

std::expected<void, std::string> write_kept_output(const KeptOutput& kept) {
  std::string out = "{";
  json::append_key(out, "network_render_id");
  json::append_string(out, kept.job_id);
  out += ',';
  json::append_key(out, "user_id");
  json::append_string(out, kept.user_id);
  out += ',';
  json::append_key(out, "render");
  out += kept.render_json;
  out += ',';
  json::append_key(out, "render_files");
  out += '[';
  for (size_t i = 0; i < kept.files_before.size(); ++i) {
    if (i) out += ',';
    json::append_string(out, kept.files_before[i]);
  }
  out += "]}";
  auto written = files::replace_file(record_path(kept.output_path),
                                     std::span(reinterpret_cast<const uint8_t*>(out.data()), out.size()),
                                     files::FileMode::kPlain);
  if (!written) return std::unexpected(written.error().message);
  return {};
}

std::optional<KeptOutput> find_kept_output(const fs::path& folder, const core::NetworkRender& job) {
  const std::string render = canonical_render(core::render_to_json(job.render));
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path& path = it->path();
    if (!path.filename().string().ends_with(kKeptOutputSuffix)) continue;
    auto kept = read_kept_output(path);
    if (!kept || kept->job_id != job.id || kept->user_id != job.user_id) continue;
    std::error_code size_ec;
    const bool there = fs::is_regular_file(kept->output_path, size_ec) && fs::file_size(kept->output_path, size_ec) > 0;
    if (!there || size_ec) {
      // Delivered (or removed) but for its record: nothing is kept.
      fs::remove(path, size_ec);
      continue;
    }
    if (canonical_render(kept->render_json) == render) return kept;
  }
  return std::nullopt;
}

runtime::Task<std::expected<core::NetworkRender, std::string>> fetch_network_render(
    std::shared_ptr<vask::Database> system_db, const ApiConfiguration& config, const std::string& job_id,
    uint32_t attempt) {
  std::function work = [job_id, attempt](ApiConfiguration c) -> runtime::Task<std::expected<core::NetworkRender, ApiError>> {
    if (attempt > 0 && attempt < 3) {
      // In steps, so that an account change cuts the wait short.
      const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(attempt);
      while (std::chrono::steady_clock::now() < end && !c.cancel.cancelled()) {
        co_await runtime::sleep_for(std::chrono::milliseconds(50));
      }
      if (c.cancel.cancelled()) co_return std::unexpected(ApiError::boundary(std::string(kAccountChangedMessage)));
    }
    auto executor = co_await boost::asio::this_coro::executor;
    auto keyed = operations::authenticated_api_configuration(c, executor);
    if (!keyed) co_return std::unexpected(keyed.error());
    keyed->cancel = c.cancel;
    auto job = co_await api::network_renders_id_get(*keyed, job_id);
    if (!job) co_return std::unexpected(ApiError::from_client_error(std::move(job.error())));
    co_return std::move(*job);
  };
  auto job = co_await run_guarded<core::NetworkRender>(system_db, config, std::move(work));
  if (!job) co_return std::unexpected(operations::api_error_to_json(job.error()));
  co_return std::move(*job);
}

runtime::Task<std::expected<void, std::string>> send_network_render_update(std::shared_ptr<vask::Database> system_db,
                                                                           const ApiConfiguration& config,
                                                                           const std::string& job_id,
                                                                           const core::UpdateNetworkRender& body) {
  std::function work = [job_id, body](ApiConfiguration c) -> runtime::Task<std::expected<bool, ApiError>> {
    auto sent = co_await api::network_renders_id_put(c, job_id, body);
    if (!sent) co_return std::unexpected(ApiError::from_client_error(std::move(sent.error())));
    co_return true;
  };
  auto sent = co_await run_guarded<bool>(system_db, config, std::move(work));
  if (!sent) {
    if (sent.error().kind == operations::ApiErrorKind::kBoundary) co_return std::unexpected(operations::api_error_to_json(sent.error()));
    co_return std::unexpected(operations::api_error_display(sent.error()));
  }
  co_return std::expected<void, std::string>{};
}

runtime::Task<std::expected<void, ApiError>> upload_network_render_output(runtime::Runtime& rt,
                                                                          std::shared_ptr<vask::Database> system_db,
                                                                          const ApiConfiguration& config,
                                                                          const core::NetworkRender& job,
                                                                          const std::string& output_path) {
  std::function work = [&rt, job_id = job.id, output_path](ApiConfiguration c) -> runtime::Task<std::expected<bool, ApiError>> {
    auto open = [output_path] { return net::file_body_source(output_path, kOutputPiece); };
    auto source = co_await rt.spawn_blocking(std::move(open));
    if (!source) co_return std::unexpected(ApiError::make(operations::ApiErrorKind::kIo, source.error().message));
    const fs::path p(output_path);
    std::string name = p.filename().string();
    if (name.empty() || name == "." || name == "..") {
      co_return std::unexpected(ApiError::boundary("Output must have a valid filename"));
    }
    const operations::MultipartFilePart part{.media_type = "application/octet-stream", .stream = std::move(*source)};
    const std::string endpoint(operations::kOutputUploadEndpoint);
    auto sent = co_await operations::upload_network_render_file(c, rt.executor(), endpoint, job_id, name, part);
    if (!sent) co_return std::unexpected(sent.error());
    co_return true;
  };
  auto sent = co_await run_guarded<bool>(system_db, config, std::move(work));
  if (!sent) co_return std::unexpected(sent.error());
  co_return std::expected<void, ApiError>{};
}

runtime::Task<DeliveryEnd> deliver_output(runtime::Runtime& rt, std::shared_ptr<vask::Database> system_db,
                                          const ApiConfiguration& config, const core::NetworkRender& job,
                                          const std::string& output_path, std::optional<uint64_t> steps,
                                          StoppedJobs& stopped, DeliveryOptions options) {
  // How the service last showed the job: as this worker's, RENDERING, until
  // a re-read tells otherwise.
  StoppedJob seen{.status = core::NetworkRenderStatus::kRendering,
                  .worker_id = job.worker_id,
                  .render = stopped_render_text(job.render)};
  auto saw = [&](const core::NetworkRender& now) {
    seen = StoppedJob{.status = now.status, .worker_id = now.worker_id, .render = stopped_render_text(now.render)};
  };
  auto stop = [&](std::string_view head, const std::string& reason) {
    stopped[job.id] = seen;
    // A render its requester withdrew may have ended before writing any
    // output: the line must not claim a file that is not there.
    std::error_code ec;
    const std::string kept = fs::exists(output_path, ec) ? fmt::format("local output retained at {}", output_path)
                                                         : fmt::format("no local output at {}", output_path);
    say_error(fmt::format("{} for {}; {} and automatic regeneration stopped: {}", head, job.id, kept, reason));
    return DeliveryEnd::kStopped;
  };
  auto upload_failed = [&](const std::string& reason) { return stop("Output upload failed", reason); };
  // The service said no to the output itself: the job as this delivery
  // saw it last is what it refused.
  auto upload_refused = [&](const ApiError& error, const std::string& reason) {
    seen.refused = error.kind == operations::ApiErrorKind::kHttp && error.status && *error.status >= 400 &&
                   *error.status <= 499;
    return upload_failed(reason);
  };
  auto gone = [&] {
    seen = StoppedJob{};
    return upload_failed(std::string(kRecoveryReason));
  };

  // What the service holds before this output: previews and earlier
  // outputs stay out of the landing test below. A job that is no longer
  // this worker's (deleted, paused, given to another) gets no upload.
  std::optional<std::vector<std::string>> before = job.render_files;
  bool have_snapshot = false;
  bool landed = false;
  {
    auto now = co_await fetch_network_render(system_db, config, job.id, 0);
    if (now) {
      saw(*now);
      if (!still_ours(*now, job)) co_return upload_failed(std::string(kRecoveryReason));
      before = now->render_files;
      have_snapshot = true;
      if (options.kept_files_before) {
        landed = co_await kept_output_landed(system_db, config, *now, *options.kept_files_before,
                                             fs::path(output_path).filename().string());
      }
    } else if (now.error().find("\"status\":404") != std::string::npos) {
      co_return gone();
    }
  }
  // The job ran to its end here and is still this worker's: from now on a
  // later process finds the output by this record instead of rendering the
  // job again. Without the snapshot nothing would tell its upload from a
  // preview, so it gets no record and is rendered again after a restart.
  if (have_snapshot && !landed) {
    const KeptOutput kept{.output_path = output_path,
                          .job_id = job.id,
                          .user_id = job.user_id,
                          .render_json = core::render_to_json(job.render),
                          .files_before = before.value_or(std::vector<std::string>{})};
    auto recorded = co_await rt.spawn_blocking([&] { return write_kept_output(kept); });
    if (!recorded) {
      say_error(fmt::format("The output of {} is not recorded for a later delivery ({}): after a restart the job "
                            "is rendered again",
                            job.id, recorded.error()));
    }
  }

  for (uint32_t attempt = 1; !landed; ++attempt) {
    auto uploaded = co_await upload_network_render_output(rt, system_db, config, job, output_path);
    if (uploaded) break;
    const ApiError& error = uploaded.error();
    const bool account_changed =
        error.kind == operations::ApiErrorKind::kBoundary && error.message == kAccountChangedMessage;
    if (account_changed || !operations::upload_failure_is_retried(error)) {
      co_return upload_refused(error, operations::api_error_to_json(error));
    }
    auto now = co_await fetch_network_render(system_db, config, job.id, attempt);
    if (!now) {
      if (now.error().find("\"status\":404") != std::string::npos) seen = StoppedJob{};
      co_return upload_failed(fmt::format("Output upload failed: {}; could not reconcile job: {}",
                                          operations::api_error_display(error), now.error()));
    }
    saw(*now);
    if (!still_ours(*now, job)) co_return upload_failed(std::string(kRecoveryReason));
    // Without a snapshot nothing tells this output from a preview: only an
    // acknowledged upload counts then.
    if (have_snapshot && output_landed(*now, before)) break;
    if (attempt >= 3) {
      co_return upload_refused(
          error, fmt::format("Output upload failed after {} attempts: {}", attempt, operations::api_error_display(error)));
    }
    say_error(fmt::format("Retrying output upload for {} after attempt {}: {}", job.id, attempt,
                          operations::api_error_display(error)));
  }

  const core::UpdateNetworkRender finished{.status = core::NetworkRenderStatus::kFinished,
                                     .step = static_cast<int64_t>(steps.value_or(0))};
  auto acknowledged = co_await send_network_render_update(system_db, config, job.id, finished);
  constexpr std::string_view kNotAcknowledged = "Render completion was not acknowledged";
  if (!acknowledged) co_return stop(kNotAcknowledged, acknowledged.error());
  seen.status = core::NetworkRenderStatus::kFinished;
  auto remove = [output_path]() -> std::expected<void, std::string> {
    std::error_code ec;
    if (!fs::remove(output_path, ec) || ec) return std::unexpected(ec ? ec.message() : std::string("No such file or directory"));
    // The record goes after its output: left alone, it points at nothing
    // and is dropped by the next search.
    fs::remove(record_path(output_path), ec);
    return {};
  };
  auto removed = co_await rt.spawn_blocking(std::move(remove));
  if (!removed) co_return stop(kNotAcknowledged, removed.error());
  // The one line a user watching a serving machine looks for.
  say(fmt::format("Network render {} delivered: {}", job.id, fs::path(output_path).filename().string()));
  co_await runtime::sleep_for(options.done_pause);
  co_return DeliveryEnd::kDelivered;
}

}  // namespace qiro::app
