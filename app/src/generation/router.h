#pragma once
// The generation router: sends one render to the back end its pipeline
// names and marks this machine busy in the settings while it works.

#include <array>
#include <atomic>
#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "generation/busy_status.h"
#include "qiro/core/render_model.h"
#include "qiro/runtime/runtime.h"
#include "vask/database.h"

namespace qiro::app {

// The back ends, in the order the router tests the pipeline text.
enum class Backend { kDiffusers, kComfyUi, kZImage, kSd3, kFlux, kStableDiffusion };
inline constexpr size_t kBackendCount = 6;

// "Diffusers", "ComfyUI", "Z-Image", "SD3", "Flux", "Stable Diffusion".
std::string_view backend_name(Backend b);
// The first prefix the pipeline text begins with (byte for byte):
// "DIFFUSERS", "COMFYUI", "Z-IMAGE", "SD3", "FLUX"; anything else, and no
// pipeline, is Stable Diffusion.
Backend choose_backend(const std::optional<std::string>& pipeline);

// Set when the program is stopping: a back end checks it between steps and
// ends early with an error; the caller queues the render again.
class StopFlag {
 public:
  void request() { stop_.store(true, std::memory_order_release); }
  bool requested() const { return stop_.load(std::memory_order_acquire); }

 private:
  std::atomic<bool> stop_{false};
};

// One render handed to a back end.
struct GenerationJob {
  core::RenderModelV3 render;
  // The render's key in table `queue` (local renders), or the network
  // render's id (renders of the web service); the other is absent.
  std::optional<std::string> queue_render_id;
  std::optional<std::string> network_render_id;
  std::shared_ptr<vask::Database> system_db;
  // Absent for network renders.
  std::shared_ptr<vask::Database> queue_db;
  // Never null while the job runs.
  std::shared_ptr<const StopFlag> stop;
};

// A back end's outcome: its output is at the render's `filename`, or the
// error's text.
using BackendResult = std::expected<void, std::string>;
// A back end that blocks its thread; it runs on the blocking pool.
using BlockingBackend = std::function<BackendResult(const GenerationJob&)>;
// A back end that is awaited in the caller's task (ComfyUI).
using AsyncBackend = std::function<runtime::Task<BackendResult>(GenerationJob)>;
// Clears a ComfyUI server's queue and frees its memory before the native
// pipelines; never stops the render.
using ComfyMaintenance = std::function<runtime::Task<void>(std::string address)>;

struct RouterOptions {
  // Multiplies the pauses after a finished job (100 ms, 500 ms, 1 s).
  double pause_scale = 1.0;
  // The data root: a Z-Image record that names no output file gets one in
  // its "renders" folder (stored in the record too). Empty: such a record
  // ends with "The render has no output file name".
  std::string data_root;
};

// Shared by every caller (the queue runner and the network-render worker).
// Register back ends before the first render; `run_generation` is then
// safe to call from any number of tasks at once.
class GenerationRouter {
 public:
  explicit GenerationRouter(runtime::Runtime& rt, RouterOptions options = {});

  void set_backend(Backend b, BlockingBackend fn);
  void set_async_backend(Backend b, AsyncBackend fn);
  void set_comfy_maintenance(ComfyMaintenance fn);

  // Renders one record: the output path (the render's `filename`) or the
  // error's text. A back end that is not part of this build ends with an
  // error naming it. While any render runs, the settings `status` is
  // "RENDERING"; when the last one ends it is "READY" (see BusyStatus).
  runtime::Task<std::expected<std::string, std::string>> run_generation(GenerationJob job);

  // How many renders run now.
  int busy() const { return busy_->busy(); }
  // The count behind the settings `status`, shared with the other writers
  // of that field (the network-render worker's start).
  const std::shared_ptr<BusyStatus>& busy_status() const { return busy_; }

 private:
  struct Entry {
    BlockingBackend blocking;
    AsyncBackend async;
  };
  runtime::Task<std::expected<void, std::string>> run_branch(Backend b, const GenerationJob& job,
                                                             const std::optional<std::string>& comfy_address);
  std::chrono::milliseconds pause_after(Backend b) const;

  runtime::Runtime* runtime_;
  RouterOptions options_;
  std::array<Entry, kBackendCount> backends_;
  ComfyMaintenance maintenance_;
  std::shared_ptr<BusyStatus> busy_ = std::make_shared<BusyStatus>();
};

// The not-built text: "The {name} back end is not available in this build".
std::string backend_missing_text(Backend b);

}  // namespace qiro::app
