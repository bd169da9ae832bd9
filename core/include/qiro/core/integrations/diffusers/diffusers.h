#pragma once
// The Python diffusers back end: a private Python environment in the data
// root (".venv"), one installed script per supported repository, run as a
// child "python3" that reads one JSON request on its standard input and
// reports JSON lines on its standard output, and the output file it writes
// carrying the render record.
//
// Nothing here writes the program's own process environment: each child
// gets its environment explicitly. Every call is safe from any thread; the
// set-up of the environment is serialised process-wide.

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qiro/core/enums.h"
#include "qiro/core/render_model.h"
#include "qiro/core/render_run/render_run.h"
#include "vask/database.h"

namespace qiro::diffusers {

using core::RenderModelV3;
using Environment = std::map<std::string, std::string>;

// ---- Installed resources -------------------------------------------------

inline constexpr std::string_view kScriptsFolder = "resources/diffusers";
inline constexpr std::string_view kSetupScript = "resources/scripts/setup-linux.sh";

// Where resources are looked up. Code to execute is only taken from beside
// the executable (its folder and two parents), unless the working folder is
// asked for (a development run sets QIRO_DEV_RESOURCES=1), which is then
// tried first.
struct ResourceLookup {
  std::optional<std::string> executable;
  std::optional<std::string> working_dir;
};
// The running program (/proc/self/exe) and, with QIRO_DEV_RESOURCES=1, the
// working folder.
ResourceLookup process_resource_lookup();

// The candidates for `rel`, in the order they are tried.
std::vector<std::string> resource_candidates(std::string_view rel, const ResourceLookup& lookup);
// The canonical path of the first candidate that exists (links resolved),
// or "Could not find resource: {rel}". Prints the candidates.
std::expected<std::string, std::string> find_resource(std::string_view rel, const ResourceLookup& lookup);

// ---- The environment -----------------------------------------------------

// `data_root` joined with ".venv".
std::string venv_folder(const std::string& data_root);

// The child's environment: `base` (the program's own environment) with
// VIRTUAL_ENV, PATH (the environment's "bin" and "Scripts" folders in
// front, once), PYTHONPATH (the last "lib/python*/site-packages" in name
// order) and the two allocator variables made equal when either is set.
// Fails with "Python lib not found in venv" when "lib" holds no entry whose
// name starts with "python3" (entries are taken in name order).
std::expected<Environment, std::string> venv_child_environment(const std::string& data_root, const Environment& base);
// The first "lib/python3*/site-packages" in name order, or "Could not
// locate site-packages in venv".
std::expected<std::string, std::string> check_venv_site_packages(const std::string& data_root);

// The program's own environment as a map (read once per call).
Environment process_environment();

// The set-up script's exit status when the package index cannot be reached.
inline constexpr int kSetupIndexUnreachable = 3;
// The file in the data root that holds the whole output of the last set-up.
inline constexpr std::string_view kSetupLogName = "python-setup.log";

// Makes ".venv" when it is missing by running the installed set-up script
// with "bash" in the data root. Every line the script prints goes to the
// console, to `progress` (when given, on the calling thread) and to the set-up
// log (kSetupLogName, written anew by each set-up). Success is the script's
// exit status 0 and a ".venv" afterwards. A failure leaves no ".venv" and is
// an error of a sentence or two: what failed (the script's last line), what
// the user can do, and the log's path. It is remembered: later calls give
// the same error without running the script again, until
// forget_python_setup_failure (the environment's reset) or a new process;
// a ".venv" made meanwhile by other means is used. Calls are serialised
// process-wide; a caller that arrives during a set-up waits.
std::expected<void, std::string> ensure_python_venv(const std::string& data_root, const ResourceLookup& lookup,
                                                    const std::function<void(std::string_view line)>& progress = {});
// Lets the next ensure_python_venv run the set-up script again after a
// failed set-up. Safe from any thread, also while a set-up runs (whose
// outcome then counts as usual).
void forget_python_setup_failure();

// ---- The request and the progress lines ----------------------------------

// The script for a repository id (exact, case-sensitive); "qwen-image-q4.py"
// for every other id and for none.
std::string_view diffusers_script_for_repo(const std::optional<std::string>& reponame);
// The 33 repository ids and their scripts, in table order.
struct ScriptRow {
  std::string_view repo;
  std::string_view script;
};
std::vector<ScriptRow> diffusers_script_table();

struct SamplerOptions {
  bool stochastic_sampling = false;
  bool use_karras_sigmas = false;
  bool use_exponential_sigmas = false;
  bool use_beta_sigmas = false;
  friend bool operator==(const SamplerOptions&, const SamplerOptions&) = default;
};
SamplerOptions sampler_options_from_scheduler(const std::optional<std::string>& scheduler);
// "SamplerOptions { stochastic_sampling: true, ... }"
std::string sampler_options_debug(const SamplerOptions& o);

// The compact request text: {"render":{…},"sampler_options":{…}}. The
// render is the web service's form of the record (absent fields left out,
// times as whole Unix seconds); every LoRA whose repo is exactly "LOCAL"
// names the data root's "loras" folder instead. Fails with the JSON
// reader's text when the record cannot be read in that form.
std::expected<std::string, std::string> build_python_request(const RenderModelV3& record,
                                                             const SamplerOptions& options,
                                                             const std::string& data_root);

// One progress line of the child.
struct PythonResponse {
  std::optional<uint64_t> step;
  std::optional<uint64_t> steps;
  std::optional<double> timestep;
  std::optional<core::NetworkRenderStatus> status;
  std::optional<std::string> preview_path;
  std::optional<std::string> final_path;
  std::optional<std::string> message;
  friend bool operator==(const PythonResponse&, const PythonResponse&) = default;
};
// A line holding exactly one JSON object (keys in any order, unknown keys
// ignored, null as absent, a repeated key invalid) or an array of the seven
// values in field order, with only blanks around it; nothing otherwise.
std::optional<PythonResponse> parse_python_response(std::string_view line);
std::string python_response_debug(const PythonResponse& r);

// ---- The child process ---------------------------------------------------

// How much of the child's standard error is kept (its tail).
inline constexpr size_t kStderrTailBytes = 64 * 1024;
// How long a child may take to end after SIGTERM before SIGKILL.
inline constexpr int kTerminateGraceMs = 3000;

struct ChildRequest {
  std::vector<std::string> argv;
  Environment env;
  std::string cwd;
  std::string input;
};
struct ChildOutcome {
  // The exit code, or -1 when a signal ended the child.
  int exit_code = -1;
  int signal = 0;
  // The last kStderrTailBytes of standard error.
  std::string stderr_tail;
  // The child was ended because `on_message` or `should_stop` said so.
  bool ended_by_us = false;
};
// Runs the child: both readers start before the input is written; each
// valid progress line goes to `on_message` in order (false: end the child);
// `should_stop` is asked between lines at least twice a second. Ending the
// child is SIGTERM, then SIGKILL after kTerminateGraceMs. On any failure the
// child is killed and reaped and the readers are joined before returning.
std::expected<ChildOutcome, std::string> run_python_child(const ChildRequest& request,
                                                          const std::function<bool(const PythonResponse&)>& on_message,
                                                          const std::function<bool()>& should_stop);
// "exit status: 2" or "signal: 9 (SIGKILL)".
std::string exit_status_text(const ChildOutcome& o);

// ---- The run ---------------------------------------------------------------

struct DiffusersContext {
  std::string data_root;
  ResourceLookup lookup;
  // Absent: no stored record to update (a network render).
  std::shared_ptr<vask::Database> queue_db;
  std::optional<std::string> render_id;
  std::optional<std::string> network_render_id;
  // The step reports of a network render (through the render-run module):
  // a job its requester paused or deleted ends the child as a cancel does.
  std::shared_ptr<core::NetworkRenderReporter> reporter;
  // True when the program is stopping: the child is ended and the run
  // fails with kStoppedText (the caller queues the render again).
  std::function<bool()> stop_requested;
};

inline constexpr std::string_view kStoppedText = core::kRunStoppedText;

// Renders `record` with its script. Every progress line sets the stored
// status (LOADING when the line has none) and step, never replacing CANCEL,
// CANCELED, FINISHED or ERROR; a stored CANCEL ends the child, is stored as
// CANCELED and the run succeeds without output; a record deleted meanwhile
// ends the child and the run with core::render_not_found_text. A step the
// child names twice is stored and reported once. Success otherwise needs
// exit status 0 and a non-empty file at `filename`, which then carries the
// record with status "RENDERED"; a file the record cannot be written into
// ends the run with core::save_run_metadata's error.
std::expected<void, std::string> diffusers_generate(const DiffusersContext& context, RenderModelV3 record);

}  // namespace qiro::diffusers
