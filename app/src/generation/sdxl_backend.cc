#include "generation/sdxl_backend.h"

#include <cstdlib>
#include <string_view>

#include "generation/network_report.h"
#include "lib/console.h"
#include "qiro/base/try.h"

namespace qiro::app {
bool model_downloads_allowed() {
  const char* v = std::getenv("HF_HUB_OFFLINE");
  return !(v && std::string_view(v) == "1");
}

BackendResult native_sdxl_render(const GenerationJob& job) {
  return native_sdxl_render_with(job, models::sdxl_model_configs());
}

BackendResult native_sdxl_render_with(const GenerationJob& job, const models::SdModelConfigs& configs) {
  auto source = models::hub_model_source(model_downloads_allowed());
  if (!source) return std::unexpected(source.error().message);
  models::SdxlRunContext context{
      .source = std::move(*source),
      .configs = configs,
      .models = models::native_sdxl_models(),
      .queue_db = job.queue_db,
      .network_render_id = job.network_render_id,
      .reporter = nullptr,
      .stop_requested = [stop = job.stop] { return stop && stop->requested(); },
  };
  if (job.network_render_id && job.system_db) {
    QIRO_TRY(reporter, make_network_render_reporter(job.system_db));
    context.reporter = reporter;
  }
  return models::sdxl_generate(context, job.render);
}

}  // namespace qiro::app
