// The qiro main body with the stand-in back end (or, built with
// QIRO_HOST_NATIVE_BACKENDS, the real ones, Stable Diffusion XL, SD3.5 and
// Flux at the tiny shapes the tests write) and short waits, serving
// command calls from its standard input for the end-to-end tests: each
// line "name {json}" starts a call, answered by one line "answer name
// ok|err json" when it finishes (in the order calls finish).
#include <cstdlib>
#include <iostream>
#include <string_view>
#include <thread>

#include "generation/flux_backend.h"
#include "generation/sd3_backend.h"
#include "generation/sdxl_backend.h"
#include "handlers/handlers.h"
#include "lib/console.h"
#include "lib/invoke.h"
#include "lib/startup.h"
#include "qiro/test_models/flux.h"
#include "qiro/test_models/sd3.h"
#include "qiro/test_models/tiny_configs.h"
#include "standin_backend.h"

namespace {

using namespace qiro::app;

void serve_stdin(std::shared_ptr<CommandDispatcher> dispatcher) {
  std::string line;
  while (std::getline(std::cin, line)) {
    const size_t space = line.find(' ');
    const std::string name = line.substr(0, space);
    const std::string args = space == std::string::npos ? std::string() : line.substr(space + 1);
    // Calls run concurrently; each answer line is written when it is ready.
    auto payload = CommandPayload::from_json_text(args);
    if (!payload) {
      say("answer " + name + " err " + failure_answer(payload.error()).json);
      continue;
    }
    dispatcher->invoke({.name = name, .payload = std::move(*payload), .respond = [name](CommandAnswer answer) {
                          say("answer " + name + " " + (answer.ok ? "ok " : "err ") + answer.json);
                        }});
  }
}

}  // namespace

int main(int argc, char** argv) {
  StartupHooks hooks;
#ifdef QIRO_HOST_NATIVE_BACKENDS
  hooks.configure_router = [](GenerationRouter& router) {
    router.set_backend(Backend::kStableDiffusion, [](const GenerationJob& job) {
      return native_sdxl_render_with(job, qiro::models::sdxl_test_model_configs());
    });
    router.set_backend(Backend::kSd3, [](const GenerationJob& job) {
      return native_sd3_render_with(job, qiro::models::sd3::sd3_tiny_sizes());
    });
    router.set_backend(Backend::kFlux, [](const GenerationJob& job) {
      return native_flux_render_with(job, qiro::models::flux_test_model_shapes());
    });
  };
#else
  hooks.configure_router = testing::register_standin;
#endif
  hooks.router.pause_scale = 0.05;
  hooks.runner = {.tick = std::chrono::milliseconds(100),
                  .no_table = std::chrono::milliseconds(100),
                  .idle = std::chrono::milliseconds(200)};
  // A test that renders a long queue of one-step renders asks for shorter
  // waits between them: at the waits above they are most of its time.
  if (const char* quick = std::getenv("QIRO_STANDIN_QUICK_QUEUE"); quick && std::string_view(quick) == "1") {
    hooks.router.pause_scale = 0.005;
    hooks.runner.tick = std::chrono::milliseconds(10);
  }
  hooks.on_started = [](qiro::runtime::Runtime& rt, const std::string& root, std::shared_ptr<vask::Database> system_db,
                        std::shared_ptr<vask::Database> queue_db) {
    auto state = app_shared_state(root, system_db, queue_db);
#ifdef QIRO_HOST_NATIVE_BACKENDS
    // The autoencoder round trip on the tiny SD3.5 model.
    state->manage(qiro::models::sd3::sd3_tiny_sizes());
#endif
    auto dispatcher = std::make_shared<CommandDispatcher>(rt, app_command_table(), state);
    std::thread(serve_stdin, dispatcher).detach();
  };
  return qiro_main(argc, argv, std::move(hooks));
}
