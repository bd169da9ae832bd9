/*
 * Turns a registration into a worker record on the service, by two routes that part in
 * register_worker. Kind CLOUD posts the body at once; any other kind, an unset one included, first
 * adds machine id, memory and GPU name and then goes through register_desktop, which searches
 * before it creates. The configuration is read once and handed by reference down the whole chain.
 * Failures of service calls travel as ApiError and become JSON text only in register_worker.
 */
#include "network_render/registration.h"

#include <set>
#include <utility>

#include "qiro/api/account.h"
#include "qiro/api/worker_api.h"
#include "qiro/operations/boundary.h"

namespace qiro::app {

namespace {

using operations::ApiError;

template <typename T>
using Outcome = std::expected<T, ApiError>;

// Empty text is blank too, so register_desktop can turn a missing machine id into "" and refuse
// both with one test.
bool blank(std::string_view text) {
  for (unsigned char c : text) {
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != '\v' && c != '\f') return false;
  }
  return true;
}

// The found worker in the requested farm: unchanged when it is there
// already (or no farm was asked for), else moved with {"farm_id"} only;
// nothing else of this registration is applied to it.
runtime::Task<Outcome<core::Worker>> reconnect(const operations::ApiConfiguration& config, core::Worker worker,
                                               const std::optional<std::string>& farm_id) {
  if (!farm_id || worker.farm_id == farm_id) co_return worker;
  core::UpdateWorker move;
  move.farm_id = *farm_id;
  auto moved = co_await api::workers_id_put(config, worker.id, move);
  if (!moved) co_return std::unexpected(ApiError::from_client_error(std::move(moved.error())));
  // The PUT's answer is not used; the copy in hand is patched instead. Its farm still goes with
  // the former farm_id, so it is cleared rather than returned beside the new one.
  worker.farm_id = *farm_id;
  worker.farm.reset();
  co_return worker;
}

runtime::Task<Outcome<core::Worker>> register_desktop(const operations::ApiConfiguration& config,
                                                      core::CreateWorker body,
                                                      const std::optional<std::string>& farm_id) {
  if (auto key = operations::api_key_header_value(config); !key) co_return std::unexpected(std::move(key.error()));
  const std::string machine_id = body.machine_id.value_or("");
  if (blank(machine_id)) co_return std::unexpected(ApiError::boundary(std::string(kNoDesktopIdentityMessage)));
  auto found = co_await find_worker_by_machine_id(config, machine_id);
  if (!found) co_return std::unexpected(std::move(found.error()));
  if (*found) co_return co_await reconnect(config, std::move(**found), farm_id);
  auto created = co_await api::worker_post(config, body);
  if (created) co_return std::move(*created);
  ApiError failure = ApiError::from_client_error(std::move(created.error()));
  if (failure.status != 409) co_return std::unexpected(std::move(failure));
  // Created meanwhile (another registration of this desktop): look again.
  auto again = co_await find_worker_by_machine_id(config, machine_id);
  if (!again) co_return std::unexpected(std::move(again.error()));
  // The service reports a conflict but the search still finds no match, so the 409 from the
  // creation is what the caller gets.
  if (!*again) co_return std::unexpected(std::move(failure));
  co_return co_await reconnect(config, std::move(**again), farm_id);
}

}  // namespace

core::CreateWorker worker_registration_body(const WorkerRegistration& r) {
  core::CreateWorker body;
  body.name = r.name;
  body.farm_id = r.farm_id;
  body.kind = r.kind;
  if (r.kind == core::WorkerKind::kCloud) body.cloud_config = r.cloud_config;
  if (r.kind == core::WorkerKind::kPeer && r.serve_cloud) body.peer_config = core::PeerConfig{*r.serve_cloud};
  if (r.idle_shutdown_secs) body.idle_shutdown_secs = std::optional<float>(*r.idle_shutdown_secs);
  return body;
}

