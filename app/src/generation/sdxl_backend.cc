/*
 * Gathers what an SDXL run needs, namely the model source, the job's host, the model shapes and
 * the native model set, into one context and returns the generator's result for it.
 */
#include "generation/sdxl_backend.h"

#include "generation/native_job.h"
#include "lib/console.h"
#include "qiro/base/try.h"

namespace qiro::app {

BackendResult native_sdxl_render(const GenerationJob& job) {
  return native_sdxl_render_with(job, models::sdxl_model_configs());
}

BackendResult native_sdxl_render_with(const GenerationJob& job, const models::SdModelConfigs& configs) {
  auto source = models::hub_model_source(model_downloads_allowed());
  // A failed source ends the run before the host is asked for.
  if (!source) return std::unexpected(source.error().message);
  QIRO_TRY(host, job_run_host(job));
  const models::SdxlRunContext context{std::move(host), std::move(*source), configs, models::native_sdxl_models()};
  return models::sdxl_generate(context, job.render);
}

}  // namespace qiro::app
