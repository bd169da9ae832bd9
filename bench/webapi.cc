// The web service's client: a signed-in small request (GET /api-me) to a
// server on 127.0.0.1 (the fake web service, and Debian's nginx serving the
// same answer as a file), beside curl's library sending the same headers to
// the same server in the same process; and a list of 10,000 web-form render
// records written and read, beside RapidJSON doing the same work in the
// same run.
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <array>
#include <chrono>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "qiro/api/user_api.h"
#include "qiro/core/web_render.h"
#include "qiro/json/reader.h"
#include "qiro/net/testing/fake_web_service.h"
#include "qiro/net/testing/nginx.h"
#include "qiro/operations/configuration.h"
#include "qiro/testing/temp_dir.h"

namespace {

using namespace qiro;
using Clock = std::chrono::steady_clock;
using core::Render;

// ---------------------------------------------------------------------------
// The signed-in round trip.

constexpr int kRoundTrips = 200;
// Sent by both clients in their requests, so the two sides carry the same key, byte for byte. The
// fake's scripted answer does not depend on signing in with a password first.
constexpr std::string_view kKey = "bench-key-0123456789abcdef";

// The servers, by the benchmarks' argument.
enum Server { kFake = 0, kNginx = 1 };

// Both servers and the signed-in configurations, set up once for all the round-trip benchmarks.
// The constructor reports no error: whatever did not come up leaves its `base` entry empty or its
// `config` entry without a value, and each benchmark tests the entry it needs and skips. Members
// are destroyed in reverse order of declaration, so that order matters here.
struct Service {
  Service() {
    runtime = std::move(*runtime::Runtime::create({.worker_threads = 2, .blocking_threads = 1}));
    auto started = net::testing::FakeWebService::start();
    // Returning here also leaves nginx unstarted, since the bytes it serves are made from the
    // fake's account. Both `base` entries stay empty and every round-trip benchmark then skips.
    if (!started) return;
    fake = std::move(*started);
    fake->add_account({.id = "u1", .email = "ada@example.com", .password = "pw", .display_name = "Ada",
                       .available = 12.5});
    // The fake hands out keys at sign-in; a scripted answer keeps the key
    // fixed so curl can send the same one.
    const std::string user = net::testing::FakeWebService::user_json(*fake->account("ada@example.com"));
    fake->script("GET", "/api-me", net::testing::Reply::text(200, user, "application/json"));
    base[kFake] = fake->base_url();
    // nginx answers the same bytes from a file, with the header and body
    // work of a real server.
    if (net::testing::Nginx::available()) {
      std::filesystem::create_directories(dir.path() / "www");
      // The stream is a temporary, closed and flushed at the end of this statement, so the file is
      // complete before nginx starts below.
      std::ofstream(dir.path() / "www" / "api-me") << user;
      // The file has no extension for nginx to map to a content type, so `default_type` makes the
      // answer JSON, as the fake's scripted one is.
      auto n = net::testing::Nginx::start(
          {.root = dir.path() / "www", .server_config = "location = /api-me { default_type application/json; }"});
      if (n) {
        nginx = std::move(*n);
        base[kNginx] = nginx->url("");
      }
    }
    // Each server that came up gets its own signed-in configuration. If that fails, only our
    // client's benchmark skips for that server; curl's needs nothing but the address in `base`.
    for (int which : {kFake, kNginx}) {
      if (base[which].empty()) continue;
      auto plain = operations::api_configuration_with_key(runtime->executor(), std::string(kKey));
      if (!plain) continue;
      // Must be set before the call below, which builds the signed-in configuration from this one.
      plain->base_path = base[which];
      auto signed_in = operations::authenticated_api_configuration(*plain, runtime->executor());
      if (signed_in) config[which] = std::move(*signed_in);
    }
  }
  // Declared first and so destroyed last: the configurations below are made with this runtime's
  // executor and must go before it.
  std::unique_ptr<runtime::Runtime> runtime;
  std::unique_ptr<net::testing::FakeWebService> fake;
  // Declared before `nginx`, so that the directory holding the served file outlives the server
  // object that uses it.
  test::TempDir dir{"qiro-bench-webapi"};
  std::unique_ptr<net::testing::Nginx> nginx;
  // Indexed by `Server`. An empty string means that server is not running.
  std::array<std::string, 2> base;
  // Indexed by `Server`, like `base`. No value means that server is not running or its
  // configuration could not be made.
  std::array<std::optional<operations::ApiConfiguration>, 2> config;
};

Service& service() {
  // Built on the first call and kept until the program exits. Both benchmarks call this before
  // their timed loops, so starting the servers is not measured, and a run filtered to the render
  // benchmarks starts no server at all.
  static Service s;
  return s;
}

// Sends `n` requests strictly one after another, each waiting for the previous answer, and stops
// with false at the first failure. The configuration is held by reference across suspensions, so
// it must outlive the task; the callers pass one from the static `Service` and block until the
// task ends.
runtime::Task<bool> me_in_a_row(const operations::ApiConfiguration& config, int n) {
  for (int i = 0; i < n; ++i) {
    auto me = co_await api::api_me_get(config);
    // The same name check as `CurlPeer::me` makes, so both sides have to decode the answer and not
    // just receive it.
    if (!me || me->display_name != "Ada") co_return false;
  }
  co_return true;
}

// Runs `task` on the runtime's worker pool, as the command handlers run.
runtime::Task<bool> on_the_pool(runtime::Runtime& rt, runtime::Task<bool> task) {
  co_return co_await boost::asio::co_spawn(rt.executor(), std::move(task), boost::asio::use_awaitable);
}

// Our client: 200 sign-in checks in a row on its kept-alive connection,
// each answer read into the user record, from a task of the runtime's pool
// as the commands do.
void BM_SignedInRoundTrip__qiro(benchmark::State& state) {
  auto& s = service();
  // The benchmark's argument is a `Server` value and serves directly as the index.
  const auto& config = s.config[size_t(state.range(0))];
  if (!config) {
    state.SkipWithError("the server did not start");
    return;
  }
  // One untimed request first, so that opening the connection stays out of the measured passes. If
  // it fails, the loop below runs no pass, because the state is already marked as skipped.
  if (!s.runtime->block_on(on_the_pool(*s.runtime, me_in_a_row(*config, 1)))) state.SkipWithError("request failed");
  for (auto _ : state) {
    auto start = Clock::now();
    if (!s.runtime->block_on(on_the_pool(*s.runtime, me_in_a_row(*config, kRoundTrips)))) {
      state.SkipWithError("request failed");
    }
    // The time of one round trip, not of the whole batch: 200 trips in 20 ms are reported as 100
    // microseconds.
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count() / kRoundTrips);
  }
}
// `UseManualTime` makes the library report the value given to `SetIterationTime`. Five fixed
// passes of 200 trips give 1,000 measured requests per server.
BENCHMARK(BM_SignedInRoundTrip__qiro)
    ->Arg(kFake)
    ->Arg(kNginx)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond)
    ->Iterations(5);

