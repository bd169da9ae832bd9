// The private Python environment and the installed resources.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <system_error>

#include <fmt/format.h>

#include "qiro/core/console.h"
#include "qiro/core/integrations/diffusers/diffusers.h"

extern char** environ;

namespace qiro::diffusers {
namespace fs = std::filesystem;

namespace {

std::string quote_path(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c < 0x20 || c == 0x7f) {
      out += fmt::format("\\u{{{:x}}}", c);
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

// The error_code form does not throw: a path that cannot be examined, or a dangling link, counts
// as absent.
bool path_exists(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec);
}

// The entries of `lib` whose names start with `prefix` and are at least
// `min_len` long, in name order (the platform's listing order is arbitrary,
// so name order keeps every run choosing the same one).
std::optional<std::vector<fs::path>> lib_entries(const fs::path& lib, std::string_view prefix, size_t min_len) {
  // nullopt means the folder could not be listed, an empty list that nothing matched.
  std::error_code ec;
  fs::directory_iterator it(lib, ec);
  if (ec) return std::nullopt;
  std::vector<fs::path> out;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return std::nullopt;
    const std::string name = it->path().filename().string();
    if (name.size() >= min_len && name.starts_with(prefix)) out.push_back(it->path());
  }
  // A failed increment makes the iterator equal to the end, so the loop just stops; without this
  // test a half-read folder would pass as complete.
  if (ec) return std::nullopt;
  // This is plain text order: python3.10 comes before python3.9.
  std::sort(out.begin(), out.end());
  return out;
}

// Held by ensure_python_venv for its whole length, so two threads never run the script at once.
std::mutex& setup_mutex() {
  static std::mutex m;
  return m;
}

}  // namespace

// A field stays unset when its path cannot be had, and resource_candidates then leaves it out. The
// working folder counts only if the variable is exactly "1".
ResourceLookup process_resource_lookup() {
  ResourceLookup lookup;
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (!ec) lookup.executable = exe.string();
  const char* dev = std::getenv("QIRO_DEV_RESOURCES");
  if (dev && std::string_view(dev) == "1") {
    const fs::path cwd = fs::current_path(ec);
    if (!ec) lookup.working_dir = cwd.string();
  }
  return lookup;
}

// The order is the priority: the working folder, then up to three folders above the executable.
// /opt/qiro/bin/qiro gives /opt/qiro/bin, /opt/qiro and /opt; /usr/bin/qiro stops after /usr. rel
// must be relative, since joining an absolute path would discard the folder.
std::vector<std::string> resource_candidates(std::string_view rel, const ResourceLookup& lookup) {
  std::vector<std::string> out;
  if (lookup.working_dir) out.push_back((fs::path(*lookup.working_dir) / rel).string());
  if (lookup.executable) {
    fs::path dir = fs::path(*lookup.executable);
    for (int i = 0; i < 3 && dir.has_parent_path() && dir.parent_path() != dir; ++i) {
      dir = dir.parent_path();
      // The root folder itself is never searched.
      if (dir == dir.root_path()) break;
      out.push_back((dir / rel).string());
    }
  }
  return out;
}

// All candidates are printed before one is chosen, so a failed search shows where it looked. The
// first that exists and resolves wins.
std::expected<std::string, std::string> find_resource(std::string_view rel, const ResourceLookup& lookup) {
  if (lookup.executable) core::say("Executable location: " + quote_path(*lookup.executable));
  const auto candidates = resource_candidates(rel, lookup);
  core::say("Checking candidates:");
  for (const auto& c : candidates) core::say(fmt::format("  - {} (exists: {})", quote_path(c), path_exists(c)));
  for (const auto& c : candidates) {
    if (!path_exists(c)) continue;
    std::error_code ec;
    const fs::path canonical = fs::canonical(c, ec);
    if (ec) {
      core::say_error("⚠ Found resource but failed to canonicalize: " + ec.message());
      continue;
    }
    core::say("✓ Found resource at: " + quote_path(canonical.string()));
    return canonical.string();
  }
  return std::unexpected(fmt::format("Could not find resource: {}", rel));
}

std::string venv_folder(const std::string& data_root) { return (fs::path(data_root) / ".venv").string(); }

// Splits at the first '=', so A=b=c gives A the value b=c. Entries without a name or without '='
// are skipped.
Environment process_environment() {
  Environment env;
  for (char** e = environ; e && *e; ++e) {
    std::string_view kv(*e);
    const size_t eq = kv.find('=');
    if (eq == std::string_view::npos || eq == 0) continue;
    env.emplace(std::string(kv.substr(0, eq)), std::string(kv.substr(eq + 1)));
  }
  return env;
}

