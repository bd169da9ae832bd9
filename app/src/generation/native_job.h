#pragma once
// What every back end takes from a job in the same way: whether model files
// may be downloaded, the check of a stopping program, the reporter of a
// render done for another machine, and these three with the queue database
// as a native run's bookkeeping.

#include <expected>
#include <functional>
#include <memory>
#include <string>

#include "generation/router.h"
#include "qiro/core/render_run/render_run.h"

namespace qiro::app {

// Whether model files missing from the hub cache may be downloaded: yes
// unless HF_HUB_OFFLINE is set to 1 (the hub's own switch).
bool model_downloads_allowed();

// True once the program running `job` is stopping.
std::function<bool()> job_stop_requested(const GenerationJob& job);

// The web reporter of a network render (a job with a network render id and
// the system database), null for any other job. Fails only when the
// reporter's runtime cannot be started.
std::expected<std::shared_ptr<core::NetworkRenderReporter>, std::string> job_reporter(const GenerationJob& job);

// Where a native run of `job` keeps its bookkeeping: the job's queue
// database and network render id, its reporter (job_reporter, whose failure
// this is) and its stop check.
std::expected<core::RunHost, std::string> job_run_host(const GenerationJob& job);

}  // namespace qiro::app
