#pragma once
// A stand-in render back end for tests. It behaves like a pipeline through
// the render-run module: one step write per step (stopping when the record
// is cancelled or deleted, or when the program stops), then the output
// file. The record steers it: `steps` (default 3), `seed` as the
// milliseconds per step (default 20), and a prompt containing "fail" fails
// after the first step. It leaves a user's CANCEL as it is (see
// RunTarget::acknowledge_cancel) and writes no image when cancelled.
// A network render reports each step and uploads a preview after it
// through the web reporter, and its output is a small PNG with the render
// record embedded, as a pipeline's is.

#include <fstream>
#include <thread>

#include <fmt/format.h>

#include "generation/network_report.h"
#include "generation/router.h"
#include "qiro/base/try.h"
#include "qiro/core/files/render_metadata.h"
#include "qiro/core/render_run/render_run.h"
#include "qiro/image/codec.h"

namespace qiro::app::testing {

inline core::RunResult<> standin_run(const GenerationJob& job) {
  const auto& r = job.render;
  std::shared_ptr<core::NetworkRenderReporter> reporter;
  if (job.network_render_id && job.system_db) {
    QIRO_TRY(made, make_network_render_reporter(job.system_db));
    reporter = std::move(made);
  }
  core::RenderRun run({.queue_db = job.queue_db,
                       .queue_render_id = job.queue_render_id,
                       .network_render_id = job.network_render_id,
                       .reporter = reporter,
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
    if (run.reports_network() && r.filename) {
      const std::string preview = *r.filename + fmt::format(".step{}.preview", step);
      std::ofstream(preview, std::ios::binary) << "preview of step " << step << "\n";
      run.upload_preview(preview);
    }
  }
  if (!r.filename) return std::unexpected(core::RunError("no output file name"));
  if (job.network_render_id) {
    image::Image img{.width = 2, .height = 2, .channels = 3, .pixels = std::vector<uint8_t>(12, 90)};
    if (auto written = image::write_png_file(*r.filename, img); !written) return std::unexpected(core::RunError(written.error()));
    core::RenderModelV3 embedded = r;
    embedded.status = "FINISHED";
    files::write_render_metadata(*r.filename, embedded);
    return {};
  }
  const std::string body = "stand-in render " + r.id.value_or("") + "\n";
  return core::save_run_output(*r.filename,
                               std::span(reinterpret_cast<const uint8_t*>(body.data()), body.size()));
}

inline BackendResult standin_render(const GenerationJob& job) { return core::run_outcome_text(standin_run(job)); }

// Registers the stand-in for the Stable Diffusion branch (the fallback of
// every pipeline text the other branches do not claim).
inline void register_standin(GenerationRouter& router) { router.set_backend(Backend::kStableDiffusion, standin_render); }

}  // namespace qiro::app::testing
