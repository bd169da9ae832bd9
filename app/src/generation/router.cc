#include "generation/router.h"

#include <fmt/format.h>

#include <exception>
#include <vector>

#include "generation/device_lock.h"
#include "generation/sd3_backend.h"
#include "generation/flux_backend.h"
#include "generation/generate.h"
#include "generation/sdxl_backend.h"
#include "generation/z_image_backend.h"
#include "lib/console.h"
#include "lib/debug_format.h"
#include "qiro/comfyui/maintenance.h"
#include "qiro/core/queue_db.h"
#include "qiro/core/settings.h"
#include "qiro/os/debug_text.h"

namespace qiro::app {

namespace {

std::string optional_debug(const std::optional<std::string>& s) {
  return s ? "Some(" + os::debug_quoted(*s) + ")" : std::string("None");
}

std::string outcome_debug(const std::expected<void, std::string>& r) {
  return r ? std::string("Ok(())") : "Err(" + os::debug_quoted(r.error()) + ")";
}

void say_filename(std::string_view head, const GenerationJob& job) {
  say(std::string(head) + optional_debug(job.render.filename));
}

// One row per back end, in the order the pipeline text is tested; the last
// row (no prefix) takes every other text.
struct BackendRow {
  Backend backend;
  // The pipeline text begins with it (byte for byte).
  std::string_view prefix;
  std::string_view name;
  // Whether a ComfyUI server is asked to clear its queue and free its
  // memory before the job (only when its address is known).
  bool frees_comfy_memory;
  // The pause after a finished job (scaled by RouterOptions::pause_scale);
  // `pause_on_error` false: only after a success.
  std::chrono::milliseconds pause;
  bool pause_on_error;
  // The lines printed before the job, and after the maintenance.
  std::vector<std::string_view> opening;
  bool opening_names_file;  // the first opening line ends with the file name
  std::string_view after_maintenance;
  // The job needs the render's file name before it starts.
  bool needs_filename;
  // A job without a file name gets one in the data root's renders folder.
  bool names_missing_output;
  // The blocking job prints "test2" as it starts.
  bool announces_start;
  // Printed with the outcome after the job; empty: nothing.
  std::string_view closing;
  // The job runs a native model and holds the compute device meanwhile.
  bool holds_device;
};

const std::array<BackendRow, kBackendCount>& backend_table() {
  using std::chrono::milliseconds;
  static const std::array<BackendRow, kBackendCount> table = {{
      {Backend::kDiffusers, "DIFFUSERS", "Diffusers", false, milliseconds(100), true, {"DIFFUSERS RENDER: ", "test1"},
       true, "", false, false, true, "DIFFUSERS ran ", false},
      {Backend::kComfyUi, "COMFYUI", "ComfyUI", false, milliseconds(1000), false, {"COMFY RENDER: "}, true, "", false,
       false, false, "Comfy Done ", false},
      {Backend::kZImage, "Z-IMAGE", "Z-Image", false, milliseconds(100), true, {"Z-IMAGE RENDER: "}, true, "", false,
       true, true, "Z-IMAGE did run ", true},
      {Backend::kSd3, "SD3", "SD3", true, milliseconds(500), true, {"render with SD35L"}, false,
       "are you using flash attn? true", true, false, false, "SD35L ran ", true},
      {Backend::kFlux, "FLUX", "Flux", true, milliseconds(1000), true, {"render with flux"}, false, "", true, false,
       false, "Flux ran ", true},
      {Backend::kStableDiffusion, "", "Stable Diffusion", true, milliseconds(1000), true, {}, false, "", false, false,
       false, "", true},
  }};
  return table;
}

const BackendRow& row_of(Backend b) { return backend_table()[static_cast<size_t>(b)]; }

}  // namespace

std::string_view backend_name(Backend b) { return row_of(b).name; }

std::string backend_missing_text(Backend b) {
  return fmt::format("The {} back end is not available in this build", backend_name(b));
}

Backend choose_backend(const std::optional<std::string>& pipeline) {
  if (!pipeline) return Backend::kStableDiffusion;
  for (const BackendRow& row : backend_table()) {
    if (!row.prefix.empty() && pipeline->starts_with(row.prefix)) return row.backend;
  }
  return Backend::kStableDiffusion;
}

GenerationRouter::GenerationRouter(runtime::Runtime& rt, RouterOptions options) : runtime_(&rt), options_(options) {
  // The native pipelines are part of every build; a host may replace them.
  set_backend(Backend::kStableDiffusion, native_sdxl_render);
  set_backend(Backend::kSd3, native_sd3_render);
  set_backend(Backend::kFlux, native_flux_render);
  set_backend(Backend::kZImage, native_z_image_render);
}

void GenerationRouter::set_backend(Backend b, BlockingBackend fn) {
  backends_[static_cast<size_t>(b)] = Entry{.blocking = std::move(fn)};
}
void GenerationRouter::set_async_backend(Backend b, AsyncBackend fn) {
  backends_[static_cast<size_t>(b)] = Entry{.async = std::move(fn)};
}
void GenerationRouter::set_comfy_maintenance(ComfyMaintenance fn) { maintenance_ = std::move(fn); }

std::chrono::milliseconds GenerationRouter::pause_after(Backend b) const {
  const auto base = row_of(b).pause;
  return std::chrono::milliseconds(static_cast<int64_t>(static_cast<double>(base.count()) * options_.pause_scale));
}

runtime::Task<std::expected<void, std::string>> GenerationRouter::run_branch(
    Backend b, const GenerationJob& job, const std::optional<std::string>& comfy_address) {
  const Entry& entry = backends_[static_cast<size_t>(b)];
  const BackendRow& row = row_of(b);
  for (size_t i = 0; i < row.opening.size(); ++i) {
    if (i == 0 && row.opening_names_file) {
      say_filename(row.opening[i], job);
    } else {
      say(row.opening[i]);
    }
  }
  if (row.frees_comfy_memory && maintenance_ && comfy_address) {
    auto maintain = maintenance_(*comfy_address);
    co_await std::move(maintain);
  }
  if (!row.after_maintenance.empty()) say(row.after_maintenance);
  if (row.needs_filename && !job.render.filename) {
    co_return std::unexpected(fmt::format("The render has no output file name; the {} back end needs one",
                                          backend_name(b)));
  }
  if (!entry.blocking && !entry.async) co_return std::unexpected(backend_missing_text(b));

  std::expected<void, std::string> outcome;
  if (entry.async) {
    auto run = entry.async(job);
    outcome = co_await std::move(run);
  } else {
    // The native pipelines hold the compute device while they run.
    auto work = [&entry, &job, announces = row.announces_start,
                 native = row.holds_device]() -> std::expected<void, std::string> {
      if (announces) say("test2");
      if (!native) return entry.blocking(job);
      std::lock_guard device(render_device_mutex());
      return entry.blocking(job);
    };
    try {
      auto run = runtime_->spawn_blocking(std::move(work));
      outcome = co_await std::move(run);
    } catch (const std::exception& e) {
      // The job failed without returning: no pause.
      co_return std::unexpected(fmt::format("The {} render stopped abnormally: {}", backend_name(b), e.what()));
    }
  }
  if (!row.closing.empty()) say(std::string(row.closing) + outcome_debug(outcome));
  if (!outcome && (entry.async || !row.pause_on_error)) co_return outcome;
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
  if (row_of(b).names_missing_output && !job.render.filename && !options_.data_root.empty()) {
    job.render.filename = new_output_path(options_.data_root, job.render);
    if (job.queue_db && job.queue_render_id) {
      // The record says where its image goes before the run writes it.
      auto store_name = [db = job.queue_db, id = *job.queue_render_id, path = *job.render.filename] {
        return core::queue_table_update_if(*db, id, [&](core::RenderModelV3& r) {
          if (r.filename) return false;
          r.filename = path;
          return true;
        });
      };
      auto storing = runtime_->spawn_blocking(std::move(store_name));
      auto stored = co_await std::move(storing);
      if (!stored) {
        say_error("The output name of render " + *job.queue_render_id + " could not be stored: " +
                  stored.error().message);
      }
    }
  }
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
