#pragma once
// Child processes with piped standard streams.

#include <sys/types.h>

#include <chrono>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qiro::os {

struct SpawnOptions {
  // Program path (looked up in PATH when it has no slash) and its arguments,
  // the program's name first.
  std::vector<std::string> argv;
  // The child's whole environment; when absent it inherits this process's.
  std::optional<std::map<std::string, std::string>> env;
  // The child's working folder; when empty it inherits this process's.
  std::string cwd;
  // The child leads a process group of its own, so that a signal sent to the
  // group (kill(-pid, …)) reaches every helper it starts as well.
  bool own_process_group = false;
};

// A started child whose standard input, output and error are pipes; the
// caller owns the three descriptors (close-on-exec) and must reap the child.
struct PipedChild {
  pid_t pid = -1;
  int in = -1, out = -1, err = -1;
};

// Starts a child with default signal handling and an empty signal mask,
// whatever this process has set for itself. A program name without a slash
// is looked up in the PATH of the child's environment when one is given,
// else in this process's. Fails with the errno value of the failing call.
std::expected<PipedChild, int> spawn_piped(const SpawnOptions& options);

// How a child ended.
struct ExitStatus {
  // The exit code when the child exited, else -1.
  int code = -1;
  // The signal that ended the child, else 0.
  int signal = 0;
  bool exited() const { return signal == 0 && code >= 0; }
};

// A running child with its standard input, output and error connected to
// pipes. Not thread-safe. The destructor kills (SIGKILL) and reaps a child
// that is still running.
class Subprocess {
 public:
  // Starts the child. Fails with the system's error text.
  static std::expected<Subprocess, std::string> spawn(const SpawnOptions& options);

  Subprocess(Subprocess&& other) noexcept;
  Subprocess& operator=(Subprocess&& other) noexcept;
  Subprocess(const Subprocess&) = delete;
  Subprocess& operator=(const Subprocess&) = delete;
  ~Subprocess();

  pid_t pid() const { return pid_; }

  // Writes all of `data` to the child's standard input.
  bool write_stdin(std::string_view data);
  void close_stdin();

  // Collects output until standard output contains `marker`, both streams end,
  // or `timeout` passes. Returns whether the marker was seen.
  bool read_until(std::string_view marker, std::chrono::milliseconds timeout);

  // Collects output until both streams end and the child exits, or `timeout`
  // passes (then the child is killed and the status says so).
  ExitStatus wait(std::chrono::milliseconds timeout);

  bool send_signal(int signal);

  // Everything read so far from standard output and standard error.
  const std::string& out() const { return out_; }
  const std::string& err() const { return err_; }

 private:
  Subprocess() = default;
  // Reads what is available, waiting up to `timeout`; false when both
  // streams have ended.
  bool pump(std::chrono::milliseconds timeout);
  void close_all();

  pid_t pid_ = -1;
  int in_ = -1, out_fd_ = -1, err_fd_ = -1;
  std::string out_, err_;
  std::optional<ExitStatus> status_;
};

// Runs a child to completion with `input` on its standard input.
struct RunResult {
  ExitStatus status;
  std::string out;
  std::string err;
};
std::expected<RunResult, std::string> run_process(const SpawnOptions& options, std::string_view input = {},
                                                  std::chrono::milliseconds timeout = std::chrono::seconds(60));

}  // namespace qiro::os
