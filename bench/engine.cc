// Storage engine benchmarks, each beside its peer in the same run: LMDB,
// SQLite (WAL, synchronous=FULL) and a raw pwrite + fdatasync loop on the
// same disk.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <lmdb.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>

#include "btree/btree.h"
#include "page_store/buddy_allocator.h"
#include "page_store/page_manager.h"
#include "vask/database.h"

namespace {

namespace fs = std::filesystem;

// A scratch folder on the disk the build lives on (not tmpfs).
fs::path scratch(const std::string& name) {
  fs::path dir = fs::current_path() / "bench-engine-scratch" / name;
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

// ---- raw floor ----

void BM_DurableCommit1Page__pwrite(benchmark::State& state) {
  auto dir = scratch("pwrite");
  int fd = ::open((dir / "raw").c_str(), O_RDWR | O_CREAT, 0600);
  std::vector<char> page(4096, 'x');
  for (auto _ : state) {
    if (::pwrite(fd, page.data(), page.size(), 0) != 4096) state.SkipWithError("pwrite");
    ::fdatasync(fd);
  }
  ::close(fd);
}
BENCHMARK(BM_DurableCommit1Page__pwrite)->UseRealTime();

// Page store: one dirty page, single-flip commit.
void BM_DurableCommit1Page__qiro(benchmark::State& state) {
  auto dir = scratch("pagestore");
  auto backend = vask::FileBackend::open((dir / "db").string());
  auto store = *vask::PageManager::open(std::move(*backend), {});
  auto page = store->allocate_pages(4096, true);
  vask::PageNumber number = page->number();
  page = vask::MutablePage();
  std::uint64_t id = 1;
  (void)store->durable_commit(vask::TreeRoot{number, 1, 1}, std::nullopt, std::nullopt, id, false, false);
  for (auto _ : state) {
    // Rewrite the page in a new transaction: copy-on-write to a fresh page.
    auto fresh = store->allocate_pages(4096, true);
    fresh->data_mut()[0] = static_cast<std::uint8_t>(id);
    vask::PageNumber next = fresh->number();
    fresh = vask::MutablePage();
    (void)store->durable_commit(vask::TreeRoot{next, 1, 1}, std::nullopt, std::nullopt, ++id, false, false);
    (void)store->free_page(number, nullptr);
    number = next;
  }
}
BENCHMARK(BM_DurableCommit1Page__qiro)->UseRealTime();

// ---- allocator and cache ----

void BM_AllocFreeOrder0__qiro(benchmark::State& state) {
  vask::BuddyAllocator a(1 << 20, 1 << 20);
  for (int i = 0; i < 1000; ++i) (void)a.alloc(0);
  for (auto _ : state) {
    auto i = a.alloc(0);
    (void)a.free(*i, 0);
  }
}
BENCHMARK(BM_AllocFreeOrder0__qiro);

void BM_ReadCacheHit__qiro(benchmark::State& state) {
  static std::shared_ptr<vask::PageManager> store;
  static std::vector<vask::PageNumber> pages;
  if (state.thread_index() == 0 && !store) {
    auto dir = scratch("cache");
    store = *vask::PageManager::open(std::move(*vask::FileBackend::open((dir / "db").string())), {});
    for (int i = 0; i < 64; ++i) pages.push_back(store->allocate_pages(4096, true)->number());
    (void)store->durable_commit(std::nullopt, std::nullopt, std::nullopt, 1, false, false);
  }
  std::size_t i = state.thread_index();
  for (auto _ : state) {
    auto page = store->get_page_with_hint(pages[i++ % pages.size()], vask::ReadHint::kClean);
    benchmark::DoNotOptimize(page);
  }
}
BENCHMARK(BM_ReadCacheHit__qiro)->Threads(1)->Threads(8)->UseRealTime();

// ---- B-tree against LMDB: 16-byte keys, 100-byte values ----

constexpr int kEntries = 1000000;

std::string key_of(std::uint64_t i) {
  char k[17];
  std::snprintf(k, sizeof k, "%016llx", static_cast<unsigned long long>(i * 0x9E3779B97F4A7C15ull));
  return std::string(k, 16);
}

struct LmdbEnv {
  MDB_env* env = nullptr;
  MDB_dbi dbi = 0;
  explicit LmdbEnv(const fs::path& dir, unsigned flags = 0) {
    mdb_env_create(&env);
    mdb_env_set_mapsize(env, 8ull << 30);
    mdb_env_open(env, dir.c_str(), flags, 0600);
    MDB_txn* txn;
    mdb_txn_begin(env, nullptr, 0, &txn);
    mdb_dbi_open(txn, nullptr, 0, &dbi);
    mdb_txn_commit(txn);
  }
  ~LmdbEnv() { mdb_env_close(env); }
};

const vask::TableSpec kBenchTable{"bench", vask::key_string(), vask::value_bytes()};

struct Loaded {
  std::shared_ptr<vask::Database> db;
  std::unique_ptr<LmdbEnv> lmdb;
};

Loaded& loaded() {
  static Loaded l = [] {
    Loaded out;
    auto dir = scratch("btree");
    out.db = *vask::Database::create((dir / "db").string());
    std::string value(100, 'v');
    for (int batch = 0; batch < kEntries; batch += 10000) {
      auto tx = *out.db->begin_write();
      auto t = *tx->open_table(kBenchTable);
      for (int i = batch; i < batch + 10000; ++i) (void)t.insert(vask::as_bytes(key_of(i)), vask::as_bytes(value));
      (void)tx->commit();
    }
    auto ldir = scratch("btree-lmdb");
    out.lmdb = std::make_unique<LmdbEnv>(ldir, MDB_NOSYNC);
    for (int batch = 0; batch < kEntries; batch += 10000) {
      MDB_txn* txn;
      mdb_txn_begin(out.lmdb->env, nullptr, 0, &txn);
      for (int i = batch; i < batch + 10000; ++i) {
        std::string k = key_of(i);
        MDB_val key{16, k.data()}, val{100, value.data()};
        mdb_put(txn, out.lmdb->dbi, &key, &val, 0);
      }
      mdb_txn_commit(txn);
    }
    return out;
  }();
  return l;
}

void BM_RandomLookup1M__qiro(benchmark::State& state) {
  auto& l = loaded();
  auto rx = *l.db->begin_read();
  auto t = *rx->open_table(kBenchTable);
  std::mt19937_64 rng(1);
  for (auto _ : state) {
    auto v = t.get(vask::as_bytes(key_of(rng() % kEntries)));
    benchmark::DoNotOptimize(v);
  }
}
BENCHMARK(BM_RandomLookup1M__qiro);

void BM_RandomLookup1M__lmdb(benchmark::State& state) {
  auto& l = loaded();
  MDB_txn* txn;
  mdb_txn_begin(l.lmdb->env, nullptr, MDB_RDONLY, &txn);
  std::mt19937_64 rng(1);
  for (auto _ : state) {
    std::string k = key_of(rng() % kEntries);
    MDB_val key{16, k.data()}, val;
    mdb_get(txn, l.lmdb->dbi, &key, &val);
    // Copy out, as the engine's API does.
    std::vector<std::uint8_t> copy(static_cast<std::uint8_t*>(val.mv_data),
                                   static_cast<std::uint8_t*>(val.mv_data) + val.mv_size);
    benchmark::DoNotOptimize(copy);
  }
  mdb_txn_abort(txn);
}
BENCHMARK(BM_RandomLookup1M__lmdb);

// The whole table in key order, entry by entry, on both sides: each entry's
// key and value bytes are copied into one reused buffer and folded into a
// sum, so both engines hand over every byte and neither materialises rows.
// The engine's side includes opening the read transaction and the table,
// LMDB's opening its read transaction and cursor.
struct ScanSink {
  std::uint8_t buffer[4096];
  std::uint64_t sum = 0;
  std::uint64_t entries = 0;
  void take(const void* key, std::size_t key_length, const void* value, std::size_t value_length) {
    std::memcpy(buffer, key, key_length);
    std::memcpy(buffer + key_length, value, value_length);
    sum += buffer[0] + buffer[key_length + value_length - 1];
    ++entries;
  }
};

void BM_RangeScan1M__qiro(benchmark::State& state) {
  auto& l = loaded();
  for (auto _ : state) {
    ScanSink sink;
    auto rx = *l.db->begin_read();
    auto t = *rx->open_table(kBenchTable);
    auto range = *t.table_range({});
    while (true) {
      auto entry = range.next();
      if (!entry || !*entry) break;
      sink.take((*entry)->key().data(), (*entry)->key().size(), (*entry)->value().data(), (*entry)->value().size());
    }
    if (sink.entries < kEntries) state.SkipWithError("scan");
    benchmark::DoNotOptimize(sink.sum);
  }
  state.SetItemsProcessed(state.iterations() * kEntries);
}
BENCHMARK(BM_RangeScan1M__qiro)->Unit(benchmark::kMillisecond);

void BM_RangeScan1M__lmdb(benchmark::State& state) {
  auto& l = loaded();
  for (auto _ : state) {
    ScanSink sink;
    MDB_txn* txn;
    mdb_txn_begin(l.lmdb->env, nullptr, MDB_RDONLY, &txn);
    MDB_cursor* cursor;
    mdb_cursor_open(txn, l.lmdb->dbi, &cursor);
    MDB_val key, val;
    while (mdb_cursor_get(cursor, &key, &val, MDB_NEXT) == 0) sink.take(key.mv_data, key.mv_size, val.mv_data, val.mv_size);
    mdb_cursor_close(cursor);
    mdb_txn_abort(txn);
    if (sink.entries < kEntries) state.SkipWithError("scan");
    benchmark::DoNotOptimize(sink.sum);
  }
  state.SetItemsProcessed(state.iterations() * kEntries);
}
BENCHMARK(BM_RangeScan1M__lmdb)->Unit(benchmark::kMillisecond);

void BM_InsertBatch1000__qiro(benchmark::State& state) {
  auto& l = loaded();
  std::mt19937_64 rng(2);
  std::string value(100, 'w');
  for (auto _ : state) {
    auto tx = *l.db->begin_write();
    auto t = *tx->open_table(kBenchTable);
    for (int i = 0; i < 1000; ++i) (void)t.insert(vask::as_bytes(key_of(kEntries + rng() % 100000000)), vask::as_bytes(value));
    (void)tx->commit();
  }
}
BENCHMARK(BM_InsertBatch1000__qiro)->Unit(benchmark::kMillisecond)->UseRealTime();

// One write transaction of 1,000 random 100-byte inserts, not yet committed.
MDB_txn* lmdb_insert_batch(Loaded& l, std::mt19937_64& rng, std::string& value) {
  MDB_txn* txn;
  mdb_txn_begin(l.lmdb->env, nullptr, 0, &txn);
  for (int i = 0; i < 1000; ++i) {
    std::string k = key_of(kEntries + rng() % 100000000);
    MDB_val key{16, k.data()}, val{100, value.data()};
    mdb_put(txn, l.lmdb->dbi, &key, &val, 0);
  }
  return txn;
}

void BM_InsertBatch1000__lmdb(benchmark::State& state) {
  auto& l = loaded();
  std::mt19937_64 rng(2);
  std::string value(100, 'w');
  // Synced commits, as the engine's are.
  for (auto _ : state) {
    MDB_txn* txn = lmdb_insert_batch(l, rng, value);
    mdb_txn_commit(txn);
    mdb_env_sync(l.lmdb->env, 1);
  }
}
BENCHMARK(BM_InsertBatch1000__lmdb)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same with LMDB's default durable commit (the environment's NOSYNC
// flag turned off for the run), as an application that opens LMDB with no
// flags gets it.
void BM_InsertBatch1000__lmdb_default(benchmark::State& state) {
  auto& l = loaded();
  mdb_env_set_flags(l.lmdb->env, MDB_NOSYNC, 0);
  std::mt19937_64 rng(2);
  std::string value(100, 'w');
  for (auto _ : state) {
    MDB_txn* txn = lmdb_insert_batch(l, rng, value);
    if (mdb_txn_commit(txn) != 0) state.SkipWithError("lmdb commit");
  }
  mdb_env_set_flags(l.lmdb->env, MDB_NOSYNC, 1);
}
BENCHMARK(BM_InsertBatch1000__lmdb_default)->Unit(benchmark::kMillisecond)->UseRealTime();

// ---- durable commit of one ~400-byte value ----

void BM_DurableCommit400__qiro(benchmark::State& state) {
  auto dir = scratch("commit");
  auto db = *vask::Database::create((dir / "db").string());
  std::string value(400, 'r');
  std::uint64_t i = 0;
  for (auto _ : state) {
    auto tx = *db->begin_write();
    auto t = *tx->open_table(kBenchTable);
    (void)t.insert(vask::as_bytes(key_of(i++ % 10000)), vask::as_bytes(value));
    (void)tx->commit();
  }
}
BENCHMARK(BM_DurableCommit400__qiro)->UseRealTime();

// One 400-byte value per LMDB transaction, keys cycling over 10,000.
void lmdb_commit_loop(benchmark::State& state, const char* name, unsigned flags) {
  auto dir = scratch(name);
  LmdbEnv env(dir, flags);
  std::string value(400, 'r');
  std::uint64_t i = 0;
  for (auto _ : state) {
    MDB_txn* txn;
    mdb_txn_begin(env.env, nullptr, 0, &txn);
    std::string k = key_of(i++ % 10000);
    MDB_val key{16, k.data()}, val{400, value.data()};
    mdb_put(txn, env.dbi, &key, &val, 0);
    mdb_txn_commit(txn);
  }
}

void BM_DurableCommit400__lmdb(benchmark::State& state) { lmdb_commit_loop(state, "commit-lmdb", 0); }
BENCHMARK(BM_DurableCommit400__lmdb)->UseRealTime();

void BM_DurableCommit400__sqlite(benchmark::State& state) {
  auto dir = scratch("commit-sqlite");
  sqlite3* db;
  sqlite3_open((dir / "db").c_str(), &db);
  sqlite3_exec(db, "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL; CREATE TABLE t(k BLOB PRIMARY KEY, v BLOB);",
               nullptr, nullptr, nullptr);
  sqlite3_stmt* stmt;
  sqlite3_prepare_v2(db, "INSERT OR REPLACE INTO t VALUES(?, ?)", -1, &stmt, nullptr);
  std::string value(400, 'r');
  std::uint64_t i = 0;
  for (auto _ : state) {
    std::string k = key_of(i++ % 10000);
    sqlite3_bind_blob(stmt, 1, k.data(), 16, SQLITE_TRANSIENT);
    sqlite3_bind_blob(stmt, 2, value.data(), 400, SQLITE_STATIC);
    sqlite3_step(stmt);
    sqlite3_reset(stmt);
  }
  sqlite3_finalize(stmt);
  sqlite3_close(db);
}
BENCHMARK(BM_DurableCommit400__sqlite)->UseRealTime();

void BM_DurableCommit400__pwrite(benchmark::State& state) { BM_DurableCommit1Page__pwrite(state); }
BENCHMARK(BM_DurableCommit400__pwrite)->UseRealTime();

// Both sides in turn, a block of operations each, so that both meet the
// machine in the same state: the caches, memory bandwidth and disk that
// other work shares move from second to second. The iteration time is the
// engine's block; the counters give each side's median per operation (in
// `unit`, "us" or "ns") and their ratio.
template <typename Ours, typename Theirs>
void alternate_blocks(benchmark::State& state, int block, const std::string& peer, const std::string& unit,
                      Ours ours, Theirs theirs) {
  using clock = std::chrono::steady_clock;
  std::vector<double> a, b;
  for (auto _ : state) {
    auto start = clock::now();
    for (int i = 0; i < block; ++i) ours();
    auto middle = clock::now();
    for (int i = 0; i < block; ++i) theirs();
    auto end = clock::now();
    a.push_back(std::chrono::duration<double>(middle - start).count() / block);
    b.push_back(std::chrono::duration<double>(end - middle).count() / block);
    state.SetIterationTime(a.back() * block);
  }
  auto median = [](std::vector<double> v) {
    if (v.empty()) return 0.0;
    std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2), v.end());
    return v[v.size() / 2];
  };
  const double scale = unit == "us" ? 1e6 : 1e9;
  double ma = median(a), mb = median(b);
  state.counters["qiro_median_" + unit] = ma * scale;
  state.counters[peer + "_median_" + unit] = mb * scale;
  state.counters["ratio"] = mb > 0 ? ma / mb : 0;
}

