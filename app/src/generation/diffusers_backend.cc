/*
 * Adapts the diffusers run to the router's blocking back-end form. The returned callable owns the
 * data root and lookup, and builds a fresh context from them for each job.
 */
#include "generation/diffusers_backend.h"

#include "generation/native_job.h"

namespace qiro::app {

BlockingBackend diffusers_backend(std::string data_root) {
  return diffusers_backend(std::move(data_root), diffusers::process_resource_lookup());
}

BlockingBackend diffusers_backend(std::string data_root, diffusers::ResourceLookup lookup) {
  return [data_root = std::move(data_root), lookup = std::move(lookup)](const GenerationJob& job) -> BackendResult {
    // Made before anything runs, so a reporter that cannot be set up ends the job with its error.
    auto reporter = job_reporter(job);
    if (!reporter) return std::unexpected(reporter.error());
    diffusers::DiffusersContext context{
        .data_root = data_root,
        .lookup = lookup,
        .queue_db = job.queue_db,
        .render_id = job.queue_render_id,
        .network_render_id = job.network_render_id,
        .reporter = std::move(*reporter),
        .stop_requested = job_stop_requested(job),
    };
    return diffusers::diffusers_generate(context, job.render);
  };
}

}  // namespace qiro::app
