#pragma once
// The worker's side of a rendered network-render job: the job re-read and
// the job update, each under the account guard, the output upload, and
// the delivery that ties them together (at most 3 upload attempts, a
// re-read after each retried failure, then FINISHED and the local output
// removed).

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <set>
#include <string>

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

struct DeliveryOptions {
  // The pause after a delivered job.
  std::chrono::milliseconds done_pause{1000};
};

enum class DeliveryEnd : uint8_t { kDelivered, kStopped };

// Delivers the rendered output of `job` (as listed). The job's files are
// read once before the first attempt; only a file name outside that
// snapshot counts as the output having landed after a failed attempt, so
// a preview uploaded meanwhile is never taken for it. On every failure
// the job joins `stopped`, the output stays at `output_path`, and one line
// on standard error says why.
runtime::Task<DeliveryEnd> deliver_output(runtime::Runtime& rt, std::shared_ptr<vask::Database> system_db,
                                          const operations::ApiConfiguration& config, const core::NetworkRender& job,
                                          const std::string& output_path, std::optional<uint64_t> steps,
                                          std::set<std::string>& stopped, DeliveryOptions options);

}  // namespace qiro::app