// The engine's and SQLite's durable commits taken in turn, one of each per
// iteration, so both meet the disk in the same state: a shared disk's
// latency moves from second to second, and separate runs minutes apart
// compare the disk more than the engines. The iteration time is the
// engine's commit; the counters give each side's median and their ratio.
void BM_DurableCommit400Alternating__qiro_vs_sqlite(benchmark::State& state) {
  auto dir = scratch("commit-alternating");
  auto db = *vask::Database::create((dir / "db").string());
  sqlite3* lite;
  sqlite3_open((dir / "lite").c_str(), &lite);
  sqlite3_exec(lite, "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL; CREATE TABLE t(k BLOB PRIMARY KEY, v BLOB);",
               nullptr, nullptr, nullptr);
  sqlite3_stmt* stmt;
  sqlite3_prepare_v2(lite, "INSERT OR REPLACE INTO t VALUES(?, ?)", -1, &stmt, nullptr);
  std::string value(400, 'r');
  std::string k;
  std::uint64_t i = 0;
  alternate_blocks(
      state, 1, "sqlite", "us",
      [&] {
        k = key_of(i++ % 10000);
        auto tx = *db->begin_write();
        {
          auto t = *tx->open_table(kBenchTable);
          (void)t.insert(vask::as_bytes(k), vask::as_bytes(value));
        }
        if (!tx->commit()) state.SkipWithError("commit failed");
      },
      [&] {
        sqlite3_bind_blob(stmt, 1, k.data(), 16, SQLITE_TRANSIENT);
        sqlite3_bind_blob(stmt, 2, value.data(), 400, SQLITE_STATIC);
        if (sqlite3_step(stmt) != SQLITE_DONE) state.SkipWithError("sqlite insert failed");
        sqlite3_reset(stmt);
      });
  sqlite3_finalize(stmt);
  sqlite3_close(lite);
}
BENCHMARK(BM_DurableCommit400Alternating__qiro_vs_sqlite)->UseManualTime()->MinTime(3);