// Works on a copy of base, so the caller's map is untouched. A venv without a python3 folder fails
// before anything is set.
std::expected<Environment, std::string> venv_child_environment(const std::string& data_root, const Environment& base) {
  const fs::path venv = venv_folder(data_root);
  const fs::path lib = venv / "lib";
  auto python3 = lib_entries(lib, "python3", 7);
  if (!python3 || python3->empty()) return std::unexpected(std::string("Python lib not found in venv"));

  Environment env = base;
  env["VIRTUAL_ENV"] = venv.string();
  const std::string front = (venv / "bin").string() + ":" + (venv / "Scripts").string() + ":";
  auto path = env.find("PATH");
  const std::string old = path == env.end() ? std::string() : path->second;
  // The program's own PATH never changes, so the entries stand once.
  env["PATH"] = old.starts_with(front) ? old : front + old;
  // Each hit overwrites the one before, so the last in name order wins: python3.12 over
  // python3.10. With no hit, PYTHONPATH stays as in base.
  if (auto all = lib_entries(lib, "python", 6)) {
    for (const auto& entry : *all) {
      if (path_exists(entry / "site-packages")) env["PYTHONPATH"] = (entry / "site-packages").string();
    }
  }
  // Keeps both names of the allocator setting equal. If both are set, the CUDA name wins; if
  // neither is, nothing is added.
  auto cuda = base.find("PYTORCH_CUDA_ALLOC_CONF");
  auto plain = base.find("PYTORCH_ALLOC_CONF");
  if (cuda != base.end()) {
    env["PYTORCH_ALLOC_CONF"] = cuda->second;
    core::say("Set PYTORCH_ALLOC_CONF from PYTORCH_CUDA_ALLOC_CONF: " + cuda->second);
  } else if (plain != base.end()) {
    env["PYTORCH_CUDA_ALLOC_CONF"] = plain->second;
    core::say("Set PYTORCH_CUDA_ALLOC_CONF from PYTORCH_ALLOC_CONF: " + plain->second);
  }
  core::say("VIRTUAL_ENV = " + quote_path(venv.string()));
  core::say("PATH = " + venv.string() + "/bin:$PATH");
  return env;
}

// Gives the first folder in name order that has site-packages. An unreadable lib and a lib without
// one give the same error.
std::expected<std::string, std::string> check_venv_site_packages(const std::string& data_root) {
  const fs::path lib = fs::path(venv_folder(data_root)) / "lib";
  const std::string missing = "Could not locate site-packages in venv";
  auto entries = lib_entries(lib, "python3", 7);
  if (!entries) return std::unexpected(missing);
  for (const auto& entry : *entries) {
    const fs::path sp = entry / "site-packages";
    if (path_exists(sp)) {
      core::say("Using site-packages: " + quote_path(sp.string()));
      return sp.string();
    }
  }
  return std::unexpected(missing);
}

namespace {

// Where a set-up's lines go besides the console: the log file and the
// caller's progress.
struct SetupOutput {
  int log_fd = -1;
  // Borrowed, so the function must outlive this object. It may be empty, which is why line() tests
  // both the pointer and the function.
  const std::function<void(std::string_view)>* progress = nullptr;
  // The last line that was not blank.
  std::string last_line;

