/*
 * Names for error kinds, case-insensitive header lookup and checking, and a cancellation token for
 * the HTTP code. The token keeps its flag and callbacks in one mutex-guarded state, held by
 * shared_ptr. Cancelling sets the flag for good and runs the registered callbacks once, while
 * dropping a registration takes its callback out again.
 */
#include "qiro/net/common.h"

#include <map>
#include <mutex>

namespace qiro::net {

std::string_view error_kind_name(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::kInvalidUrl: return "invalid_url";
    case ErrorKind::kInvalidHeader: return "invalid_header";
    case ErrorKind::kInvalidRequest: return "invalid_request";
    case ErrorKind::kResolve: return "resolve";
    case ErrorKind::kConnect: return "connect";
    case ErrorKind::kTls: return "tls";
    case ErrorKind::kTimeout: return "timeout";
    case ErrorKind::kCancelled: return "cancelled";
    case ErrorKind::kConnectionClosed: return "connection_closed";
    case ErrorKind::kProtocol: return "protocol";
    case ErrorKind::kRedirectRefused: return "redirect_refused";
    case ErrorKind::kTooManyRedirects: return "too_many_redirects";
    case ErrorKind::kBodyTooLarge: return "body_too_large";
    case ErrorKind::kIncompleteBody: return "incomplete_body";
    case ErrorKind::kIo: return "io";
  }
  return "unknown";
}

bool header_name_equal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::optional<std::string> find_header(const Headers& headers, std::string_view name) {
  for (const auto& h : headers) {
    if (header_name_equal(h.name, name)) return h.value;
  }
  return std::nullopt;
}

// Returns why a header is refused, or nullopt when it is acceptable. Control bytes other than tab
// are refused, so a CR or LF in a value cannot start another header line. With a signed char,
// bytes from 128 up would be negative and refused as below 32.
std::optional<std::string> check_header(std::string_view name, std::string_view value) {
  static constexpr std::string_view kTokenSymbols = "!#$%&'*+-.^_`|~";
  if (name.empty()) return "empty header name";
  for (unsigned char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              kTokenSymbols.find(static_cast<char>(c)) != std::string_view::npos;
    if (!ok) return "invalid header name";
  }
  for (unsigned char c : value) {
    if ((c < 32 && c != '\t') || c == 127) return "invalid header value for " + std::string(name);
  }
  return std::nullopt;
}

struct CancelToken::State {
  std::mutex mutex;
  bool cancelled = false;
  std::uint64_t next_id = 0;
  std::map<std::uint64_t, std::function<void()>> callbacks;
};

CancelToken::CancelToken() : state_(std::make_shared<State>()) {}

void CancelToken::cancel() const {
  std::map<std::uint64_t, std::function<void()>> callbacks;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->cancelled) return;
    state_->cancelled = true;
    // Taken out under the lock but run after it is released, so a callback may use the token
    // without deadlocking on the mutex. A registration dropped after this point no longer stops
    // its callback.
    callbacks.swap(state_->callbacks);
  }
  for (auto& [id, fn] : callbacks) fn();
}

bool CancelToken::cancelled() const {
  std::lock_guard lock(state_->mutex);
  return state_->cancelled;
}

CancelToken::Registration CancelToken::on_cancel(std::function<void()> fn) const {
  std::uint64_t id;
  {
    std::unique_lock lock(state_->mutex);
    if (state_->cancelled) {
      lock.unlock();
      fn();
      return nullptr;
    }
    id = state_->next_id++;
    state_->callbacks.emplace(id, std::move(fn));
  }
  std::weak_ptr<State> weak = state_;
  // The pointer is null but still owns the deleter, which removes the callback when the last copy
  // goes. A live registration therefore also tests false.
  return std::shared_ptr<void>(nullptr, [weak, id](void*) {
    if (auto state = weak.lock()) {
      std::lock_guard lock(state->mutex);
      state->callbacks.erase(id);
    }
  });
}

}  // namespace qiro::net