// The same without syncing: the CPU cost of a commit.
class NoSyncBackend final : public vask::DatabaseBackend {
 public:
  explicit NoSyncBackend(std::unique_ptr<vask::DatabaseBackend> inner) : inner_(std::move(inner)) {}
  std::string debug() const override { return "NoSync"; }
  std::expected<std::uint64_t, vask::IoError> len() override { return inner_->len(); }
  std::expected<std::vector<std::uint8_t>, vask::IoError> read(std::uint64_t o, std::size_t n) override {
    return inner_->read(o, n);
  }
  std::expected<void, vask::IoError> read_into(std::uint64_t o, std::span<std::uint8_t> out) override {
    return inner_->read_into(o, out);
  }
  std::expected<void, vask::IoError> set_len(std::uint64_t n) override { return inner_->set_len(n); }
  std::expected<void, vask::IoError> sync_data(bool) override { return {}; }
  std::expected<void, vask::IoError> write(std::uint64_t o, vask::ByteView d) override { return inner_->write(o, d); }
  std::expected<void, vask::IoError> write_pieces(std::uint64_t o, std::span<const vask::ByteView> pieces) override {
    return inner_->write_pieces(o, pieces);
  }
  std::expected<void, vask::IoError> write_batch(std::span<const vask::WriteAt> writes) override {
    return inner_->write_batch(writes);
  }