// curl's library in this process: one easy handle sending the same headers
// to the same address 200 times over its kept-alive connection, each answer
// read into a RapidJSON document and its name checked, timed by the same
// clock as ours. (The curl program times only its transfers and leaves out
// its work between them, which a loop of our client cannot.)
size_t append_body(char* data, size_t size, size_t count, void* out) {
  // curl may deliver one body in several pieces, so each is appended. `out` is the peer's `body`,
  // as set with CURLOPT_WRITEDATA.
  static_cast<std::string*>(out)->append(data, size * count);
  // curl takes any count other than the one it passed in as a write error and fails the transfer.
  return size * count;
}

// One curl handle with its header list and answer buffer. The handle keeps the address of `body`,
// so an object must stay where it was constructed and must not be copied or moved. After a failed
// init `easy` is null, which the caller must check before calling `me`.
struct CurlPeer {
  CURL* easy = nullptr;
  curl_slist* headers = nullptr;
  std::string body;
  explicit CurlPeer(const std::string& url) {
    easy = curl_easy_init();
    if (!easy) return;
    // curl copies the string into the list, so the temporary may go at the end of the statement.
    headers = curl_slist_append(headers, ("X-API-Key: " + std::string(kKey)).c_str());
    headers = curl_slist_append(headers, "Cache-Control: no-store");
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    // The list itself is not copied. It has to stay alive for as long as requests are made, which
    // is why it is a member freed in the destructor.
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
    // String options are copied by curl, so a temporary will do here and for the URL above.
    curl_easy_setopt(easy, CURLOPT_USERAGENT, std::string(operations::kApiUserAgent).c_str());
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, append_body);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &body);
    // Makes a status of 400 or more fail in `curl_easy_perform`, so `me` needs no status check of
    // its own.
    curl_easy_setopt(easy, CURLOPT_FAILONERROR, 1L);
    // Keeps curl from using signals, which act on the whole process, where the runtime's worker
    // threads are also running.
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  }
  ~CurlPeer() {
    curl_slist_free_all(headers);
    if (easy) curl_easy_cleanup(easy);
  }
  bool me() {
    // Without this, the new answer would be appended to the last one, and two objects in a row do
    // not parse as one document. Clearing normally keeps the string's storage for the next answer.
    body.clear();
    if (curl_easy_perform(easy) != CURLE_OK) return false;
    rapidjson::Document user;
    user.Parse(body.data(), body.size());
    if (user.HasParseError() || !user.IsObject()) return false;
    auto name = user.FindMember("display_name");
    return name != user.MemberEnd() && name->value.IsString() && std::string_view(name->value.GetString()) == "Ada";
  }
};

