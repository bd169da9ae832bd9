/*
 * Hands a job's shared parts to a native run: job_run_host joins the queue database, the network
 * render id, the reporter and the stop check, and passes on a reporter failure.
 */
#include "generation/native_job.h"

#include <cstdlib>
#include <string_view>

#include "generation/network_report.h"

namespace qiro::app {

bool model_downloads_allowed() {
  const char* v = std::getenv("HF_HUB_OFFLINE");
  return !(v && std::string_view(v) == "1");
}

std::function<bool()> job_stop_requested(const GenerationJob& job) {
  // The check holds its own share of the flag, so it stays valid after the job is gone; a job
  // without a flag never reads as stopping.
  return [stop = job.stop] { return stop && stop->requested(); };
}

std::expected<std::shared_ptr<core::NetworkRenderReporter>, std::string> job_reporter(const GenerationJob& job) {
  if (!job.network_render_id || !job.system_db) return std::shared_ptr<core::NetworkRenderReporter>();
  return make_network_render_reporter(job.system_db);
}

std::expected<core::RunHost, std::string> job_run_host(const GenerationJob& job) {
  auto reporter = job_reporter(job);
  if (!reporter) return std::unexpected(std::move(reporter).error());
  return core::RunHost{.queue_db = job.queue_db,
                       .network_render_id = job.network_render_id,
                       .reporter = std::move(*reporter),
                       .stop_requested = job_stop_requested(job)};
}

}  // namespace qiro::app