  void line(const std::string& text) {
    core::say(text);
    if (log_fd >= 0) {
      std::string out = text + "\n";
      // write may take only part of the line, so the loop goes on from there. An error other than
      // EINTR drops the rest of the line without stopping the set-up.
      for (size_t at = 0; at < out.size();) {
        const ssize_t n = ::write(log_fd, out.data() + at, out.size() - at);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        at += static_cast<size_t>(n);
      }
    }
    // Blank closing lines must not replace the message that setup_failure_text quotes.
    if (text.find_first_not_of(" \t\r") != std::string::npos) last_line = text;
    if (progress && *progress) (*progress)(text);
  }
};

// Runs `bash script` in `cwd` with standard output and error into one pipe,
// each line to `output`; the exit status.
std::expected<int, std::string> run_setup(const std::string& script, const std::string& cwd, SetupOutput& output) {
  int fds[2];
  // O_CLOEXEC closes both pipe ends in bash; only the copies made by dup2 as 1 and 2 stay open
  // there.
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(std::string(std::strerror(errno)));
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // A script that asks a question reads end of file instead of waiting for an answer.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
  posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  std::vector<std::string> args = {"bash", script};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int rc = ::posix_spawnp(&pid, "bash", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  // posix_spawnp returns the error number itself, so errno is not consulted.
  if (rc != 0) {
    ::close(fds[0]);
    return std::unexpected(std::string(std::strerror(rc)));
  }
  std::string line;
  char buf[8192];
  // Reading ends when no process holds the write end any more, which is why this process closed
  // its own copy first.
  for (;;) {
    const ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    for (ssize_t i = 0; i < n; ++i) {
      if (buf[i] == '\n') {
        output.line(line);
        line.clear();
      } else {
        line += buf[i];
      }
    }
  }
  if (!line.empty()) output.line(line);
  ::close(fds[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A death by signal is given as shells do, 128 plus the number: SIGKILL (9) gives 137, which is
  // nonzero and so a failure.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// The failure of the last set-up of this process, until it is forgotten.
struct RememberedFailure {
  // Separate from setup_mutex, so forget_python_setup_failure does not wait for a running script.
  std::mutex mutex;
  std::optional<std::string> text;
};
RememberedFailure& remembered_failure() {
  static RememberedFailure f;
  return f;
}

// A line of the script as it goes into a sentence: trimmed, at most 300
// bytes (cut at a character boundary), without a closing full stop.
std::string clause(std::string text) {
  const size_t first = text.find_first_not_of(" \t\r");
  text = first == std::string::npos ? std::string() : text.substr(first);
  // Closing dots go because the callers put their own punctuation after the text.
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '.')) {
    text.pop_back();
  }
  if (text.size() > 300) {
    // Byte 300 is the first to go. If it continues a UTF-8 character, the cut moves back to that
    // character's start, so a three-byte one begun at 299 is dropped whole.
    size_t cut = 300;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    text = text.substr(0, cut) + "…";
  }
  return text;
}

// What the user can do after a failed set-up, with the log's path.
std::string try_again_text(const std::string& log) {
  return fmt::format("Reinstall Python Env in Settings, or a restart of QIRO, tries again (the whole output: {})", log);
}

// The error of a failed set-up, in two sentences: what failed, and what to
// do with where the rest is.
std::string setup_failure_text(const std::string& script, int status, const std::string& last_line,
                               const std::string& log) {
  std::string what = clause(last_line);
  if (status == kSetupIndexUnreachable) {
    // The script's line names the index and the reason.
    if (what.empty()) what = "the package index cannot be reached";
    // The line follows a colon inside a sentence, so its first letter is lowered. The default
    // above makes sure there is a first letter.
    what[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(what[0])));
    return fmt::format(
        "The Python environment could not be set up: {}. The native pipelines (SDXL, Flux, SD3, Z-Image) need no "
        "Python; once the index answers, {}.",
        what, try_again_text(log));
  }
  // The colon appears only if there is a line to quote. Status 0 can stand here too, when the
  // script succeeded but left no folder.
  return fmt::format("The Python environment could not be set up: {} ended with exit status {}{}{}. {}.",
                     fs::path(script).filename().string(), status, what.empty() ? "" : ": ", what,
                     try_again_text(log));
}

}  // namespace

// Lets the next ensure_python_venv run the script again; it removes no folder. A set-up already
// running can still store its failure afterwards.
void forget_python_setup_failure() {
  RememberedFailure& f = remembered_failure();
  std::lock_guard lock(f.mutex);
  f.text.reset();
}

// An existing folder is taken as ready without a look inside, even after a remembered failure;
// with neither of the two, the script runs. progress is called with setup_mutex held, so it must
// not call this function again, or the thread locks itself out.
std::expected<void, std::string> ensure_python_venv(const std::string& data_root, const ResourceLookup& lookup,
                                                    const std::function<void(std::string_view)>& progress) {
  std::lock_guard lock(setup_mutex());
  const std::string venv = venv_folder(data_root);
  core::say("venv " + quote_path(venv));
  if (path_exists(venv)) {
    core::say("✅ Virtual environment already exists");
    return {};
  }
  {
    RememberedFailure& f = remembered_failure();
    std::lock_guard failure_lock(f.mutex);
    if (f.text) {
      core::say("The Python environment's set-up failed earlier in this run of QIRO; it is not tried again until "
                "the environment is reset");
      return std::unexpected(*f.text);
    }
  }
  core::say(fmt::format("🔧 Setting up Python virtual environment from {}...", fs::path(kSetupScript).filename().string()));
  auto script = find_resource(kSetupScript, lookup);
  // This failure is not remembered, so the next call looks for the script again.
  if (!script) return std::unexpected(script.error());
  core::say("Script path " + quote_path(*script));
  std::error_code ec;
  fs::create_directories(data_root, ec);
  const std::string log = (fs::path(data_root) / kSetupLogName).string();
  SetupOutput output{.progress = &progress};
  // O_TRUNC keeps only the latest attempt, and O_CLOEXEC keeps the descriptor from bash. Without a
  // log the set-up still goes on.
  output.log_fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (output.log_fd < 0) core::say_error(fmt::format("The set-up log {} cannot be written: {}", log, std::strerror(errno)));
  auto ran = run_setup(*script, data_root, output);
  std::optional<std::string> failure;
  if (!ran) {
    output.line("bash did not start: " + ran.error());
    failure = fmt::format("The Python environment could not be set up: bash did not start ({}). {}.", ran.error(),
                          try_again_text(log));
  } else {
    core::say(fmt::format("res exit status: {}", *ran));
    // Exit status 0 is not enough: the folder must be there as well.
    if (*ran != 0 || !path_exists(venv)) {
      // A half-made environment would be trusted by every later run.
      if (path_exists(venv)) fs::remove_all(venv, ec);
      failure = setup_failure_text(*script, *ran, output.last_line, log);
    }
  }
  if (output.log_fd >= 0) ::close(output.log_fd);
  if (failure) {
    RememberedFailure& f = remembered_failure();
    std::lock_guard failure_lock(f.mutex);
    // Later calls get this same text until forget_python_setup_failure clears it, unless the
    // folder has appeared by then.
    f.text = *failure;
    return std::unexpected(*failure);
  }
  core::say("✅ Virtual environment setup complete!");
  return {};
}

}  // namespace qiro::diffusers
