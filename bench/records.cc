// Render records, each beside its peer in the same run: the stored form's
// decode and encode beside memcpy of the same bytes, and the start-up load
// of 100,000 records (open the queue database and read every record) beside
// SQLite opening a file of the same rows and scanning them whole.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "qiro/core/queue_db.h"
#include "qiro/core/stored.h"
#include "vask/database.h"

namespace {

namespace fs = std::filesystem;
using qiro::core::RenderModelV3;

// The load benchmarks compare their result with this count, so it sets both how many rows are
// written and how many must come back.
constexpr int kLoadRecords = 100000;

// Records as the queue holds them: prompts of a few dozen words, sizes,
// seeds, a LoRA now and then, dates of creation and finish.
std::vector<RenderModelV3> sample_records(int n) {
  // The fixed seed makes every run draw the same prompts and seeds, so figures from two runs
  // describe the same bytes. Adding or moving a draw shifts every later record.
  std::mt19937_64 rng(6);
  const char* words[] = {"a", "lighthouse", "at", "dusk", "oil", "painting", "of", "the", "sea", "storm",
                         "detailed", "soft", "light", "portrait", "cat", "forest", "mist", "cinematic"};
  std::vector<RenderModelV3> out;
  out.reserve(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) {
    RenderModelV3 r = qiro::core::render_model_v3_default();
    r.id = std::to_string(i + 1);
    // Indices 0, 7, 14 and so on stay queued and get no finish date, which makes 143 of the 1,000
    // codec records.
    r.status = i % 7 == 0 ? "QUEUED" : "FINISHED";
    std::string prompt;
    for (int w = 0; w < 30; ++w) prompt += std::string(words[rng() % std::size(words)]) + " ";
    r.pos = prompt;
    r.neg = "blurry, low quality";
    r.created = qiro::json::parse_rfc3339("2026-12-17T10:00:00Z").value();
    if (r.status == "FINISHED") r.finished = qiro::json::parse_rfc3339("2026-12-17T10:01:30.250Z").value();
    r.seed = rng();
    r.width = 1024;
    r.height = 1024;
    r.steps = 30;
    r.guidance = 7.5;
    r.filename = "render-" + std::to_string(i + 1) + ".png";
    r.reponame = "stabilityai/stable-diffusion-xl-base-1.0";
    r.pipeline = "sdxl";
    r.scheduler = "euler";
    // Indices 0, 3, 6 and so on carry a LoRA, independent of the status: index 21 is queued with
    // one, index 3 finished with one.
    if (i % 3 == 0) {
      r.loras = std::vector<qiro::core::LoraRepo>{{"someone/style-lora", {"style.safetensors"}, 0.8f}};
    }
    out.push_back(std::move(r));
  }
  return out;
}

// Order is kept: element i is the record whose id is i + 1, and both database fixtures rebuild
// their keys from that.
std::vector<std::vector<uint8_t>> encoded(const std::vector<RenderModelV3>& records) {
  std::vector<std::vector<uint8_t>> out;
  for (const auto& r : records) out.push_back(qiro::core::render_record_to_bytes(r));
  return out;
}

const std::vector<RenderModelV3>& codec_records() {
  // Built on the first call and kept until exit, so the repeated calls the benchmark library makes
  // to settle its iteration count share one set.
  static const auto records = sample_records(1000);
  return records;
}
const std::vector<std::vector<uint8_t>>& codec_bytes() {
  static const auto bytes = encoded(codec_records());
  return bytes;
}

// One iteration is a pass over the whole set, so 50 iterations over 1,000 records count as 50,000
// items. Call it after the timing loop, when iterations() holds the final number.
void count(benchmark::State& state, size_t records, size_t bytes) {
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * records));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}
size_t total_bytes() {
  size_t n = 0;
  for (const auto& b : codec_bytes()) n += b.size();
  return n;
}

void BM_RecordDecode__qiro(benchmark::State& state) {
  for (auto _ : state) {
    for (const auto& b : codec_bytes()) {
      auto r = qiro::core::queue_value_from_bytes(b);
      benchmark::DoNotOptimize(r);
    }
  }
  count(state, codec_bytes().size(), total_bytes());
}

