// One render with the installed Python scripts.
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <functional>

#include <fmt/format.h>

#include "qiro/core/console.h"
#include "qiro/core/integrations/diffusers/diffusers.h"
#include "qiro/core/queue_db.h"
#include "qiro/core/render_run/render_run.h"
#include "qiro/json/record.h"

namespace qiro::diffusers {
namespace fs = std::filesystem;

namespace {

// The run's writes into its stored record, made in order on the run's own
// thread through the render-run module: each is one write transaction that
// never replaces CANCEL, CANCELED, FINISHED or ERROR, so no report lands
// after the outcome or hides a cancellation.
class RunRecord {
 public:
  explicit RunRecord(const DiffusersContext& c)
      : c_(c), network_({.network_render_id = c.network_render_id, .reporter = c.reporter}) {}

  // Stores the status and step, then reports a step to the network job;
  // false when the run must end: the record holds a cancel (now CANCELED)
  // or is gone (then `gone` is set), or the network job was withdrawn.
  // A step the child names again (a script's closing line repeats its
  // last step) is stored and reported once; only its status counts.
  bool report(core::NetworkRenderStatus status, std::optional<uint64_t> step) {
    if (step && step == last_step_) step.reset();
    if (step) last_step_ = step;
    bool go_on = true;
    if (c_.queue_db && c_.render_id) {
      // The child speaks of its own progress only: the outcome is the
      // runner's to store, and QUEUED would hand the render out again.
      const core::RenderStatus stored =
          status == core::NetworkRenderStatus::kLoading ? core::RenderStatus::kLoading : core::RenderStatus::kRendering;
      auto verdict = step ? core::store_run_step(*c_.queue_db, *c_.render_id, *step, stored)
                          : core::store_run_status(*c_.queue_db, *c_.render_id, stored);
      go_on = settle(verdict);
    }
    // A line without a step (loading) tells the web service nothing new.
    if (go_on && step && network_.report_network_step(*step) == core::StepVerdict::kCancelled) return false;
    return go_on;
  }

  // Whether the run must end for a cancel (stored as CANCELED) or a record
  // that is gone.
  bool cancelled() {
    if (!c_.queue_db || !c_.render_id) return false;
    auto asked = core::run_cancel_asked(*c_.queue_db, *c_.render_id);
    if (asked && !*asked) return false;
    return !settle(core::store_run_cancel_check(*c_.queue_db, *c_.render_id));
  }

  // Set when the record was deleted while the run went on.
  const std::optional<std::string>& gone() const { return gone_; }

 private:
  bool settle(const core::RunResult<core::StepVerdict>& verdict) {
    if (verdict) return *verdict == core::StepVerdict::kGoOn;
    if (verdict.error().message == core::render_not_found_text(*c_.render_id)) {
      gone_ = verdict.error().message;
      return false;
    }
    // A failed write is shown and the render goes on; the outcome is
    // stored by the runner.
    core::say_error("The render's progress could not be stored: " + verdict.error().message);
    return true;
  }

  const DiffusersContext& c_;
  core::RenderRun network_;
  std::optional<std::string> gone_;
  std::optional<uint64_t> last_step_;
};

// The card's note while the environment is set up: the set-up's latest
// line behind a fixed beginning, written at most once a second, and taken
// away again once the set-up has ended (an error note of the runner's
// replaces it when the run fails).
class SetupNote {
 public:
  explicit SetupNote(const DiffusersContext& c) : c_(c) {}

  void show(std::string_view line) {
    if (!c_.queue_db || !c_.render_id || line.find_first_not_of(" \t\r") == std::string_view::npos) return;
    const auto now = std::chrono::steady_clock::now();
    if (written_ && now - last_ < std::chrono::seconds(1)) return;
    std::string text = std::string(kSetupNotePrefix) + std::string(line.substr(0, 200));
    store([&](RenderModelV3& r) {
      r.notes = text;
      return true;
    });
    written_ = true;
    last_ = now;
  }

  void clear() {
    if (!written_) return;
    store([](RenderModelV3& r) {
      if (!r.notes || !r.notes->starts_with(kSetupNotePrefix)) return false;
      r.notes.reset();
      return true;
    });
  }

 private:
  static constexpr std::string_view kSetupNotePrefix =
      "Setting up the Python environment (once; it downloads several GB): ";

  void store(const std::function<bool(RenderModelV3&)>& change) {
    auto stored = core::queue_table_update_if(*c_.queue_db, *c_.render_id, change);
    if (!stored) core::say_error("The set-up's progress could not be stored: " + stored.error().message);
  }

