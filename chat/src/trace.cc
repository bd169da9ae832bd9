/*
 * Records timed spans as a JSON array of events. Installing a writer creates the file and
 * publishes it through g_file; from then on a TraceSpan notes its start when built and writes one
 * event when destroyed. The guard returned by the install ends the array, and spans that finish
 * after that write nothing.
 */
#include "qiro/chat/trace.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>

#include <fmt/format.h>

#include "qiro/json/writer.h"

namespace qiro::chat {

namespace {

// Steady time, so a change of the wall clock cannot make a duration negative. Its zero point is
// arbitrary: only differences between events mean anything.
int64_t now_us() {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

class TraceFile {
 public:
  explicit TraceFile(std::FILE* f) : f_(f) { std::fputs("[\n", f_); }
  void event(const char* name, int64_t start_us, int64_t dur_us) {
    // The line is built before the lock is taken, so threads wait on each other only for the
    // write.
    std::string line;
    line.reserve(128);
    line += "{\"name\":";
    json::append_string(line, name);
    line += fmt::format(",\"cat\":\"chat\",\"ph\":\"X\",\"ts\":{},\"dur\":{},\"pid\":{},\"tid\":{}}}", start_us, dur_us,
                        ::getpid(), long(::syscall(SYS_gettid)));
    std::lock_guard lock(mutex_);
    if (!f_) return;
    // The comma goes before each event except the first, which leaves none dangling before the
    // closing bracket.
    if (!first_) std::fputs(",\n", f_);
    first_ = false;
    std::fputs(line.c_str(), f_);
  }
  void close() {
    std::lock_guard lock(mutex_);
    if (!f_) return;
    std::fputs("\n]\n", f_);
    std::fclose(f_);
    f_ = nullptr;
  }
  ~TraceFile() { close(); }

 private:
  std::mutex mutex_;
  std::FILE* f_;
  bool first_ = true;
};

namespace {

std::mutex g_install_mutex;
bool g_installed = false;
// The file spans go to; null once the guard completed it.
std::atomic<std::shared_ptr<TraceFile>*> g_file{nullptr};

}  // namespace

// The holder behind g_file still shares the TraceFile, so a late span reaches a live object whose
// null handle drops the event.
TraceGuard::~TraceGuard() {
  if (!file_) return;
  file_->close();
}

std::filesystem::path default_trace_path() {
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  return std::filesystem::path(".") / fmt::format("trace-{}.json", us);
}

std::expected<TraceGuard, std::string> install_trace_writer(const std::filesystem::path& path) {
  std::lock_guard lock(g_install_mutex);
  if (g_installed) return std::unexpected(std::string("a performance trace is already installed in this process"));
  // Mode "x" refuses a path that already exists, so no earlier trace is overwritten. A failure
  // here leaves g_installed false, and another path can be tried.
  std::FILE* f = std::fopen(path.c_str(), "wx");
  if (!f) return std::unexpected(fmt::format("cannot create the trace file {}", path.string()));
  auto file = std::make_shared<TraceFile>(f);
  // Installed for the process's life: the holder is never freed.
  g_file.store(new std::shared_ptr<TraceFile>(file));
  g_installed = true;
  return TraceGuard(std::move(file));
}

TraceSpan::TraceSpan(const char* name) : name_(name) {
  if (g_file.load(std::memory_order_acquire)) start_us_ = now_us();
}

TraceSpan::~TraceSpan() {
  // A negative start marks a span built with no trace installed; it stays unrecorded even if one
  // is installed before it ends.
  if (start_us_ < 0) return;
  if (auto* holder = g_file.load(std::memory_order_acquire)) (*holder)->event(name_, start_us_, now_us() - start_us_);
}

}  // namespace qiro::chat
