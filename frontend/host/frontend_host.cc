// The test host of the front end's browser tests: serves the built page on
// 127.0.0.1 and answers its commands through the app's command dispatcher,
// with real databases in a data root of its own. The real queue runner and
// router render queued records through a stand-in back end into small PNG
// images that carry their record, step by step, so the page can be watched
// following a render from queue to gallery.
//
//   frontend_host --dist DIR --data-root DIR
//
// The web-service commands talk to a fake web service on 127.0.0.1 that the
// host starts; tests add its accounts and script its answers through
// "/test/web-account" and "/test/web-script", and read them back through
// "/test/web-accounts".
//
// The model-hub commands talk to a fake hub on 127.0.0.1 with a small
// repository, "qiro-test/tiny-sdxl", and a search that finds the published
// repositories whose id holds the search text; the hub cache is the folder
// "huggingface" beside the data root. HF_ENDPOINT and HF_HOME, when already
// set, are kept. "/test/hub" answers the addresses of the fake hub and its
// file host.
//
// Prints "listening http://127.0.0.1:PORT" once serving; stops on SIGTERM or
// SIGINT.
#include <signal.h>
#include <stdlib.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "generation/diffusers_backend.h"
#include "generation/generate.h"
#include "generation/router.h"
#include "handlers/handlers.h"
#include "lib/invoke.h"
#include "qiro/core/files/output_files.h"
#include "qiro/core/queue_db.h"
#include "qiro/json/reader.h"
#include "qiro/json/writer.h"
#include "qiro/net/testing/fake_hub.h"
#include "qiro/net/testing/fake_web_service.h"
#include "qiro/net/testing/test_server.h"
#include "queue/open_db.h"
#include "queue/runner.h"

namespace fs = std::filesystem;
using qiro::net::testing::Reply;
using qiro::net::testing::ReceivedRequest;

namespace {

// The commands the page calls that belong to the desktop shell, not to the
// command table; here they are answered as the table answers a name it
// does not know, unless a test has set their answer (ShellAnswers).
constexpr const char* kShellCommands[] = {
    "plugin:dialog|open",      "plugin:updater|check",  "plugin:process|restart",   "plugin:window|minimize",
    "plugin:window|toggle_maximize", "plugin:window|close", "plugin:deep-link|get_current",
    "plugin:updater|download_and_install", "plugin:os|platform",
};

// What the host answers in the shell's place: the answer's JSON, whether it
// is a success, and the pieces a streamed call receives first. At start the
// system is Linux and no update is offered, as on a developer's machine
// whose program is current.
struct ShellAnswer {
  bool ok = true;
  std::string json = "null";
  std::vector<std::string> pieces;
};

class ShellAnswers {
 public:
  ShellAnswers() {
    answers_["plugin:os|platform"] = {.json = "\"linux\""};
    answers_["plugin:updater|check"] = {};
  }
  std::optional<ShellAnswer> find(const std::string& name) const {
    std::lock_guard lock(mutex_);
    auto it = answers_.find(name);
    if (it == answers_.end()) return std::nullopt;
    return it->second;
  }
  void set(const std::string& name, ShellAnswer answer) {
    std::lock_guard lock(mutex_);
    answers_[name] = std::move(answer);
  }