void BM_SignedInRoundTrip__curl(benchmark::State& state) {
  auto& s = service();
  const std::string& base = s.base[size_t(state.range(0))];
  if (base.empty()) {
    state.SkipWithError("the server did not start");
    return;
  }
  curl_global_init(CURL_GLOBAL_DEFAULT);
  {
    // The enclosing block destroys the peer before `curl_global_cleanup` below, since the handle
    // has to be released while the library is still initialised.
    CurlPeer peer(base + "/api-me");
    // The first request opens the connection.
    if (!peer.easy || !peer.me()) state.SkipWithError("curl failed");
    for (auto _ : state) {
      auto start = Clock::now();
      for (int i = 0; i < kRoundTrips; ++i) {
        if (!peer.me()) state.SkipWithError("curl failed");
      }
      state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count() / kRoundTrips);
    }
  }
  curl_global_cleanup();
}
BENCHMARK(BM_SignedInRoundTrip__curl)
    ->Arg(kFake)
    ->Arg(kNginx)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond)
    ->Iterations(5);

// ---------------------------------------------------------------------------
// 10,000 render records in the web form.

std::vector<Render> make_renders(size_t n) {
  // A fixed seed gives the same records in every run, so sizes and times can be compared between
  // runs. Each record takes two draws, for the prompt's number and then the seed.
  std::mt19937_64 rng(7);
  std::vector<Render> out;
  out.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    Render r;
    r.id = std::to_string(i + 1);
    // Records 0, 3, 6 and so on are queued, the others finished: 3,334 and 6,666 of the 10,000.
    r.status = i % 3 ? core::RenderStatus::kFinished : core::RenderStatus::kQueued;
    r.created = 1714564800 + static_cast<int64_t>(i);
    r.finished = 1714564860 + static_cast<int64_t>(i);
    r.pos = "a photograph of a cat sitting on a window sill, golden hour, 35mm, detailed fur " +
            std::to_string(rng() % 1000);
    r.neg = "blurry, low quality";
    // Dropping the lowest bit leaves 63 bits, so the largest draw becomes the largest int64 and no
    // seed turns negative.
    r.seed = static_cast<int64_t>(rng() >> 1);
    r.width = 1024;
    r.height = 768;
    r.steps = 30;
    r.guidance = 7.5;
    // Runs from 0.35 to 0.44 in a cycle of ten; record 7 gets 0.35 + 0.07. Such sums have no short
    // binary form, so the readers must restore doubles exactly to pass the equality checks.
    r.img2imgstrength = 0.35 + static_cast<double>(i % 10) / 100;
    r.img2img_mode = core::Img2ImgMode::kClassic;
    r.filename = "/home/user/qiro/renders/" + std::to_string(i + 1) + ".png";
    r.step = 30;
    r.reponame = "stabilityai/stable-diffusion-xl-base-1.0";
    r.repofiles = std::vector<std::string>{"sd_xl_base_1.0.safetensors"};
    // 0.5 is exact in binary, so the float survives being widened to double for writing and
    // narrowed again on reading.
    r.loras = std::vector<core::LoraRepo>{{"someone/detail-lora", {"detail.safetensors"}, 0.5f}};
    r.bitdepth = 8;
    // A zero that is set is still a present value, so the key is written; only fields without a
    // value are left out.
    r.eta = 0.0;
    r.pipeline = "SDXL";
    r.scheduler = "EulerDiscrete";
    r.step_noise = core::NoiseType::kGaussian;
    r.frames = 1;
    out.push_back(std::move(r));
  }
  return out;
}

const std::vector<Render>& renders() {
  // The single source for both writers and the reference that both readers' results are compared
  // with.
  static const auto r = make_renders(10000);
  return r;
}

