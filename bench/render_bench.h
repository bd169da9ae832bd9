#pragma once
// Whole renders of the native pipelines as a user's render runs them: the
// real-size random-weight files in a hub cache under the repository ids
// and file names the pipeline fetches, one queued record in a fresh home,
// and the real qiro binary started headless on it. Its progress lines,
// stamped as they arrive, give the phases; its anonymous memory is sampled
// from /proc while it runs.
//
// The weight files are written as a stream (one tensor at a time, its
// values drawn on several threads), since a real-size model does not fit
// in memory twice. Their values are uniform with the spread of the test
// models' random weights (norm scales near 1, other vectors near 0,
// matrices with standard deviation 1/√fan_in): the speed of the kernels
// does not depend on the values.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <span>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "child_run.h"
#include "generation/generate.h"
#include "qiro/base/try.h"
#include "qiro/core/queue_db.h"
#include "qiro/os/process.h"
#include "qiro/testing/hub_cache.h"
#include "qiro/tensor/gguf.h"
#include "qiro/tensor/ops.h"
#include "vask/database.h"

namespace qiro::bench {

namespace fs = std::filesystem;
using tensor::DType;

// Where the real-size files go: $QIRO_BENCH_DIR, else /tmp.
inline fs::path bench_root() {
  const char* root = std::getenv("QIRO_BENCH_DIR");
  return fs::path(root ? root : "/tmp");
}

// --- random weight files --------------------------------------------------------

struct WeightSpec {
  std::string name;
  tensor::Dims shape;
  DType dtype;
};

inline uint64_t mix64(uint64_t z) {
  z += 0x9e3779b97f4a7c15ull;
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
  return z ^ (z >> 31);
}

inline uint64_t name_key(const std::string& name, uint64_t seed) {
  uint64_t h = 1469598103934665603ull ^ seed;
  for (unsigned char c : name) h = (h ^ c) * 1099511628211ull;
  return h;
}

// The stored bytes of rows [row0, row0 + rows) of `spec`.
inline tensor::Result<std::vector<std::byte>> random_rows(const WeightSpec& spec, int64_t row0, int64_t rows,
                                                          uint64_t seed) {
  const int64_t count = tensor::element_count(spec.shape);
  const int64_t all_rows = spec.shape.empty() ? 1 : spec.shape[0];
  const int64_t row = all_rows > 0 ? count / all_rows : 0;
  double centre = 0, spread = 0;
  if (spec.shape.size() == 1) {
    const bool scale = (spec.name.ends_with(".weight") || spec.name.ends_with(".gamma")) &&
                       spec.name.find("norm") != std::string::npos;
    centre = scale ? 1.0 : 0.0;
    spread = 0.05;
  } else {
    spread = 1.0 / std::sqrt(double(std::max<int64_t>(row, 1)));
  }
  const double half_width = spread * std::sqrt(3.0);  // a uniform draw of that deviation
  const uint64_t key = name_key(spec.name, seed);
  std::vector<float> values(size_t(rows * row));
  const uint64_t first = uint64_t(row0 * row);
  for (size_t i = 0; i < values.size(); ++i) {
    const double u = double(mix64(key ^ (first + i) * 0xd1b54a32d192ed03ull) >> 11) * 0x1.0p-53;
    values[i] = float(centre + half_width * (2.0 * u - 1.0));
  }
  tensor::Dims shape = spec.shape;
  if (!shape.empty()) shape[0] = rows;
  QIRO_TRY(t, tensor::from_vector<float>(std::span<const float>(values), shape));
  QIRO_TRY(stored, tensor::to_dtype(t, spec.dtype));
  const tensor::Tensor c = tensor::contiguous(stored);
  std::vector<std::byte> out(size_t(c.nbytes()));
  std::memcpy(out.data(), c.raw(), out.size());
  return out;
}

inline int64_t stored_bytes(const WeightSpec& s) {
  return tensor::storage_bytes(s.dtype, tensor::element_count(s.shape));
}

// Appends the bytes of every tensor of `specs` to `out` in order, each
// followed by `pad` zero bytes up to a multiple of `align`; the chunks of
// a tensor are drawn on `threads` threads.
inline tensor::Result<void> write_random_data(std::FILE* out, const std::vector<WeightSpec>& specs, uint64_t seed,
                                              int threads, int64_t align) {
  static const std::byte zeros[64] = {};
  for (const WeightSpec& spec : specs) {
    const int64_t count = tensor::element_count(spec.shape);
    const int64_t rows = spec.shape.empty() ? 1 : spec.shape[0];
    const int64_t row = rows > 0 ? count / rows : 0;
    const int64_t chunk_rows = std::max<int64_t>(1, (int64_t(4) << 20) / std::max<int64_t>(row, 1));
    for (int64_t r0 = 0; r0 < rows; r0 += chunk_rows * threads) {
      std::vector<tensor::Result<std::vector<std::byte>>> parts(static_cast<size_t>(threads));
      std::vector<std::thread> workers;
      for (int k = 0; k < threads; ++k) {
        const int64_t from = r0 + k * chunk_rows, n = std::min(chunk_rows, rows - from);
        if (n <= 0) break;
        workers.emplace_back([&, k, from, n] { parts[size_t(k)] = random_rows(spec, from, n, seed); });
      }
      for (auto& w : workers) w.join();
      for (size_t k = 0; k < workers.size(); ++k) {
        if (!parts[k]) return std::unexpected(parts[k].error());
        if (std::fwrite(parts[k]->data(), 1, parts[k]->size(), out) != parts[k]->size()) {
          return tensor::make_error("short write");
        }
      }
    }
    const int64_t pad = (align - stored_bytes(spec) % align) % align;
    if (pad && std::fwrite(zeros, 1, size_t(pad), out) != size_t(pad)) return tensor::make_error("short write");
  }
  return {};
}

inline tensor::Result<std::FILE*> open_for_writing(const fs::path& path) {
  fs::create_directories(path.parent_path());
  std::FILE* out = std::fopen(path.c_str(), "wb");
  if (!out) return tensor::make_error("cannot create " + path.string());
  return out;
}

inline tensor::Result<void> close_written(std::FILE* out, const fs::path& path) {
  const bool ok = std::fflush(out) == 0 && ::fsync(fileno(out)) == 0;
  if (std::fclose(out) != 0 || !ok) return tensor::make_error("cannot write " + path.string());
  return {};
}

inline const char* safetensors_dtype(DType t) {
  switch (t) {
    case DType::kF32: return "F32";
    case DType::kF16: return "F16";
    case DType::kBF16: return "BF16";
    default: return nullptr;
  }
}

// A safetensors file of `specs` (float types), in their order.
inline tensor::Result<void> write_random_safetensors(const fs::path& path, const std::vector<WeightSpec>& specs,
                                                     uint64_t seed, int threads) {
  std::string header = "{";
  int64_t offset = 0;
  for (const WeightSpec& s : specs) {
    if (!safetensors_dtype(s.dtype)) return tensor::make_error(s.name + ": not a safetensors float type");
    const int64_t end = offset + stored_bytes(s);
    header += fmt::format("{}\"{}\":{{\"dtype\":\"{}\",\"shape\":[{}],\"data_offsets\":[{},{}]}}",
                          header.size() > 1 ? "," : "", s.name, safetensors_dtype(s.dtype),
                          fmt::join(s.shape, ","), offset, end);
    offset = end;
  }
  header += "}";
  header.resize((header.size() + 7) / 8 * 8, ' ');
  QIRO_TRY(out, open_for_writing(path));
  const uint64_t n = header.size();
  std::fwrite(&n, 8, 1, out);
  std::fwrite(header.data(), 1, header.size(), out);
  auto data = write_random_data(out, specs, seed, threads, 1);
  auto closed = close_written(out, path);
  if (!data) return data;
  return closed;
}

// A GGUF file (version 3, no metadata, alignment 32) of `specs`.
inline tensor::Result<void> write_random_gguf(const fs::path& path, const std::vector<WeightSpec>& specs,
                                              uint64_t seed, int threads) {
  constexpr int64_t kAlign = 32;
  std::vector<std::byte> head;
  auto put = [&](const auto& v) {
    const auto* p = reinterpret_cast<const std::byte*>(&v);
    head.insert(head.end(), p, p + sizeof v);
  };
  put(uint32_t(0x46554747));  // "GGUF"
  put(uint32_t(3));
  put(uint64_t(specs.size()));
  put(uint64_t(0));
  uint64_t offset = 0;
  for (const WeightSpec& s : specs) {
    put(uint64_t(s.name.size()));
    const auto* p = reinterpret_cast<const std::byte*>(s.name.data());
    head.insert(head.end(), p, p + s.name.size());
    put(uint32_t(s.shape.size()));
    for (size_t d = s.shape.size(); d-- > 0;) put(uint64_t(s.shape[d]));
    put(tensor::ggml_type_id(s.dtype));
    put(offset);
    offset += uint64_t((stored_bytes(s) + kAlign - 1) / kAlign * kAlign);
  }
  head.resize((head.size() + kAlign - 1) / kAlign * kAlign);
  QIRO_TRY(out, open_for_writing(path));
  std::fwrite(head.data(), 1, head.size(), out);
  auto data = write_random_data(out, specs, seed, threads, kAlign);
  auto closed = close_written(out, path);
  if (!data) return data;
  return closed;
}

// The tensors of `manifest` (name → shape) in `dtype`, in name order.
template <class Manifest>
std::vector<WeightSpec> specs_of(const Manifest& manifest, DType dtype) {
  std::vector<WeightSpec> out;
  for (const auto& [name, shape] : manifest) out.push_back({name, shape, dtype});
  return out;
}

// --- the hub cache ------------------------------------------------------------------

// The snapshot folder of `repo` at `revision` in the hub cache of `hf_home`
// (its ref written), as the offline hub client resolves it.
inline fs::path hub_snapshot(const fs::path& hf_home, const std::string& repo, const std::string& revision = "main") {
  return test::hub_snapshot(hf_home / "hub", repo, revision);
}

inline bool write_text_file(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary);
  out << text;
  return bool(out);
}

