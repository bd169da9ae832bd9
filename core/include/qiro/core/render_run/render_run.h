#pragma once
// The bookkeeping every render back end shares: its writes into the stored
// render, the cancel check, its reports, its previews and its output files.
// A back end renders; a RenderRun keeps the record and the reports in step.
//
// Statuses. A run stores LOADING and RENDERING and the step it reached,
// each write one read-change-write transaction of table `queue`. A run
// never replaces CANCEL, CANCELED, FINISHED or ERROR (the user's cancel and
// the outcomes; the queue runner stores the outcome after the run), and it
// never stores a deleted record again: it ends with render_not_found_text.
//
// Cancel. The user stores CANCEL. The next write of the run finds it,
// stores CANCELED in the same transaction (a CANCELED found is kept as it
// is) and answers StepVerdict::kCancelled; the run stops at that point. A
// cancelled run stores nothing more: the stored status stays CANCELED and
// the queue runner only adds the finish time, whatever the run answers.
// The output file keeps what the run had produced when it stopped: a
// native pipeline decodes and saves the latents it reached (a partial
// image) and succeeds; a ComfyUI run has only the images the server sent
// before and ends with kRunCancelledText.
//
// Stop. When the program stops (`stop_requested`), the run ends before its
// next step with kRunStoppedText and writes nothing more; its caller queues
// the render again.
//
// Reports go to two destinations, in this order at every step: the local
// record (when a queue database is given), then the network-render job
// (when a network render id and a reporter are given). A failed network
// report is printed and never ends the run; a failed local write does.
//
// A RenderRun is used by one run on one thread at a time.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "qiro/core/queue_db.h"
#include "qiro/core/render_model.h"
#include "qiro/core/render_run/render_status.h"
#include "qiro/tensor/tensor.h"
#include "vask/database.h"

namespace qiro::core {

// The error of a run ended because the program is stopping.
inline constexpr std::string_view kRunStoppedText = "The render was stopped before it finished";
// The error of a ComfyUI run ended by a cancel.
inline constexpr std::string_view kRunCancelledText = "Cancelled";
// render_not_found_text (queue_db.h) ends a run whose record was deleted.

// The beginning of the error of a run whose model produced a NaN or an
// infinity (a damaged weight file, or values grown past their number
// format): such a run ends as an error, never with a black image.
inline constexpr std::string_view kNonFiniteText = "The model produced values that are not numbers";

// The one error type of a run's steps: any step's error converts to it, so
// a run reads as its steps under QIRO_TRY.
struct RunError {
  std::string message;

  RunError() = default;
  RunError(std::string m) : message(std::move(m)) {}
  RunError(std::string_view m) : message(m) {}
  RunError(const char* m) : message(m) {}
  // The errors of the tensor layer, the records and the files.
  template <class E>
    requires requires(const E& e) { std::string(e.message); }
  RunError(const E& e) : message(e.message) {}

  friend bool operator==(const RunError&, const RunError&) = default;
};
template <class T = void>
using RunResult = std::expected<T, RunError>;
// The display text of a run's outcome, as the router and the runner take it.
inline std::expected<void, std::string> run_outcome_text(const RunResult<>& r) {
  if (r) return {};
  return std::unexpected(r.error().message);
}

// Reports of a render done for another machine (network render): the step
// reached and each preview written. Calls block the run for at most the
// reporter's own time-outs; their failures never stop the render. A step
// report changes only the job's step: the job's status belongs to its
// requester once it renders (a pause must stand).
class NetworkRenderReporter {
 public:
  virtual ~NetworkRenderReporter() = default;
  virtual std::expected<void, std::string> report_step(const std::string& network_render_id, uint64_t step) = 0;
  virtual std::expected<void, std::string> upload_preview(const std::string& network_render_id,
                                                          const std::string& path) = 0;
  // True once a step report found the job no longer rendering (its
  // requester paused or stopped it) or gone: the run then stops as after a
  // cancel. A report that failed tells nothing and leaves it false.
  virtual bool job_withdrawn(const std::string& network_render_id) const {
    (void)network_render_id;
    return false;
  }
};

// What a write into the stored record found.
enum class StepVerdict {
  kGoOn,       // stored (or nothing to store): the run goes on
  kCancelled,  // the record holds CANCELED now: the run stops (see above)
};

// The writes of the local record, for back ends that do their own threading
// (each is one transaction; thread-safe as the database is). A record under
// `id` that is gone ends with render_not_found_text(id).
//
// Stores `status` unless the record is settled (is_settled) and turns a
// CANCEL into CANCELED (unless `acknowledge_cancel` is false).
RunResult<StepVerdict> store_run_status(vask::Database& db, std::string_view id, RenderStatus status,
                                        bool acknowledge_cancel = true);
// Stores `step` (and `status` when given, under the same rule) unless the
// record holds a cancel, which is answered as above.
RunResult<StepVerdict> store_run_step(vask::Database& db, std::string_view id, uint64_t step,
                                      std::optional<RenderStatus> status = std::nullopt,
                                      bool acknowledge_cancel = true);
// The cancel check alone: stores CANCELED over a CANCEL and changes nothing
// else; kCancelled when the record holds either.
RunResult<StepVerdict> store_run_cancel_check(vask::Database& db, std::string_view id);
// Reads the record: whether it holds CANCEL or CANCELED; writes nothing.
RunResult<bool> run_cancel_asked(vask::Database& db, std::string_view id);

// Where a run's bookkeeping goes.
struct RunTarget {
  // Absent: no record writes at all (a network render).
  std::shared_ptr<vask::Database> queue_db;
  // Absent with a queue database: every write prints "no id found" and is
  // skipped.
  std::optional<std::string> queue_render_id;
  std::optional<std::string> network_render_id;
  // Used only with a network render id.
  std::shared_ptr<NetworkRenderReporter> reporter;
  // True once the program is stopping. May be empty.
  std::function<bool()> stop_requested;
  // Whether a found CANCEL is stored as CANCELED. Every back end does; the
  // test stand-in leaves the user's CANCEL, as a back end of an older kind
  // did, so that the runner's keeping of either is tested.
  bool acknowledge_cancel = true;
};

// What a host hands a native run for its bookkeeping: the RunTarget less
// the record's id, which each run takes from its own record or arguments.
// The runs' contexts extend it with their files and models.
struct RunHost {
  // Absent: no record writes at all (a network render).
  std::shared_ptr<vask::Database> queue_db;
  std::optional<std::string> network_render_id;
  // Used only with a network render id.
  std::shared_ptr<NetworkRenderReporter> reporter;
  // Checked before every step: once it returns true the run ends with
  // kRunStoppedText (the program is stopping; the caller queues the render
  // again). May be empty.
  std::function<bool()> stop_requested;
};

// The record a run writes: none without a queue database, and none (after
// printing "no id found") when a queue database comes without an id.
std::optional<std::string_view> run_record_id(const std::shared_ptr<vask::Database>& queue_db,
                                              const std::optional<std::string>& queue_render_id);

class RenderRun {
 public:
  explicit RenderRun(RunTarget target) : target_(std::move(target)) {}

