#include "generation/flux_backend.h"

#include <cstdlib>
#include <string_view>

#include "generation/network_report.h"
#include "qiro/base/try.h"

namespace qiro::app {

BackendResult native_flux_render(const GenerationJob& job) {
  return native_flux_render_with(job, models::flux_model_shapes());
}

BackendResult native_flux_render_with(const GenerationJob& job, const models::FluxModelShapes& shapes) {
  const char* offline = std::getenv("HF_HUB_OFFLINE");
  auto source = models::hub_file_source(!(offline && std::string_view(offline) == "1"));
  if (!source) return std::unexpected(source.error().message);
  models::FluxRunContext context{
      .source = std::move(*source),
      .shapes = shapes,
      .queue_db = job.queue_db,
      .network_render_id = job.network_render_id,
      .reporter = nullptr,
      .stop_requested = [stop = job.stop] { return stop && stop->requested(); },
  };
  if (job.network_render_id && job.system_db) {
    QIRO_TRY(reporter, make_network_render_reporter(job.system_db));
    context.reporter = reporter;
  }
  return models::flux_generate(context, job.render);
}

}  // namespace qiro::app