// machine_id is taken by value so that the coroutine's own copy lasts across each suspension;
// config is only a reference and must stay alive until the caller's co_await ends.
runtime::Task<Outcome<std::optional<core::Worker>>> find_worker_by_machine_id(const operations::ApiConfiguration& config,
                                                                               std::string machine_id) {
  std::set<std::string> seen;
  int32_t offset = 0;
  for (;;) {
    const api::ListQuery query{.limit = kWorkerSearchPage,
                               .offset = offset,
                               .sort_field = "_id",
                               .sort_direction = api::SortDirection::kDesc,
                               .search = machine_id,
                               .search_field = "machine_id"};
    auto page = co_await api::workers_get(config, query);
    if (!page) co_return std::unexpected(ApiError::from_client_error(std::move(page.error())));
    bool fresh = false;
    for (auto& worker : *page) {
      // The service's search may be fuzzy: only this machine's own desktop
      // worker counts.
      if (worker.kind == core::WorkerKind::kPeer && worker.machine_id == machine_id) {
        co_return std::optional<core::Worker>(std::move(worker));
      }
      // The |= runs insert for each worker, where || would skip it once fresh is true and leave
      // ids out of seen.
      fresh |= seen.insert(worker.id).second;
    }
    // With 120 matches and none accepted, the offsets 0, 50 and 100 give pages of 50, 50 and 20,
    // and 20 < 50 ends the search. With exactly 100, the third page is empty and ends it too.
    if (page->size() < static_cast<size_t>(kWorkerSearchPage) || !fresh) co_return std::optional<core::Worker>();
    offset += static_cast<int32_t>(page->size());
  }
}

runtime::Task<std::expected<core::Worker, std::string>> register_worker(runtime::Runtime& rt,
                                                                        std::shared_ptr<vask::Database> system_db,
                                                                        WorkerRegistration registration,
                                                                        MachineProbe probe) {
  auto executor = rt.executor();
  auto read = [db = system_db, executor] { return api::account_api_configuration(executor, *db); };
  auto config = co_await rt.spawn_blocking(std::move(read));
  if (!config) co_return std::unexpected(config.error());
  core::CreateWorker body = worker_registration_body(registration);
  // Checked before the routes part, so a refused idle time stops either one with no worker
  // searched for or created.
  if (auto idle = operations::validate_idle_timeout(registration.idle_shutdown_secs); !idle) {
    co_return std::unexpected(operations::api_error_to_json(idle.error()));
  }
  if (registration.kind == core::WorkerKind::kCloud) {
    // Signed out, nothing is sent: the service could only refuse it.
    if (auto key = operations::api_key_header_value(*config); !key) {
      co_return std::unexpected(operations::api_error_to_json(key.error()));
    }
    auto created = co_await api::worker_post(*config, body);
    if (!created) {
      co_return std::unexpected(operations::api_error_to_json(ApiError::from_client_error(std::move(created.error()))));
    }
    co_return std::move(*created);
  }
  auto machine_id = machine_identity(probe.machine_id_file);
  if (!machine_id) co_return std::unexpected("Could not read this machine's identity: " + machine_id.error());
  auto probe_gpu = [library = probe.nvml_library] { return gpu_info(library); };
  auto gpu = co_await rt.spawn_blocking(std::move(probe_gpu));
  // A failed probe and a total of zero give the same message; the probe's own error is dropped.
  if (!gpu || gpu->memory_info.total == 0) co_return std::unexpected(std::string(kNoGpuMessage));
  body.machine_id = *machine_id;
  // Divided by 1e9, not 2^30: a total of 25769803776 becomes about 25.77, not 24.
  body.memory = static_cast<float>(gpu->memory_info.total) / 1e9f;
  body.gpu = gpu->name;
  // farm_id goes along separately because it is also needed to move a worker that already exists;
  // the body is posted only when none is found.
  auto result = co_await register_desktop(*config, std::move(body), registration.farm_id);
  if (!result) co_return std::unexpected(operations::api_error_to_json(result.error()));
  co_return std::move(*result);
}

}  // namespace qiro::app
