#include "generation/sd3_backend.h"

#include "generation/native_job.h"
#include "qiro/base/try.h"
#include "qiro/core/models/stable_diffusion_3/generate.h"

namespace qiro::app {
BackendResult native_sd3_render(const GenerationJob& job) { return native_sd3_render_with(job, {}); }

BackendResult native_sd3_render_with(const GenerationJob& job, const models::sd3::Sd3Sizes& sizes) {
  auto source = models::hub_file_source(model_downloads_allowed());
  if (!source) return std::unexpected(source.error().message);
  QIRO_TRY(reporter, job_reporter(job));
  models::sd3::Sd3RunContext context{
      .source = std::move(*source),
      .sizes = sizes,
      .queue_db = job.queue_db,
      .render_id = job.queue_render_id,
      .network_render_id = job.network_render_id,
      .reporter = reporter,
      .stop_requested = job_stop_requested(job),
  };
  // The router's FlashAttention decision: the fused kernel, always.
  const models::sd3::Sd3RenderArgs args = models::sd3::sd3_render_args(job.render, true);
  return core::run_outcome_text(models::sd3::sd3_generate(args, context));
}

}  // namespace qiro::app
