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
  if (!source) return std::unexpected(source.error().message);
  QIRO_TRY(reporter, job_reporter(job));
  models::SdxlRunContext context{
      .source = std::move(*source),
      .configs = configs,
      .models = models::native_sdxl_models(),
      .queue_db = job.queue_db,
      .network_render_id = job.network_render_id,
      .reporter = reporter,
      .stop_requested = job_stop_requested(job),
  };
  return models::sdxl_generate(context, job.render);
}

}  // namespace qiro::app
