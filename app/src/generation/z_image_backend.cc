#include "generation/z_image_backend.h"

#include <cstdlib>
#include <string_view>

#include "generation/network_report.h"
#include "qiro/base/try.h"
#include "qiro/chat/z_image_text_encoder.h"
#include "qiro/core/models/z_image/generate.h"

namespace qiro::app {

BackendResult native_z_image_render(const GenerationJob& job) {
  const char* offline = std::getenv("HF_HUB_OFFLINE");
  auto source = models::hub_file_source(!(offline && std::string_view(offline) == "1"));
  if (!source) return std::unexpected(source.error().message);
  models::ZImageRunContext context{
      .source = std::move(*source),
      .text_encoder = chat::load_z_image_text_encoder,
      .queue_db = job.queue_db,
      .network_render_id = job.network_render_id,
      .reporter = nullptr,
      .stop_requested = [stop = job.stop] { return stop && stop->requested(); },
  };
  if (job.network_render_id && job.system_db) {
    QIRO_TRY(reporter, make_network_render_reporter(job.system_db));
    context.reporter = reporter;
  }
  core::RenderModelV3 record = job.render;
  // The run keys its writes by the record's id; the router's id holds.
  if (job.queue_render_id) record.id = job.queue_render_id;
  return models::z_image_generate(context, std::move(record));
}

}  // namespace qiro::app