 private:
  std::unique_ptr<vask::DatabaseBackend> inner_;
};

// Commits of one 400-byte value over a back end whose syncs do nothing;
// every `durable_every`-th commit is durable, the others NotDurable. The
// timing starts once two rounds of that cycle have grown the file to its
// steady size.
void nosync_commit_loop(benchmark::State& state, const char* name, std::uint64_t durable_every) {
  auto dir = scratch(name);
  auto db = *vask::Database::open_backend(
      std::make_unique<NoSyncBackend>(std::move(*vask::FileBackend::open((dir / "db").string()))));
  std::string value(400, 'r');
  std::uint64_t i = 0;
  auto commit = [&] {
    auto tx = *db->begin_write();
    if (++i % durable_every != 0) tx->set_durability(vask::CommitDurability::kNotDurable);
    {
      auto t = *tx->open_table(kBenchTable);
      (void)t.insert(vask::as_bytes(key_of(i % 10000)), vask::as_bytes(value));
    }
    return tx->commit().has_value();
  };
  while (i < 2 * durable_every + 10000) commit();
  for (auto _ : state) {
    if (!commit()) state.SkipWithError("commit failed");
  }
  state.SetItemsProcessed(state.iterations());
}

// The engine's own unsynced commits; a durable one every 1,000 gives the
// freed pages back, as an application that syncs now and then would.
void BM_NoSyncCommit400__qiro(benchmark::State& state) { nosync_commit_loop(state, "nosync", 1000); }
BENCHMARK(BM_NoSyncCommit400__qiro);