  const DiffusersContext& c_;
  bool written_ = false;
  std::chrono::steady_clock::time_point last_;
};

// Whether `path` lies inside `root` once both are made absolute and
// normalised (links of existing parts resolved).
bool inside(const std::string& root, const std::string& path) {
  std::error_code ec;
  const fs::path r = fs::weakly_canonical(fs::absolute(root, ec), ec);
  if (ec) return false;
  const fs::path p = fs::weakly_canonical(fs::absolute(path, ec), ec);
  if (ec) return false;
  auto ri = r.begin();
  auto pi = p.begin();
  for (; ri != r.end(); ++ri, ++pi) {
    if (ri->empty()) continue;
    if (pi == p.end() || *ri != *pi) return false;
  }
  return true;
}

std::expected<void, std::string> check_paths(const RenderModelV3& r, const std::string& root) {
  for (auto [name, value] : {std::pair{"output file", &r.filename}, std::pair{"source image", &r.img2img},
                             std::pair{"second source image", &r.img2img2}}) {
    if (*value && !inside(root, **value)) {
      return std::unexpected(fmt::format("The render's {} {} is outside the data folder {}", name, **value, root));
    }
  }
  return {};
}

std::string last_lines(const std::string& text, size_t max_lines) {
  size_t end = text.size();
  while (end > 0 && (text[end - 1] == '\n' || text[end - 1] == '\r')) --end;
  size_t start = end;
  for (size_t n = 0; start > 0; --start) {
    if (text[start - 1] == '\n' && ++n == max_lines) break;
  }
  return text.substr(start, end - start);
}

}  // namespace

std::expected<void, std::string> diffusers_generate(const DiffusersContext& context, RenderModelV3 record) {
  core::say("**** in DIFFUSERS run for " + core::render_model_v3_debug(record));
  RunRecord stored(context);
  // The first run of a machine installs the environment first, which takes
  // minutes: the card says it is loading meanwhile, with the set-up's
  // latest line as its note.
  if (!stored.report(core::NetworkRenderStatus::kLoading, std::nullopt)) {
    if (stored.gone()) return std::unexpected(*stored.gone());
    return {};
  }
  {
    SetupNote note(context);
    auto made = ensure_python_venv(context.data_root, context.lookup, [&](std::string_view line) { note.show(line); });
    note.clear();
    if (!made) return std::unexpected(made.error());
  }
  auto scripts = find_resource(kScriptsFolder, context.lookup);
  if (!scripts) return std::unexpected(scripts.error());
  core::say("Diffusers path \"" + *scripts + "\"");
  auto env = venv_child_environment(context.data_root, process_environment());
  if (!env) return std::unexpected(env.error());
  core::say("Starting DIFFUERS image generation... " + record.pipeline.value_or(""));
  if (auto sp = check_venv_site_packages(context.data_root); !sp) return std::unexpected(sp.error());

  const std::string script_name(diffusers_script_for_repo(record.reponame));
  core::say(fmt::format("reponame {} - py_filename \"{}\"", record.reponame.value_or(""), script_name));
  const std::string script = (fs::path(*scripts) / script_name).string();
  if (!fs::exists(script)) return std::unexpected(fmt::format("The Python script {} is not installed", script));
  const SamplerOptions options = sampler_options_from_scheduler(record.scheduler);
  core::say("rs " + sampler_options_debug(options));
  if (!record.filename) return std::unexpected(std::string("no filename"));
  if (auto safe = check_paths(record, context.data_root); !safe) return std::unexpected(safe.error());
  auto request = build_python_request(record, options, context.data_root);
  if (!request) return std::unexpected(request.error());
  std::error_code ec;
  fs::create_directories(fs::path(*record.filename).parent_path(), ec);
  // An old file at the name must not pass for this run's output.
  fs::remove(*record.filename, ec);

  core::say("");
  core::say("######## Starting the Python sub-command");
  bool cancelled = false;
  bool stopped = false;
  auto on_message = [&](const PythonResponse& m) {
    core::say("Recieved " + python_response_debug(m));
    if (stored.cancelled()) {
      cancelled = true;
      return false;
    }
    if (!stored.report(m.status.value_or(core::NetworkRenderStatus::kLoading), m.step)) {
      cancelled = true;
      return false;
    }
    return true;
  };
  auto should_stop = [&] {
    if (context.stop_requested && context.stop_requested()) {
      stopped = true;
      return true;
    }
    if (stored.cancelled()) {
      cancelled = true;
      return true;
    }
    return false;
  };
  auto child = run_python_child(
      {.argv = {"python3", script}, .env = std::move(*env), .cwd = context.data_root, .input = std::move(*request)},
      on_message, should_stop);
  if (!child) return std::unexpected(child.error());
  core::say("Python exited with: " + exit_status_text(*child));
  if (child->ended_by_us) {
    if (stopped) return std::unexpected(std::string(kStoppedText));
    if (stored.gone()) return std::unexpected(*stored.gone());
    core::say("The render was cancelled; the Python process has ended");
    return {};
  }
  if (child->signal != 0 || child->exit_code != 0) {
    return std::unexpected(
        fmt::format("Python subprocess failed: {}\n{}", exit_status_text(*child), last_lines(child->stderr_tail, 20)));
  }
  struct stat st {};
  if (::stat(record.filename->c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size == 0) {
    const std::string tail = last_lines(child->stderr_tail, 20);
    return std::unexpected(fmt::format("The Python script ended without writing {}{}{}", *record.filename,
                                       tail.empty() ? "" : "\n", tail));
  }
  core::say("✅ Image saved to " + *record.filename);
  RenderModelV3 copy = record;
  copy.status = "RENDERED";
  // The record is what the gallery and a network download read back: an
  // output without it is a failed render, as it is for the native runs.
  if (auto saved = core::save_run_metadata(*record.filename, copy); !saved) {
    return std::unexpected(saved.error().message);
  }
  core::say("🎉 Task completed successfully!");
  return {};
}

}  // namespace qiro::diffusers