// --- reading the files ----------------------------------------------------------

// Drops the files' pages from the page cache, so the next reader meets the
// disk.
inline void drop_cached(const std::vector<fs::path>& files) {
  for (const auto& f : files) {
    const int fd = ::open(f.c_str(), O_RDONLY);
    if (fd < 0) continue;
    ::fdatasync(fd);
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    ::close(fd);
  }
}

// Seconds of a plain read() of every file in 8 MiB blocks, from disk.
inline double plain_read_seconds(const std::vector<fs::path>& files) {
  drop_cached(files);
  std::vector<char> buffer(size_t(8) << 20);
  const auto t0 = std::chrono::steady_clock::now();
  for (const auto& f : files) {
    const int fd = ::open(f.c_str(), O_RDONLY);
    if (fd < 0) return -1;
    while (::read(fd, buffer.data(), buffer.size()) > 0) {
    }
    ::close(fd);
  }
  const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  drop_cached(files);
  return s;
}

inline double files_gib(const std::vector<fs::path>& files) {
  double bytes = 0;
  for (const auto& f : files) bytes += double(fs::file_size(f));
  return bytes / double(1 << 30);
}

// --- one render through the qiro binary ---------------------------------------------

struct StampedLine {
  double seconds;  // since the binary started
  std::string text;
  double anon_gib;  // the peak anonymous memory since the line before
  double read_mib;  // bytes the process had read from disk by then (/proc/<pid>/io)
  double majflt;    // page faults that waited for the disk by then
};

