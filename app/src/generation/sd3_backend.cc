#include "generation/sd3_backend.h"

#include "generation/network_report.h"
#include "generation/sdxl_backend.h"
#include "qiro/base/try.h"
#include "qiro/core/models/stable_diffusion_3/generate.h"

namespace qiro::app {
BackendResult native_sd3_render(const GenerationJob& job) { return native_sd3_render_with(job, {}); }

BackendResult native_sd3_render_with(const GenerationJob& job, const models::sd3::Sd3Sizes& sizes) {
  auto source = models::hub_file_source(model_downloads_allowed());
  if (!source) return std::unexpected(source.error().message);
  models::sd3::Sd3RunContext context{
      .source = std::move(*source),
      .sizes = sizes,
      .queue_db = job.queue_db,
      .render_id = job.queue_render_id,
      .network_render_id = job.network_render_id,
      .reporter = nullptr,
      .stop_requested = [stop = job.stop] { return stop && stop->requested(); },
  };
  if (job.network_render_id && job.system_db) {
    QIRO_TRY(reporter, make_network_render_reporter(job.system_db));
    context.reporter = reporter;
  }
  // The router's FlashAttention decision: the fused kernel, always.
  const models::sd3::Sd3RenderArgs args = models::sd3::sd3_render_args(job.render, true);
  return core::run_outcome_text(models::sd3::sd3_generate(args, context));
}

}  // namespace qiro::app
