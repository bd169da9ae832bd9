#include "generation/z_image_backend.h"

#include "generation/native_job.h"
#include "qiro/base/try.h"
#include "qiro/chat/z_image_text_encoder.h"
#include "qiro/core/models/z_image/generate.h"

namespace qiro::app {

BackendResult native_z_image_render(const GenerationJob& job) {
  auto source = models::hub_file_source(model_downloads_allowed());
  if (!source) return std::unexpected(source.error().message);
  QIRO_TRY(reporter, job_reporter(job));
  models::ZImageRunContext context{
      .source = std::move(*source),
      .text_encoder = chat::load_z_image_text_encoder,
      .queue_db = job.queue_db,
      .network_render_id = job.network_render_id,
      .reporter = reporter,
      .stop_requested = job_stop_requested(job),
  };
  core::RenderModelV3 record = job.render;
  // The run keys its writes by the record's id; the router's id holds.
  if (job.queue_render_id) record.id = job.queue_render_id;
  return models::z_image_generate(context, std::move(record));
}

}  // namespace qiro::app
