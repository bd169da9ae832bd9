#include "generation/diffusers_backend.h"

#include "generation/network_report.h"

namespace qiro::app {

BlockingBackend diffusers_backend(std::string data_root) {
  return diffusers_backend(std::move(data_root), diffusers::process_resource_lookup());
}

BlockingBackend diffusers_backend(std::string data_root, diffusers::ResourceLookup lookup) {
  return [data_root = std::move(data_root), lookup = std::move(lookup)](const GenerationJob& job) -> BackendResult {
    diffusers::DiffusersContext context{
        .data_root = data_root,
        .lookup = lookup,
        .queue_db = job.queue_db,
        .render_id = job.queue_render_id,
        .network_render_id = job.network_render_id,
        .reporter = nullptr,
        .stop_requested = [stop = job.stop] { return stop && stop->requested(); },
    };
    if (job.network_render_id && job.system_db) {
      auto reporter = make_network_render_reporter(job.system_db);
      if (!reporter) return std::unexpected(reporter.error());
      context.reporter = std::move(*reporter);
    }
    return diffusers::diffusers_generate(context, job.render);
  };
}

}  // namespace qiro::app
