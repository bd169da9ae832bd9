// The Python child: its pipes, its two readers and its end.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "qiro/core/console.h"
#include "qiro/core/integrations/diffusers/diffusers.h"
#include "qiro/os/fd_io.h"
#include "qiro/os/process.h"

namespace qiro::diffusers {
namespace {

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// What the standard-output reader hands to the run.
struct Channel {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<PythonResponse> messages;
  bool closed = false;
};

void stdout_reader(int fd, Channel& channel) {
  std::string pending;
  char buf[8192];
  auto handle = [&](std::string line) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    auto message = parse_python_response(line);
    if (!message) {
      core::say("Raw: " + line);
      return;
    }
    core::say("Python Sending: " + python_response_debug(*message) + " sending to main thread");
    std::lock_guard lock(channel.mu);
    channel.messages.push_back(std::move(*message));
    channel.cv.notify_all();
  };
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    pending.append(buf, static_cast<size_t>(n));
    size_t start = 0;
    for (size_t nl = pending.find('\n'); nl != std::string::npos; nl = pending.find('\n', start)) {
      handle(pending.substr(start, nl - start));
      start = nl + 1;
    }
    pending.erase(0, start);
  }
  if (!pending.empty()) handle(pending);
  ::close(fd);
  std::lock_guard lock(channel.mu);
  channel.closed = true;
  channel.cv.notify_all();
}

// Drains standard error whatever its size; keeps the tail.
void stderr_reader(int fd, std::string& tail) {
  char buf[8192];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    tail.append(buf, static_cast<size_t>(n));
    if (tail.size() > 2 * kStderrTailBytes) tail.erase(0, tail.size() - kStderrTailBytes);
  }
  if (tail.size() > kStderrTailBytes) tail.erase(0, tail.size() - kStderrTailBytes);
  ::close(fd);
}

bool reaped(pid_t pid, int& status, bool block) {
  for (;;) {
    const pid_t r = ::waitpid(pid, &status, block ? 0 : WNOHANG);
    if (r == pid) return true;
    if (r < 0 && errno == EINTR) continue;
    return false;
  }
}

// Waits up to the grace time for the child to end by itself.
bool reaped_within_grace(pid_t pid, int& status) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kTerminateGraceMs);
  while (std::chrono::steady_clock::now() < end) {
    if (reaped(pid, status, false)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// SIGTERM, then SIGKILL after the grace time, to the child's whole process
// group (helpers it started hold its output pipes too); the child is reaped.
int terminate(pid_t pid) {
  int status = 0;
  ::kill(-pid, SIGTERM);
  if (reaped_within_grace(pid, status)) {
    ::kill(-pid, SIGKILL);
    return status;
  }
  ::kill(-pid, SIGKILL);
  reaped(pid, status, true);
  return status;
}

}  // namespace

std::string exit_status_text(const ChildOutcome& o) {
  if (o.signal != 0) {
    const char* name = sigabbrev_np(o.signal);
    return name ? fmt::format("signal: {} (SIG{})", o.signal, name) : fmt::format("signal: {}", o.signal);
  }
  return fmt::format("exit status: {}", o.exit_code);
}

std::expected<ChildOutcome, std::string> run_python_child(const ChildRequest& request,
                                                          const std::function<bool(const PythonResponse&)>& on_message,
                                                          const std::function<bool()>& should_stop) {
  os::SpawnOptions options;
  options.argv = request.argv;
  options.env = request.env;
  options.cwd = request.cwd;
  // A process group of its own, so that ending the child ends its helpers.
  options.own_process_group = true;
  auto child = os::spawn_piped(options);
  if (!child) {
    return std::unexpected(fmt::format("{} could not be started: {}", request.argv.empty() ? "" : request.argv[0],
                                       std::strerror(child.error())));
  }
  const pid_t pid = child->pid;
  int in_fd = child->in;

  // Both readers run before the request is written: a child that prints
  // much before reading all of its input cannot block the run.
  Channel channel;
  ChildOutcome outcome;
  std::thread out_thread(stdout_reader, child->out, std::ref(channel));
  std::thread err_thread(stderr_reader, child->err, std::ref(outcome.stderr_tail));
  // A child that ends without reading its input must not end the program.
  struct sigaction ignore {}, previous{};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &ignore, &previous);
  const bool written = os::write_all(in_fd, request.input);
  ::sigaction(SIGPIPE, &previous, nullptr);
  close_fd(in_fd);

  int status = 0;
  bool have_status = false;
  std::optional<std::chrono::steady_clock::time_point> ended_at;
  if (!written) {
    // A child that fails before reading its request (an import error) ends
    // by itself, and its exit status and standard error tell why; only a
    // child still running without its request is killed.
    const int write_error = errno;
    if (!reaped_within_grace(pid, status)) {
      ::kill(-pid, SIGKILL);
      reaped(pid, status, true);
      out_thread.join();
      err_thread.join();
      return std::unexpected(std::string("The request could not be written to the Python process: ") +
                             std::strerror(write_error));
    }
    have_status = true;
  }

  for (;;) {
    std::unique_lock lock(channel.mu);
    channel.cv.wait_for(lock, std::chrono::milliseconds(250),
                        [&] { return !channel.messages.empty() || channel.closed; });
    if (!channel.messages.empty()) {
      PythonResponse message = std::move(channel.messages.front());
      channel.messages.pop_front();
      lock.unlock();
      if (!outcome.ended_by_us && !have_status && !on_message(message)) {
        outcome.ended_by_us = true;
        status = terminate(pid);
        have_status = true;
      }
      continue;
    }
    if (channel.closed) break;
    lock.unlock();
    if (!outcome.ended_by_us && !have_status && should_stop && should_stop()) {
      outcome.ended_by_us = true;
      status = terminate(pid);
      have_status = true;
    }
    if (!have_status && reaped(pid, status, false)) have_status = true;
    if (have_status) {
      // The child has ended but something it left behind keeps its output
      // open: that helper goes too once the output has had time to drain.
      if (!ended_at) ended_at = std::chrono::steady_clock::now();
      if (std::chrono::steady_clock::now() - *ended_at > std::chrono::milliseconds(kTerminateGraceMs)) {
        ::kill(-pid, SIGKILL);
      }
    }
  }
  if (!have_status) {
    // The child closed its output; it may still be working.
    while (!reaped(pid, status, false)) {
      if (!outcome.ended_by_us && should_stop && should_stop()) {
        outcome.ended_by_us = true;
        status = terminate(pid);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  out_thread.join();
  err_thread.join();
  if (WIFEXITED(status)) {
    outcome.exit_code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    outcome.signal = WTERMSIG(status);
  }
  return outcome;
}

}  // namespace qiro::diffusers
