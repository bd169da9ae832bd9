#include "qiro/hub/progress.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <deque>
#include <mutex>

#include "qiro/hub/cache.h"

namespace qiro::hub {

namespace {

using Clock = std::chrono::steady_clock;

// The rate is measured over about this long; a stall longer than it reads 0.
constexpr auto kRateWindow = std::chrono::seconds(3);
// A rate over less than this would be noise (the first pieces' arrival
// times); until then it reads 0.
constexpr auto kRateLeast = std::chrono::seconds(1);
// Samples of the count are kept this far apart, and enough of them to reach
// past the window.
constexpr auto kSampleSpacing = std::chrono::milliseconds(250);
constexpr std::size_t kSamples = 24;

constexpr std::string_view kIncomplete = ".incomplete";

}  // namespace

namespace detail {

struct DownloadTracker::State {
  std::string cache_dir, repo_id, path, etag;
  std::uint64_t total = 0;
  // Bytes of the file before this transfer's first byte (0 once the host
  // ignored the range), and the transfer's bytes.
  std::atomic<std::uint64_t> base{0};
  std::shared_ptr<std::atomic<std::uint64_t>> received = std::make_shared<std::atomic<std::uint64_t>>(0);

  struct Sample {
    Clock::time_point at;
    std::uint64_t done;
  };
  // Kept by the readers: the count as they saw it, and when it last grew.
  std::mutex mutex;
  std::uint64_t seen = 0;
  Clock::time_point arrived;
  std::deque<Sample> samples;

  DownloadSnapshot snapshot(Clock::time_point now) {
    const std::uint64_t done = base.load(std::memory_order_relaxed) + received->load(std::memory_order_relaxed);
    std::lock_guard lock(mutex);
    if (done < seen) samples.clear();
    if (done != seen) arrived = now;
    seen = done;
    if (samples.empty() || now - samples.back().at >= kSampleSpacing) {
      samples.push_back({now, done});
      if (samples.size() > kSamples) samples.pop_front();
    }
    DownloadSnapshot s{.repo_id = repo_id, .path = path, .etag = etag, .done = done, .total = total};
    s.idle = std::chrono::duration_cast<std::chrono::milliseconds>(now - arrived);
    // From the newest sample at least a window old (or the oldest there is)
    // to now, so that a stall pulls the rate down as it goes on.
    const Sample* from = &samples.front();
    for (const auto& sample : samples) {
      if (now - sample.at < kRateWindow) break;
      from = &sample;
    }
    if (now - from->at >= kRateLeast && done >= from->done) {
      s.rate = static_cast<double>(done - from->done) / std::chrono::duration<double>(now - from->at).count();
    }
    return s;
  }
};

}  // namespace detail

namespace {

struct Registry {
  std::mutex mutex;
  std::vector<std::shared_ptr<detail::DownloadTracker::State>> running;
};

Registry& registry() {
  static Registry* r = new Registry();
  return *r;
}

}  // namespace

namespace detail {

DownloadTracker::DownloadTracker(std::string cache_dir, std::string repo_id, std::string path, std::string etag,
                                 std::uint64_t total, std::uint64_t done)
    : state_(std::make_shared<State>()) {
  state_->cache_dir = std::move(cache_dir);
  state_->repo_id = std::move(repo_id);
  state_->path = std::move(path);
  state_->etag = std::move(etag);
  state_->total = total;
  state_->base = done;
  state_->seen = done;
  state_->arrived = Clock::now();
  state_->samples.push_back({state_->arrived, done});
  std::lock_guard lock(registry().mutex);
  registry().running.push_back(state_);
}

DownloadTracker::~DownloadTracker() {
  std::lock_guard lock(registry().mutex);
  std::erase(registry().running, state_);
}

std::shared_ptr<std::atomic<std::uint64_t>> DownloadTracker::received() const { return state_->received; }

void DownloadTracker::start_over() { state_->base = 0; }

}  // namespace detail

namespace {

std::vector<DownloadSnapshot> snapshots(std::string_view cache_dir, const std::string_view* repo_id) {
  std::vector<std::shared_ptr<detail::DownloadTracker::State>> found;
  {
    std::lock_guard lock(registry().mutex);
    for (const auto& state : registry().running) {
      if (state->cache_dir == cache_dir && (repo_id == nullptr || state->repo_id == *repo_id)) found.push_back(state);
    }
  }
  const auto now = Clock::now();
  std::vector<DownloadSnapshot> out;
  out.reserve(found.size());
  for (const auto& state : found) out.push_back(state->snapshot(now));
  return out;
}

}  // namespace

std::vector<DownloadSnapshot> running_downloads(std::string_view cache_dir, std::string_view repo_id) {
  return snapshots(cache_dir, &repo_id);
}

std::vector<DownloadSnapshot> running_downloads(std::string_view cache_dir) { return snapshots(cache_dir, nullptr); }

std::vector<PartialBlob> partial_blobs_in(const std::string& repo_folder) {
  std::vector<PartialBlob> out;
  const std::string blobs = repo_folder + "/blobs";
  DIR* dir = ::opendir(blobs.c_str());
  if (dir == nullptr) return out;
  while (const dirent* entry = ::readdir(dir)) {
    std::string_view name = entry->d_name;
    if (!name.ends_with(kIncomplete)) continue;
    std::string_view etag = name.substr(0, name.size() - kIncomplete.size());
    if (!is_valid_etag(etag)) continue;
    struct stat st;
    if (::fstatat(::dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    out.push_back({std::string(etag), static_cast<std::uint64_t>(st.st_size)});
  }
  ::closedir(dir);
  std::sort(out.begin(), out.end(), [](const PartialBlob& a, const PartialBlob& b) { return a.etag < b.etag; });
  return out;
}

std::vector<PartialBlob> partial_blobs(const std::string& cache_dir, std::string_view repo_id) {
  if (!is_valid_repo_id(repo_id)) return {};
  return partial_blobs_in(repo_dir(cache_dir, repo_id));
}

}  // namespace qiro::hub
