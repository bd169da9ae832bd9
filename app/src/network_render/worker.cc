#include "network_render/worker.h"

#include <utility>

#include "lib/console.h"
#include "huggingface/media_requests.h"
#include "qiro/api/account.h"
#include "qiro/api/worker_api.h"
#include "qiro/core/queue_db.h"
#include "qiro/operations/error.h"

namespace qiro::app {

namespace {

using core::ComfyStatus;
using core::WorkerStatus;

core::UpdateWorker status_only(std::optional<WorkerStatus> status, bool comfy) {
  core::UpdateWorker body;
  body.status = status;
  body.status_comfy = comfy ? ComfyStatus::kActive : ComfyStatus::kInactive;
  return body;
}

// The worker the service lists first for this machine, when it is this
// machine's own desktop worker (kind PEER, machine_id equal byte for byte:
// the service's search is not trusted to be exact); none otherwise, or the
// client's error.
runtime::Task<std::expected<std::optional<core::Worker>, operations::ApiError>> find_machine_worker(
    const operations::ApiConfiguration& config, std::string machine_id) {
  // Named: g++ 12 destroys aggregate temporaries of a co_await too early.
  const api::ListQuery query = machine_worker_query(std::move(machine_id));
  auto listed = co_await api::workers_get(config, query);
  if (!listed) co_return std::unexpected(operations::ApiError::from_client_error(std::move(listed.error())));
  if (listed->empty()) co_return std::optional<core::Worker>{};
  core::Worker& first = listed->front();
  if (first.kind != core::WorkerKind::kPeer || first.machine_id != query.search) co_return std::optional<core::Worker>{};
  co_return std::optional<core::Worker>{std::move(first)};
}

runtime::Task<bool> pause(std::chrono::milliseconds d, const std::shared_ptr<std::atomic<bool>>& stop) {
  if (stop && stop->load()) co_return false;
  co_await runtime::sleep_for(d);
  co_return !(stop && stop->load());
}

}  // namespace

std::expected<operations::ApiConfiguration, std::string> authorized_api_config(runtime::Executor executor,
                                                                               vask::Database& system_db) {
  auto config = api::api_configuration_from_settings(executor, system_db);
  if (!config) return std::unexpected(config.error());
  if (!config->api_key || config->api_key->key.empty()) {
    // Signed out: the requests go without any key, not with an empty one.
    config->api_key.reset();
    return config;
  }
  auto keyed = operations::authenticated_api_configuration(*config, executor);
  if (!keyed) return std::unexpected(operations::api_error_display(keyed.error()));
  return std::move(*keyed);
}

bool signed_in(const operations::ApiConfiguration& config) {
  return config.api_key.has_value() && !config.api_key->key.empty();
}

api::ListQuery machine_worker_query(std::string machine_id) {
  return api::ListQuery{.limit = 1,
                        .sort_field = "updated_at",
                        .sort_direction = api::SortDirection::kDesc,
                        .search = std::move(machine_id),
                        .search_field = "machine_id"};
}

void adopt_worker_switches(core::QiroSettings& settings, const core::Worker& worker) {
  switch (worker.status) {
    case WorkerStatus::kActive:
    case WorkerStatus::kWorking: settings.serve_render_worker = true; break;
    case WorkerStatus::kInactive: settings.serve_render_worker = false; break;
    case WorkerStatus::kAssigned:
    case WorkerStatus::kError: break;
  }
  if (worker.status_comfy == ComfyStatus::kActive) settings.serve_nr_comfy = true;
  if (worker.status_comfy == ComfyStatus::kInactive) settings.serve_nr_comfy = false;
}

core::UpdateWorker worker_heartbeat(const core::QiroSettings& settings, const core::Worker& worker) {
  std::optional<WorkerStatus> status = WorkerStatus::kInactive;
  if (settings.serve_render_worker) {
    status = worker.status == WorkerStatus::kError ? std::nullopt : std::optional(WorkerStatus::kActive);
  }
  return status_only(status, settings.serve_nr_comfy);
}

core::UpdateWorker serving_flags_report(const core::QiroSettings& settings) {
  return status_only(settings.serve_render_worker ? WorkerStatus::kActive : WorkerStatus::kInactive,
                     settings.serve_nr_comfy);
}

runtime::Task<void> report_serving_flags(operations::ApiConfiguration config, core::QiroSettings settings,
                                         std::string machine_id_file) {
  if (!signed_in(config)) co_return;
  auto machine_id = machine_identity(machine_id_file);
  if (!machine_id) co_return;
  auto worker = co_await find_machine_worker(config, std::move(*machine_id));
  if (!worker || !*worker) co_return;
  // The answer is not looked at: the settings are stored either way.
  const core::UpdateWorker report = serving_flags_report(settings);
  (void)co_await api::workers_id_put(config, (*worker)->id, report);
}

runtime::Task<WorkerCycleEnd> network_worker_cycle(runtime::Runtime& rt, std::shared_ptr<vask::Database> system_db,
                                                   const NetworkWorkerOptions& options) {
  auto executor = rt.executor();
  auto config = co_await rt.spawn_blocking([&] { return authorized_api_config(executor, *system_db); });
  if (!config) {
    say_error("Worker authentication unavailable: " + config.error());
    co_return WorkerCycleEnd::kNoConfiguration;
  }
  if (!signed_in(*config)) co_return WorkerCycleEnd::kSignedOut;
  auto machine_id = machine_identity(options.machine_id_file);
  if (!machine_id) {
    say_error("Cannot tell this machine's identity: " + machine_id.error());
    co_return WorkerCycleEnd::kNoMachineId;
  }
  auto worker = co_await find_machine_worker(*config, std::move(*machine_id));
  if (!worker) {
    say("no workers err " + operations::api_error_to_json(worker.error()));
    co_return WorkerCycleEnd::kLookupFailed;
  }
  if (!*worker) co_return WorkerCycleEnd::kNoWorker;
  // Only the two switches change, in one transaction, so that a status or
  // key written meanwhile by others is kept.
  auto settings = co_await rt.spawn_blocking([&] {
    return core::settings_update(*system_db, [&](core::QiroSettings& s) { adopt_worker_switches(s, **worker); });
  });
  if (!settings) {
    say_error(settings.error().message);
    co_return WorkerCycleEnd::kSettingsFailed;
  }
  const core::UpdateWorker heartbeat = worker_heartbeat(*settings, **worker);
  auto beat = co_await api::workers_id_put(*config, (*worker)->id, heartbeat);
  if (!beat) {
    say_error("Worker heartbeat rejected: " + api_error_display(beat.error()));
    co_return WorkerCycleEnd::kHeartbeatFailed;
  }
  const bool same_account = co_await rt.spawn_blocking([&] { return account_unchanged(*system_db, *config); });
  if (!same_account) co_return WorkerCycleEnd::kAccountChanged;
  if (!settings->serve_render_worker && !settings->serve_nr_comfy) co_return WorkerCycleEnd::kNotServing;
  co_return WorkerCycleEnd::kServing;
}

runtime::Task<void> run_network_render_loop(runtime::Runtime& rt, std::shared_ptr<vask::Database> system_db,
                                            std::shared_ptr<BusyStatus> busy, NetworkWorkerOptions options) {
  say("Run Network Render");
  auto ready = co_await rt.spawn_blocking([&] { return busy->settle(*system_db); });
  if (!ready) say_error(ready.error());
  bool told_no_jobs = false;
  bool told_signed_out = false;
  for (;;) {
    // Not in the loop's condition: g++ 12 miscompiles a co_await there.
    const bool go_on = co_await pause(options.cycle_pause, options.stop);
    if (!go_on) break;
    const WorkerCycleEnd end = co_await network_worker_cycle(rt, system_db, options);
    // Said once each time the account goes, not every two seconds.
    if (end == WorkerCycleEnd::kSignedOut && !told_signed_out) say("Network rendering waits for a signed-in account");
    told_signed_out = end == WorkerCycleEnd::kSignedOut;
    // Taking jobs is not part of this build: the machine keeps its worker
    // record current, and says once that it renders no job.
    if (end == WorkerCycleEnd::kServing && !told_no_jobs) {
      say("Network-render jobs are not rendered by this build");
      told_no_jobs = true;
    }
  }
}

}  // namespace qiro::app
