#include "generation/flux_backend.h"

#include "generation/native_job.h"
#include "qiro/base/try.h"

namespace qiro::app {

BackendResult native_flux_render(const GenerationJob& job) {
  return native_flux_render_with(job, models::flux_model_shapes());
}

BackendResult native_flux_render_with(const GenerationJob& job, const models::FluxModelShapes& shapes) {
  auto source = models::hub_file_source(model_downloads_allowed());
  if (!source) return std::unexpected(source.error().message);
  QIRO_TRY(reporter, job_reporter(job));
  models::FluxRunContext context{
      .source = std::move(*source),
      .shapes = shapes,
      .queue_db = job.queue_db,
      .network_render_id = job.network_render_id,
      .reporter = reporter,
      .stop_requested = job_stop_requested(job),
  };
  return models::flux_generate(context, job.render);
}

}  // namespace qiro::app
