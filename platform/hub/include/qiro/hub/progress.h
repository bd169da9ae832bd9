#pragma once
// How far the hub's file downloads have got: those this process runs now
// (bytes received, rate, time since bytes last arrived) and the partial
// files that interrupted downloads left in the cache, which the next
// download of the same file resumes. Reading costs no network request; the
// downloads themselves only add to a counter as bytes arrive.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace qiro::hub {

// One running download, as seen at one moment.
struct DownloadSnapshot {
  std::string repo_id;
  std::string path;  // inside the repository
  std::string etag;
  std::uint64_t done = 0;   // bytes of the file received so far (resumed bytes included)
  std::uint64_t total = 0;  // the file's size on the hub
  // Bytes per second over the last few seconds; 0 in the first second, and
  // falls to 0 during a stall.
  double rate = 0;
  // Since bytes last arrived (or since the download started, before any).
  std::chrono::milliseconds idle{0};
};

// The downloads of `repo_id` into `cache_dir` that this process runs now,
// in the order they started. Thread-safe.
std::vector<DownloadSnapshot> running_downloads(std::string_view cache_dir, std::string_view repo_id);
// The same for every repository of `cache_dir`.
std::vector<DownloadSnapshot> running_downloads(std::string_view cache_dir);

// A file of the cache's "blobs" folder that a download has not finished:
// "<etag>.incomplete" and the bytes it holds.
struct PartialBlob {
  std::string etag;
  std::uint64_t size = 0;
  bool operator==(const PartialBlob&) const = default;
};

// The partial files of the repository `repo_id` (a valid id) in
// `cache_dir`, sorted by etag; empty when there are none or the folder
// cannot be read.
std::vector<PartialBlob> partial_blobs(const std::string& cache_dir, std::string_view repo_id);

// The same for a repository folder given by its path.
std::vector<PartialBlob> partial_blobs_in(const std::string& repo_folder);

namespace detail {

// A download's entry in the registry read above, from its start to its end
// (the destructor removes it). The transfer adds the bytes it receives to
// `received()` (net::Request::received), so the download itself does no
// work for it; rate and stalls are measured when the registry is read.
class DownloadTracker {
 public:
  // `done` bytes of the file are there already (resumed from).
  DownloadTracker(std::string cache_dir, std::string repo_id, std::string path, std::string etag,
                  std::uint64_t total, std::uint64_t done);
  ~DownloadTracker();
  DownloadTracker(const DownloadTracker&) = delete;
  DownloadTracker& operator=(const DownloadTracker&) = delete;

  // The counter for the transfer's request.
  std::shared_ptr<std::atomic<std::uint64_t>> received() const;
  // The host ignored the range: the file starts over, and what is received
  // counts from 0.
  void start_over();

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace detail

}  // namespace qiro::hub