 private:
  mutable std::mutex mutex_;
  std::map<std::string, ShellAnswer> answers_;
};

// How long the host waits before it takes up a command, by name: a test
// makes the host as slow to answer as a busy machine is.
class CommandDelays {
 public:
  std::chrono::milliseconds find(const std::string& name) const {
    std::lock_guard lock(mutex_);
    auto it = delays_.find(name);
    return it == delays_.end() ? std::chrono::milliseconds(0) : it->second;
  }
  void set(const std::string& name, std::chrono::milliseconds delay) {
    std::lock_guard lock(mutex_);
    if (delay.count() > 0) {
      delays_[name] = delay;
    } else {
      delays_.erase(name);
    }
  }

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::chrono::milliseconds> delays_;
};

Reply shell_reply(const ShellAnswer& answer, bool streamed) {
  if (!streamed) {
    Reply r{.status = answer.ok ? 200 : 400, .body = answer.json};
    r.headers.push_back({"Content-Type", "application/json"});
    return r;
  }
  std::string out;
  for (const auto& p : answer.pieces) out += "{\"piece\":" + p + "}\n";
  out += std::string(answer.ok ? "{\"ok\":" : "{\"error\":") + answer.json + "}\n";
  Reply r{.status = 200, .body = std::move(out)};
  r.headers.push_back({"Content-Type", "application/x-ndjson"});
  return r;
}

// A call whose page passed a channel: the pieces the command streams, then
// its answer, as newline-delimited JSON ({"piece": …} lines, then {"ok": …}
// or {"error": …}), each line sent as it is made, as the shell hands each
// piece to the page. Once the page stops reading (it went away), the
// stream reports itself closed to the command.
Reply streamed_reply(qiro::app::CommandDispatcher& dispatcher, const std::string& name, const std::string& body) {
  struct Lines {
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<std::string> waiting;
    bool ended = false;
    void push(std::string line, bool last) {
      std::lock_guard lock(mutex);
      waiting.push_back(std::move(line));
      ended = ended || last;
      changed.notify_all();
    }
  };
  auto payload = qiro::app::CommandPayload::from_json_text(body);
  if (!payload) return Reply::text(400, payload.error());
  auto lines = std::make_shared<Lines>();
  // Held by the reply alone: gone once the page stops reading.
  auto reading = std::make_shared<bool>(true);
  qiro::app::CommandCall call{
      .name = name,
      .payload = std::move(*payload),
      .respond =
          [lines](qiro::app::CommandAnswer a) {
            lines->push(std::string(a.ok ? "{\"ok\":" : "{\"error\":") + (a.json.empty() ? "null" : a.json) + "}\n",
                        true);
          },
      .stream = [lines, page = std::weak_ptr<bool>(reading)](std::string piece) {
        if (page.expired()) return false;
        lines->push("{\"piece\":" + piece + "}\n", false);
        return true;
      }};
  if (!dispatcher.invoke_handler(std::move(call))) return Reply::text(404, "Command " + name + " not found");
  Reply r{.status = 200};
  r.headers.push_back({"Content-Type", "application/x-ndjson"});
  r.next_piece = [lines, reading]() -> std::optional<std::string> {
    std::unique_lock lock(lines->mutex);
    lines->changed.wait(lock, [&] { return !lines->waiting.empty() || lines->ended; });
    if (lines->waiting.empty()) return std::nullopt;
    std::string line = std::move(lines->waiting.front());
    lines->waiting.pop_front();
    return line;
  };
  return r;
}

// encodeURIComponent as the page applies it to a command name.
std::string encode_component(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || std::string_view("-_.!~*'()").find(static_cast<char>(c)) != std::string_view::npos) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::optional<std::string> decode_component(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '+') {
      out += ' ';
    } else if (text[i] == '%') {
      if (i + 2 >= text.size()) return std::nullopt;
      auto hex = [](char h) -> int {
        if (h >= '0' && h <= '9') return h - '0';
        if (h >= 'a' && h <= 'f') return h - 'a' + 10;
        if (h >= 'A' && h <= 'F') return h - 'A' + 10;
        return -1;
      };
      int hi = hex(text[i + 1]), lo = hex(text[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

std::optional<std::string> query_value(std::string_view query, std::string_view key) {
  while (!query.empty()) {
    auto amp = query.find('&');
    auto pair = query.substr(0, amp);
    auto eq = pair.find('=');
    if (eq != std::string_view::npos && pair.substr(0, eq) == key) return decode_component(pair.substr(eq + 1));
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return std::nullopt;
}

std::string content_type(const fs::path& p) {
  auto ext = p.extension().string();
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
  if (ext == ".html") return "text/html; charset=utf-8";
  if (ext == ".js") return "text/javascript; charset=utf-8";
  if (ext == ".css") return "text/css; charset=utf-8";
  if (ext == ".svg") return "image/svg+xml";
  if (ext == ".png") return "image/png";
  if (ext == ".jpg" || ext == ".jpeg") return "image/jpeg";
  if (ext == ".webp") return "image/webp";
  if (ext == ".mp4") return "video/mp4";
  if (ext == ".ttf") return "font/ttf";
  if (ext == ".woff2") return "font/woff2";
  return "application/octet-stream";
}

std::optional<std::string> read_whole(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), {});
}

Reply file_reply(const fs::path& p) {
  auto body = read_whole(p);
  if (!body) return Reply::text(404, "not found");
  Reply r{.status = 200, .body = std::move(*body)};
  r.headers.push_back({"Content-Type", content_type(p)});
  r.headers.push_back({"Cache-Control", "no-store"});
  return r;
}

// A file of the data root, and nothing outside it: the path is resolved
// through its links before the check.
std::optional<fs::path> confined(const fs::path& root, const std::string& requested) {
  std::error_code ec;
  fs::path real = fs::canonical(requested, ec);
  if (ec) return std::nullopt;
  auto rel = real.lexically_relative(root);
  if (rel.empty() || *rel.begin() == "..") return std::nullopt;
  return real;
}

// A file in a "qiro-media-preview-" folder directly inside the temporary
// folder.
std::optional<fs::path> preview_copy(const std::string& requested) {
  std::error_code ec;
  fs::path real = fs::canonical(requested, ec);
  if (ec || !fs::is_regular_file(real, ec)) return std::nullopt;
  fs::path tmp = fs::canonical(fs::temp_directory_path(ec), ec);
  if (ec || real.parent_path().parent_path() != tmp) return std::nullopt;
  if (!real.parent_path().filename().string().starts_with("qiro-media-preview-")) return std::nullopt;
  return real;
}

void put_u32(std::string& out, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((v >> shift) & 0xff);
}

void put_chunk(std::string& out, const char* type, const std::string& data) {
  put_u32(out, static_cast<uint32_t>(data.size()));
  std::string body = std::string(type, 4) + data;
  out += body;
  put_u32(out, static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(body.data()), body.size())));
}

// An RGB gradient whose colours follow the seed, so renders differ.
std::string gradient_png(uint32_t width, uint32_t height, uint64_t seed) {
  std::string raw;
  raw.reserve(static_cast<size_t>(height) * (1 + width * 3));
  for (uint32_t y = 0; y < height; ++y) {
    raw += '\0';
    for (uint32_t x = 0; x < width; ++x) {
      raw += static_cast<char>((x * 255 / std::max(1u, width - 1) + seed * 37) & 0xff);
      raw += static_cast<char>((y * 255 / std::max(1u, height - 1) + seed * 11) & 0xff);
      raw += static_cast<char>((seed * 97 + 60) & 0xff);
    }
  }
  uLongf size = compressBound(raw.size());
  std::string packed(size, '\0');
  compress(reinterpret_cast<Bytef*>(packed.data()), &size, reinterpret_cast<const Bytef*>(raw.data()), raw.size());
  packed.resize(size);
  std::string ihdr;
  put_u32(ihdr, width);
  put_u32(ihdr, height);
  ihdr += std::string("\x08\x02\x00\x00\x00", 5);
  std::string png = "\x89PNG\r\n\x1a\n";
  put_chunk(png, "IHDR", ihdr);
  put_chunk(png, "IDAT", packed);
  put_chunk(png, "IEND", "");
  return png;
}

// The image of a render, with `record` in it, written over its file.
qiro::app::BackendResult write_render_image(const qiro::core::RenderModelV3& record) {
  if (!record.filename) return std::unexpected(std::string("no output file name"));
  uint32_t w = static_cast<uint32_t>(std::clamp<uint64_t>(record.width.value_or(64), 8, 160));
  uint32_t h = static_cast<uint32_t>(std::clamp<uint64_t>(record.height.value_or(64), 8, 160));
  std::string png = gradient_png(w, h, record.seed.value_or(0));
  auto with_record = qiro::files::png_with_metadata(
      std::span(reinterpret_cast<const uint8_t*>(png.data()), png.size()), qiro::core::render_model_v3_to_json(record));
  if (!with_record) return std::unexpected(with_record.error().message);
  if (auto written = qiro::files::replace_file(*record.filename, *with_record, qiro::files::FileMode::kPlain); !written) {
    return std::unexpected(written.error().message);
  }
  return {};
}

// The stand-in back end behind the real queue runner and router: it renders
// like a pipeline, one stored step at a time, and writes a small PNG that
// carries its record. While the page holds the render PAUSED it waits;
// when the page resumes it (QUEUED) it goes on; CANCEL stops it (the runner
// keeps the status) and, after its first step, leaves the image it reached,
// as a native pipeline does; a record deleted meanwhile ends it.
qiro::app::BackendResult standin_render(const qiro::app::GenerationJob& job) {
  using Record = qiro::core::RenderModelV3;
  if (!job.queue_db || !job.queue_render_id) return std::unexpected(std::string("the stand-in renders queued records only"));
  auto& db = *job.queue_db;
  const std::string& id = *job.queue_render_id;
  auto sleep_ms = [&](int ms) {
    for (int i = 0; i < ms / 10 && !job.stop->requested(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  };
  const uint64_t steps = std::clamp<uint64_t>(job.render.steps.value_or(4), 1, 8);
  for (uint64_t step = 1; step <= steps; ++step) {
    // Eight steps outlast a queue card's 2 s poll, so its card sees the run.
    sleep_ms(400);
    for (;;) {
      if (job.stop->requested()) return std::unexpected(std::string("stopped between steps"));
      std::string seen;
      auto stepped = qiro::core::queue_table_update_if(db, id, [&](Record& r) {
        seen = r.status;
        if (r.status == "PAUSED" || r.status == "CANCEL" || r.status == "CANCELED") return false;
        r.status = "RENDERING";
        r.step = step;
        return true;
      });
      if (!stepped) return std::unexpected(stepped.error().message);
      if (stepped->outcome == qiro::core::UpdateOutcome::kMissing) return std::unexpected(std::string("the render was deleted"));
      if (seen == "CANCEL" || seen == "CANCELED") {
        if (step == 1) return {};
        auto reached = qiro::core::queue_table_get(db, id);
        if (!reached) return std::unexpected(reached.error().message);
        Record partial = *reached;
        partial.status = "RENDERING";
        return write_render_image(partial);
      }
      if (seen != "PAUSED") break;
      sleep_ms(100);
    }
  }
  auto current = qiro::core::queue_table_get(db, id);
  if (!current) return std::unexpected(current.error().message);
  Record finished = *current;
  finished.status = "FINISHED";
  finished.finished = qiro::app::now_utc();
  return write_render_image(finished);
}

// The hub the Model Manager browses in the tests: two repositories, one an
// SDXL finetune with a small weight file on the file host; and, for the
// download tests, "qiro-test/big-weights", whose file host sends
// "slow.safetensors" (3 MB) at about 0.55 MB/s with an 8-second stall after
// 2.2 MB and drops the connection of "cut.safetensors" (2 MB) after 1.2 MB
// (a resumed download gets the rest).
void publish_hub_repos(qiro::net::testing::FakeHub& hub, qiro::net::testing::FakeFileHost& files) {
  using qiro::net::testing::FakeContent;
  using qiro::net::testing::FakeHubFile;
  using qiro::net::testing::FakeRepo;
  const std::string sdxl = "qiro-test/tiny-sdxl";
  const std::string sdxl_commit(40, 'c');
  hub.add_repo(FakeRepo{
      .id = sdxl,
      .commit = sdxl_commit,
      .files = {FakeHubFile{.path = "README.md", .content = FakeContent::literal("# tiny sdxl\n")},
                FakeHubFile{.path = "unet/tiny.safetensors", .content = FakeContent::pattern(300'000), .lfs = true}},
      .model_info = "{\"_id\":\"0\",\"id\":\"" + sdxl + "\",\"sha\":\"" + sdxl_commit +
                    "\",\"author\":\"qiro-test\",\"downloads\":1234,\"likes\":56,\"gated\":false,"
                    "\"pipeline_tag\":\"text-to-image\",\"lastModified\":\"2026-01-01T00:00:00.000Z\","
                    "\"tags\":[\"diffusers\",\"text-to-image\"],"
                    "\"config\":{\"diffusers\":{\"_class_name\":\"StableDiffusionXLPipeline\"}},"
                    "\"siblings\":[{\"rfilename\":\"README.md\"},{\"rfilename\":\"unet/tiny.safetensors\"}]}",
  });
  const std::string lora = "qiro-test/flux-lora";
  const std::string lora_commit(40, 'f');
  hub.add_repo(FakeRepo{
      .id = lora,
      .commit = lora_commit,
      .files = {FakeHubFile{.path = "lora.safetensors", .content = FakeContent::literal(std::string(2048, 'l'))}},
  });
  const std::string big = "qiro-test/big-weights";
  const FakeHubFile slow{.path = "slow.safetensors", .content = FakeContent::pattern(3'000'000), .lfs = true};
  const FakeHubFile cut{.path = "cut.safetensors", .content = FakeContent::pattern(2'000'000), .lfs = true};
  hub.add_repo(FakeRepo{.id = big, .commit = std::string(40, 'b'), .files = {slow, cut}});
  files.set_transfer(qiro::net::testing::FakeHub::etag_of(slow),
                     {.pause_at = 2'200'000, .pause = std::chrono::seconds(8), .piece_size = 32 << 10,
                      .piece_pause = std::chrono::milliseconds(60)});
  files.set_transfer(qiro::net::testing::FakeHub::etag_of(cut), {.drop_after = 1'200'000});
  const std::vector<std::string> ids = {sdxl, lora};
  hub.set_search([ids](const ReceivedRequest& request) {
    const std::string wanted = query_value(request.query, "search").value_or("");
    std::string out;
    for (const auto& id : ids) {
      if (id.find(wanted) == std::string::npos) continue;
      if (!out.empty()) out += ",";
      out += "{\"_id\":\"0\",\"id\":\"" + id + "\",\"downloads\":10,\"likes\":1}";
    }
    return Reply::text(200, "[" + out + "]", "application/json");
  });
}

int fail(const std::string& what) {
  std::fprintf(stderr, "frontend_host: %s\n", what.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::string dist_arg, root_arg;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string key = argv[i];
    if (key == "--dist") dist_arg = argv[i + 1];
    else if (key == "--data-root") root_arg = argv[i + 1];
  }
  if (dist_arg.empty() || root_arg.empty()) return fail("usage: frontend_host --dist DIR --data-root DIR");

  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  std::error_code ec;
  for (const char* sub : {"renders", "img2img", "temp", "resized", "config", "network-renders", "network-img2img",
                          "models", "loras"}) {
    fs::create_directories(fs::path(root_arg) / sub, ec);
    if (ec) return fail("cannot create the data root: " + ec.message());
  }
  const fs::path root = fs::canonical(root_arg);
  const fs::path dist = fs::canonical(dist_arg, ec);
  if (ec) return fail("no built page at " + dist_arg);

  auto web = qiro::net::testing::FakeWebService::start();
  if (!web) return fail(web.error());
  ::setenv("QIRO_API_BASE_URL", (*web)->base_url().c_str(), 1);

  auto hub_files = qiro::net::testing::FakeFileHost::start();
  if (!hub_files) return fail(hub_files.error());
  auto hub = qiro::net::testing::FakeHub::start(hub_files->get());
  if (!hub) return fail(hub.error());
  publish_hub_repos(**hub, **hub_files);
  // A test that brings its own hub or cache (the chat test's) keeps them.
  ::setenv("HF_ENDPOINT", (*hub)->endpoint().c_str(), 0);
  ::setenv("HF_HOME", (root.parent_path() / "huggingface").c_str(), 0);

  auto rt = qiro::runtime::Runtime::create({.worker_threads = 4, .blocking_threads = 4});
  if (!rt) return fail(rt.error());
  auto system_db = qiro::app::open_system_db((root / "config").string());
  auto queue_db = qiro::app::open_render_queue_db((root / "config").string());
  if (!system_db || !queue_db) return fail("cannot open the databases");
  auto dispatcher = std::make_unique<qiro::app::CommandDispatcher>(
      **rt, qiro::app::app_command_table(), qiro::app::app_shared_state(root.string(), *system_db, *queue_db));

  auto server = qiro::net::testing::TestServer::start();
  if (!server) return fail(server.error());

  // The built page: every file under dist, and index.html at "/".
  for (auto& entry : fs::recursive_directory_iterator(dist)) {
    if (!entry.is_regular_file()) continue;
    fs::path file = entry.path();
    std::string route = "/" + file.lexically_relative(dist).generic_string();
    (*server)->route("GET", route, [file](const ReceivedRequest&) { return file_reply(file); });
  }
  (*server)->route("GET", "/", [dist](const ReceivedRequest&) { return file_reply(dist / "index.html"); });

  // Local files, as the shell's asset protocol serves them to the window.
  (*server)->route("GET", "/file", [root](const ReceivedRequest& req) {
    auto requested = query_value(req.query, "path");
    if (!requested) return Reply::text(400, "missing path");
    // Beside the data root, the preview copies of cloud outputs, which the
    // stream command writes into folders of their own in the temporary
    // folder.
    auto path = confined(root, *requested);
    if (!path) path = preview_copy(*requested);
    if (!path) return Reply::text(404, "not found");
    return file_reply(*path);
  });

  ShellAnswers shell_answers;
  CommandDelays delays;
  auto route_command = [&](std::string name) {
    (*server)->route("POST", "/invoke/" + encode_component(name), [&dispatcher, &shell_answers, &delays, name](const ReceivedRequest& req) {
      std::this_thread::sleep_for(delays.find(name));
      const bool streamed = req.header("accept").value_or("").find("application/x-ndjson") != std::string::npos;
      if (auto answer = shell_answers.find(name)) return shell_reply(*answer, streamed);
      if (streamed) return streamed_reply(*dispatcher, name, req.body);
      auto answer = dispatcher->call_blocking(name, req.body);
      Reply r{.status = answer.ok ? 200 : 400, .body = std::move(answer.json)};
      r.headers.push_back({"Content-Type", "application/json"});
      return r;
    });
  };
  // The addresses of the fake hub and of its file host.
  (*server)->route("GET", "/test/hub", [&hub, &hub_files](const ReceivedRequest&) {
    std::string out = "{\"hub\":";
    qiro::json::append_string(out, (*hub)->endpoint());
    out += ",\"files\":";
    qiro::json::append_string(out, (*hub_files)->url(""));
    out += "}";
    return Reply::text(200, out, "application/json");
  });
  // {"email","password","display_name"} and optionally "admin" and
  // "available" (credits): an account of the fake service.
  (*server)->route("POST", "/test/web-account", [&web](const ReceivedRequest& req) {
    auto v = qiro::json::parse(req.body);
    const qiro::json::Object* o = v ? v->as_object() : nullptr;
    auto member = [&](std::string_view key) { return o ? o->find(key) : nullptr; };
    auto text = [&](std::string_view key) -> std::string {
      const qiro::json::Value* m = member(key);
      auto s = m ? m->as_string() : std::nullopt;
      return s ? std::string(*s) : std::string();
    };
    const qiro::json::Value* admin = member("admin");
    const qiro::json::Value* available = member("available");
    (*web)->add_account({.email = text("email"),
                         .password = text("password"),
                         .display_name = text("display_name"),
                         .admin = admin && admin->as_bool() && *admin->as_bool(),
                         .available = available ? available->as_f64().value_or(0) : 0});
    return Reply::text(200, "null", "application/json");
  });
  // ?email=…: that account of the fake service as it is now, in the
  // service's user record.
  (*server)->route("GET", "/test/web-accounts", [&web](const ReceivedRequest& req) {
    auto email = query_value(req.query, "email");
    auto account = email ? (*web)->account(*email) : std::nullopt;
    if (!account) return Reply::text(404, "no such account");
    return Reply::text(200, qiro::net::testing::FakeWebService::user_json(*account), "application/json");
  });
  // ?id=…, a JSON object as the body: copied over that job of the fake
  // service, as its worker's updates would (status, render_files).
  (*server)->route("POST", "/test/web-job", [&web](const ReceivedRequest& req) {
    auto id = query_value(req.query, "id");
    if (!id || !(*web)->patch_record(qiro::net::testing::FakeWebService::Collection::kJobs, *id, req.body)) {
      return Reply::text(404, "no such job, or the body is not an object");
    }
    return Reply::text(200, "null", "application/json");
  });
  // ?id=…, a JSON object as the body: copied over the fake's farm `id`, as
  // the service does when it links a worker to its farm (worker_ids).
  (*server)->route("POST", "/test/web-farm", [&web](const ReceivedRequest& req) {
    auto id = query_value(req.query, "id");
    if (!id || !(*web)->patch_record(qiro::net::testing::FakeWebService::Collection::kFarms, *id, req.body)) {
      return Reply::text(404, "no such farm, or the body is not an object");
    }
    return Reply::text(200, "null", "application/json");
  });
  // ?id=…&type=…&name=…, the bytes as the body: the fake serves them as the
  // output file `id`, with that content type and attachment file name.
  (*server)->route("POST", "/test/web-file", [&web](const ReceivedRequest& req) {
    auto id = query_value(req.query, "id");
    if (!id) return Reply::text(400, "expected ?id=");
    qiro::net::testing::FakeFile file{.bytes = req.body};
    file.content_type = query_value(req.query, "type");
    if (auto name = query_value(req.query, "name")) file.content_disposition = "attachment; filename=\"" + *name + "\"";
    (*web)->add_file(*id, std::move(file));
    return Reply::text(200, "null", "application/json");
  });
  // ?email=…, a worker record as the body: planted in that account; answers
  // its id.
  (*server)->route("POST", "/test/web-worker", [&web](const ReceivedRequest& req) {
    auto email = query_value(req.query, "email");
    if (!email) return Reply::text(400, "expected ?email=");
    std::string id = (*web)->add_worker(*email, req.body);
    std::string out;
    qiro::json::append_string(out, id);
    return Reply::text(200, out, "application/json");
  });
  // {"method","path","status","body"}: the fake answers that from now on
  // (status 0: its own answer again).
  (*server)->route("POST", "/test/web-script", [&web](const ReceivedRequest& req) {
    auto v = qiro::json::parse(req.body);
    const qiro::json::Object* o = v ? v->as_object() : nullptr;
    if (o == nullptr) return Reply::text(400, "expected an object");
    auto text = [&](std::string_view key) -> std::string {
      const qiro::json::Value* m = o->find(key);
      auto s = m ? m->as_string() : std::nullopt;
      return s ? std::string(*s) : std::string();
    };
    const qiro::json::Value* status = o->find("status");
    int code = status && status->as_u64() ? static_cast<int>(*status->as_u64()) : 200;
    if (code == 0) {
      (*web)->unscript(text("method"), text("path"));
    } else {
      (*web)->script(text("method"), text("path"), Reply::text(code, text("body"), "application/json"));
    }
    return Reply::text(200, "null", "application/json");
  });
  // {"name", "ms"}: the host waits `ms` milliseconds before it takes up each
  // later call of the command `name` (0: at once again).
  (*server)->route("POST", "/test/slow-command", [&delays](const ReceivedRequest& req) {
    auto v = qiro::json::parse(req.body);
    const qiro::json::Object* o = v ? v->as_object() : nullptr;
    const qiro::json::Value* name = o ? o->find("name") : nullptr;
    const qiro::json::Value* ms = o ? o->find("ms") : nullptr;
    auto text = name ? name->as_string() : std::nullopt;
    auto count = ms ? ms->as_u64() : std::nullopt;
    if (!text || !count) return Reply::text(400, "expected an object with a name and ms");
    delays.set(std::string(*text), std::chrono::milliseconds(*count));
    return Reply::text(200, "null", "application/json");
  });
  // {"name", "ok", "value", "pieces"}: the host answers the shell command
  // `name` with `value` (a failure unless `ok`), after `pieces` when the
  // page streams the call.
  (*server)->route("POST", "/test/shell-answer", [&shell_answers](const ReceivedRequest& req) {
    auto v = qiro::json::parse(req.body);
    const qiro::json::Object* o = v ? v->as_object() : nullptr;
    const qiro::json::Value* name = o ? o->find("name") : nullptr;
    auto text = name ? name->as_string() : std::nullopt;
    if (!text) return Reply::text(400, "expected an object with a name");
    ShellAnswer answer;
    const qiro::json::Value* ok = o->find("ok");
    answer.ok = !ok || !ok->as_bool() || *ok->as_bool();
    if (const qiro::json::Value* value = o->find("value")) {
      answer.json.clear();
      qiro::json::append_value(answer.json, *value);
    }
    if (const qiro::json::Value* pieces = o->find("pieces"); pieces && pieces->as_array()) {
      for (const auto& piece : *pieces->as_array()) {
        qiro::json::append_value(answer.pieces.emplace_back(), piece);
      }
    }
    shell_answers.set(std::string(*text), std::move(answer));
    return Reply::text(200, "null", "application/json");
  });
  for (auto name : qiro::app::kCommandNames) route_command(std::string(name));
  for (auto name : kShellCommands) route_command(name);

  // The real runner and router, with the stand-in in place of every native
  // pipeline; short waits keep the page's tests quick.
  auto router = std::make_shared<qiro::app::GenerationRouter>(**rt, qiro::app::RouterOptions{.pause_scale = 0.1});
  for (auto b : {qiro::app::Backend::kStableDiffusion, qiro::app::Backend::kSd3, qiro::app::Backend::kFlux,
                 qiro::app::Backend::kZImage, qiro::app::Backend::kDiffusers}) {
    router->set_backend(b, standin_render);
  }
  // The Python back end itself, with the scripts of a source tree, when a
  // test asks for it (it makes the data root's .venv itself, or not).
  if (const char* resources = std::getenv("QIRO_HOST_DIFFUSERS_RESOURCES")) {
    router->set_backend(qiro::app::Backend::kDiffusers,
                        qiro::app::diffusers_backend(root.string(), {.executable = std::nullopt, .working_dir = resources}));
  }
  auto runner = std::make_shared<qiro::app::QueueRunner>(
      **rt, *queue_db, *system_db, router,
      qiro::app::RunnerOptions{.tick = std::chrono::milliseconds(250),
                               .no_table = std::chrono::milliseconds(250),
                               .idle = std::chrono::milliseconds(250)});
  runner->start();

  std::printf("listening %s\n", (*server)->url("").c_str());
  std::fflush(stdout);

  int signal = 0;
  sigwait(&stop_signals, &signal);
  (*server)->stop();
  runner->request_stop();
  (*rt)->block_on(runner->wait_stopped(std::chrono::seconds(10)));
  (*rt)->shutdown();
  dispatcher.reset();
  return 0;
}
