#include "generation/comfy_backend.h"

#include "generation/network_report.h"
#include "lib/console.h"
#include "qiro/comfyui/maintenance.h"
#include "qiro/comfyui/run.h"

namespace qiro::app {
namespace {

runtime::Task<BackendResult> run_comfy(GenerationJob job, runtime::Executor events, runtime::Executor blocking) {
  comfyui::ComfyRunInput input{std::move(job.render), std::move(job.queue_render_id),
                               std::move(job.network_render_id), std::move(job.queue_db),
                               std::move(job.system_db)};
  input.stop_requested = [stop = job.stop] { return stop && stop->requested(); };
  if (input.network_render_id && input.system_db) {
    auto reporter = make_network_render_reporter(input.system_db);
    if (!reporter) co_return std::unexpected(reporter.error());
    input.reporter = std::move(*reporter);
  }
  // The queue runner handles the events on its strand while the worker
  // pool goes on reading the server's stream.
  input.events_executor = std::move(events);
  co_return co_await comfyui::comfyui_run(std::move(input), std::move(blocking));
}

runtime::Task<void> maintain(std::string address) {
  auto cleared = co_await comfyui::comfyui_clear_queue(address);
  // A server that gave no answer (gone, or stopped and answering nothing)
  // is not waited on a second time before the render.
  if (!cleared && !comfyui::comfy_server_answered(cleared.error())) {
    say_error("Error freeing memory: not asked, the server gave no answer to the queue request: " + cleared.error());
    co_return;
  }
  auto freed = co_await comfyui::comfyui_free_memory(address);
  if (freed) {
    say("Memory freed successfully: " + *freed);
  } else {
    say_error("Error freeing memory: " + freed.error());
  }
}

}  // namespace

AsyncBackend comfy_backend(runtime::Runtime& rt) {
  runtime::Executor events = rt.executor();
  runtime::Executor blocking = rt.blocking_executor();
  return [events, blocking](GenerationJob job) { return run_comfy(std::move(job), events, blocking); };
}

ComfyMaintenance comfy_maintenance() {
  return [](std::string address) { return maintain(std::move(address)); };
}

}  // namespace qiro::app
