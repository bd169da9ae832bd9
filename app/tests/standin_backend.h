#pragma once
// A stand-in render back end for tests. It behaves like a pipeline: one
// progress write per step (stopping when the record is cancelled or
// deleted, or when the program stops), then the output file. The record
// steers it: `steps` (default 3), `seed` as the milliseconds per step
// (default 20), and a prompt containing "fail" fails after the first step.

#include <fstream>
#include <thread>

#include <fmt/format.h>

#include "generation/router.h"
#include "qiro/core/queue_db.h"

namespace qiro::app::testing {

inline BackendResult standin_render(const GenerationJob& job) {
  const auto& r = job.render;
  const uint64_t steps = r.steps.value_or(3);
  const auto per_step = std::chrono::milliseconds(r.seed.value_or(20));
  for (uint64_t step = 1; step <= steps; ++step) {
    std::this_thread::sleep_for(per_step);
    if (job.stop->requested()) return std::unexpected(std::string("stopped between steps"));
    if (job.queue_db && job.queue_render_id) {
      auto progress = core::queue_render_progress(*job.queue_db, *job.queue_render_id, step);
      if (!progress) return std::unexpected(progress.error().message);
      if (*progress == core::Progress::kCancelled) return {};
      if (*progress == core::Progress::kGone) return std::unexpected(std::string("the render was deleted"));
    }
    if (r.pos && r.pos->find("fail") != std::string::npos) {
      return std::unexpected(fmt::format("stand-in failure at step {}", step));
    }
  }
  if (!r.filename) return std::unexpected(std::string("no output file name"));
  std::ofstream out(*r.filename, std::ios::binary);
  out << "stand-in render " << r.id.value_or("") << "\n";
  if (!out) return std::unexpected("could not write " + *r.filename);
  return {};
}

// Registers the stand-in for the Stable Diffusion branch (the fallback of
// every pipeline text the other branches do not claim).
inline void register_standin(GenerationRouter& router) { router.set_backend(Backend::kStableDiffusion, standin_render); }

}  // namespace qiro::app::testing