// The full durable commit, its syncs skipped: the CPU cost of that path.
void BM_NoSyncDurableCommit400__qiro(benchmark::State& state) { nosync_commit_loop(state, "nosync-durable", 1); }
BENCHMARK(BM_NoSyncDurableCommit400__qiro);

void BM_NoSyncCommit400__lmdb(benchmark::State& state) {
  lmdb_commit_loop(state, "nosync-lmdb", MDB_NOSYNC);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_NoSyncCommit400__lmdb);

// Read transaction + lookup of one record among 10,000.
void BM_GetOneOf10k__qiro(benchmark::State& state) {
  auto dir = scratch("get10k");
  auto db = *vask::Database::create((dir / "db").string());
  {
    auto tx = *db->begin_write();
    auto t = *tx->open_table(kBenchTable);
    for (int i = 0; i < 10000; ++i) (void)t.insert(vask::as_bytes(key_of(i)), vask::as_bytes(std::string(400, 'g')));
    (void)tx->commit();
  }
  std::mt19937_64 rng(3);
  for (auto _ : state) {
    auto rx = *db->begin_read();
    auto t = *rx->open_table(kBenchTable);
    auto v = t.get(vask::as_bytes(key_of(rng() % 10000)));
    benchmark::DoNotOptimize(v);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_GetOneOf10k__qiro);

void BM_GetOneOf10k__lmdb(benchmark::State& state) {
  auto dir = scratch("get10k-lmdb");
  LmdbEnv env(dir, MDB_NOSYNC);
  {
    MDB_txn* txn;
    mdb_txn_begin(env.env, nullptr, 0, &txn);
    std::string value(400, 'g');
    for (int i = 0; i < 10000; ++i) {
      std::string k = key_of(i);
      MDB_val key{16, k.data()}, val{400, value.data()};
      mdb_put(txn, env.dbi, &key, &val, 0);
    }
    mdb_txn_commit(txn);
  }
  std::mt19937_64 rng(3);
  for (auto _ : state) {
    MDB_txn* txn;
    mdb_txn_begin(env.env, nullptr, MDB_RDONLY, &txn);
    std::string k = key_of(rng() % 10000);
    MDB_val key{16, k.data()}, val;
    mdb_get(txn, env.dbi, &key, &val);
    std::vector<std::uint8_t> copy(static_cast<std::uint8_t*>(val.mv_data),
                                   static_cast<std::uint8_t*>(val.mv_data) + val.mv_size);
    benchmark::DoNotOptimize(copy);
    mdb_txn_abort(txn);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_GetOneOf10k__lmdb);


// Read transaction + lookup of one record among 10,000, the engine's and
// LMDB's in turn (the same work as BM_GetOneOf10k__qiro and __lmdb).
void BM_GetOneOf10kAlternating__qiro_vs_lmdb(benchmark::State& state) {
  auto dir = scratch("get10k-alternating");
  auto db = *vask::Database::create((dir / "db").string());
  LmdbEnv env(dir, MDB_NOSYNC);
  {
    auto tx = *db->begin_write();
    MDB_txn* txn;
    mdb_txn_begin(env.env, nullptr, 0, &txn);
    std::string value(400, 'g');
    {
      auto t = *tx->open_table(kBenchTable);
      for (int i = 0; i < 10000; ++i) {
        std::string k = key_of(i);
        (void)t.insert(vask::as_bytes(k), vask::as_bytes(value));
        MDB_val key{16, k.data()}, val{400, value.data()};
        mdb_put(txn, env.dbi, &key, &val, 0);
      }
    }
    mdb_txn_commit(txn);
    (void)tx->commit();
  }
  std::mt19937_64 rng_a(3), rng_b(3);
  alternate_blocks(
      state, 256, "lmdb", "ns",
      [&] {
        auto rx = *db->begin_read();
        auto t = *rx->open_table(kBenchTable);
        auto v = t.get(vask::as_bytes(key_of(rng_a() % 10000)));
        benchmark::DoNotOptimize(v);
      },
      [&] {
        MDB_txn* txn;
        mdb_txn_begin(env.env, nullptr, MDB_RDONLY, &txn);
        std::string k = key_of(rng_b() % 10000);
        MDB_val key{16, k.data()}, val;
        mdb_get(txn, env.dbi, &key, &val);
        std::vector<std::uint8_t> copy(static_cast<std::uint8_t*>(val.mv_data),
                                       static_cast<std::uint8_t*>(val.mv_data) + val.mv_size);
        benchmark::DoNotOptimize(copy);
        mdb_txn_abort(txn);
      });
}
BENCHMARK(BM_GetOneOf10kAlternating__qiro_vs_lmdb)->UseManualTime()->MinTime(3);

// Random get among the 1M entries of the tables above, in one read
// transaction per side, the engine's and LMDB's blocks in turn.
void BM_RandomLookup1MAlternating__qiro_vs_lmdb(benchmark::State& state) {
  auto& l = loaded();
  auto rx = *l.db->begin_read();
  auto t = *rx->open_table(kBenchTable);
  MDB_txn* txn;
  mdb_txn_begin(l.lmdb->env, nullptr, MDB_RDONLY, &txn);
  std::mt19937_64 rng_a(1), rng_b(1);
  alternate_blocks(
      state, 256, "lmdb", "ns",
      [&] {
        auto v = t.get(vask::as_bytes(key_of(rng_a() % kEntries)));
        benchmark::DoNotOptimize(v);
      },
      [&] {
        std::string k = key_of(rng_b() % kEntries);
        MDB_val key{16, k.data()}, val;
        mdb_get(txn, l.lmdb->dbi, &key, &val);
        std::vector<std::uint8_t> copy(static_cast<std::uint8_t*>(val.mv_data),
                                       static_cast<std::uint8_t*>(val.mv_data) + val.mv_size);
        benchmark::DoNotOptimize(copy);
      });
  mdb_txn_abort(txn);
}
BENCHMARK(BM_RandomLookup1MAlternating__qiro_vs_lmdb)->UseManualTime()->MinTime(3);


// ---- open after a clean close, and repair after a crash ----

// A file of about 1 GB: 990-byte values (four to a leaf) under sequential
// 16-byte keys.
constexpr int kBigEntries = 1000000;

std::string seq_key(std::uint64_t i) {
  char k[17];
  std::snprintf(k, sizeof k, "%016llx", static_cast<unsigned long long>(i));
  return std::string(k, 16);
}

const fs::path& big_file() {
  static fs::path path = [] {
    fs::path p = scratch("big") / "db";
    auto db = *vask::Database::create(p.string());
    std::string value(990, 'b');
    for (int batch = 0; batch < kBigEntries; batch += 50000) {
      auto tx = *db->begin_write();
      auto t = *tx->open_table(kBenchTable);
      for (int i = batch; i < batch + 50000; ++i) (void)t.insert(vask::as_bytes(seq_key(i)), vask::as_bytes(value));
      (void)tx->commit();
    }
    return p;
  }();
  return path;
}

// Drops the file's cached pages so the next read comes from the disk.
void drop_cached(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY);
  ::fdatasync(fd);
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
  ::close(fd);
}

void BM_OpenAfterCleanClose__qiro(benchmark::State& state) {
  const fs::path& path = big_file();
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    auto db = vask::Database::create(path.string());
    auto took = std::chrono::steady_clock::now() - start;
    if (!db) state.SkipWithError("open failed");
    state.SetIterationTime(std::chrono::duration<double>(took).count());
  }
  state.counters["file_bytes"] = static_cast<double>(fs::file_size(path));
}
BENCHMARK(BM_OpenAfterCleanClose__qiro)->UseManualTime()->Unit(benchmark::kMillisecond);