// The peer of both codec directions: the same bytes, copied.
void copy_record_bytes(benchmark::State& state) {
  // Every record must fit in these 65,536 bytes, because the memcpy below checks nothing. The
  // sample prompts stay under 331 characters.
  std::vector<uint8_t> out(1 << 16);
  for (auto _ : state) {
    for (const auto& b : codec_bytes()) {
      std::memcpy(out.data(), b.data(), b.size());
      benchmark::ClobberMemory();
    }
  }
  count(state, codec_bytes().size(), total_bytes());
}
void BM_RecordDecode__memcpy(benchmark::State& state) { copy_record_bytes(state); }
void BM_RecordEncode__memcpy(benchmark::State& state) { copy_record_bytes(state); }

void BM_RecordEncode__qiro(benchmark::State& state) {
  std::vector<uint8_t> out;
  for (auto _ : state) {
    for (const auto& r : codec_records()) {
      // Empties the buffer but keeps its capacity, so one allocation can serve many records.
      out.clear();
      qiro::core::render_model_encode(r, out);
      benchmark::ClobberMemory();
    }
  }
  count(state, codec_records().size(), total_bytes());
}

// A scratch folder on the disk the build lives on (not tmpfs).
fs::path scratch(const std::string& name) {
  fs::path dir = fs::current_path() / "bench-records-scratch" / name;
  // Wiping first matters to the SQLite fixture, whose CREATE TABLE would fail on a file left by an
  // earlier run. Each caller passes its own name, so neither deletes the other's folder.
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

// The load prints its start-up line; keep it out of the report.
class QuietStdout {
 public:
  QuietStdout() {
    // Text already buffered belongs to the report and has to leave before descriptor 1 is pointed
    // at /dev/null.
    std::fflush(stdout);
    saved_ = ::dup(1);
    int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    ::close(null);
  }
  ~QuietStdout() {
    // Flushes while descriptor 1 is still /dev/null, so buffered load output vanishes there.
    // Restoring first would let it into the report.
    std::fflush(stdout);
    ::dup2(saved_, 1);
    ::close(saved_);
  }

 private:
  int saved_;
};

const std::vector<std::vector<uint8_t>>& load_bytes() {
  static const auto bytes = encoded(sample_records(kLoadRecords));
  return bytes;
}

const std::string& vask_load_file() {
  // The lambda runs once per process, so both qiro load benchmarks open the same finished file and
  // the scratch folder is not wiped between them.
  static const std::string path = [] {
    const std::string p = (scratch("vask") / "render-queue.db").string();
    auto db = vask::Database::create(p);
    auto tx = (*db)->begin_write();
    {
      // The inner block ends the table handle's life before the transaction is committed.
      auto table = (*tx)->open_table({"queue", vask::key_string(),
                                      vask::value_user_defined("Bincode<qiro_core::entities::queue::RenderModelV3>")});
      for (size_t i = 0; i < load_bytes().size(); ++i) {
        (void)table->insert(vask::as_bytes(std::to_string(i + 1)), load_bytes()[i]);
      }
    }
    (void)(*tx)->commit();
    return p;
  }();
  return path;
}

// What start-up does: open the file and read every record once.
void BM_StartupLoad100k__qiro(benchmark::State& state) {
  // Fetched ahead of the loop so that building the file is not timed.
  const std::string& path = vask_load_file();
  QuietStdout quiet;
  for (auto _ : state) {
    auto db = vask::Database::create(path);
    if (!db) state.SkipWithError("open");
    auto n = qiro::core::queue_table_check(**db);
    // A load that returns fewer or more records is reported as an error, not as a fast time.
    if (!n || *n != static_cast<size_t>(kLoadRecords)) state.SkipWithError("load");
    state.PauseTiming();
    // Closes the database off the clock, so the next iteration starts from a closed file again.
    db->reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kLoadRecords));
}