  const RunTarget& target() const { return target_; }
  bool stopping() const { return target_.stop_requested && target_.stop_requested(); }
  // Whether a step goes to the network-render job.
  bool reports_network() const { return target_.network_render_id && target_.reporter; }

  // Stores `status` in the local record (store_run_status).
  RunResult<StepVerdict> set_status(RenderStatus status);
  // One step, before it is sampled: the stop check (kRunStoppedText), the
  // local record's step and cancel check, then the network report, printed
  // as "res update nr Ok(())" or "res update nr Err(...)". A cancelled step
  // is not reported to the network. A network job withdrawn from this
  // render (NetworkRenderReporter::job_withdrawn) answers kCancelled.
  RunResult<StepVerdict> step(uint64_t i);
  // The network half of step(), for back ends that keep their record
  // themselves: `i` reported to the job (printed as above), then kCancelled
  // once the job was withdrawn from this render. kGoOn, and nothing sent,
  // without a network render. The job hears each step once and rising: a
  // step not above the last one reported (a progress bar that starts again
  // or names its step twice) is not sent, and only the withdrawal counts.
  StepVerdict report_network_step(uint64_t i);
  // The latent preview of `latents` (the model family's colours) written
  // over `filename` with `metadata` embedded, then uploaded to the network
  // job; a failed upload is printed on standard error ("Render preview
  // upload failed: ...") and does not end the run. Returns the path written.
  RunResult<std::string> preview(const tensor::Tensor& latents, int family, const std::string& filename,
                                 const RenderModelV3& metadata);
  // Uploads a preview already written (back ends that make their own).
  void upload_preview(const std::string& path);

 private:
  // The record's id (run_record_id).
  std::optional<std::string_view> record_id() const;

  RunTarget target_;
  std::optional<uint64_t> network_step_;  // the last step reported to the job
};

// The start of a native run: its bookkeeping over `host` for the record
// `queue_render_id`, with LOADING stored. A cancel found by that write is
// acted on at the run's first step.
RunResult<RenderRun> start_native_run(const RunHost& host, std::optional<std::string> queue_render_id);

// How many values of a tensor are NaN and how many are infinite.
struct NonFiniteCount {
  uint64_t nan = 0;
  uint64_t infinite = 0;
  bool any() const { return nan + infinite > 0; }
};
// One pass over `t`, which is left as it is; integer tensors hold neither.
NonFiniteCount count_non_finite(const tensor::Tensor& t);

// A native run's check of its latents (once a step, after the step's
// update), of its conditioning and of its decoded image: success when every
// value of `values` is finite, else the error "{kNonFiniteText} (NaN) {where};
// the model file may be damaged: {model_file}" ("(infinities)" or "(NaN and
// infinities)" as found), the sentence ending after `where` when no file
// is known. `where` says when, e.g. "at step 3" or "in the decoded image".
RunResult<> check_finite(const tensor::Tensor& values, std::string_view where, std::string_view model_file);

// The values of a native run that its images carry in their metadata.
struct RunMetadataValues {
  uint64_t steps = 0;
  double guidance = 0.0;
  double step_blend_factor = 0.0;
  int64_t step_blend_count = 0;
  std::string pos;
  std::string neg;
};
// The record embedded in every preview and the final image of a native
// run: what reproduces the image (seed, sizes, prompts, model, scheduler,
// strengths) with status RENDERING and nothing that names this queue
// entry (no id, dates, notes or file name). The final image's copy says
// RENDERED.
RenderModelV3 run_metadata_record(const RenderModelV3& r, const RunMetadataValues& v);

// The path of the n-th output image of a run (n from 0): the render's file
// name, then "<stem>_<n><ext>" beside it.
std::string run_output_path(const std::string& filename, size_t n);
// Writes `bytes` at `path` through a synced temporary file and a rename: a
// reader never sees half an image, a failed write leaves the old file, and
// an image whose render is stored as finished survives a crash.
RunResult<> save_run_output(const std::string& path, std::span<const uint8_t> bytes);
// Embeds `record` into the output at `path` (a ".png" or ".mp4"; a file of
// any other extension carries none and is left alone). An output whose
// record cannot be written ends its run, as a failed save does: "The
// render's record could not be written into {path}: {reason}"; the file
// is left as it was.
RunResult<> save_run_metadata(const std::string& path, const RenderModelV3& record);

}  // namespace qiro::core