// The same entries in LMDB.
const fs::path& big_lmdb() {
  static fs::path dir = [] {
    fs::path d = scratch("big-lmdb");
    LmdbEnv env(d, MDB_NOSYNC);
    std::string value(990, 'b');
    for (int batch = 0; batch < kBigEntries; batch += 50000) {
      MDB_txn* txn;
      mdb_txn_begin(env.env, nullptr, 0, &txn);
      for (int i = batch; i < batch + 50000; ++i) {
        std::string k = seq_key(i);
        MDB_val key{16, k.data()}, val{value.size(), value.data()};
        mdb_put(txn, env.dbi, &key, &val, 0);
      }
      mdb_txn_commit(txn);
    }
    mdb_env_sync(env.env, 1);
    return d;
  }();
  return dir;
}

void BM_OpenAfterCleanClose__lmdb(benchmark::State& state) {
  const fs::path& dir = big_lmdb();
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    MDB_env* env;
    mdb_env_create(&env);
    mdb_env_set_mapsize(env, 8ull << 30);
    int rc = mdb_env_open(env, dir.c_str(), 0, 0600);
    MDB_txn* txn;
    if (rc == 0) rc = mdb_txn_begin(env, nullptr, MDB_RDONLY, &txn);
    if (rc == 0) mdb_txn_abort(txn);
    auto took = std::chrono::steady_clock::now() - start;
    if (rc != 0) state.SkipWithError("lmdb open failed");
    state.SetIterationTime(std::chrono::duration<double>(took).count());
    mdb_env_close(env);
  }
}
BENCHMARK(BM_OpenAfterCleanClose__lmdb)->UseManualTime()->Unit(benchmark::kMillisecond);

