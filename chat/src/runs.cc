#include "qiro/chat/runs.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <system_error>
#include <vector>

namespace qiro::chat {

namespace {

// Both live for the whole process and are never destroyed: a run on the
// blocking pool may still end while the program exits.
struct Registry {
  std::mutex mutex;
  std::vector<std::shared_ptr<ChatStop>> live;
  bool closing = false;
};

Registry& registry() {
  static Registry* r = new Registry;
  return *r;
}

// What tells one model file from another: a file replaced or rewritten in
// place gets another size or time.
struct FileIdentity {
  std::string path;
  std::uintmax_t size = 0;
  std::filesystem::file_time_type written;
  bool operator==(const FileIdentity&) const = default;
};

std::optional<FileIdentity> identity_of(const std::string& path) {
  std::error_code ec;
  FileIdentity id;
  id.path = std::filesystem::weakly_canonical(path, ec).string();
  if (ec) return std::nullopt;
  id.size = std::filesystem::file_size(id.path, ec);
  if (ec) return std::nullopt;
  id.written = std::filesystem::last_write_time(id.path, ec);
  if (ec) return std::nullopt;
  return id;
}

// The kept model. Its fields are read and written only by the holder of
// `in_use`.
struct Kept {
  std::timed_mutex in_use;
  std::shared_ptr<LoadedLlm> loaded;
  std::optional<FileIdentity> file;
  LlmArch arch = LlmArch::kQwen2;
};

Kept& kept() {
  static Kept* k = new Kept;
  return *k;
}

}  // namespace

std::string chat_stop_text(ChatStopReason reason) {
  switch (reason) {
    case ChatStopReason::kNewerQuestion: return "the answer was stopped: a newer question took its place";
    case ChatStopReason::kClosing: return "the answer was stopped: QIRO is closing";
    case ChatStopReason::kNone: break;
  }
  return "the answer was stopped";
}

void ChatStop::request(ChatStopReason reason) {
  if (reason == ChatStopReason::kNone) return;
  uint8_t none = uint8_t(ChatStopReason::kNone);
  reason_.compare_exchange_strong(none, uint8_t(reason), std::memory_order_acq_rel);
  flag_.store(true, std::memory_order_release);
}

ChatRun::ChatRun() : stop_(std::make_shared<ChatStop>()) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  for (const auto& earlier : r.live) earlier->request(ChatStopReason::kNewerQuestion);
  if (r.closing) stop_->request(ChatStopReason::kClosing);
  r.live.push_back(stop_);
}

ChatRun::~ChatRun() {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  std::erase(r.live, stop_);
}

void end_chat_runs(ChatStopReason reason) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  if (reason == ChatStopReason::kClosing) r.closing = true;
  for (const auto& run : r.live) run->request(reason);
}

LlmLease::LlmLease(std::unique_lock<std::timed_mutex> lock, std::shared_ptr<LoadedLlm> loaded, bool reused)
    : lock_(std::move(lock)), loaded_(std::move(loaded)), reused_(reused) {}

LlmLease::~LlmLease() {
  if (loaded_) loaded_->model.set_interrupt(nullptr);
}

std::expected<LlmLease, std::string> lease_llm(const std::string& path, LlmArch arch, const ChatStop& stop,
                                               const std::function<std::expected<LoadedLlm, std::string>()>& load) {
  Kept& k = kept();
  std::unique_lock lock(k.in_use, std::defer_lock);
  // The holder was asked to end when this run started: the wait is one
  // step of its model at most.
  while (!lock.try_lock_for(std::chrono::milliseconds(20))) {
    if (stop.requested()) return std::unexpected(chat_stop_text(stop.reason()));
  }
  if (stop.requested()) return std::unexpected(chat_stop_text(stop.reason()));
  const std::optional<FileIdentity> file = identity_of(path);
  bool reused = k.loaded && file && k.file == file && k.arch == arch;
  if (!reused) {
    // Freed before the next one loads: two models never share the memory.
    k.loaded.reset();
    k.file.reset();
    auto made = load();
    if (!made) return std::unexpected(made.error());
    k.loaded = std::make_shared<LoadedLlm>(std::move(*made));
    k.file = file;
    k.arch = arch;
  }
  k.loaded->model.set_interrupt(&stop.flag());
  return LlmLease(std::move(lock), k.loaded, reused);
}

void forget_kept_llm() {
  Kept& k = kept();
  std::lock_guard lock(k.in_use);
  k.loaded.reset();
  k.file.reset();
}

}  // namespace qiro::chat
