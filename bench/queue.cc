// The render queue's hot paths, each beside its peer in the same run:
// - get_queue (the front end polls it every second) on 1k, 10k and 50k
//   records: read and decode every record, keep the unfinished ones in
//   creation order, write the JSON answer; beside SQLite scanning a table of
//   the same blobs, decoding and sorting them alike, and RapidJSON writing
//   the same answer.
// - one command round trip (get_render) through the dispatcher, beside a
//   loopback HTTP request to a minimal Beast server answering the same
//   JSON; p50 and p99 reported as counters.
// - a progress write (one transaction reading, changing and storing one
//   record, synced), beside pwrite of two 4 KiB pages and fdatasync.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <future>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "handlers/handlers.h"
#include "lib/invoke.h"
#include "qiro/core/queue_db.h"
#include "qiro/core/stored.h"
#include "qiro/testing/temp_dir.h"
#include "queue/listings.h"
#include "vask/database.h"

namespace {

namespace fs = std::filesystem;
using qiro::core::RenderModelV3;

// vask_queue stores its records through this spec, and queue_listing_json and
// queue_render_progress are then handed only the database. The table name and both type names
// therefore have to agree with what those functions open.
const vask::TableSpec kQueueTable{"queue", vask::key_string(),
                                  vask::value_user_defined("Bincode<qiro_core::entities::queue::RenderModelV3>")};

// The fixed seed makes both stores hold identical records for the same n. Reducing raw engine
// output with % rather than a distribution keeps the values the same across standard libraries. An
// extra rng() call anywhere in the loop shifts all random values after it.
std::vector<RenderModelV3> sample_records(int n) {
  std::mt19937_64 rng(18);
  const char* words[] = {"a", "lighthouse", "at", "dusk", "oil", "painting", "of", "the", "sea", "storm",
                         "detailed", "soft", "light", "portrait", "cat", "forest", "mist", "cinematic"};
  std::vector<RenderModelV3> out;
  for (int i = 0; i < n; ++i) {
    RenderModelV3 r = qiro::core::render_model_v3_default();
    r.id = std::to_string(i + 1);
    // The test for ten comes first, so i = 30 is FINISHED, not QUEUED. Every 30 records hold 3
    // FINISHED, 9 QUEUED and 18 ERROR, so a listing of 1000 records keeps 900.
    r.status = i % 10 == 0 ? "FINISHED" : (i % 3 == 0 ? "QUEUED" : "ERROR");
    std::string prompt;
    for (int w = 0; w < 30; ++w) prompt += std::string(words[rng() % std::size(words)]) + " ";
    r.pos = prompt;
    r.neg = "blurry, low quality";
    // Times fall at random within a window of 100000 seconds, so creation order differs from id
    // order and the sort has real work to do.
    r.created = qiro::json::DateTime{.seconds = 1'800'000'000 + static_cast<int64_t>(rng() % 100000)};
    // Dropping 12 bits leaves a seed below 2^52, which a JSON reader that holds numbers as doubles
    // still represents exactly.
    r.seed = rng() >> 12;
    r.width = 1024;
    r.height = 1024;
    r.steps = 30;
    r.step = 30;
    r.guidance = 7.5;
    r.filename = "/home/user/QIRO/renders/render-" + std::to_string(i + 1) + ".png";
    r.reponame = "stabilityai/stable-diffusion-xl-base-1.0";
    r.pipeline = "SDXL";
    r.scheduler = "euler";
    out.push_back(std::move(r));
  }
  return out;
}

// One temporary folder for the whole run, removed at exit.
fs::path scratch(const std::string& name) {
  static const qiro::test::TempDir root("qiro-bench-queue");
  fs::path dir = root / name;
  // Google Benchmark may call a benchmark function several times while it settles the iteration
  // count, so the same name comes back. Emptying the folder gives each call a new database instead
  // of one already filled.
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

std::shared_ptr<vask::Database> vask_queue(int n) {
  const std::string path = (scratch("vask-" + std::to_string(n)) / "render-queue.db").string();
  auto db = *vask::Database::create(path);
  auto tx = *db->begin_write();
  {
    // The inner block ends the table handle's life before the transaction is committed below.
    auto table = *tx->open_table(kQueueTable);
    // The key is the bytes of the id and the value the encoded record, the same encoding that
    // sqlite_queue stores as its blob, so both sides decode equal input.
    for (const auto& r : sample_records(n)) (void)table.insert(vask::as_bytes(*r.id), qiro::core::render_record_to_bytes(r));
  }
  (void)tx->commit();
  return db;
}

// Returns an open connection that the caller owns and has to close. No result code is checked
// here, so a failed set-up shows only later, in the scan or in answer_bytes.
sqlite3* sqlite_queue(int n) {
  const std::string path = (scratch("sqlite-" + std::to_string(n)) / "queue.sqlite").string();
  sqlite3* db = nullptr;
  sqlite3_open(path.c_str(), &db);
  // WITHOUT ROWID keeps each row inside the primary key's tree, so a scan reads the blobs in text
  // order of the id: 1, 10, 100, 1000, 101.
  sqlite3_exec(db, "CREATE TABLE queue (id TEXT PRIMARY KEY, value BLOB) WITHOUT ROWID", nullptr, nullptr, nullptr);
  // One transaction around all inserts; without it SQLite would commit every row on its own and
  // the set-up would be far slower.
  sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
  sqlite3_stmt* insert = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO queue VALUES (?, ?)", -1, &insert, nullptr);
  for (const auto& r : sample_records(n)) {
    auto bytes = qiro::core::render_record_to_bytes(r);
    sqlite3_bind_text(insert, 1, r.id->c_str(), -1, SQLITE_TRANSIENT);
    // SQLITE_TRANSIENT makes SQLite take its own copy. The statement stays bound after this pass
    // of the loop, when bytes has already been destroyed.
    sqlite3_bind_blob(insert, 2, bytes.data(), static_cast<int>(bytes.size()), SQLITE_TRANSIENT);
    sqlite3_step(insert);
    // A stepped statement has to be reset before new values can be bound to it in the next pass.
    sqlite3_reset(insert);
  }
  sqlite3_finalize(insert);
  sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  return db;
}

void BM_GetQueue__qiro(benchmark::State& state) {
  // The database is filled before the loop, so only reading and answering are timed.
  auto db = vask_queue(static_cast<int>(state.range(0)));
  size_t bytes = 0;
  for (auto _ : state) {
    auto answer = qiro::app::queue_listing_json(*db);
    bytes = (*answer)->size();
    benchmark::DoNotOptimize(answer);
  }
  // The SQLite benchmark reports the same counter. A large gap between the two for one record
  // count shows that they no longer write a like answer.
  state.counters["answer_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_GetQueue__qiro)->Arg(1000)->Arg(10000)->Arg(50000)->Unit(benchmark::kMillisecond);

// The same 41 keys in the same order, written by RapidJSON.
template <class W>
void write_optional_text(W& w, const char* key, const std::optional<std::string>& v) {
  // An absent value is written as null and its key is kept, so every record has the same keys. The
  // length is passed along, so text containing a zero byte is written whole.
  w.Key(key);
  v ? w.String(v->data(), static_cast<rapidjson::SizeType>(v->size())) : w.Null();
}
template <class W, class T>
void write_optional_u64(W& w, const char* key, const std::optional<T>& v) {
  w.Key(key);
  v ? w.Uint64(static_cast<uint64_t>(*v)) : w.Null();
}
template <class W, class T>
void write_optional_i64(W& w, const char* key, const std::optional<T>& v) {
  w.Key(key);
  v ? w.Int64(static_cast<int64_t>(*v)) : w.Null();
}
template <class W>
void write_optional_f64(W& w, const char* key, const std::optional<double>& v) {
  w.Key(key);
  v ? w.Double(*v) : w.Null();
}
template <class W>
void write_optional_time(W& w, const char* key, const std::optional<qiro::json::DateTime>& v) {
  w.Key(key);
  if (!v) {
    w.Null();
    return;
  }
  std::string t = qiro::json::format_rfc3339(*v);
  w.String(t.data(), static_cast<rapidjson::SizeType>(t.size()));
}
template <class W, class E>
void write_optional_enum(W& w, const char* key, const std::optional<E>& v) {
  w.Key(key);
  if (!v) {
    w.Null();
    return;
  }
  // The enum's value is used as an index, so the enumerators have to count up from 0 in the order
  // of kSpellings.
  auto s = qiro::json::EnumInfo<E>::kSpellings[static_cast<size_t>(*v)];
  w.String(s.data(), static_cast<rapidjson::SizeType>(s.size()));
}

// The keys are listed by hand, in the order they appear in the output. A field added to
// RenderModelV3 does not show up by itself; it needs a line here at the right place, or the two
// answers stop matching.
template <class W>
void rapidjson_record(W& w, const RenderModelV3& r) {
  w.StartObject();
  write_optional_text(w, "id", r.id);
  w.Key("status");
  w.String(r.status.data(), static_cast<rapidjson::SizeType>(r.status.size()));
  write_optional_text(w, "notes", r.notes);
  write_optional_time(w, "created", r.created);
  write_optional_time(w, "started", r.started);
  write_optional_time(w, "finished", r.finished);
  write_optional_text(w, "pos", r.pos);
  write_optional_text(w, "neg", r.neg);
  write_optional_u64(w, "seed", r.seed);
  write_optional_u64(w, "width", r.width);
  write_optional_u64(w, "height", r.height);
  write_optional_u64(w, "steps", r.steps);
  write_optional_f64(w, "guidance", r.guidance);
  write_optional_text(w, "img2img", r.img2img);
  w.Key("img2imgstrength");
  w.Double(r.img2imgstrength);
  write_optional_enum(w, "img2img_mode", r.img2img_mode);
  write_optional_text(w, "img2img2", r.img2img2);
  write_optional_f64(w, "img2img2strength", r.img2img2strength);
  write_optional_enum(w, "img2img2_mode", r.img2img2_mode);
  write_optional_text(w, "filename", r.filename);
  write_optional_u64(w, "step", r.step);
  write_optional_text(w, "reponame", r.reponame);
  w.Key("repofiles");
  // An absent list becomes null, while a list that is present but empty becomes [].
  if (r.repofiles) {
    w.StartArray();
    for (const auto& f : *r.repofiles) w.String(f.data(), static_cast<rapidjson::SizeType>(f.size()));
    w.EndArray();
  } else {
    w.Null();
  }
  write_optional_text(w, "pipeline_repo", r.pipeline_repo);
  write_optional_text(w, "pipeline_name", r.pipeline_name);
  w.Key("loras");
  if (r.loras) {
    w.StartArray();
    for (const auto& l : *r.loras) {
      w.StartObject();
      w.Key("repo");
      w.String(l.repo.data(), static_cast<rapidjson::SizeType>(l.repo.size()));
      w.Key("files");
      w.StartArray();
      for (const auto& f : l.files) w.String(f.data(), static_cast<rapidjson::SizeType>(f.size()));
      w.EndArray();
      w.Key("strength");
      w.Double(l.strength);
      w.EndObject();
    }
    w.EndArray();
  } else {
    w.Null();
  }
  write_optional_u64(w, "bitdepth", r.bitdepth);
  write_optional_f64(w, "eta", r.eta);
  write_optional_text(w, "pipeline", r.pipeline);
  write_optional_f64(w, "mean", r.mean);
  write_optional_f64(w, "stdev", r.stdev);
  write_optional_f64(w, "step_blend_factor", r.step_blend_factor);
  write_optional_i64(w, "step_blend_count", r.step_blend_count);
  write_optional_f64(w, "time_shift", r.time_shift);
  write_optional_u64(w, "implicit_steps", r.implicit_steps);
  write_optional_text(w, "scheduler", r.scheduler);
  write_optional_enum(w, "step_noise", r.step_noise);
  write_optional_enum(w, "start_noise", r.start_noise);
  write_optional_i64(w, "noise_divergence", r.noise_divergence);
  write_optional_text(w, "json_data", r.json_data);
  write_optional_u64(w, "frames", r.frames);
  w.EndObject();
}

void BM_GetQueue__sqlite_rapidjson(benchmark::State& state) {
  sqlite3* db = sqlite_queue(static_cast<int>(state.range(0)));
  sqlite3_stmt* scan = nullptr;
  sqlite3_prepare_v2(db, "SELECT value FROM queue", -1, &scan, nullptr);
  size_t bytes = 0;
  for (auto _ : state) {
    std::vector<RenderModelV3> records;
    // One record is reused for all rows. A FINISHED record is simply overwritten by the next
    // decode; any other is moved out, leaving r valid but unspecified. Both cases rely on the
    // decoder setting every field.
    RenderModelV3 r;
    while (sqlite3_step(scan) == SQLITE_ROW) {
      // The pointer belongs to SQLite and holds only until the next step or reset, so the record
      // is decoded before the scan moves on.
      auto* blob = static_cast<const uint8_t*>(sqlite3_column_blob(scan, 0));
      const auto size = static_cast<size_t>(sqlite3_column_bytes(scan, 0));
      if (!qiro::core::render_model_decode_into({blob, size}, r)) state.SkipWithError("decode");
      if (r.status != "FINISHED") records.push_back(std::move(r));
    }
    // Rewinds the prepared scan, so the next iteration starts at the first row without preparing
    // the SQL again.
    sqlite3_reset(scan);
    // Records with equal times stay in scan order. An absent time compares less than any present
    // one, so such records would come first.
    std::stable_sort(records.begin(), records.end(),
                     [](const RenderModelV3& a, const RenderModelV3& b) { return a.created < b.created; });
    // A new buffer per iteration, so its growth to the full answer is part of the measured time.
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> w(buffer);
    w.StartArray();
    for (const auto& x : records) rapidjson_record(w, x);
    w.EndArray();
    bytes = buffer.GetSize();
    benchmark::DoNotOptimize(buffer.GetString());
  }
  state.counters["answer_bytes"] = static_cast<double>(bytes);
  // The statement goes first: sqlite3_close refuses to close a connection that still has one.
  sqlite3_finalize(scan);
  sqlite3_close(db);
}
BENCHMARK(BM_GetQueue__sqlite_rapidjson)->Arg(1000)->Arg(10000)->Arg(50000)->Unit(benchmark::kMillisecond);

// Latencies of single calls as counters: p50 and p99 in microseconds.
void report_latency(benchmark::State& state, std::vector<double>& us) {
  // Sorts the caller's vector in place, so the order in which the calls were made is lost.
  std::sort(us.begin(), us.end());
  if (us.empty()) return;
  state.counters["p50_us"] = us[us.size() / 2];
  // With 5000 samples the p50 is element 2500 and the p99 element 4950. With 50 samples the p99 is
  // element 49, the largest.
  state.counters["p99_us"] = us[std::min(us.size() - 1, us.size() * 99 / 100)];
}

void BM_CommandRoundTrip__qiro(benchmark::State& state) {
  const fs::path dir = scratch("round-trip");
  fs::create_directories(dir / "config");
  auto rt = std::move(*qiro::runtime::Runtime::create({.worker_threads = 4, .blocking_threads = 4}));
  auto system_db = *vask::Database::create((dir / "config/system.db").string());
  auto queue_db = *vask::Database::create((dir / "config/queue.db").string());
  (void)qiro::core::queue_table_put(*queue_db, sample_records(1)[0]);
  qiro::app::CommandDispatcher dispatcher(*rt, qiro::app::app_command_table(),
                                          qiro::app::app_shared_state(dir.string(), system_db, queue_db));
  std::vector<double> us;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    // The measured span covers the whole call, from handing over the JSON arguments to holding the
    // answer. The id matches the one record stored above, as sample_records counts ids from 1.
    auto answer = dispatcher.call_blocking("get_render", R"({"id":"1"})");
    const auto t1 = std::chrono::steady_clock::now();
    if (!answer.ok) state.SkipWithError("answer");
    us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
  }
  report_latency(state, us);
  // Shuts the runtime down while the dispatcher and both databases are still alive; the locals are
  // destroyed only afterwards, the dispatcher first and the runtime last.
  rt->shutdown();
}
// The count is fixed so that the p99 rests on enough calls: of 5000 sorted samples, 50 lie at or
// above it.
BENCHMARK(BM_CommandRoundTrip__qiro)->Iterations(5000)->Unit(benchmark::kMicrosecond);

namespace beast = boost::beast;
namespace http = beast::http;
using tcp = boost::asio::ip::tcp;

// A minimal keep-alive HTTP server on 127.0.0.1 answering every request
// with `body`, on a thread of its own; one connection at a time.
class BeastServer {
 public:
  // Port 0 lets the system pick a free port, which port() reads back. The acceptor listens as soon
  // as it is constructed, so a client can connect before the thread has reached accept.
  explicit BeastServer(std::string body)
      : body_(std::move(body)), acceptor_(io_, {boost::asio::ip::make_address("127.0.0.1"), 0}) {
    // Started in the constructor's body, when all members that serve() uses have been constructed.
    thread_ = std::thread([this] { serve(); });
  }
  ~BeastServer() {
    // The thread blocks in synchronous calls, which stopping the context does not interrupt.
    // Shutting down the listening socket wakes a pending accept on Linux. A read on an open
    // connection ends only when the client closes, so the client's socket has to be closed before
    // this destructor joins.
    io_.stop();
    ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
    thread_.join();
  }
  uint16_t port() const { return acceptor_.local_endpoint().port(); }

 private:
  void serve() {
    beast::error_code ec;
    tcp::socket socket(io_);
    acceptor_.accept(socket, ec);
    if (ec) return;
    // Kept across requests, because a read may take in bytes beyond the current message and leaves
    // them here for the next.
    beast::flat_buffer buffer;
    for (;;) {
      http::request<http::string_body> req;
      http::read(socket, buffer, req, ec);
      // The client closing its connection also ends up here. The thread then finishes, and no
      // second connection is accepted.
      if (ec) return;
      http::response<http::string_body> res{http::status::ok, req.version()};
      res.set(http::field::content_type, "application/json");
      res.keep_alive(true);
      res.body() = body_;
      // Sets Content-Length from the body, so it has to follow the assignment. On a connection
      // that stays open, the client needs the length to know where the answer ends.
      res.prepare_payload();
      http::write(socket, res, ec);
      if (ec) return;
    }
  }
  std::string body_;
  boost::asio::io_context io_;
  tcp::acceptor acceptor_;
  std::thread thread_;
};

void BM_CommandRoundTrip__beast_http(benchmark::State& state) {
  BeastServer server(qiro::core::render_model_v3_to_json(sample_records(1)[0]));
  boost::asio::io_context io;
  tcp::socket socket(io);
  socket.connect({boost::asio::ip::make_address("127.0.0.1"), server.port()});
  // Turns off Nagle's algorithm, so a small request is not held back waiting for an
  // acknowledgement, which would distort the latency.
  socket.set_option(tcp::no_delay(true));
  beast::flat_buffer buffer;
  std::vector<double> us;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    // 11 stands for HTTP/1.1, where connections stay open by default, so one connection carries
    // every iteration. Building the request is part of the measured time.
    http::request<http::string_body> req{http::verb::post, "/get_render", 11};
    req.set(http::field::host, "127.0.0.1");
    req.body() = R"({"id":"1"})";
    req.prepare_payload();
    http::write(socket, req);
    http::response<http::string_body> res;
    http::read(socket, buffer, res);
    const auto t1 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(res.body());
    us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
  }
  report_latency(state, us);
  beast::error_code ec;
  // Makes the server's blocking read return, which ends its thread. The error code is ignored, as
  // the server may have closed first.
  socket.shutdown(tcp::socket::shutdown_both, ec);
}
BENCHMARK(BM_CommandRoundTrip__beast_http)->Iterations(5000)->Unit(benchmark::kMicrosecond);

void BM_ProgressWrite__qiro(benchmark::State& state) {
  auto db = vask_queue(1000);
  uint64_t step = 0;
  for (auto _ : state) {
    // Ids run from 1 to 1000, so record 500 exists. The growing step makes every transaction store
    // a changed value.
    auto r = qiro::core::queue_render_progress(*db, "500", ++step);
    if (!r || *r != qiro::core::Progress::kContinue) state.SkipWithError("progress");
  }
}
// Waiting for a sync uses hardly any CPU time, so the iteration count has to follow wall time.
BENCHMARK(BM_ProgressWrite__qiro)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_ProgressWrite__pwrite_fdatasync(benchmark::State& state) {
  const std::string path = (scratch("pwrite") / "pages").string();
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT, 0600);
  // Two pages of 4 KiB. They are written and synced once before the loop, so the timed writes
  // overwrite existing data and do not extend the file.
  std::vector<char> pages(8192, 'x');
  (void)::pwrite(fd, pages.data(), pages.size(), 0);
  ::fdatasync(fd);
  uint64_t n = 0;
  for (auto _ : state) {
    // Changes one byte, so successive writes differ; the value wraps after 256 iterations. Both
    // pages are written each time.
    pages[0] = static_cast<char>(++n);
    // A short write counts as a failure too, since less data than intended would have been synced.
    if (::pwrite(fd, pages.data(), pages.size(), 0) != static_cast<ssize_t>(pages.size())) state.SkipWithError("write");
    ::fdatasync(fd);
  }
  ::close(fd);
}
BENCHMARK(BM_ProgressWrite__pwrite_fdatasync)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
