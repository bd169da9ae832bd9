#pragma once
// One chat answer is written at a time in the whole process. Starting a run
// asks every earlier run that is still going to end (the screen holds one
// conversation: a new question means nobody waits for the older answer any
// more), and closing the program ends every run. The model of the files
// last used stays loaded between runs, so asking again reuses it instead of
// loading a second copy beside it.

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "qiro/chat/llm.h"
#include "qiro/tensor/gguf.h"

namespace qiro::chat {

// Why a run was asked to end.
enum class ChatStopReason : uint8_t { kNone, kNewerQuestion, kClosing };

// The text a run ended for `reason` fails with.
std::string chat_stop_text(ChatStopReason reason);

// The stop flag of one run: set from any thread, read by the run between
// tokens and by its model between layers.
class ChatStop {
 public:
  // The first reason stands.
  void request(ChatStopReason reason);
  ChatStopReason reason() const { return ChatStopReason(reason_.load(std::memory_order_acquire)); }
  bool requested() const { return flag_.load(std::memory_order_acquire); }
  // The flag a model reads between layers (LlmModel::set_interrupt).
  const std::atomic<bool>& flag() const { return flag_; }

 private:
  std::atomic<uint8_t> reason_{0};
  std::atomic<bool> flag_{false};
};

// One run, registered while it lives. Constructing one asks every earlier
// live run to end for kNewerQuestion; once end_chat_runs(kClosing) was
// called, a new run starts stopped. Thread-safe; not copyable.
class ChatRun {
 public:
  ChatRun();
  ~ChatRun();
  ChatRun(const ChatRun&) = delete;
  ChatRun& operator=(const ChatRun&) = delete;

  const ChatStop& stop() const { return *stop_; }

 private:
  std::shared_ptr<ChatStop> stop_;
};

// Asks every live run to end for `reason`; kClosing also stops every run
// started later. Returns at once: the runs end at their next check.
void end_chat_runs(ChatStopReason reason);

// A loaded model and the mapped file its weights may point into.
struct LoadedLlm {
  tensor::GgufFile file;
  LlmModel model;
};

// The kept model, held by one run for its whole answer: no other run uses
// it meanwhile. The model reads the run's stop flag between layers while
// leased. Movable, not copyable.
class LlmLease {
 public:
  LlmLease(LlmLease&&) noexcept = default;
  LlmLease& operator=(LlmLease&&) noexcept = default;
  ~LlmLease();

  LlmModel& model() { return loaded_->model; }
  // Whether the model was kept from an earlier run rather than loaded now.
  bool reused() const { return reused_; }

 private:
  friend std::expected<LlmLease, std::string> lease_llm(const std::string&, LlmArch, const ChatStop&,
                                                        const std::function<std::expected<LoadedLlm, std::string>()>&);
  LlmLease(std::unique_lock<std::timed_mutex> lock, std::shared_ptr<LoadedLlm> loaded, bool reused);

  std::unique_lock<std::timed_mutex> lock_;
  std::shared_ptr<LoadedLlm> loaded_;
  bool reused_ = false;
};

// Waits until no other run holds the model (giving up with the stop text
// once `stop` is set), then leases the model of `path` read as `arch`: the
// kept one when it came from the same file (path, size and modification
// time unchanged), else the one `load` makes, after the kept one was freed.
// A failed load keeps nothing; its error is returned unchanged.
std::expected<LlmLease, std::string> lease_llm(const std::string& path, LlmArch arch, const ChatStop& stop,
                                               const std::function<std::expected<LoadedLlm, std::string>()>& load);

// Frees the kept model once no run holds it.
void forget_kept_llm();

}  // namespace qiro::chat