struct RenderOutcome {
  std::vector<StampedLine> lines;
  double anon_peak_gib = 0;  // RssAnon, sampled every 20 ms
  double rss_peak_gib = 0;   // VmHWM: resident pages of any kind, mapped files included
  std::string status;        // the stored record's status after the run
  std::string notes;
  std::string output;        // the output file
  std::string error;         // what went wrong, when it did

  // Seconds from the first line starting with `from` to the first one
  // starting with `to` after it; -1 when either is missing.
  double between(std::string_view from, std::string_view to) const {
    double start = -1;
    for (const auto& l : lines) {
      if (start < 0 && l.text.starts_with(from)) {
        start = l.seconds;
      } else if (start >= 0 && l.text.starts_with(to)) {
        return l.seconds - start;
      }
    }
    return -1;
  }
  // The peak anonymous memory from the first line starting with `from` to
  // the first one starting with `to` after it.
  double anon_peak_between(std::string_view from, std::string_view to) const {
    double peak = -1;
    for (const auto& l : lines) {
      if (peak < 0 && l.text.starts_with(from)) {
        peak = 0;
      } else if (peak >= 0) {
        peak = std::max(peak, l.anon_gib);
        if (l.text.starts_with(to)) return peak;
      }
    }
    return -1;
  }
  // The growth of `field` (read_mib, majflt) from the first line starting
  // with `from` to the first one starting with `to` after it.
  double grew_between(std::string_view from, std::string_view to, double StampedLine::*field) const {
    double start = -1;
    for (const auto& l : lines) {
      if (start < 0 && l.text.starts_with(from)) {
        start = l.*field;
      } else if (start >= 0 && l.text.starts_with(to)) {
        return l.*field - start;
      }
    }
    return -1;
  }
  // Times of every line starting with `prefix`.
  std::vector<double> stamps(std::string_view prefix) const {
    std::vector<double> out;
    for (const auto& l : lines) {
      if (l.text.starts_with(prefix)) out.push_back(l.seconds);
    }
    return out;
  }
};

