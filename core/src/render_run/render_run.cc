/*
 * Carries the progress of a running render to its queue record, to the network reporter and into
 * its output files. Queue writes go through store_unless_cancelled, which tests for a cancel and
 * stores the change in one transaction; the verdict tells the run to go on or stop. A run without
 * a queue record skips that part, and one without a network render skips the reports. Helpers
 * around this check tensors for NaN and infinities and save the output with its metadata.
 */
#include "qiro/core/render_run/render_run.h"

#include <fmt/format.h>

#include <cmath>
#include <filesystem>
#include <vector>

#include "qiro/base/try.h"
#include "qiro/core/console.h"
#include "qiro/core/files/output_files.h"
#include "qiro/core/files/render_metadata.h"
#include "qiro/core/preview/latent_preview.h"
#include "qiro/core/queue_db.h"
#include "qiro/tensor/ops.h"

namespace qiro::core {
namespace {

// The one rule of every write: a CANCEL becomes CANCELED and stops the run,
// a CANCELED stops it unchanged, anything else takes `change`.
RunResult<StepVerdict> store_unless_cancelled(vask::Database& db, std::string_view id, bool acknowledge,
                                              const std::function<void(RenderModelV3&)>& change) {
  // Kept apart from the update's outcome, because kStored covers both an ordinary change and a
  // cancel that was just acknowledged.
  bool cancelled = false;
  auto updated = queue_table_update_if(db, id, [&](RenderModelV3& r) {
    const auto status = render_status(r);
    // With acknowledge set, CANCEL is rewritten as CANCELED and committed. Without it the next
    // test declines the write, so the record stays at CANCEL and the run still stops.
    if (status == RenderStatus::kCancel && acknowledge) {
      set_status(r, RenderStatus::kCanceled);
      cancelled = true;
      return true;
    }
    if (status && is_cancel(*status)) {
      cancelled = true;
      return false;
    }
    change(r);
    return true;
  });
  if (!updated) return std::unexpected(RunError(updated.error()));
  // A record deleted during the run ends it with an error, not with a cancel verdict.
  if (updated->outcome == UpdateOutcome::kMissing) return std::unexpected(RunError(render_not_found_text(id)));
  return cancelled ? StepVerdict::kCancelled : StepVerdict::kGoOn;
}

// A settled status is final: a late update cannot set it back. store_run_step still writes the
// step in that case.
void set_unless_settled(RenderModelV3& r, RenderStatus status) {
  if (!is_settled(r)) set_status(r, status);
}

}  // namespace

RunResult<StepVerdict> store_run_status(vask::Database& db, std::string_view id, RenderStatus status,
                                        bool acknowledge_cancel) {
  return store_unless_cancelled(db, id, acknowledge_cancel, [status](RenderModelV3& r) { set_unless_settled(r, status); });
}

RunResult<StepVerdict> store_run_step(vask::Database& db, std::string_view id, uint64_t step,
                                      std::optional<RenderStatus> status, bool acknowledge_cancel) {
  return store_unless_cancelled(db, id, acknowledge_cancel, [step, status](RenderModelV3& r) {
    r.step = step;
    if (status) set_unless_settled(r, *status);
  });
}

// Changes nothing in a render that goes on, but acknowledges a waiting cancel. It is a write
// transaction either way; run_cancel_asked just reads and leaves the status alone.
RunResult<StepVerdict> store_run_cancel_check(vask::Database& db, std::string_view id) {
  return store_unless_cancelled(db, id, true, [](RenderModelV3&) {});
}

RunResult<bool> run_cancel_asked(vask::Database& db, std::string_view id) {
  auto r = queue_table_get(db, id);
  if (!r) return std::unexpected(RunError(r.error()));
  return is_cancel(*r);
}

// The view points into the caller's queue_render_id, which has to outlive it. Having no database
// is an ordinary case and stays silent, while a database without an id is mentioned on the
// console.
std::optional<std::string_view> run_record_id(const std::shared_ptr<vask::Database>& queue_db,
                                              const std::optional<std::string>& queue_render_id) {
  if (!queue_db) return std::nullopt;
  if (!queue_render_id) {
    say("no id found");
    return std::nullopt;
  }
  return *queue_render_id;
}

std::optional<std::string_view> RenderRun::record_id() const {
  return run_record_id(target_.queue_db, target_.queue_render_id);
}

RunResult<RenderRun> start_native_run(const RunHost& host, std::optional<std::string> queue_render_id) {
  RenderRun run({.queue_db = host.queue_db,
                 .queue_render_id = std::move(queue_render_id),
                 .network_render_id = host.network_render_id,
                 .reporter = host.reporter,
                 .stop_requested = host.stop_requested});
  // Only an error ends the start here. The verdict is not looked at, so a cancelled render is met
  // at its next step.
  QIRO_TRY_VOID(run.set_status(RenderStatus::kLoading));
  return run;
}

RunResult<StepVerdict> RenderRun::set_status(RenderStatus status) {
  auto id = record_id();
  if (!id) return StepVerdict::kGoOn;
  return store_run_status(*target_.queue_db, *id, status, target_.acknowledge_cancel);
}

// The order matters: a stop request ends the step as an error before anything is written, and a
// cancel in the queue returns before the network hears of the step.
RunResult<StepVerdict> RenderRun::step(uint64_t i) {
  if (stopping()) return std::unexpected(RunError(kRunStoppedText));
  if (auto id = record_id()) {
    auto verdict = store_run_step(*target_.queue_db, *id, i, std::nullopt, target_.acknowledge_cancel);
    if (!verdict || *verdict == StepVerdict::kCancelled) return verdict;
  }
  return report_network_step(i);
}

StepVerdict RenderRun::report_network_step(uint64_t i) {
  if (!reports_network()) return StepVerdict::kGoOn;
  // Only a step above the highest one so far is reported: 1, 2, 2, 3 sends 1, 2 and 3. The number
  // is noted before the call, so a failed report is logged and not repeated for that step.
  if (!network_step_ || i > *network_step_) {
    network_step_ = i;
    auto reported = target_.reporter->report_step(*target_.network_render_id, i);
    say(std::string("res update nr ") + (reported ? "Ok(())" : "Err(" + reported.error() + ")"));
  }
  // Asked on every call, even when no new step was reported, so a withdrawn job is noticed during
  // repeated steps too.
  if (target_.reporter->job_withdrawn(*target_.network_render_id)) {
    say("The network render " + *target_.network_render_id + " is no longer rendering on the web service: the render stops");
    return StepVerdict::kCancelled;
  }
  return StepVerdict::kGoOn;
}

RunResult<std::string> RenderRun::preview(const tensor::Tensor& latents, int family, const std::string& filename,
                                          const RenderModelV3& metadata) {
  auto rgb = latent_preview_rgb(latents, family);
  if (!rgb) return std::unexpected(RunError(rgb.error()));
  auto written = save_latent_preview(*rgb, filename, std::nullopt, metadata);
  if (!written) return std::unexpected(RunError(written.error()));
  // The preview already exists on disk, so a failed upload is logged and does not fail the run,
  // unlike a failure to make or save it.
  upload_preview(*written);
  return *written;
}

void RenderRun::upload_preview(const std::string& path) {
  if (!reports_network()) return;
  auto uploaded = target_.reporter->upload_preview(*target_.network_render_id, path);
  if (!uploaded) say_error("Render preview upload failed: " + uploaded.error());
}

NonFiniteCount count_non_finite(const tensor::Tensor& t) {
  NonFiniteCount count;
  if (!t.defined()) return count;
  auto tally = [&count](const auto* v, int64_t n) {
    for (int64_t i = 0; i < n; ++i) {
      // NaN is the one value that differs from itself, so this works for float and double alike.
      if (v[i] != v[i]) {
        ++count.nan;
      } else if (std::isinf(v[i])) {
        ++count.infinite;
      }
    }
  };
  // tally walks a flat run of numel() values, so a tensor with gaps or another stride has to be
  // laid out contiguously first.
  const tensor::Tensor x = tensor::contiguous(t);
  switch (x.dtype()) {
    case tensor::DType::kF32:
      tally(x.data<float>(), x.numel());
      break;
    case tensor::DType::kF64:
      tally(x.data<double>(), x.numel());
      break;
    // Integers can hold neither NaN nor infinity, so the counts stay at zero without a scan.
    case tensor::DType::kU8:
    case tensor::DType::kU32:
    case tensor::DType::kI64:
      break;
    default: {
      // 16-bit and block formats widen to f32 exactly, NaN and infinity kept.
      const std::vector<float> wide = x.to_vector<float>();
      tally(wide.data(), int64_t(wide.size()));
    }
  }
  return count;
}

RunResult<> check_finite(const tensor::Tensor& values, std::string_view where, std::string_view model_file) {
  const NonFiniteCount found = count_non_finite(values);
  if (!found.any()) return {};
  // At least one count is above zero here, so a NaN count of zero leaves infinities as the cause.
  // Three NaN and no infinity give "NaN".
  const char* what = found.nan == 0 ? "infinities" : found.infinite == 0 ? "NaN" : "NaN and infinities";
  std::string text = fmt::format("{} ({}) {}", kNonFiniteText, what, where);
  if (!model_file.empty()) text += fmt::format("; the model file may be damaged: {}", model_file);
  return std::unexpected(RunError(std::move(text)));
}

RenderModelV3 run_metadata_record(const RenderModelV3& r, const RunMetadataValues& v) {
  // Starts from a blank record instead of a copy, so what is not set below, such as the id, notes,
  // dates and LoRAs, stays out of the metadata. Values from v are those of the run; the rest come
  // from the request.
  RenderModelV3 m;
  m.seed = r.seed;
  m.width = r.width;
  m.height = r.height;
  m.eta = r.eta;
  m.steps = v.steps;
  m.guidance = v.guidance;
  m.step_blend_factor = v.step_blend_factor;
  m.step_blend_count = v.step_blend_count;
  set_status(m, RenderStatus::kRendering);
  m.pos = v.pos;
  m.neg = v.neg;
  m.img2img = r.img2img;
  m.reponame = r.reponame;
  m.repofiles = r.repofiles;
  m.pipeline = r.pipeline;
  m.scheduler = r.scheduler;
  m.img2imgstrength = r.img2imgstrength;
  m.bitdepth = r.bitdepth;
  m.img2img_mode = Img2ImgModeV1::kClassic;
  return m;
}

std::string run_output_path(const std::string& filename, size_t n) {
  std::filesystem::path p(filename);
  // The first output keeps its name and later ones are numbered before the extension: out/cat.png
  // with n 2 becomes out/cat_2.png.
  if (n == 0) return filename;
  return (p.parent_path() / fmt::format("{}_{}{}", p.stem().string(), n, p.extension().string())).string();
}

RunResult<> save_run_output(const std::string& path, std::span<const uint8_t> bytes) {
  auto written = files::replace_file(path, bytes, files::FileMode::kPlain);
  if (!written) return std::unexpected(RunError(written.error()));
  return {};
}

// The record is embedded in the file at path, so save_run_output has to have written that file
// first.
RunResult<> save_run_metadata(const std::string& path, const RenderModelV3& record) {
  auto written = files::embed_render_metadata(path, record);
  if (!written) {
    return std::unexpected(
        RunError(fmt::format("The render's record could not be written into {}: {}", path, written.error().message)));
  }
  return {};
}

}  // namespace qiro::core
