/*
 * Keeps one process-wide table of running media requests, watches their release and the signed-in
 * account, and cleans file names. Registering an id puts a sender in the table and gives the
 * caller a receiver, and both hold the same cancel cell. Cancelling sets the cell, drops the entry
 * with its preview folder and remembers the id for a while, so that a late registration is
 * refused. The watchers are polling loops that look at the cell or at the stored key and sleep in
 * between. The name functions share one cleaning routine and work on UTF-8 bytes without splitting
 * a character.
 */
#include "huggingface/media_requests.h"

#include <atomic>
#include <cctype>
#include <filesystem>
#include <map>
#include <mutex>
#include <random>


#include "qiro/core/queue_db.h"
#include "qiro/os/utf8.h"
#include "qiro/os/white_space.h"

namespace qiro::app {

namespace {

using Clock = std::chrono::steady_clock;

}  // namespace

TempFolder& TempFolder::operator=(TempFolder&& o) noexcept {
  if (this != &o) {
    // The old path moves into a local whose destructor deletes that folder at the end of this
    // block, after the new path is in place. Without the self check above, assigning a folder to
    // itself would delete it.
    TempFolder old(std::move(*this));
    path_ = std::exchange(o.path_, {});
  }
  return *this;
}

TempFolder::~TempFolder() {
  // A moved-from folder has an empty path and owns nothing, so only the last holder deletes.
  if (path_.empty()) return;
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

// Held by shared_ptr from both sides, so a receiver can still read the outcome after the registry
// entry is gone. The mutex guards the other three members.
struct CancelState {
  std::mutex mutex;
  bool value = false;
  bool closed = false;
  // Counts the calls of set(), so a receiver notices a set even when the value stays the same.
  uint64_t version = 0;
};

namespace {

// The sending side, owned by the registry entry; dropping it wakes the
// receiver.
class CancelSender {
 public:
  explicit CancelSender(std::shared_ptr<CancelState> state) : state_(std::move(state)) {}
  CancelSender(CancelSender&&) noexcept = default;
  CancelSender& operator=(CancelSender&&) noexcept = default;
  ~CancelSender() {
    // A moved-from sender has no state and must not close the cell its successor still serves.
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    state_->closed = true;
  }
  void set(bool v) {
    std::lock_guard lock(state_->mutex);
    state_->value = v;
    ++state_->version;
  }

 private:
  std::shared_ptr<CancelState> state_;
};

// Members are destroyed in reverse order: the preview folder is deleted first, then the sender
// closes the cell. A receiver that sees the cell closed can rely on the deletion having been
// tried.
struct MediaRequest {
  CancelSender cancel;
  std::optional<TempFolder> preview_dir;
};

// Where both mutexes are held at once, active_mutex is taken first; keep that order, or two
// threads can deadlock.
struct Registry {
  std::mutex active_mutex;
  std::map<std::string, MediaRequest> active;
  std::mutex cancelled_mutex;
  std::map<std::string, Clock::time_point> cancelled;
};

Registry& registry() {
  static Registry r;
  return r;
}

}  // namespace

std::optional<bool> CancelReceiver::poll() {
  std::lock_guard lock(state_->mutex);
  // The version is tested before closed because a cancel sets the value and drops the sender in
  // quick succession. After set(true) the version is 1 and seen_ is 0, so the first poll answers
  // true and later ones answer false.
  if (state_->version != seen_) {
    seen_ = state_->version;
    return true;
  }
  if (state_->closed) return false;
  return std::nullopt;
}

runtime::Task<bool> CancelReceiver::changed() {
  // Polled: the cell is written from any thread and read by one task, and a
  // short sleep keeps the wake-up within a few milliseconds without a
  // cross-thread timer.
  for (;;) {
    if (auto v = poll()) co_return *v;
    co_await runtime::sleep_for(kCancelPoll);
  }
}

bool CancelReceiver::value() const {
  std::lock_guard lock(state_->mutex);
  return state_->value;
}

std::expected<CancelReceiver, std::string> register_media_request(const std::string& id) {
  auto& r = registry();
  const std::string refused = "Media request canceled or limit reached";
  std::lock_guard active(r.active_mutex);
  if (r.active.size() >= kMaxActiveMediaRequests || r.active.contains(id)) return std::unexpected(refused);
  {
    // Checked with active_mutex still held, so no other registration can take the last slot or the
    // same id between the tests and the emplace.
    std::lock_guard cancelled(r.cancelled_mutex);
    if (r.cancelled.contains(id)) return std::unexpected(refused);
  }
  auto state = std::make_shared<CancelState>();
  r.active.emplace(id, MediaRequest{CancelSender(state), std::nullopt});
  return CancelReceiver(state);
}

void cancel_media_request(const std::string& id) {
  auto& r = registry();
  std::optional<MediaRequest> dropped;
  {
    std::lock_guard active(r.active_mutex);
    if (auto it = r.active.find(id); it != r.active.end()) {
      it->second.cancel.set(true);
      dropped.emplace(std::move(it->second));
      r.active.erase(it);
      // The entry (its sender and preview folder) goes while the lock is
      // held, as the registry promises.
      dropped.reset();
    }
  }
  std::lock_guard cancelled(r.cancelled_mutex);
  auto now = Clock::now();
  // Ages are cut to whole seconds, so an id cancelled 29.9 seconds ago counts as 29 and stays.
  // Purging here, before the size test, makes room for the new id.
  std::erase_if(r.cancelled, [&](const auto& e) {
    return std::chrono::duration_cast<std::chrono::seconds>(now - e.second) >= kCancelMemory;
  });
  if (r.cancelled.size() < kMaxCancelledMediaRequests || r.cancelled.contains(id)) r.cancelled[id] = now;
}

std::expected<void, std::string> attach_preview_dir(const std::string& id, TempFolder dir) {
  auto& r = registry();
  std::lock_guard active(r.active_mutex);
  auto it = r.active.find(id);
  if (it == r.active.end()) {
    // Moved into a local so that the folder is deleted before the error is returned.
    TempFolder gone(std::move(dir));
    return std::unexpected("Media canceled");
  }
  // The held folder is removed with all its contents, so the new one must not be the same folder
  // or lie inside it.
  it->second.preview_dir.reset();
  it->second.preview_dir.emplace(std::move(dir));
  return {};
}

void reset_media_requests_for_testing() {
  auto& r = registry();
  {
    std::lock_guard active(r.active_mutex);
    // Drops the senders without setting them, so waiting receivers answer false instead of true.
    r.active.clear();
  }
  std::lock_guard cancelled(r.cancelled_mutex);
  r.cancelled.clear();
}

bool account_unchanged(vask::Database& system_db, const operations::ApiConfiguration& captured) {
  // Only the key counts: a prefix is not part of the account, and a missing
  // key is the empty one (nobody signed in).
  auto stored = core::settings_get(system_db);
  if (!stored) return false;
  const std::string captured_key = captured.api_key ? captured.api_key->key : std::string();
  return stored->tovanel_settings.api_key == captured_key;
}

runtime::Task<void> watch_account_change(std::shared_ptr<vask::Database> system_db, operations::ApiConfiguration captured) {
  while (account_unchanged(*system_db, captured)) co_await runtime::sleep_for(std::chrono::milliseconds(100));
}

runtime::Task<void> watch_preview_release(CancelReceiver receiver, std::string id,
                                          std::shared_ptr<vask::Database> system_db, operations::ApiConfiguration captured) {
  // Both waits in one loop: the release is looked at every few
  // milliseconds, the account every 100 ms.
  auto next_account_check = Clock::now();
  for (;;) {
    // Either answer, cancelled or sender gone, ends the watch. Looking here first keeps a request
    // that is already released from being cancelled again over an account change.
    if (receiver.poll()) co_return;
    if (Clock::now() >= next_account_check) {
      if (!account_unchanged(*system_db, captured)) {
        cancel_media_request(id);
        co_return;
      }
      next_account_check = Clock::now() + std::chrono::milliseconds(100);
    }
    co_await runtime::sleep_for(kCancelPoll);
  }
}

// --- file names ---------------------------------------------------------------

namespace {

// Stores in len how many bytes the character at i takes: 2 for the C2 pairs below, otherwise 1.
bool is_forbidden(std::string_view text, size_t i, size_t* len) {
  unsigned char c = static_cast<unsigned char>(text[i]);
  *len = 1;
  if (c < 0x20) return true;
  switch (c) {
    case '/': case '?': case '<': case '>': case '\\': case ':': case '*': case '|': case '"': return true;
    default: break;
  }
  // U+0080 to U+009F are C2 80 to C2 9F.
  if (c == 0xC2 && i + 1 < text.size()) {
    unsigned char d = static_cast<unsigned char>(text[i + 1]);
    if (d >= 0x80 && d <= 0x9F) {
      *len = 2;
      return true;
    }
  }
  return false;
}

std::string remove_forbidden(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size();) {
    size_t len;
    if (is_forbidden(text, i, &len)) {
      i += len;
    } else {
      out.push_back(text[i]);
      ++i;
    }
  }
  return out;
}

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  // The search resumes after the inserted text, so a replacement that contains `from` is not
  // replaced again. `from` must not be empty, or the loop never ends.
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

bool is_reserved_device_name(std::string_view name) {
  // Only the part before the first dot counts, in any case: "NUL.tar.gz" is reserved through
  // "nul", while "com10" has five characters and passes.
  auto dot = name.find('.');
  std::string base(name.substr(0, dot));
  for (auto& c : base) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (base == "con" || base == "prn" || base == "aux" || base == "nul") return true;
  if (base.size() == 4 && (base.starts_with("com") || base.starts_with("lpt")) && base[3] >= '0' && base[3] <= '9') {
    return true;
  }
  return false;
}

// Steps shared by the stem of safe_file_name and the header's file name:
// forbidden characters, dots only, reserved names, trailing dots and
// spaces, the 255-byte cut.
std::string clean_name(std::string text) {
  text = remove_forbidden(text);
  if (!text.empty() && text.find_first_not_of('.') == std::string::npos) text.clear();
  if (is_reserved_device_name(text)) text.clear();
  while (!text.empty() && (text.back() == '.' || text.back() == ' ')) text.pop_back();
  if (text.size() >= 256) {
    // Steps back from byte 255 to the start of a character. If a three-byte character fills bytes
    // 254 to 256, byte 255 is a continuation byte and the cut falls at 254.
    size_t cut = 255;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    text.resize(cut);
  }
  return text;
}

}  // namespace

std::string safe_file_name(std::string_view name) {
  // The last component of the path, '/' and '\' both separating.
  std::string_view last;
  size_t start = 0;
  for (;;) {
    size_t sep = name.find_first_of("/\\", start);
    auto part = name.substr(start, sep == std::string_view::npos ? std::string_view::npos : sep - start);
    // Empty and "." parts are passed over, so "a/b/./" gives "b".
    if (!part.empty() && part != ".") last = part;
    if (sep == std::string_view::npos) break;
    start = sep + 1;
  }
  std::string_view stem = last, extension;
  bool has_extension = false;
  if (last == "..") {
    stem = {};
  } else if (auto dot = last.rfind('.'); dot != std::string_view::npos && dot != 0) {
    // The last dot splits the name, and a leading dot does not count: ".profile" is all stem and
    // ends as "_profile". As a full trace, "dir/my, file.v2.tar" has the stem "my, file.v2" and
    // gives "my__file_v2.tar".
    stem = last.substr(0, dot);
    extension = last.substr(dot + 1);
    has_extension = true;
  }
  std::string s = os::is_valid_utf8(stem) ? std::string(stem) : std::string();
  std::string e = has_extension && os::is_valid_utf8(extension) ? std::string(extension) : std::string();

  // Trimmed before the replacements, so spaces at the ends vanish instead of becoming underscores.
  s = std::string(os::trim_white_space(s));
  s = replace_all(std::move(s), "\xE2\x80\xAF", "_");
  s = replace_all(std::move(s), " ", "_");
  s = clean_name(std::move(s));
  // Done after clean_name, which needs the real dots to find reserved names and trailing dots: the
  // stem "a.." becomes "a", not "a__".
  for (auto& c : s) {
    if (c == ',' || c == '.') c = '_';
  }
  e = remove_forbidden(e);
  // A cleared stem keeps its extension, so "con.txt" gives ".txt".
  return e.empty() ? s : s + "." + e;
}

std::string truncate_chars(std::string text, std::size_t n) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Continuation bytes are not counted, so the cut falls where character n + 1 starts: "aéb"
    // with n = 2 is cut at byte 3 and gives "aé".
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
    if (count == n) {
      text.resize(i);
      return text;
    }
    ++count;
  }
  return text;
}