// One phase of a render: from the first progress line starting with
// `from` to the first one after it starting with `to`.
struct RenderPhase {
  const char* name;
  const char* from;
  const char* to;
};

// Reports each phase's seconds ("<name>_s") and peak anonymous memory
// ("<name>_anon_GiB"), each step's seconds ("step<i>_s", the steps bounded
// by the lines starting with one of `step_marks`), the run's peaks and the
// load average; the iteration time is the whole run from `first` to the
// runner's "render is ok".
inline void report_render(benchmark::State& state, const RenderOutcome& o, std::span<const RenderPhase> phases,
                          std::span<const char* const> step_marks, const char* first) {
  for (auto _ : state) state.SetIterationTime(o.between(first, "render is ok"));
  for (const RenderPhase& p : phases) {
    state.counters[fmt::format("{}_s", p.name)] = o.between(p.from, p.to);
    state.counters[fmt::format("{}_anon_GiB", p.name)] = o.anon_peak_between(p.from, p.to);
  }
  // Each step's seconds, and what it read back from disk (weights read in
  // place whose pages the page cache had let go).
  std::vector<const StampedLine*> marks;
  for (const auto& l : o.lines) {
    for (const char* m : step_marks) {
      if (l.text.starts_with(m)) {
        marks.push_back(&l);
        break;
      }
    }
  }
  for (size_t i = 1; i < marks.size(); ++i) {
    state.counters[fmt::format("step{}_s", i)] = marks[i]->seconds - marks[i - 1]->seconds;
    state.counters[fmt::format("step{}_read_MiB", i)] = marks[i]->read_mib - marks[i - 1]->read_mib;
  }
  if (!marks.empty()) state.counters["steps_majflt"] = marks.back()->majflt - marks.front()->majflt;
  if (!o.lines.empty()) {
    state.counters["read_MiB"] = o.lines.back().read_mib;
    state.counters["majflt"] = o.lines.back().majflt;
  }
  state.counters["peak_anon_GiB"] = o.anon_peak_gib;
  state.counters["peak_RSS_GiB"] = o.rss_peak_gib;
  state.counters["load1"] = load_average();
}

inline double status_gib(pid_t pid, const char* key) {
  std::ifstream in(fmt::format("/proc/{}/status", pid));
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(key)) return std::strtod(line.c_str() + std::strlen(key), nullptr) / double(1 << 20);
  }
  return 0;
}

// Bytes the process `pid` has read from disk, in MiB, and its major page
// faults (0 where /proc does not say).
inline double read_mib(pid_t pid) {
  std::ifstream in(fmt::format("/proc/{}/io", pid));
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("read_bytes:")) return std::strtod(line.c_str() + 11, nullptr) / double(1 << 20);
  }
  return 0;
}
inline double major_faults(pid_t pid) {
  std::ifstream in(fmt::format("/proc/{}/stat", pid));
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The fields after the command's closing parenthesis: state is the
  // first (field 3), majflt the tenth (field 12).
  const size_t close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(stat.substr(close + 1));
  std::string field;
  for (int i = 3; i <= 12 && rest >> field; ++i) {
    if (i == 12) return std::strtod(field.c_str(), nullptr);
  }
  return 0;
}

