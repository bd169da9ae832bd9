#pragma once
// A stand-in render back end for tests. It behaves like a pipeline through
// the render-run module: one step write per step (stopping when the record
// is cancelled or deleted, or when the program stops), then the output
// file. The record steers it: `steps` (default 3), `seed` as the
// milliseconds per step (default 20), and a prompt containing "fail" fails
// after the first step. It leaves a user's CANCEL as it is (see
// RunTarget::acknowledge_cancel) and writes no image when cancelled.

#include <fstream>
#include <thread>

#include <fmt/format.h>

#include "generation/router.h"
#include "qiro/base/try.h"
#include "qiro/core/render_run/render_run.h"

namespace qiro::app::testing {

inline core::RunResult<> standin_run(const GenerationJob& job) {
  const auto& r = job.render;
  core::RenderRun run({.queue_db = job.queue_db,
                       .queue_render_id = job.queue_render_id,
                       .network_render_id = job.network_render_id,
                       .stop_requested = [stop = job.stop] { return stop && stop->requested(); },
                       .acknowledge_cancel = false});
  const uint64_t steps = r.steps.value_or(3);
  const auto per_step = std::chrono::milliseconds(r.seed.value_or(20));
  for (uint64_t step = 1; step <= steps; ++step) {
    std::this_thread::sleep_for(per_step);
    QIRO_TRY(verdict, run.step(step));
    if (verdict == core::StepVerdict::kCancelled) return {};
    if (r.pos && r.pos->find("fail") != std::string::npos) {
      return std::unexpected(core::RunError(fmt::format("stand-in failure at step {}", step)));
    }
  }
  if (!r.filename) return std::unexpected(core::RunError("no output file name"));
  const std::string body = "stand-in render " + r.id.value_or("") + "\n";
  return core::save_run_output(*r.filename,
                               std::span(reinterpret_cast<const uint8_t*>(body.data()), body.size()));
}

inline BackendResult standin_render(const GenerationJob& job) { return core::run_outcome_text(standin_run(job)); }

// Registers the stand-in for the Stable Diffusion branch (the fallback of
// every pipeline text the other branches do not claim).
inline void register_standin(GenerationRouter& router) { router.set_backend(Backend::kStableDiffusion, standin_render); }

}  // namespace qiro::app::testing