// The whole list in memory, as the queue commands read it.
void BM_LoadList100k__qiro(benchmark::State& state) {
  const std::string& path = vask_load_file();
  QuietStdout quiet;
  for (auto _ : state) {
    auto db = vask::Database::create(path);
    if (!db) state.SkipWithError("open");
    // Unlike queue_table_check, which yields a count, this yields the records themselves; they are
    // destroyed below while timing is paused.
    auto all = qiro::core::queue_table_load(**db);
    if (!all || all->size() != static_cast<size_t>(kLoadRecords)) state.SkipWithError("load");
    state.PauseTiming();
    all->clear();
    db->reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kLoadRecords));
}

// Rebuilds its file on each call, before the timed loop. The loop then opens it, copies every row
// out and checks the count.
void sqlite_full_scan(benchmark::State& state) {
  const std::string path = (scratch("sqlite") / "render-queue.sqlite").string();
  {
    sqlite3* db = nullptr;
    sqlite3_open(path.c_str(), &db);
    sqlite3_exec(db, "CREATE TABLE queue (id TEXT PRIMARY KEY, value BLOB NOT NULL) WITHOUT ROWID", nullptr, nullptr,
                 nullptr);
    // One transaction around all the inserts; otherwise SQLite would commit each of the 100,000
    // rows separately.
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    sqlite3_stmt* insert = nullptr;
    sqlite3_prepare_v2(db, "INSERT INTO queue VALUES (?, ?)", -1, &insert, nullptr);
    for (size_t i = 0; i < load_bytes().size(); ++i) {
      const std::string id = std::to_string(i + 1);
      // The id string dies at the end of each turn, so SQLite must take its own copy. The blob
      // lives in load_bytes() until exit and can be bound in place.
      sqlite3_bind_text(insert, 1, id.data(), static_cast<int>(id.size()), SQLITE_TRANSIENT);
      sqlite3_bind_blob(insert, 2, load_bytes()[i].data(), static_cast<int>(load_bytes()[i].size()), SQLITE_STATIC);
      sqlite3_step(insert);
      sqlite3_reset(insert);
    }
    sqlite3_finalize(insert);
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_close(db);
  }
  for (auto _ : state) {
    sqlite3* db = nullptr;
    // Without the create flag a missing file is an error here instead of a new, empty database.
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) state.SkipWithError("open");
    sqlite3_stmt* scan = nullptr;
    sqlite3_prepare_v2(db, "SELECT id, value FROM queue", -1, &scan, nullptr);
    std::vector<vask::KeyValue> rows;
    rows.reserve(kLoadRecords);
    while (sqlite3_step(scan) == SQLITE_ROW) {
      // SQLite's column pointers last only until the next step, so the row is copied into vectors
      // before the loop goes on.
      auto* id = static_cast<const uint8_t*>(sqlite3_column_blob(scan, 0));
      auto* value = static_cast<const uint8_t*>(sqlite3_column_blob(scan, 1));
      rows.push_back({{id, id + sqlite3_column_bytes(scan, 0)}, {value, value + sqlite3_column_bytes(scan, 1)}});
    }
    // The statement has to be finalized before sqlite3_close, which refuses to close a connection
    // that still has one.
    sqlite3_finalize(scan);
    if (rows.size() != static_cast<size_t>(kLoadRecords)) state.SkipWithError("scan");
    state.PauseTiming();
    rows.clear();
    sqlite3_close(db);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kLoadRecords));
}

// One scan is the peer of both qiro loads, registered under each name so that the results pair up.
void BM_StartupLoad100k__sqlite(benchmark::State& state) { sqlite_full_scan(state); }
void BM_LoadList100k__sqlite(benchmark::State& state) { sqlite_full_scan(state); }

}  // namespace

BENCHMARK(BM_RecordDecode__qiro);
BENCHMARK(BM_RecordDecode__memcpy);
BENCHMARK(BM_RecordEncode__qiro);
BENCHMARK(BM_RecordEncode__memcpy);
// A few seconds each, so the first open's page faults do not stand for the
// whole figure.
BENCHMARK(BM_StartupLoad100k__qiro)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);
// Wall time counts the waits for the disk, which CPU time would leave out.
BENCHMARK(BM_LoadList100k__qiro)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);
BENCHMARK(BM_StartupLoad100k__sqlite)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);
BENCHMARK(BM_LoadList100k__sqlite)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);
BENCHMARK_MAIN();
