#include "generation/router.h"

#include <fmt/format.h>

#include <exception>

#include "generation/sdxl_backend.h"
#include "lib/console.h"
#include "lib/debug_format.h"
#include "qiro/comfyui/maintenance.h"
#include "qiro/core/queue_db.h"
#include "qiro/core/settings.h"
#include "qiro/os/debug_text.h"

namespace qiro::app {

namespace {

constexpr std::array<std::string_view, kBackendCount> kNames = {"Diffusers", "ComfyUI", "Z-Image",
                                                                "SD3",       "Flux",    "Stable Diffusion"};

std::string optional_debug(const std::optional<std::string>& s) {
  return s ? "Some(" + os::debug_quoted(*s) + ")" : std::string("None");
}

std::string outcome_debug(const std::expected<void, std::string>& r) {
  return r ? std::string("Ok(())") : "Err(" + os::debug_quoted(r.error()) + ")";
}

bool frees_comfy_memory(Backend b) { return b == Backend::kSd3 || b == Backend::kFlux || b == Backend::kStableDiffusion; }

}  // namespace

std::string_view backend_name(Backend b) { return kNames[static_cast<size_t>(b)]; }

std::string backend_missing_text(Backend b) {
  return fmt::format("The {} back end is not available in this build", backend_name(b));
}

Backend choose_backend(const std::optional<std::string>& pipeline) {
  if (!pipeline) return Backend::kStableDiffusion;
  const std::string& p = *pipeline;
  if (p.starts_with("DIFFUSERS")) return Backend::kDiffusers;
  if (p.starts_with("COMFYUI")) return Backend::kComfyUi;
  if (p.starts_with("Z-IMAGE")) return Backend::kZImage;
  if (p.starts_with("SD3")) return Backend::kSd3;
  if (p.starts_with("FLUX")) return Backend::kFlux;
  return Backend::kStableDiffusion;
}

GenerationRouter::GenerationRouter(runtime::Runtime& rt, RouterOptions options) : runtime_(&rt), options_(options) {
  // The native pipeline is part of every build; a host may replace it.
  set_backend(Backend::kStableDiffusion, native_sdxl_render);
}

void GenerationRouter::set_backend(Backend b, BlockingBackend fn) {
  backends_[static_cast<size_t>(b)] = Entry{.blocking = std::move(fn)};
}
void GenerationRouter::set_async_backend(Backend b, AsyncBackend fn) {
  backends_[static_cast<size_t>(b)] = Entry{.async = std::move(fn)};
}
void GenerationRouter::set_comfy_maintenance(ComfyMaintenance fn) { maintenance_ = std::move(fn); }

std::chrono::milliseconds GenerationRouter::pause_after(Backend b) const {
  std::chrono::milliseconds base{1000};
  if (b == Backend::kDiffusers || b == Backend::kZImage) base = std::chrono::milliseconds(100);
  if (b == Backend::kSd3) base = std::chrono::milliseconds(500);
  return std::chrono::milliseconds(static_cast<int64_t>(static_cast<double>(base.count()) * options_.pause_scale));
}

runtime::Task<std::expected<void, std::string>> GenerationRouter::run_branch(
    Backend b, const GenerationJob& job, const std::optional<std::string>& comfy_address) {
  const Entry& entry = backends_[static_cast<size_t>(b)];
  switch (b) {
    case Backend::kDiffusers:
      say("DIFFUSERS RENDER: " + optional_debug(job.render.filename));
      say("test1");
      break;
    case Backend::kZImage: say("Z-IMAGE RENDER: " + optional_debug(job.render.filename)); break;
    case Backend::kSd3: say("render with SD35L"); break;
    case Backend::kFlux: say("render with flux"); break;
    case Backend::kComfyUi: say("COMFY RENDER: " + optional_debug(job.render.filename)); break;
    case Backend::kStableDiffusion: break;
  }
  if (frees_comfy_memory(b) && maintenance_ && comfy_address) {
    auto maintain = maintenance_(*comfy_address);
    co_await std::move(maintain);
  }
  if (b == Backend::kSd3) say("are you using flash attn? true");
  if ((b == Backend::kSd3 || b == Backend::kFlux) && !job.render.filename) {
    co_return std::unexpected(fmt::format("The render has no output file name; the {} back end needs one",
                                          backend_name(b)));
  }
  if (!entry.blocking && !entry.async) co_return std::unexpected(backend_missing_text(b));

  std::expected<void, std::string> outcome;
  if (entry.async) {
    auto run = entry.async(job);
    outcome = co_await std::move(run);
    say("Comfy Done " + outcome_debug(outcome));
    if (!outcome) co_return outcome;
  } else {
    const bool announces = b == Backend::kDiffusers || b == Backend::kZImage;
    auto work = [&entry, &job, announces]() -> std::expected<void, std::string> {
      if (announces) say("test2");
      return entry.blocking(job);
    };
    try {
      auto run = runtime_->spawn_blocking(std::move(work));
      outcome = co_await std::move(run);
    } catch (const std::exception& e) {
      // The job failed without returning: no pause.
      co_return std::unexpected(fmt::format("The {} render stopped abnormally: {}", backend_name(b), e.what()));
    }
    switch (b) {
      case Backend::kDiffusers: say("DIFFUSERS ran " + outcome_debug(outcome)); break;
      case Backend::kZImage: say("Z-IMAGE did run " + outcome_debug(outcome)); break;
      case Backend::kSd3: say("SD35L ran " + outcome_debug(outcome)); break;
      case Backend::kFlux: say("Flux ran " + outcome_debug(outcome)); break;
      default: break;
    }
  }
  co_await runtime::sleep_for(pause_after(b));
  co_return outcome;
}

runtime::Task<std::expected<std::string, std::string>> GenerationRouter::run_generation(GenerationJob job) {
  if (!job.stop) job.stop = std::make_shared<StopFlag>();
  // The status writes wait on the disk: they run on the blocking pool.
  auto system_db = job.system_db;
  auto enter_job = [busy = busy_, system_db] { return busy->enter(*system_db); };
  auto entering = runtime_->spawn_blocking(std::move(enter_job));
  auto entered = co_await std::move(entering);
  if (!entered) co_return std::unexpected(entered.error());
  // Without a readable address the maintenance requests are skipped.
  std::optional<std::string> comfy_address;
  if (auto address = comfyui::comfy_url_from_settings(system_db.get())) comfy_address = std::move(*address);
  say("are you using flash attn? true");
  const Backend b = choose_backend(job.render.pipeline);
  std::expected<void, std::string> outcome;
  try {
    auto branch = run_branch(b, job, comfy_address);
    outcome = co_await std::move(branch);
  } catch (const std::exception& e) {
    outcome = std::unexpected(fmt::format("The {} render failed: {}", backend_name(b), e.what()));
  }
  auto leave_job = [busy = busy_, system_db] { busy->leave(*system_db); };
  auto leaving = runtime_->spawn_blocking(std::move(leave_job));
  co_await std::move(leaving);
  if (!outcome) co_return std::unexpected(outcome.error());
  if (!job.render.filename) co_return std::unexpected(std::string("The render has no output file name"));
  co_return *job.render.filename;
}

}  // namespace qiro::app
