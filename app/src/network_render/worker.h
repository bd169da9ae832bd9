#pragma once
// The network-render worker task: in cycles, this machine finds its own
// worker record on the maker's web service, takes the worker's two serving
// switches into the settings and answers with a heartbeat. Also the lookup
// and the configuration that the other network-render tasks share.

#include <atomic>
#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "generation/busy_status.h"
#include "generation/router.h"
#include "network_render/delivery.h"
#include "qiro/api/network_render_api.h"
#include "qiro/core/settings.h"
#include "qiro/core/web_farms.h"
#include "qiro/core/web_records.h"
#include "qiro/operations/configuration.h"
#include "qiro/runtime/runtime.h"
#include "system/system_info.h"
#include "vask/database.h"

namespace qiro::app {

// The configuration of the stored account: without a stored key the
// default one (it carries no key: see `signed_in`), with one a client
// that sends "X-API-Key" and "Cache-Control: no-store" on every request
// and follows no redirect. Fails with the display text of the failure
// ("Sign in to continue" for a key that is no usable header value).
// Reads the settings: call it on the blocking pool.
std::expected<operations::ApiConfiguration, std::string> authorized_api_config(runtime::Executor executor,
                                                                               vask::Database& system_db);

// Whether `config` carries an account's key. The background tasks send
// nothing without one: the service could only refuse every request.
bool signed_in(const operations::ApiConfiguration& config);

// The most recently updated worker whose "machine_id" is `machine_id`:
// limit 1, sort_field "updated_at", sort_direction DESC, search, and
// search_field "machine_id", in that order, without offset.
api::ListQuery machine_worker_query(std::string machine_id);

// The settings take the web service's switches: ACTIVE and WORKING turn
// `serve_render_worker` on, INACTIVE off, ASSIGNED and ERROR leave it; a
// ComfyUI status ACTIVE turns `serve_nr_comfy` on, INACTIVE off, ERROR or
// none leaves it.
void adopt_worker_switches(core::QiroSettings& settings, const core::Worker& worker);

// The heartbeat: `status` ACTIVE while serving (left out for a worker in
// ERROR, which keeps it there), else INACTIVE; `status_comfy` ACTIVE or
// INACTIVE from `serve_nr_comfy`. Nothing else.
core::UpdateWorker worker_heartbeat(const core::QiroSettings& settings, const core::Worker& worker);

// The report of the settings command: each switch to its own field, ACTIVE
// or INACTIVE, whatever the worker's state.
core::UpdateWorker serving_flags_report(const core::QiroSettings& settings);

// Looks up this machine's worker with `config` and, when there is one,
// sends it `serving_flags_report(settings)`. Best effort: every failure
// ends it silently; signed out it sends nothing. Used by the settings
// command after it stored the settings.
runtime::Task<void> report_serving_flags(operations::ApiConfiguration config, core::QiroSettings settings,
                                         std::string machine_id_file = kMachineIdFile);

struct NetworkWorkerOptions {
  // The pause before every cycle.
  std::chrono::milliseconds cycle_pause{2000};
  // The pause after a cycle that found no ready job, and after a delivered
  // job.
  std::chrono::milliseconds idle_pause{2000};
  std::chrono::milliseconds done_pause{1000};
  std::string machine_id_file = kMachineIdFile;
  // Renders the jobs (outputs go to data_root/network-renders, references
  // to data_root/network-img2img). Without one a serving cycle ends with
  // kServing and takes no job.
  std::shared_ptr<GenerationRouter> router;
  std::string data_root;
  // Set, the task ends before its next cycle (tests; the program's task
  // runs for the life of the process).
  std::shared_ptr<std::atomic<bool>> stop;
};

// What the network-render task says once while the signed-in machine is
// no worker of a farm.
inline constexpr std::string_view kNoWorkerHint =
    "This machine is not a worker of any of your farms, so no network renders reach it: `qiro --list-farms` lists "
    "your farms with their ids, and `qiro --create-worker NAME,FARM_ID` makes it a worker of one";

// What one cycle came to.
enum class WorkerCycleEnd : uint8_t {
  kNoConfiguration,
  kSignedOut,
  kNoMachineId,
  kLookupFailed,
  kNoWorker,  // (the loop then says kNoWorkerHint once)
  kSettingsFailed,
  kHeartbeatFailed,
  kAccountChanged,
  kNotServing,
  kServing,
  // Serving, with a router:
  kReadyFailed,
  kNoReadyJob,
  kAllStopped,
  kJobNotStarted,  // claim, references, record or acceptance failed
  kRenderFailed,
  kDelivered,
  kDeliveryStopped,
};

// What the worker task keeps from cycle to cycle: the jobs whose delivery
// ended in this process (the output, if any, is kept). Such a job is not
// taken again while the service goes on listing it as it stood when its
// delivery ended, the offer that led to that delivery. It is taken again
// once it is offered anew: after a lookup that no longer listed it (it
// was withdrawn), or listed with another status or worker (resumed, queued
// again, given back), or when it stood QUEUED already when its delivery
// ended (withdrawn and queued again while it rendered). A job whose output
// the service refused (4xx) is not sent again on a loop: it is taken again
// only when it is listed with another status or render than the refusal
// saw, a change of its requester's; a lookup without it, or another
// worker, is no change.
struct NetworkWorkerState {
  StoppedJobs stopped;
};

// The jobs ready for worker `worker_id`: "worker_id", then sort_field
// "created_at" and sort_direction "ASC".
api::ListQuery ready_jobs_query();

// The job's render as this machine's render record, checked before the job
// is accepted. The service's time stamps (integer seconds) are dropped;
// anything the record cannot hold (negative sizes, a bit depth above 255)
// is the reader's message. Then the fields that steer local actions:
// model repositories "owner/name", model and LoRA file names relative
// without ".." or "\", and a pipeline text of letters, digits, "_", "-"
// and "." only. Gives the reason of a refusal.
std::expected<core::RenderModelV3, std::string> job_render_record(core::Render render);

// One cycle after its pause: configuration (no key stored: the cycle ends
// there, having sent nothing), machine identity, worker
// lookup, switches into the settings (one transaction), heartbeat, account
// check, serving check. Prints the failures the way the task does.
//
// Serving with a router: the ready jobs, the first not stopped claimed
// (worker WORKING), its references fetched into network-img2img, its
// record checked (ERROR with the reason otherwise), the job RENDERING, the
// render through the router into network-renders, then the delivery. A
// job whose output this machine rendered and kept (find_kept_output) is
// not rendered again: once claimed and RENDERING, its kept output is
// delivered (only the completion when the service holds it already).
runtime::Task<WorkerCycleEnd> network_worker_cycle(runtime::Runtime& rt, std::shared_ptr<vask::Database> system_db,
                                                   const NetworkWorkerOptions& options,
                                                   NetworkWorkerState& state);

// The worker task: prints "Run Network Render", sets the settings status
// to "READY" once through `busy` (unless a render already runs), then runs
// cycles, each after its pause, until the process ends (or `options.stop`
// is set). While nobody is signed in it says so once and waits, cycle after
// cycle, for a stored key.
runtime::Task<void> run_network_render_loop(runtime::Runtime& rt, std::shared_ptr<vask::Database> system_db,
                                            std::shared_ptr<BusyStatus> busy, NetworkWorkerOptions options = {});

}  // namespace qiro::app
