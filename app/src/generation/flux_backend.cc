/*
 * Runs a Flux render for one job: it obtains the model file source, then the job's host, and
 * passes both with the shapes to the generator. Failure of either returns before any rendering
 * starts.
 */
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
  QIRO_TRY(host, job_run_host(job));
  const models::FluxRunContext context{std::move(host), std::move(*source), shapes};
  return models::flux_generate(context, job.render);
}

}  // namespace qiro::app