std::optional<std::string> content_disposition_filename_regex(std::string_view value) {
  // filename\s*=\s*(?:"((?:[^"\\]|\\.)*)"|([^;\s]+)), first match.
  auto skip_space = [&](size_t i) {
    while (i < value.size()) {
      size_t n = os::white_space_at(value, i);
      if (n == 0) break;
      i += n;
    }
    return i;
  };
  for (size_t at = value.find("filename"); at != std::string_view::npos; at = value.find("filename", at + 1)) {
    size_t i = skip_space(at + 8);
    // In "filename*=" a star follows the word, so that parameter is passed over and the search
    // goes on to a plain one.
    if (i >= value.size() || value[i] != '=') continue;
    i = skip_space(i + 1);
    std::optional<std::string> raw;
    if (i < value.size() && value[i] == '"') {
      size_t j = i + 1;
      while (j < value.size() && value[j] != '"') {
        if (value[j] == '\\') {
          // An escape with nothing after it, or with a line feed, spoils the quoted form; j then
          // rests on the backslash and raw stays empty.
          if (j + 1 >= value.size() || value[j + 1] == '\n') break;
          ++j;
        }
        ++j;
      }
      if (j < value.size() && value[j] == '"') raw = std::string(value.substr(i + 1, j - i - 1));
    }
    // An unclosed quote is read again as a bare value, its quote included: `"my file` yields
    // `"my`, and clean_name drops the quote. A closed empty pair does set raw, so the answer is an
    // empty name, not nullopt.
    if (!raw) {
      size_t j = i;
      while (j < value.size() && value[j] != ';' && os::white_space_at(value, j) == 0) ++j;
      if (j == i) continue;
      raw = std::string(value.substr(i, j - i));
    }
    std::string name;
    for (size_t k = 0; k < raw->size(); ++k) {
      if ((*raw)[k] == '\\') {
        // Undoes escapes in quoted and bare values alike; a lone backslash at the end is dropped.
        if (k + 1 < raw->size()) name.push_back((*raw)[++k]);
        continue;
      }
      name.push_back((*raw)[k]);
    }
    name = replace_all(std::move(name), "\xE2\x80\xAF", " ");
    return clean_name(std::move(name));
  }
  return std::nullopt;
}

}  // namespace qiro::app
