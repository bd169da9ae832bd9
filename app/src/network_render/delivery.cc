#include "network_render/delivery.h"

#include <algorithm>
#include <filesystem>
#include <functional>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "lib/console.h"
#include "network_render/account_guard.h"
#include "qiro/api/network_render_api.h"
#include "qiro/operations/upload.h"

namespace qiro::app {

namespace {

namespace fs = std::filesystem;
using operations::ApiConfiguration;
using operations::ApiError;

std::string account_changed_json() {
  return operations::api_error_to_json(ApiError::boundary(std::string(kAccountChangedMessage)));
}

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

}  // namespace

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
                                          std::set<std::string>& stopped, DeliveryOptions options) {
  auto stop = [&](std::string_view head, const std::string& reason) {
    stopped.insert(job.id);
    // A render its requester withdrew may have ended before writing any
    // output: the line must not claim a file that is not there.
    std::error_code ec;
    const std::string kept = fs::exists(output_path, ec) ? fmt::format("local output retained at {}", output_path)
                                                         : fmt::format("no local output at {}", output_path);
    say_error(fmt::format("{} for {}; {} and automatic regeneration stopped: {}", head, job.id, kept, reason));
    return DeliveryEnd::kStopped;
  };
  auto upload_failed = [&](const std::string& reason) { return stop("Output upload failed", reason); };

  // What the service holds before this output: previews and earlier
  // outputs stay out of the landing test below. A job that is no longer
  // this worker's (deleted, paused, given to another) gets no upload.
  std::optional<std::vector<std::string>> before = job.render_files;
  bool have_snapshot = false;
  {
    auto now = co_await fetch_network_render(system_db, config, job.id, 0);
    if (now) {
      if (!still_ours(*now, job)) co_return upload_failed(std::string(kRecoveryReason));
      before = now->render_files;
      have_snapshot = true;
    } else if (now.error().find("\"status\":404") != std::string::npos) {
      co_return upload_failed(std::string(kRecoveryReason));
    }
  }

  for (uint32_t attempt = 1;; ++attempt) {
    auto uploaded = co_await upload_network_render_output(rt, system_db, config, job, output_path);
    if (uploaded) break;
    const ApiError& error = uploaded.error();
    const bool account_changed =
        error.kind == operations::ApiErrorKind::kBoundary && error.message == kAccountChangedMessage;
    if (account_changed || !operations::upload_failure_is_retried(error)) {
      co_return upload_failed(operations::api_error_to_json(error));
    }
    auto now = co_await fetch_network_render(system_db, config, job.id, attempt);
    if (!now) {
      co_return upload_failed(fmt::format("Output upload failed: {}; could not reconcile job: {}",
                                          operations::api_error_display(error), now.error()));
    }
    if (!still_ours(*now, job)) co_return upload_failed(std::string(kRecoveryReason));
    // Without a snapshot nothing tells this output from a preview: only an
    // acknowledged upload counts then.
    if (have_snapshot && output_landed(*now, before)) break;
    if (attempt >= 3) {
      co_return upload_failed(
          fmt::format("Output upload failed after {} attempts: {}", attempt, operations::api_error_display(error)));
    }
    say_error(fmt::format("Retrying output upload for {} after attempt {}: {}", job.id, attempt,
                          operations::api_error_display(error)));
  }

  const core::UpdateNetworkRender finished{.status = core::NetworkRenderStatus::kFinished,
                                     .step = static_cast<int64_t>(steps.value_or(0))};
  auto acknowledged = co_await send_network_render_update(system_db, config, job.id, finished);
  constexpr std::string_view kNotAcknowledged = "Render completion was not acknowledged";
  if (!acknowledged) co_return stop(kNotAcknowledged, acknowledged.error());
  auto remove = [output_path]() -> std::expected<void, std::string> {
    std::error_code ec;
    if (!fs::remove(output_path, ec) || ec) return std::unexpected(ec ? ec.message() : std::string("No such file or directory"));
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