using RenderList = json::ListKind<json::RecordKind<Render>>;

// The text both readers parse. Its length is also the byte count behind all four throughput
// figures, the peer's writer included.
const std::string& renders_text() {
  static const std::string t = [] {
    std::string out;
    json::Writer w(out);
    RenderList::write(w, renders());
    return out;
  }();
  return t;
}

void BM_WriteWebRenders__qiro(benchmark::State& state) {
  for (auto _ : state) {
    // A new string in each pass, so growing the output buffer is part of the measured work, as it
    // is with the peer's new `StringBuffer`.
    std::string out;
    json::Writer w(out);
    RenderList::write(w, renders());
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * renders_text().size()));
}
BENCHMARK(BM_WriteWebRenders__qiro)->Unit(benchmark::kMillisecond);

using RjWriter = rapidjson::Writer<rapidjson::StringBuffer>;

// The peer writes the same keys in the same order and leaves absent ones out.
void rj_text(RjWriter& w, const char* key, const std::optional<std::string>& v) {
  // Returns before the key is written, so an absent field leaves neither a key nor a null behind.
  if (!v) return;
  w.Key(key);
  w.String(v->data(), static_cast<rapidjson::SizeType>(v->size()));
}
template <typename T>
void rj_int(RjWriter& w, const char* key, const std::optional<T>& v) {
  if (!v) return;
  w.Key(key);
  // One 64-bit call serves both the 32-bit and the 64-bit fields; the written digits are the same.
  w.Int64(*v);
}
void rj_float(RjWriter& w, const char* key, std::optional<double> v) {
  if (!v) return;
  w.Key(key);
  // By default RapidJSON's writer refuses NaN and infinity and writes nothing, which would leave
  // the key without a value, hence the null.
  std::isfinite(*v) ? (void)w.Double(*v) : (void)w.Null();
}
template <typename E>
void rj_enum(RjWriter& w, const char* key, const std::optional<E>& v) {
  if (!v) return;
  w.Key(key);
  // The spelling comes from our own table, so both sides write the same words for each value.
  auto s = json::enum_spelling(*v);
  w.String(s.data(), static_cast<rapidjson::SizeType>(s.size()));
}
void rj_texts(RjWriter& w, const std::vector<std::string>& v) {
  w.StartArray();
  for (const auto& s : v) w.String(s.data(), static_cast<rapidjson::SizeType>(s.size()));
  w.EndArray();
}

// The 41 keys stand in the order of the case numbers in `rj_read`, from `id` at 0 to `frames` at
// 40. A new field needs a line here and a case there, or the peer does less work than our side.
void rj_write(RjWriter& w, const Render& r) {
  w.StartObject();
  rj_text(w, "id", r.id);
  // Wrapped because the template can only deduce `E` from an optional; a plain enum would not
  // convert during deduction.
  rj_enum(w, "status", std::optional(r.status));
  rj_text(w, "notes", r.notes);
  rj_int(w, "created", r.created);
  rj_int(w, "started", r.started);
  rj_int(w, "finished", r.finished);
  rj_text(w, "pos", r.pos);
  rj_text(w, "neg", r.neg);
  rj_int(w, "seed", r.seed);
  rj_int(w, "width", r.width);
  rj_int(w, "height", r.height);
  rj_int(w, "steps", r.steps);
  rj_float(w, "guidance", r.guidance);
  rj_text(w, "img2img", r.img2img);
  rj_float(w, "img2imgstrength", r.img2imgstrength);
  rj_enum(w, "img2img_mode", r.img2img_mode);
  rj_text(w, "img2img2", r.img2img2);
  rj_float(w, "img2img2strength", r.img2img2strength);
  rj_enum(w, "img2img2_mode", r.img2img2_mode);
  rj_text(w, "filename", r.filename);
  rj_int(w, "step", r.step);
  rj_text(w, "reponame", r.reponame);
  // Tests for presence, not for emptiness: a list that is set but empty is still written, as `[]`.
  if (r.repofiles) {
    w.Key("repofiles");
    rj_texts(w, *r.repofiles);
  }
  rj_text(w, "pipeline_repo", r.pipeline_repo);
  rj_text(w, "pipeline_name", r.pipeline_name);
  if (r.loras) {
    w.Key("loras");
    w.StartArray();
    for (const auto& l : *r.loras) {
      w.StartObject();
      w.Key("repo");
      w.String(l.repo.data(), static_cast<rapidjson::SizeType>(l.repo.size()));
      w.Key("files");
      rj_texts(w, l.files);
      w.Key("strength");
      std::isfinite(l.strength) ? (void)w.Double(l.strength) : (void)w.Null();
      w.EndObject();
    }
    w.EndArray();
  }
  rj_int(w, "bitdepth", r.bitdepth);
  rj_float(w, "eta", r.eta);
  rj_text(w, "pipeline", r.pipeline);
  rj_float(w, "mean", r.mean);
  rj_float(w, "stdev", r.stdev);
  rj_float(w, "step_blend_factor", r.step_blend_factor);
  rj_int(w, "step_blend_count", r.step_blend_count);
  rj_float(w, "time_shift", r.time_shift);
  rj_int(w, "implicit_steps", r.implicit_steps);
  rj_text(w, "scheduler", r.scheduler);
  rj_enum(w, "step_noise", r.step_noise);
  rj_enum(w, "start_noise", r.start_noise);
  rj_int(w, "noise_divergence", r.noise_divergence);
  rj_text(w, "json_data", r.json_data);
  rj_int(w, "frames", r.frames);
  w.EndObject();
}

