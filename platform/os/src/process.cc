/*
 * Starts children with piped standard streams and follows them to their end. spawn_piped does the
 * system work and hands out raw descriptors; Subprocess owns them together with the pid. Its
 * read_until and wait both collect output through pump, which closes each stream as it ends. Once
 * status_ is set the child has been reaped and its pid must not be signalled or waited for again.
 */
#include "qiro/os/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>
#include <utility>

#include "qiro/base/try.h"
#include "qiro/os/fd_io.h"

extern char** environ;

namespace qiro::os {

namespace {

using Clock = std::chrono::steady_clock;

std::string errno_text(const char* what, int error) {
  return std::string(what) + ": " + std::strerror(error);
}

// Exit code 3 gives code 3 and signal 0; death by SIGKILL leaves code at -1 and sets signal to 9.
ExitStatus decode_status(int raw) {
  ExitStatus s;
  if (WIFEXITED(raw)) s.code = WEXITSTATUS(raw);
  if (WIFSIGNALED(raw)) s.signal = WTERMSIG(raw);
  return s;
}

}  // namespace

namespace {

// The program a spawn runs: a name without a slash is looked up in the
// child's PATH, as its shell would, when the child has an environment of
// its own; posix_spawnp looks in this process's otherwise.
std::string program_path(const SpawnOptions& options) {
  const std::string& program = options.argv[0];
  if (program.find('/') != std::string::npos || !options.env) return program;
  auto path = options.env->find("PATH");
  if (path == options.env->end()) return program;
  std::string_view rest = path->second;
  // Tries the entries in order, an empty one meaning the current folder: "/a::/b" tries /a, then
  // ".", then /b. Without a further colon, substr takes the whole rest as the last entry.
  for (;;) {
    const size_t colon = rest.find(':');
    const std::string dir(rest.substr(0, colon));
    std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + program;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    if (colon == std::string_view::npos) return program;
    rest.remove_prefix(colon + 1);
  }
}

}  // namespace

std::expected<PipedChild, int> spawn_piped(const SpawnOptions& options) {
  // program_path and the spawn call both use argv[0], so an empty list is refused first.
  if (options.argv.empty()) return std::unexpected(EINVAL);
  int in[2] = {-1, -1}, out[2] = {-1, -1}, err[2] = {-1, -1};
  // Skips ends that are -1, so it works when only some pipes were opened or some ends are already
  // closed.
  auto close_pipes = [&] {
    for (int* p : {in, out, err}) {
      for (int i = 0; i < 2; ++i) {
        if (p[i] >= 0) close(p[i]);
        p[i] = -1;
      }
    }
  };
  // Close-on-exec keeps these ends out of other programs this process starts; the copies that dup2
  // makes on 0, 1 and 2 do not carry the flag.
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
    const int e = errno;
    close_pipes();
    return std::unexpected(e);
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  if (!options.cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, options.cwd.c_str());

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  // Ignored signals and the signal mask would otherwise pass through exec into the child.
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setsigmask(&attr, &none);
  short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
  if (options.own_process_group) {
    // Group 0 means a new group whose id is the child's own pid.
    posix_spawnattr_setpgroup(&attr, 0);
    flags |= POSIX_SPAWN_SETPGROUP;
  }
  // The attributes set above take effect only for the flags given here.
  posix_spawnattr_setflags(&attr, flags);

  std::vector<char*> argv;
  for (const auto& a : options.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<std::string> env_storage;
  std::vector<char*> envp;
  char** env = environ;
  if (options.env) {
    // All strings are stored before any pointer is taken, because a growing vector moves its
    // strings and would leave earlier pointers dangling.
    for (const auto& [k, v] : *options.env) env_storage.push_back(k + "=" + v);
    for (auto& e : env_storage) envp.push_back(e.data());
    envp.push_back(nullptr);
    env = envp.data();
  }

  const std::string program = program_path(options);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, program.c_str(), &actions, &attr, argv.data(), env);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // This process must drop the child's ends: while it held a write end of out or err, reading them
  // would not reach end of file. Setting them to -1 keeps close_pipes from closing them twice.
  close(in[0]), close(out[1]), close(err[1]);
  in[0] = out[1] = err[1] = -1;
  // posix_spawnp returns the error number itself, so errno is not consulted.
  if (rc != 0) {
    close_pipes();
    return std::unexpected(rc);
  }
  return PipedChild{pid, in[1], out[0], err[0]};
}

std::expected<Subprocess, std::string> Subprocess::spawn(const SpawnOptions& options) {
  if (options.argv.empty()) return std::unexpected("no program given");
  auto child = spawn_piped(options);
  if (!child) return std::unexpected(errno_text(options.argv[0].c_str(), child.error()));
  Subprocess p;
  p.pid_ = child->pid;
  p.in_ = child->in;
  p.out_fd_ = child->out;
  p.err_fd_ = child->err;
  return p;
}

// The default member values, -1 and no status, make the assignment's close_all do nothing here.
Subprocess::Subprocess(Subprocess&& other) noexcept { *this = std::move(other); }

Subprocess& Subprocess::operator=(Subprocess&& other) noexcept {
  if (this != &other) {
    // A child this object already holds is killed and reaped before the other one is taken over.
    close_all();
    pid_ = std::exchange(other.pid_, -1);
    in_ = std::exchange(other.in_, -1);
    out_fd_ = std::exchange(other.out_fd_, -1);
    err_fd_ = std::exchange(other.err_fd_, -1);
    out_ = std::move(other.out_);
    err_ = std::move(other.err_);
    // Exchanged, not just moved: a moved-from optional still holds a value. With its pid at -1,
    // the source's destructor leaves the child alone.
    status_ = std::exchange(other.status_, std::nullopt);
  }
  return *this;
}

Subprocess::~Subprocess() { close_all(); }

void Subprocess::close_all() {
  // A reaped child is skipped, since the system may have given its pid to another process.
  if (pid_ > 0 && !status_) {
    kill(pid_, SIGKILL);
    int raw = 0;
    while (waitpid(pid_, &raw, 0) < 0 && errno == EINTR) {
    }
  }
  for (int* fd : {&in_, &out_fd_, &err_fd_}) {
    if (*fd >= 0) close(*fd);
    *fd = -1;
  }
  pid_ = -1;
}

bool Subprocess::write_stdin(std::string_view data) { return write_all(in_, data); }

void Subprocess::close_stdin() {
  if (in_ >= 0) close(in_);
  in_ = -1;
}

// Polls only the streams still open and reads at most one buffer from each, so callers loop.
bool Subprocess::pump(std::chrono::milliseconds timeout) {
  pollfd fds[2];
  int n = 0;
  if (out_fd_ >= 0) fds[n++] = {out_fd_, POLLIN, 0};
  if (err_fd_ >= 0) fds[n++] = {err_fd_, POLLIN, 0};
  if (n == 0) return false;
  int rc = poll(fds, n, static_cast<int>(timeout.count()));
  // A timeout or an interrupted poll is not an end of stream; the caller checks its own deadline.
  if (rc <= 0) return true;
  char buffer[65536];
  for (int i = 0; i < n; ++i) {
    // A closed write end may show up as POLLHUP without POLLIN; the read then returns 0 and the
    // stream is closed.
    if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
    ssize_t got = ::read(fds[i].fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    bool is_out = fds[i].fd == out_fd_;
    if (got <= 0) {
      close(fds[i].fd);
      (is_out ? out_fd_ : err_fd_) = -1;
    } else {
      (is_out ? out_ : err_).append(buffer, static_cast<size_t>(got));
    }
  }
  return out_fd_ >= 0 || err_fd_ >= 0;
}

bool Subprocess::read_until(std::string_view marker, std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  // Searches everything collected so far, so a marker split over two reads is found, and one that
  // arrived earlier succeeds at once.
  while (out_.find(marker) == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    if (!pump(left)) return out_.find(marker) != std::string::npos;
  }
  return true;
}

ExitStatus Subprocess::wait(std::chrono::milliseconds timeout) {
  // The stored status makes repeated calls return the same answer.
  if (status_) return *status_;
  auto deadline = Clock::now() + timeout;
  // A child that reads its input to the end can finish only once this end is closed.
  close_stdin();
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) break;
    if (!pump(std::min(left, std::chrono::milliseconds(50)))) {
      // Both streams ended; the child may still be exiting.
      int raw = 0;
      // WNOHANG keeps the deadline in force for a child that closed its streams but runs on; the
      // short sleep avoids a busy loop, as pump now returns at once.
      pid_t r = waitpid(pid_, &raw, WNOHANG);
      if (r == pid_) {
        status_ = decode_status(raw);
        return *status_;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  kill(pid_, SIGKILL);
  int raw = 0;
  while (waitpid(pid_, &raw, 0) < 0 && errno == EINTR) {
  }
  // A child killed at the deadline reports code -1 and signal 9, so exited() is false.
  status_ = decode_status(raw);
  return *status_;
}

bool Subprocess::send_signal(int signal) { return pid_ > 0 && !status_ && kill(pid_, signal) == 0; }

// Only a failed start is an error; a child stopped by the timeout still gives a RunResult, with
// the output collected until then.
std::expected<RunResult, std::string> run_process(const SpawnOptions& options, std::string_view input,
                                                  std::chrono::milliseconds timeout) {
  QIRO_TRY(child, Subprocess::spawn(options));
  // Large inputs would need a writer thread; the callers pass small ones.
  if (!input.empty()) child.write_stdin(input);
  auto status = child.wait(timeout);
  return RunResult{status, child.out(), child.err()};
}

}  // namespace qiro::os
