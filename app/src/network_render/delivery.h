#pragma once
// The worker's side of a rendered network-render job: the job re-read and
// the job update, each under the account guard, the output upload, and
// the delivery that ties them together (at most 3 upload attempts, a
// re-read after each retried failure, then FINISHED and the local output
// removed). Also the record that ties a kept output to its job, so that a
// later process delivers it instead of rendering the job again.

#include <chrono>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "qiro/core/web_records.h"
#include "qiro/operations/configuration.h"
#include "qiro/operations/error.h"
#include "qiro/runtime/runtime.h"
#include "vask/database.h"

namespace qiro::app {

// Re-reads the job after waiting `attempt` seconds when below 3 (none
// from 3 on), under the account guard; the error is the ApiError's JSON
// text ("Account changed during request" for an account change).
runtime::Task<std::expected<core::NetworkRender, std::string>> fetch_network_render(
    std::shared_ptr<vask::Database> system_db, const operations::ApiConfiguration& config, const std::string& job_id,
    uint32_t attempt);

// Sends `body` for the job under the account guard. The error is the
// client error's display text ("error in response: status code 404 Not
// Found"), or the boundary JSON text of an account change.
runtime::Task<std::expected<void, std::string>> send_network_render_update(std::shared_ptr<vask::Database> system_db,
                                                                           const operations::ApiConfiguration& config,
                                                                           const std::string& job_id,
                                                                           const core::UpdateNetworkRender& body);

// One output upload attempt to "network_renders_file" under the account
// guard: the file's last path component as the name, its bytes as
// "application/octet-stream". Moves and deletes nothing.
runtime::Task<std::expected<void, operations::ApiError>> upload_network_render_output(
    runtime::Runtime& rt, std::shared_ptr<vask::Database> system_db, const operations::ApiConfiguration& config,
    const core::NetworkRender& job, const std::string& output_path);

// A rendered output kept in network-renders until it is delivered, as the
// record beside it ("<output>" + kKeptOutputSuffix, JSON) tells: the job's
// id and user_id, the job's render as listed, and the job's render_files
// just before the first upload attempt. The record is written only once
// the job, re-read then, is still this worker's and RENDERING (so the
// render ran to its end), and removed with the output once delivered.
struct KeptOutput {
  std::string output_path;
  std::string job_id;
  std::string user_id;
  // The JSON text of the job's render (render_to_json).
  std::string render_json;
  std::vector<std::string> files_before;
};

inline constexpr std::string_view kKeptOutputSuffix = ".delivery";

// Writes the record of `kept` beside its output (a new file renamed into
// place). Fails with the system's text.
std::expected<void, std::string> write_kept_output(const KeptOutput& kept);

// The kept output of `job` in `folder`: a record of the job's id, user_id
// and render beside an output file that is still there and not empty. A
// record of the job whose output is gone is removed. Blocking file work.
std::optional<KeptOutput> find_kept_output(const std::filesystem::path& folder, const core::NetworkRender& job);

// The jobs whose delivery ended in this process, by id, each as the
// service last showed it: its status (none once it was deleted), its
// worker and its render. The worker task decides from it when such a job
// is offered anew.
struct StoppedJob {
  std::optional<core::NetworkRenderStatus> status;
  std::optional<std::string> worker_id;
  // The job's render in one canonical JSON text.
  std::string render;
  // The service refused the output (a status from 400 to 499): sent again
  // unchanged, it would be refused again. Such a job is taken again only
  // once its requester changed it (see NetworkWorkerState).
  bool refused = false;
};
// The render of a job as StoppedJob keeps it.
std::string stopped_render_text(const core::Render& render);
using StoppedJobs = std::map<std::string, StoppedJob>;

struct DeliveryOptions {
  // The pause after a delivered job.
  std::chrono::milliseconds done_pause{1000};
  // Set when the output was kept from an earlier delivery of the job: the
  // job's files before that delivery's first attempt. A file of the job
  // outside them that the service serves under the output's name is the
  // output delivered already: only the completion follows.
  std::optional<std::vector<std::string>> kept_files_before;
};

enum class DeliveryEnd : uint8_t { kDelivered, kStopped };

// Delivers the rendered output of `job` (as listed). The job's files are
// read once before the first attempt; only a file name outside that
// snapshot counts as the output having landed after a failed attempt, so
// a preview uploaded meanwhile is never taken for it. When that read finds
// the job still this worker's, the output's record (KeptOutput) is written
// before the first attempt. On every failure the job joins `stopped`, the
// output (and its record) stay at `output_path`, and one line on standard
// error says why.
runtime::Task<DeliveryEnd> deliver_output(runtime::Runtime& rt, std::shared_ptr<vask::Database> system_db,
                                          const operations::ApiConfiguration& config, const core::NetworkRender& job,
                                          const std::string& output_path, std::optional<uint64_t> steps,
                                          StoppedJobs& stopped, DeliveryOptions options);

}  // namespace qiro::app
