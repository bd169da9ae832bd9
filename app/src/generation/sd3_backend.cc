/*
 * Runs one SD3.5 render inside the program: the file source and the job's host go into a run
 * context, and the generator's outcome comes back as a BackendResult. The entry without sizes
 * passes a value-initialised Sd3Sizes to the other.
 */
#include "generation/sd3_backend.h"

#include "generation/native_job.h"
#include "qiro/base/try.h"
#include "qiro/core/models/stable_diffusion_3/generate.h"

namespace qiro::app {
BackendResult native_sd3_render(const GenerationJob& job) { return native_sd3_render_with(job, {}); }

BackendResult native_sd3_render_with(const GenerationJob& job, const models::sd3::Sd3Sizes& sizes) {
  auto source = models::hub_file_source(model_downloads_allowed());
  // Only the message text of the error goes on.
  if (!source) return std::unexpected(source.error().message);
  QIRO_TRY(host, job_run_host(job));
  const models::sd3::Sd3RunContext context{std::move(host), std::move(*source), sizes, job.queue_render_id};
  // The router's FlashAttention decision: the fused kernel, always.
  const models::sd3::Sd3RenderArgs args = models::sd3::sd3_render_args(job.render, true);
  return core::run_outcome_text(models::sd3::sd3_generate(args, context));
}

}  // namespace qiro::app
