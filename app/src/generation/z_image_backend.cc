#include "generation/z_image_backend.h"

#include "generation/native_job.h"
#include "qiro/base/try.h"
#include "qiro/chat/z_image_text_encoder.h"
#include "qiro/core/models/z_image/generate.h"

namespace qiro::app {

BackendResult native_z_image_render(const GenerationJob& job) {
  auto source = models::hub_file_source(model_downloads_allowed());
  if (!source) return std::unexpected(source.error().message);
  QIRO_TRY(host, job_run_host(job));
  const models::ZImageRunContext context{std::move(host), std::move(*source), chat::load_z_image_text_encoder};
  core::RenderModelV3 record = job.render;
  // The run keys its writes by the record's id; the router's id holds.
  if (job.queue_render_id) record.id = job.queue_render_id;
  return models::z_image_generate(context, std::move(record));
}

}  // namespace qiro::app
