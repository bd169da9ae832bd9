#pragma once
// The process's performance trace: spans of work written to a file in the
// Chrome trace-event JSON format (an array of complete "X" events), readable
// by chrome://tracing and Perfetto.
//
// One writer can be installed per process; it stays installed for the
// process's life, and its file is completed when the guard returned by the
// installation is released. Spans opened when no writer is installed, or
// after its guard was released, cost one atomic load and write nothing.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>

namespace qiro::chat {

class TraceFile;

// Completes the trace file when destroyed. Movable, not copyable.
class TraceGuard {
 public:
  explicit TraceGuard(std::shared_ptr<TraceFile> file) : file_(std::move(file)) {}
  TraceGuard(TraceGuard&&) noexcept = default;
  TraceGuard& operator=(TraceGuard&&) noexcept = default;
  ~TraceGuard();

 private:
  std::shared_ptr<TraceFile> file_;
};

// "./trace-<microseconds since the Unix epoch>.json" in the working folder.
std::filesystem::path default_trace_path();

// Installs the process-wide writer on `path`. A second installation in the
// same process, or a file that cannot be created, is an error.
std::expected<TraceGuard, std::string> install_trace_writer(const std::filesystem::path& path);

// Records the time from construction to destruction as one event named
// `name` (a literal: the pointer is kept). Thread-safe.
class TraceSpan {
 public:
  explicit TraceSpan(const char* name);
  ~TraceSpan();
  TraceSpan(const TraceSpan&) = delete;
  TraceSpan& operator=(const TraceSpan&) = delete;

 private:
  const char* name_;
  int64_t start_us_ = -1;
};

}  // namespace qiro::chat