// Queues `record` in a fresh home under `work` and lets the qiro binary at
// `qiro` render it with the hub cache at `hf_home`, offline and without a
// web service; at most `limit`.
inline RenderOutcome run_qiro_render(const std::string& qiro, const fs::path& work, const fs::path& hf_home,
                                     core::RenderModelV3 record, std::chrono::seconds limit) {
  using namespace std::chrono_literals;
  RenderOutcome r;
  const fs::path home = work / "home";
  fs::remove_all(home);
  fs::create_directories(home / "QIRO" / "config");
  const std::string queue = (home / "QIRO" / "config" / "render-queue-v0.9.13.db").string();
  {
    auto db = vask::Database::create(queue);
    if (!db) {
      r.error = "cannot create the queue: " + db.error().message();
      return r;
    }
    auto id = app::generate(**db, (home / "QIRO").string(), record);
    if (!id) {
      r.error = "cannot queue the render: " + id.error();
      return r;
    }
    r.output = *id;
  }
  os::SpawnOptions spawn;
  spawn.argv = {qiro, "--headless"};
  spawn.env = std::map<std::string, std::string>{{"HOME", home.string()},
                                                 {"PATH", "/usr/bin:/bin"},
                                                 {"HF_HOME", hf_home.string()},
                                                 {"HF_HUB_OFFLINE", "1"},
                                                 {"QIRO_API_BASE_URL", "http://127.0.0.1:9"}};
  auto child = os::Subprocess::spawn(spawn);
  if (!child) {
    r.error = "cannot start qiro: " + child.error();
    return r;
  }
  const auto t0 = std::chrono::steady_clock::now();
  size_t parsed = 0;
  bool done = false;
  double window_anon = 0;
  while (!done) {
    const bool found = child->read_until("render is ok", 20ms) ||
                       child->out().find("in Queue bounced from generate call error") != std::string::npos;
    const double now = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const double anon = status_gib(child->pid(), "RssAnon:");
    window_anon = std::max(window_anon, anon);
    const bool new_line = child->out().find('\n', parsed) != std::string::npos;
    const double read = new_line ? read_mib(child->pid()) : 0, faults = new_line ? major_faults(child->pid()) : 0;
    for (size_t end; (end = child->out().find('\n', parsed)) != std::string::npos; parsed = end + 1) {
      r.lines.push_back(StampedLine{now, child->out().substr(parsed, end - parsed), window_anon, read, faults});
      window_anon = anon;
    }
    r.anon_peak_gib = std::max(r.anon_peak_gib, anon);
    r.rss_peak_gib = std::max(r.rss_peak_gib, status_gib(child->pid(), "VmHWM:"));
    if (found) done = true;
    if (now > double(limit.count())) {
      r.error = "the render took longer than the limit";
      done = true;
    }
    siginfo_t info{};
    if (::waitid(P_PID, id_t(child->pid()), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid != 0) {
      r.error = "qiro ended during the render: " + child->err().substr(0, 2000);
      done = true;
    }
  }
  child->close_stdin();
  child->send_signal(SIGTERM);
  child->wait(120s);
  auto db = vask::Database::create(queue);
  if (db) {
    auto stored = core::queue_table_load(**db);
    if (stored && !stored->empty()) {
      r.status = stored->front().status;
      r.notes = stored->front().notes.value_or("");
    }
  }
  if (r.error.empty() && r.status != "FINISHED") r.error = "the render ended " + r.status + ": " + r.notes;
  return r;
}

// A queued text-to-image record of `pipeline` from `repository`: a
// 20-token prompt, no negative prompt, a square of `side`, `steps` steps.
inline core::RenderModelV3 render_record(const std::string& pipeline, const std::string& repository, int64_t side,
                                         int64_t steps) {
  core::RenderModelV3 r;
  r.status = "QUEUED";
  r.pipeline = pipeline;
  r.reponame = repository;
  r.pos = "a lighthouse on a cliff at dusk, waves breaking below, warm light in the windows";
  r.neg = "";
  r.seed = 7;
  r.width = uint64_t(side);
  r.height = uint64_t(side);
  r.steps = uint64_t(steps);
  return r;
}

// Runs `record` as run_qiro_render does, with `weights` dropped from the
// page cache first (the loads read from disk, as a render's first does);
// the benchmark is skipped with the reason when the render fails.
inline std::optional<RenderOutcome> render_for_benchmark(benchmark::State& state, const std::string& qiro,
                                                         const fs::path& work, const fs::path& hf_home,
                                                         const core::RenderModelV3& record,
                                                         const std::vector<fs::path>& weights) {
  drop_cached(weights);
  RenderOutcome o = run_qiro_render(qiro, work, hf_home, record, std::chrono::minutes(40));
  if (!o.error.empty()) {
    state.SkipWithError(o.error.c_str());
    return std::nullopt;
  }
  return o;
}

}  // namespace qiro::bench
