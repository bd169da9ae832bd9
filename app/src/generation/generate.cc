/*
 * Turns a render request into a queued record with an output path of its own. generate works out
 * the label, new_output_path builds a dated name from that same label and claims it, and the
 * record is stored with its run fields reset. Claims sit in one table shared by the whole process
 * behind a mutex, so parallel callers get different paths before any file is written.
 */
#include "generation/generate.h"

#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <deque>
#include <mutex>
#include <unordered_set>

#include <fmt/format.h>

#include "lib/console.h"
#include "qiro/core/files/file_names.h"
#include "qiro/core/queue_db.h"

namespace qiro::app {

std::string render_model_label(const std::optional<std::string>& pos, const std::optional<std::string>& pipeline) {
  std::string label;
  if (pipeline && pipeline->size() > 4 && pipeline->starts_with("COMFY")) {
    label = "comfyui";
  } else if (pos) {
    label = *pos;
  }
  // Text of spaces alone has no first non-space, so all of it goes and the label is empty; "  a
  // cat" loses 2 characters. Tabs and line breaks stay.
  label.erase(0, label.find_first_not_of(' ') == std::string::npos ? label.size() : label.find_first_not_of(' '));
  return label;
}

std::string_view output_extension(const std::optional<std::string>& pipeline) {
  if (!pipeline) return "png";
  std::string lower = *pipeline;
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c); });
  return (lower.find("wan") != std::string::npos || lower.find("ltx") != std::string::npos) ? "mp4" : "png";
}

std::string raw_output_name(std::string_view date, std::string_view label, std::string_view extension) {
  return fmt::format("{}_{}.{}", date, files::truncate_chars(label, 64), extension);
}

std::string local_date_text(std::chrono::system_clock::time_point t) {
  const time_t seconds = std::chrono::system_clock::to_time_t(t);
  struct tm local {};
  localtime_r(&seconds, &local);
  char text[64];
  const size_t n = strftime(text, sizeof text, "%Y-%m-%d_%H_%M_%S", &local);
  return std::string(text, n);
}

json::DateTime utc_datetime(std::chrono::system_clock::time_point t) {
  const auto since = t.time_since_epoch();
  // Rounding down keeps nanos from going negative before 1970: -0.25 s becomes seconds -1 and
  // nanos 750000000.
  auto seconds = std::chrono::floor<std::chrono::seconds>(since);
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since - seconds);
  return json::DateTime{.seconds = seconds.count(), .nanos = static_cast<uint32_t>(nanos.count())};
}

json::DateTime now_utc() { return utc_datetime(std::chrono::system_clock::now()); }

namespace {

// Names handed out lately. A name carries its second, so a name from more
// than a minute ago cannot come again unless the clock goes back, and then
// its file most likely exists.
class ClaimedNames {
 public:
  bool claim(const std::string& path) {
    // One lock spans the test and the insert; otherwise two callers could both find the same name
    // free.
    std::lock_guard lock(mutex_);
    const auto now = std::chrono::steady_clock::now();
    // Entries are added in time order, so the first young one ends the sweep.
    while (!order_.empty() && now - order_.front().second > std::chrono::minutes(1)) {
      names_.erase(order_.front().first);
      order_.pop_front();
    }
    struct stat st;
    // lstat looks at a link itself, so a dangling link also counts as taken.
    if (names_.contains(path) || ::lstat(path.c_str(), &st) == 0) return false;
    names_.insert(path);
    order_.emplace_back(path, now);
    return true;
  }

 private:
  std::mutex mutex_;
  std::unordered_set<std::string> names_;
  std::deque<std::pair<std::string, std::chrono::steady_clock::time_point>> order_;
};

ClaimedNames& claimed_names() {
  static ClaimedNames names;
  return names;
}

}  // namespace

std::string claim_output_path(const std::string& path) {
  if (claimed_names().claim(path)) return path;
  const size_t slash = path.rfind('/');
  const size_t dot = path.rfind('.');
  // A dot in a folder name or right after the last slash begins no extension: in "/a.b/c" the dot
  // is at 2 and the slash at 4, so the number goes at the end, "/a.b/c (2)".
  const bool has_ext = dot != std::string::npos && (slash == std::string::npos || dot > slash + 1);
  const std::string stem = has_ext ? path.substr(0, dot) : path;
  const std::string ext = has_ext ? path.substr(dot) : std::string();
  for (uint64_t n = 2;; ++n) {
    std::string candidate = fmt::format("{} ({}){}", stem, n, ext);
    if (claimed_names().claim(candidate)) return candidate;
  }
}

std::string new_output_path(const std::string& data_root, const core::RenderModelV3& render) {
  const std::string label = render_model_label(render.pos, render.pipeline);
  const std::string date = local_date_text(std::chrono::system_clock::now());
  say("date " + date);
  const std::string name = raw_output_name(date, label, output_extension(render.pipeline));
  say("file_name " + name);
  // Only the name is made safe, since the folder part needs its slashes. That comes before the
  // claim, so the path claimed is the very one stored.
  return claim_output_path(data_root + "/renders/" + files::safe_file_name(name));
}

std::expected<std::string, std::string> generate(vask::Database& queue_db, const std::string& data_root,
                                                 core::RenderModelV3 render) {
  say("render " + core::render_model_v3_debug(render));
  say("add render");
  std::string label = render_model_label(render.pos, render.pipeline);
  const std::string path = new_output_path(data_root, render);

  render.notes.reset();
  render.created = now_utc();
  render.started.reset();
  render.finished.reset();
  render.step = 0;
  render.pos = std::move(label);
  render.filename = path;
  auto stored = core::queue_create_render(queue_db, std::move(render));
  // After a failed store the path stays claimed; a later claim drops it once a minute has passed.
  if (!stored) return std::unexpected(stored.error().message);
  return path;
}

}  // namespace qiro::app
