#include "network_render/worker.h"

#include <algorithm>
#include <chrono>
#include <cctype>
#include <filesystem>
#include <utility>

#include <fmt/format.h>

#include "generation/generate.h"
#include "lib/console.h"
#include "huggingface/media_requests.h"
#include "network_render/delivery.h"
#include "network_render/downloads.h"
#include "qiro/core/web_render.h"
#include "qiro/api/account.h"
#include "qiro/api/worker_api.h"
#include "qiro/core/queue_db.h"
#include "qiro/json/record.h"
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

// "owner/name": two parts of letters, digits, "_", "-" and ".", each
// beginning with a letter or digit, and no "..".
bool repository_id(std::string_view id) {
  const size_t slash = id.find('/');
  if (slash == std::string_view::npos || id.find("..") != std::string_view::npos) return false;
  for (std::string_view part : {id.substr(0, slash), id.substr(slash + 1)}) {
    if (part.empty() || !std::isalnum(static_cast<unsigned char>(part.front()))) return false;
    for (unsigned char c : part) {
      if (!std::isalnum(c) && c != '_' && c != '-' && c != '.') return false;
    }
  }
  return true;
}

bool relative_file_name(std::string_view name) {
  if (name.empty() || name.front() == '/' || name.find('\\') != std::string_view::npos) return false;
  for (unsigned char c : name) {
    if (c < 0x20 || c == 0x7f) return false;
  }
  size_t start = 0;
  for (;;) {
    const size_t slash = name.find('/', start);
    const std::string_view part = name.substr(start, slash == std::string_view::npos ? slash : slash - start);
    if (part.empty() || part == "." || part == "..") return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

bool pipeline_text(std::string_view pipeline) {
  if (pipeline.size() > 128) return false;
  for (unsigned char c : pipeline) {
    if (!std::isalnum(c) && c != '_' && c != '-' && c != '.') return false;
  }
  return true;
}

// The job is older than this when a failed reference marks it ERROR.
constexpr int64_t kReferenceGraceMs = 60'000;

int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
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

api::ListQuery ready_jobs_query() {
  return api::ListQuery{.sort_field = "created_at", .sort_direction = api::SortDirection::kAsc};
}

std::expected<core::RenderModelV3, std::string> job_render_record(core::Render render) {
  render.created.reset();
  render.started.reset();
  render.finished.reset();
  auto record = core::render_model_v3_from_json_text(core::render_to_json(render));
  if (!record) return std::unexpected("The job's render cannot be rendered here: " + record.error().message);
  for (const auto* repo : {&record->reponame, &record->pipeline_repo}) {
    if (*repo && !repo->value().empty() && !repository_id(**repo)) {
      return std::unexpected("The job names a model repository that is not of the form owner/name: " + **repo);
    }
  }
  std::vector<std::string> files = record->repofiles.value_or(std::vector<std::string>{});
  for (const core::LoraRepo& lora : record->loras.value_or(std::vector<core::LoraRepo>{})) {
    if (!repository_id(lora.repo)) {
      return std::unexpected("The job names a LoRA repository that is not of the form owner/name: " + lora.repo);
    }
    files.insert(files.end(), lora.files.begin(), lora.files.end());
  }
  for (const std::string& f : files) {
    if (!relative_file_name(f)) return std::unexpected("The job names a model file outside its repository: " + f);
  }
  if (record->pipeline && !pipeline_text(*record->pipeline)) {
    return std::unexpected("The job names an unknown pipeline: " + *record->pipeline);
  }
  return std::move(*record);
}

namespace {

// A status in which a job is not to be started: paused or set inactive by
// its requester, or ended.
bool withheld(core::NetworkRenderStatus status) {
  using enum core::NetworkRenderStatus;
  return status == kPaused || status == kInactive || status == kError || status == kFinished || status == kDownloaded;
}

// Marks the job ERROR with `message`; the answer is not looked at.
runtime::Task<void> report_job_error(const operations::ApiConfiguration& config, const std::string& job_id,
                                     std::string message) {
  const core::UpdateNetworkRender body{.status = core::NetworkRenderStatus::kError, .message = std::move(message)};
  (void)co_await api::network_renders_id_put(config, job_id, body);
}

// The job is accepted (RENDERING) unless it changed since it was listed:
// the requester may have paused or deleted it while its references came,
// or it was ended meanwhile, and marking it RENDERING now would undo that.
// A read that fails tells nothing, and the job is accepted as listed.
// Gives how the cycle ends when it is not accepted.
runtime::Task<std::optional<WorkerCycleEnd>> accept_job(const operations::ApiConfiguration& config,
                                                        const core::NetworkRender& job) {
  auto current = co_await api::network_renders_id_get(config, job.id);
  const bool gone = !current && operations::ApiError::from_client_error(std::move(current.error())).status == 404;
  if (gone || (current && withheld(current->status))) {
    say_error(fmt::format("Network render {} changed before it started ({}); it is left as it is", job.id,
                          gone ? std::string_view("deleted") : json::enum_spelling(current->status)));
    co_return WorkerCycleEnd::kJobNotStarted;
  }
  const core::UpdateNetworkRender accept{.status = core::NetworkRenderStatus::kRendering};
  auto accepted = co_await api::network_renders_id_put(config, job.id, accept);
  if (!accepted) {
    say_error(fmt::format("Render start rejected for {}: {}", job.id, operations::api_error_display(accepted.error())));
    co_return WorkerCycleEnd::kJobNotStarted;
  }
  co_return std::nullopt;
}

// Drops from `stopped` the jobs that the service offers anew (see
// NetworkWorkerState): each one absent from `ready`, listed with another
// status or worker than when its delivery ended, or QUEUED then already.
// What stays is the listing that led to the ended delivery, still standing:
// taking it again would render again what this process gave up on. A job
// whose output the service refused leaves only once it is listed with
// another status or render than the refusal saw: its requester changed it.
void release_offered_anew(StoppedJobs& stopped, const std::vector<core::NetworkRender>& ready) {
  for (auto it = stopped.begin(); it != stopped.end();) {
    const auto listed = std::find_if(ready.begin(), ready.end(), [&](const auto& j) { return j.id == it->first; });
    const StoppedJob& then = it->second;
    bool stays = false;
    if (then.refused) {
      stays = listed == ready.end() ||
              (then.status == listed->status && then.render == stopped_render_text(listed->render));
    } else {
      stays = listed != ready.end() && then.status == listed->status && then.worker_id == listed->worker_id &&
              then.status != core::NetworkRenderStatus::kQueued;
    }
    it = stays ? std::next(it) : stopped.erase(it);
  }
}

// Steps 10 on of a serving cycle: at most one ready job, served.
runtime::Task<WorkerCycleEnd> serve_ready_job(runtime::Runtime& rt, std::shared_ptr<vask::Database> system_db,
                                              const operations::ApiConfiguration& config, const core::Worker& worker,
                                              const NetworkWorkerOptions& options, NetworkWorkerState& state) {
  const api::ListQuery query = ready_jobs_query();
  auto ready = co_await api::network_renders_ready_get(config, worker.id, query);
  if (!ready) {
    say("error getting ready network renders " + operations::api_error_to_json(
                                                     operations::ApiError::from_client_error(std::move(ready.error()))));
    co_return WorkerCycleEnd::kReadyFailed;
  }
  if (ready->empty()) {
    std::erase_if(state.stopped, [](const auto& entry) { return !entry.second.refused; });
    co_await runtime::sleep_for(options.idle_pause);
    co_return WorkerCycleEnd::kNoReadyJob;
  }
  say("nrs " + core::network_renders_to_json(*ready));
  release_offered_anew(state.stopped, *ready);
  const core::NetworkRender* picked = nullptr;
  for (const auto& job : *ready) {
    if (!state.stopped.contains(job.id)) {
      picked = &job;
      break;
    }
  }
  if (picked == nullptr) co_return WorkerCycleEnd::kAllStopped;
  const core::NetworkRender job = *picked;
  auto same_account = [&] { return rt.spawn_blocking([&] { return account_unchanged(*system_db, config); }); };
  if (!co_await same_account()) co_return WorkerCycleEnd::kAccountChanged;
  core::Render render = job.render;
  say("* Network Set to render: " + core::render_debug(render) + "\n");

  const core::UpdateWorker claim{.status = WorkerStatus::kWorking};
  auto claimed = co_await api::workers_id_put(config, worker.id, claim);
  if (!claimed) {
    say_error("Worker start rejected: " + operations::api_error_display(claimed.error()));
    co_return WorkerCycleEnd::kJobNotStarted;
  }

  const std::filesystem::path outputs = std::filesystem::path(options.data_root) / "network-renders";
  auto kept = co_await rt.spawn_blocking([&] { return find_kept_output(outputs, job); });
  auto kept_record = kept ? job_render_record(job.render) : std::expected<core::RenderModelV3, std::string>{};
  if (kept && kept_record) {
    say(fmt::format("Network render {} was rendered here before: its output {} is delivered, not rendered again",
                    job.id, kept->output_path));
    if (auto refused = co_await accept_job(config, job)) co_return *refused;
    if (!co_await same_account()) co_return WorkerCycleEnd::kAccountChanged;
    const DeliveryOptions delivery{.done_pause = options.done_pause, .kept_files_before = kept->files_before};
    const DeliveryEnd end =
        co_await deliver_output(rt, system_db, config, job, kept->output_path, kept_record->steps, state.stopped, delivery);
    co_return end == DeliveryEnd::kDelivered ? WorkerCycleEnd::kDelivered : WorkerCycleEnd::kDeliveryStopped;
  }

  struct Slot {
    std::optional<std::string>* field;
    std::string_view name;
    std::string_view label;
  };
  for (const Slot& slot : {Slot{&render.img2img, kReferenceSlot1, "img2img"},
                           Slot{&render.img2img2, kReferenceSlot2, "img2img2"}}) {
    if (!*slot.field || slot.field->value().empty()) continue;
    auto local = co_await download_reference_media(rt, job.id, "network-img2img", system_db, std::string(slot.name),
                                                   options.data_root);
    if (!local) {
      const std::string text = fmt::format("Couldn't get {} {}", slot.label, local.error());
      say(text);
      if (now_ms() - job.updated_at > kReferenceGraceMs) co_await report_job_error(config, job.id, text);
      co_return WorkerCycleEnd::kJobNotStarted;
    }
    *slot.field = std::move(*local);
  }

  // Checked before the job is accepted: a job this machine cannot render
  // is told so instead of staying RENDERING for ever.
  auto record = job_render_record(render);
  if (!record) {
    say_error("Network render refused for " + job.id + ": " + record.error());
    co_await report_job_error(config, job.id, record.error());
    co_return WorkerCycleEnd::kJobNotStarted;
  }

  if (auto refused = co_await accept_job(config, job)) co_return *refused;
  if (!co_await same_account()) co_return WorkerCycleEnd::kAccountChanged;

  const std::string label = render_model_label(record->pos, record->pipeline);
  const std::string date = local_date_text(std::chrono::system_clock::now());
  say("date " + date);
  const std::string raw = raw_output_name(date, label, output_extension(record->pipeline));
  say("file_name " + raw);
  record->pos = label;
  record->filename = claim_output_path(
      (std::filesystem::path(options.data_root) / "network-renders" / safe_file_name(raw)).string());
  const std::optional<uint64_t> steps = record->steps;

  GenerationJob generation{.render = *record,
                           .queue_render_id = std::nullopt,
                           .network_render_id = job.id,
                           .system_db = system_db,
                           .queue_db = nullptr,
                           .stop = nullptr};
  auto run = options.router->run_generation(std::move(generation));
  auto rendered = co_await std::move(run);
  if (!rendered) {
    say("error generating " + rendered.error());
    // Only a job still rendering here is marked ERROR: one its requester
    // paused or deleted meanwhile stays as they left it.
    auto now = co_await api::network_renders_id_get(config, job.id);
    if (now && now->status != core::NetworkRenderStatus::kRendering) {
      say_error(fmt::format("Network render {} is {} now: its render error is not reported", job.id,
                            json::enum_spelling(now->status)));
    } else if (now || operations::ApiError::from_client_error(std::move(now.error())).status != 404) {
      co_await report_job_error(config, job.id, rendered.error());
    }
    co_return WorkerCycleEnd::kRenderFailed;
  }
  const DeliveryOptions delivery{.done_pause = options.done_pause};
  const std::string output = *rendered;
  const DeliveryEnd end = co_await deliver_output(rt, system_db, config, job, output, steps, state.stopped, delivery);
  co_return end == DeliveryEnd::kDelivered ? WorkerCycleEnd::kDelivered : WorkerCycleEnd::kDeliveryStopped;
}

}  // namespace

runtime::Task<WorkerCycleEnd> network_worker_cycle(runtime::Runtime& rt, std::shared_ptr<vask::Database> system_db,
                                                   const NetworkWorkerOptions& options, NetworkWorkerState& state) {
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
  if (!options.router) co_return WorkerCycleEnd::kServing;
  co_return co_await serve_ready_job(rt, system_db, *config, **worker, options, state);
}

runtime::Task<void> run_network_render_loop(runtime::Runtime& rt, std::shared_ptr<vask::Database> system_db,
                                            std::shared_ptr<BusyStatus> busy, NetworkWorkerOptions options) {
  say("Run Network Render");
  auto ready = co_await rt.spawn_blocking([&] { return busy->settle(*system_db); });
  if (!ready) say_error(ready.error());
  bool told_no_jobs = false;
  bool told_signed_out = false;
  bool told_no_worker = false;
  NetworkWorkerState state;
  for (;;) {
    // Not in the loop's condition: g++ 12 miscompiles a co_await there.
    const bool go_on = co_await pause(options.cycle_pause, options.stop);
    if (!go_on) break;
    const WorkerCycleEnd end = co_await network_worker_cycle(rt, system_db, options, state);
    // Said once each time the account goes, not every two seconds.
    if (end == WorkerCycleEnd::kSignedOut && !told_signed_out) say("Network rendering waits for a signed-in account");
    told_signed_out = end == WorkerCycleEnd::kSignedOut;
    // Likewise, how the machine becomes a worker, while it is none.
    if (end == WorkerCycleEnd::kNoWorker && !told_no_worker) say(std::string(kNoWorkerHint));
    told_no_worker = end == WorkerCycleEnd::kNoWorker;
    // Without a router (a host that renders nothing) the machine keeps its
    // worker record current, and says once that it renders no job.
    if (end == WorkerCycleEnd::kServing && !told_no_jobs) {
      say("Network-render jobs are not rendered by this build");
      told_no_jobs = true;
    }
  }
}

}  // namespace qiro::app