// Passes everything through until cut(), then drops every write and sync:
// the file is left as a power cut would leave it.
class CuttableBackend final : public vask::DatabaseBackend {
 public:
  explicit CuttableBackend(std::unique_ptr<vask::DatabaseBackend> inner, bool* cut)
      : inner_(std::move(inner)), cut_(cut) {}
  std::string debug() const override { return "Cuttable"; }
  std::expected<std::uint64_t, vask::IoError> len() override { return inner_->len(); }
  std::expected<std::vector<std::uint8_t>, vask::IoError> read(std::uint64_t o, std::size_t n) override {
    return inner_->read(o, n);
  }
  std::expected<void, vask::IoError> set_len(std::uint64_t n) override {
    if (*cut_) return {};
    return inner_->set_len(n);
  }
  std::expected<void, vask::IoError> sync_data(bool e) override {
    if (*cut_) return {};
    return inner_->sync_data(e);
  }
  std::expected<void, vask::IoError> write(std::uint64_t o, vask::ByteView d) override {
    if (*cut_) return {};
    return inner_->write(o, d);
  }

 private:
  std::unique_ptr<vask::DatabaseBackend> inner_;
  bool* cut_;
};

// Repair of the ~1 GB file after a crash that followed a commit (so the
// saved allocator state is stale and the whole file is walked), from a cold
// page cache; the peer is a plain sequential read of the same file.
void BM_Repair1GB__qiro(benchmark::State& state) {
  const fs::path& path = big_file();
  std::uint64_t round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    {
      bool cut = false;
      auto backend = vask::FileBackend::open(path.string());
      auto db = *vask::Database::open_backend(std::make_unique<CuttableBackend>(std::move(*backend), &cut));
      auto tx = *db->begin_write();
      {
        auto t = *tx->open_table(kBenchTable);
        (void)t.insert(vask::as_bytes(seq_key(round++ % kBigEntries)), vask::as_bytes(std::string(990, 'c')));
      }
      (void)tx->commit();
      cut = true;
    }
    drop_cached(path);
    state.ResumeTiming();
    bool repaired = false;
    vask::EngineSettings settings;
    settings.repair_callback = [&](vask::RepairSession&) { repaired = true; };
    auto db = vask::Database::create(path.string(), settings);
    if (!db || !repaired) state.SkipWithError("no repair");
    state.PauseTiming();
    if (db) db->reset();  // the clean close is not part of the repair
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * fs::file_size(path)));
}
BENCHMARK(BM_Repair1GB__qiro)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void BM_Repair1GB__read(benchmark::State& state) {
  const fs::path& path = big_file();
  std::vector<char> buffer(1 << 20);
  for (auto _ : state) {
    state.PauseTiming();
    drop_cached(path);
    state.ResumeTiming();
    int fd = ::open(path.c_str(), O_RDONLY);
    while (::read(fd, buffer.data(), buffer.size()) > 0) {
    }
    ::close(fd);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * fs::file_size(path)));
}
BENCHMARK(BM_Repair1GB__read)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