void BM_WriteWebRenders__rapidjson(benchmark::State& state) {
  for (auto _ : state) {
    rapidjson::StringBuffer buf;
    RjWriter w(buf);
    w.StartArray();
    for (const auto& r : renders()) rj_write(w, r);
    w.EndArray();
    benchmark::DoNotOptimize(buf.GetString());
  }
  // Uses the length of our text, not of `buf`, so the two writers' rates differ only by their
  // time.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * renders_text().size()));
}
BENCHMARK(BM_WriteWebRenders__rapidjson)->Unit(benchmark::kMillisecond);

// Reading back. Ours reads the records straight from the text in one pass,
// with every check of the record rules; RapidJSON parses its document, then
// the fields are taken out by the same key lookup.
void BM_ReadWebRenders__qiro(benchmark::State& state) {
  const std::string& text = renders_text();
  {
    json::TextReader reader(text);
    std::string scratch;
    // An untimed pass that compares every record with the source. A failed read also compares
    // unequal, so this one test catches both a rejected text and a wrong value.
    if (RenderList::read_text(reader, scratch) != renders()) state.SkipWithError("the list read back differs");
  }
  for (auto _ : state) {
    json::TextReader reader(text);
    std::string scratch;
    auto list = RenderList::read_text(reader, scratch);
    // Only tests that the read succeeded; comparing the values here would add its cost to the
    // measured time.
    if (!list) state.SkipWithError("the list did not read back");
    benchmark::DoNotOptimize(list->data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ReadWebRenders__qiro)->Unit(benchmark::kMillisecond);

std::optional<std::string> rj_str(const rapidjson::Value& v) {
  // Passing the length keeps strings with embedded zero characters whole. Any other type, null
  // included, reads as absent.
  if (v.IsString()) return std::string(v.GetString(), v.GetStringLength());
  return std::nullopt;
}
std::optional<int64_t> rj_i64(const rapidjson::Value& v) {
  if (v.IsInt64()) return v.GetInt64();
  return std::nullopt;
}
std::optional<int32_t> rj_i32(const rapidjson::Value& v) {
  // False for a number outside 32 bits, so such a value becomes absent and is not cut short.
  if (v.IsInt()) return v.GetInt();
  return std::nullopt;
}
std::optional<double> rj_f64(const rapidjson::Value& v) {
  // Accepts integers too, so a value written as `7` reads as 7.0. The null that the writer puts
  // for a non-finite number reads back as absent.
  if (v.IsNumber()) return v.GetDouble();
  return std::nullopt;
}
// Shares its name with the writing helper above. `E` appears only in the return type here, so
// callers have to name it.
template <typename E>
std::optional<E> rj_enum(const rapidjson::Value& v) {
  if (!v.IsString()) return std::nullopt;
  auto e = json::enum_from_spelling<E>({v.GetString(), v.GetStringLength()});
  if (!e) return std::nullopt;
  return *e;
}
std::vector<std::string> rj_strs(const rapidjson::Value& v) {
  std::vector<std::string> out;
  // `v` must be an array of strings, since RapidJSON's accessors assert the type and do not
  // convert.
  for (const auto& s : v.GetArray()) out.emplace_back(s.GetString(), s.GetStringLength());
  return out;
}

Render rj_read(const rapidjson::Value& o) {
  Render r;
  for (const auto& m : o.GetObject()) {
    const rapidjson::Value& v = m.value;
    // Fields are found by name, so their order in the text does not matter. The case numbers must
    // match the indexes `render_field_index` returns; an index without a case is ignored.
    switch (core::render_field_index({m.name.GetString(), m.name.GetStringLength()})) {
      case 0: r.id = rj_str(v); break;
      case 1: r.status = *rj_enum<core::RenderStatus>(v); break;
      case 2: r.notes = rj_str(v); break;
      case 3: r.created = rj_i64(v); break;
      case 4: r.started = rj_i64(v); break;
      case 5: r.finished = rj_i64(v); break;
      case 6: r.pos = rj_str(v); break;
      case 7: r.neg = rj_str(v); break;
      case 8: r.seed = rj_i64(v); break;
      case 9: r.width = rj_i32(v); break;
      case 10: r.height = rj_i32(v); break;
      case 11: r.steps = rj_i32(v); break;
      case 12: r.guidance = rj_f64(v); break;
      case 13: r.img2img = rj_str(v); break;
      case 14: r.img2imgstrength = v.GetDouble(); break;
      case 15: r.img2img_mode = rj_enum<core::Img2ImgMode>(v); break;
      case 16: r.img2img2 = rj_str(v); break;
      case 17: r.img2img2strength = rj_f64(v); break;
      case 18: r.img2img2_mode = rj_enum<core::Img2ImgMode>(v); break;
      case 19: r.filename = rj_str(v); break;
      case 20: r.step = rj_i64(v); break;
      case 21: r.reponame = rj_str(v); break;
      case 22: if (v.IsArray()) r.repofiles = rj_strs(v); break;
      case 23: r.pipeline_repo = rj_str(v); break;
      case 24: r.pipeline_name = rj_str(v); break;
      case 25:
        if (v.IsArray()) {
          // Creates the list before reading any entry, so `[]` comes back as present and empty,
          // not as absent.
          r.loras.emplace();
          for (const auto& l : v.GetArray()) {
            r.loras->push_back({*rj_str(l["repo"]), rj_strs(l["files"]), static_cast<float>(l["strength"].GetDouble())});
          }
        }
        break;
      case 26: r.bitdepth = rj_i32(v); break;
      case 27: r.eta = rj_f64(v); break;
      case 28: r.pipeline = rj_str(v); break;
      case 29: r.mean = rj_f64(v); break;
      case 30: r.stdev = rj_f64(v); break;
      case 31: r.step_blend_factor = rj_f64(v); break;
      case 32: r.step_blend_count = rj_i64(v); break;
      case 33: r.time_shift = rj_f64(v); break;
      case 34: r.implicit_steps = rj_i32(v); break;
      case 35: r.scheduler = rj_str(v); break;
      case 36: r.step_noise = rj_enum<core::NoiseType>(v); break;
      case 37: r.start_noise = rj_enum<core::NoiseType>(v); break;
      case 38: r.noise_divergence = rj_i64(v); break;
      case 39: r.json_data = rj_str(v); break;
      case 40: r.frames = rj_i32(v); break;
      default: break;
    }
  }
  return r;
}

// Full precision, so that the peer reads back the same floats we do.
constexpr unsigned kRjParse = rapidjson::kParseFullPrecisionFlag;

void BM_ReadWebRenders__rapidjson(benchmark::State& state) {
  const std::string& text = renders_text();
  {
    rapidjson::Document d;
    d.Parse<kRjParse>(text.data(), text.size());
    std::vector<Render> out;
    for (const auto& o : d.GetArray()) out.push_back(rj_read(o));
    // Run once before timing: it shows that the hand-written mapping in `rj_read` restores every
    // field of the records, so the timed passes need not compare.
    if (out != renders()) state.SkipWithError("the peer's list differs");
  }
  for (auto _ : state) {
    // A new document in each pass, so building and freeing its tree counts towards the time, as
    // our reader's own storage does.
    rapidjson::Document d;
    d.Parse<kRjParse>(text.data(), text.size());
    // Comes before `Size` and `GetArray`, which require the root to be an array.
    if (d.HasParseError() || !d.IsArray()) {
      state.SkipWithError("parse failed");
      return;
    }
    std::vector<Render> out;
    out.reserve(d.Size());
    for (const auto& o : d.GetArray()) out.push_back(rj_read(o));
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ReadWebRenders__rapidjson)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
