/*
 * Sends the steps and previews of a network render to the web service and remembers which jobs
 * were withdrawn. Both kinds of request read the settings afresh, check the key and go through
 * send, which blocks the caller on a private runtime while a watcher task enforces the overall
 * limit. Step reports fill withdrawn_ and job_withdrawn reads it; no lock guards that set, so
 * calls on one reporter must not overlap.
 */
#include "generation/network_report.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <set>
#include <cerrno>
#include <vector>

#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "network_render/service_url.h"
#include "qiro/api/account.h"
#include "qiro/base/try.h"
#include "qiro/core/neighbours.h"
#include "qiro/json/reader.h"
#include "qiro/net/http.h"
#include "qiro/net/uuid.h"
#include "qiro/runtime/runtime.h"

namespace qiro::app {
namespace {

using Outcome = std::expected<void, std::string>;

// Guards header values: a carriage return or line feed inside the key would end the header line
// early. Tab is let through, and so are bytes from 0x80 up.
bool has_control_byte(std::string_view value) {
  for (unsigned char c : value) {
    if ((c < 0x20 && c != '\t') || c == 0x7F) return true;
  }
  return false;
}

bool is_utf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    // The lead byte gives the length: 0xC3 shifted right by 5 is 0x6, so 2 bytes. A stray
    // continuation byte such as 0x80 fits no pattern, gets 0 and is refused, so the loop moves
    // forward on every pass.
    size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    // The length test comes before the inner loop, which would otherwise read past the end of a
    // cut-off sequence.
    if (len == 0 || i + len > s.size()) return false;
    for (size_t k = 1; k < len; ++k) {
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
    }
    i += len;
  }
  return true;
}

// A file name part may hold no control character (C0, DEL or C1), "/" or "\".
bool is_clean_file_name(std::string_view name) {
  for (size_t i = 0; i < name.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(name[i]);
    if (c < 0x20 || c == 0x7F || c == '/' || c == '\\') return false;
    if (c == 0xC2 && i + 1 < name.size()) {
      const unsigned char next = static_cast<unsigned char>(name[i + 1]);
      if (next >= 0x80 && next <= 0x9F) return false;
    }
  }
  return true;
}

std::string trim_blank(std::string_view s) {
  const auto first = s.find_first_not_of(" \t\r\n\v\f");
  if (first == std::string_view::npos) return {};
  const auto last = s.find_last_not_of(" \t\r\n\v\f");
  return std::string(s.substr(first, last - first + 1));
}

// Preview files are read in pieces of this size.
constexpr size_t kUploadChunk = 64 * 1024;

class WebReporter final : public models::NetworkRenderReporter {
 public:
  WebReporter(std::shared_ptr<vask::Database> system_db, NetworkReportOptions options,
              std::unique_ptr<runtime::Runtime> rt)
      : system_db_(std::move(system_db)), options_(options), runtime_(std::move(rt)) {}

  Outcome report_step(const std::string& network_render_id, uint64_t step) override {
    QIRO_TRY(config, api::api_configuration_from_settings(runtime_->executor(), *system_db_));
    if (!config.api_key || config.api_key->key.empty()) return std::unexpected(std::string("Sign in to continue"));
    const std::string key = header_key(config);
    if (has_control_byte(key)) return std::unexpected(std::string("Invalid API key header"));
    net::Request request;
    request.method = net::Method::kPut;
    request.url = service_url(config.base_path, {"network_renders", network_render_id});
    request.headers = {{"X-API-Key", key}, {"Content-Type", "application/json"}};
    if (config.user_agent) request.headers.push_back({"User-Agent", *config.user_agent});
    // The step alone: the job was marked RENDERING when it was accepted, and
    // a status sent here would undo a pause its requester made since.
    request.body = core::update_network_render_to_json(core::UpdateNetworkRender{.step = static_cast<int64_t>(step)});
    QIRO_TRY(response, send(std::move(request), config.client->options().tls, options_.report_limit));
    // The job is gone. The call still ends with the error below, as 404 is outside 200 to 299.
    if (response.status == 404) withdrawn_.insert(network_render_id);
    if (response.status < 200 || response.status > 299) {
      return std::unexpected(fmt::format("The step report was rejected with HTTP {}", response.status));
    }
    // The service answers with the job as it stands. Only its id and status
    // are read: an answer without them tells nothing.
    if (auto job = json::parse(response.body); job && job->as_object()) {
      const json::Value* id = job->find("id");
      const json::Value* status = job->find("status");
      // The id must match, so an answer about another job cannot withdraw this one. Any status
      // text but "RENDERING" does, and the report itself still counts as a success.
      if (id && id->as_string() == network_render_id && status && status->as_string() &&
          *status->as_string() != "RENDERING") {
        withdrawn_.insert(network_render_id);
      }
    }
    return {};
  }

  // Answers from memory without a request, so it knows only what the last step reports found. Ids
  // are never taken out: once withdrawn, a job stays so for this reporter's life.
  bool job_withdrawn(const std::string& network_render_id) const override {
    return withdrawn_.contains(network_render_id);
  }

  Outcome upload_preview(const std::string& network_render_id, const std::string& path) override {
    auto config = api::api_configuration_from_settings(runtime_->executor(), *system_db_);
    if (!config) return std::unexpected(std::string("Unable to read upload configuration"));
    if (!config->api_key || config->api_key->key.empty()) {
      return std::unexpected(std::string("Sign in before uploading a render"));
    }
    const std::string key = header_key(*config);
    if (has_control_byte(key)) return std::unexpected(std::string("Invalid upload credentials"));
    // Trimmed for this test only; the form carries the id as given.
    if (trim_blank(network_render_id).empty()) return std::unexpected(std::string("Upload requires a render ID"));
    const auto slash = path.find_last_of('/');
    // Only the last part of the path is sent, so local folder names stay here. A path ending in
    // "/" leaves an empty name, which is refused next.
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    if (name.empty() || !is_utf8(name)) return std::unexpected(std::string("Upload requires a UTF-8 filename"));
    if (!is_clean_file_name(name)) return std::unexpected(std::string("Invalid upload filename"));
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) return std::unexpected(std::string("Unable to open render upload"));
    // With lstat a symbolic link is not a regular file, so links are refused along with folders
    // and empty files.
    if (!S_ISREG(st.st_mode) || st.st_size == 0) {
      return std::unexpected(std::string("Render upload must be a nonempty file"));
    }
    // Not following a link that replaced the file since the test above;
    // read in 64 KiB pieces while it is sent.
    auto source = net::file_body_source(path, kUploadChunk);
    if (!source) return std::unexpected(std::string("Unable to open render upload"));
    net::Multipart form;
    form.add_text("name", name);
    form.add_text("network_render_id", network_render_id);

    net::Request request;
    request.method = net::Method::kPost;
    request.url = service_url(config->base_path, {"network_renders_image"});
    request.headers = {{"X-API-Key", key}};
    form.apply_streamed(request, "file", name, std::move(*source), "application/octet-stream");
    auto response = send(std::move(request), config->client->options().tls, options_.upload_limit);
    if (!response) {
      // Relies on the "timed out" prefix that send puts on its error; changing that text there
      // would turn time-outs into transport failures here.
      return std::unexpected(std::string(response.error().find("timed out") != std::string::npos
                                             ? "Render upload timed out"
                                             : "Render upload transport failed"));
    }
    if (response->status < 200 || response->status > 299) {
      return std::unexpected(fmt::format("Render upload rejected with HTTP {}", response->status));
    }
    return {};
  }

 private:
  // Callers must have checked that api_key is present. With prefix "Token" and key "abc" the value
  // is "Token abc"; without a prefix it is the key alone.
  static std::string header_key(const operations::ApiConfiguration& config) {
    if (config.api_key->prefix) return *config.api_key->prefix + " " + config.api_key->key;
    return config.api_key->key;
  }

  struct Answer {
    int status = 0;
    std::string body;
  };
  // The status and body of the answer, or the failure's text ("timed out"
  // for a time-out). The request's headers, and so the key, are never part
  // of it.
  std::expected<Answer, std::string> send(net::Request request, const net::TlsOptions& tls,
                                          std::chrono::milliseconds limit) {
    net::ClientOptions client_options;
    client_options.default_headers = {};
    // A redirect is not followed, so the key header goes to no address but the one built from the
    // settings.
    client_options.redirects = net::RedirectPolicy::none();
    client_options.timeouts = net::Timeouts{.connect = options_.connect_timeout, .idle = options_.idle_timeout};
    client_options.tls = tls;
    auto client = net::Client::create(runtime_->executor(), client_options);
    if (!client) return std::unexpected(client.error().message);
    // The whole request within `limit`: a token cancelled when it passes.
    net::CancelToken token;
    request.cancel = token;
    // Shared ownership, because the watcher may still be asleep when send returns and reads the
    // flag once more on waking.
    auto done = std::make_shared<std::atomic<bool>>(false);
    // Both coroutine lambdas capture nothing and take all they use as parameters. Parameters live
    // in the coroutine's frame, while captures would live in the lambda object, which can be gone
    // before the watcher resumes.
    auto watch = [](std::shared_ptr<std::atomic<bool>> done, net::CancelToken token,
                    std::chrono::milliseconds limit) -> runtime::Task<void> {
      const auto end = std::chrono::steady_clock::now() + limit;
      // The clock is looked at about every 20 ms, so a request can overrun its limit by roughly
      // that much.
      while (!done->load()) {
        if (std::chrono::steady_clock::now() >= end) {
          token.cancel();
          co_return;
        }
        co_await runtime::sleep_for(std::chrono::milliseconds(20));
      }
    };
    auto task = [](std::shared_ptr<net::Client> c, net::Request r,
                   std::shared_ptr<std::atomic<bool>> done) -> runtime::Task<std::expected<Answer, std::string>> {
      auto response = co_await c->send(std::move(r), 1 << 20);
      done->store(true);
      if (!response) {
        // Only the watcher cancels this token, so a cancelled request means that the limit passed.
        if (response.error().kind == net::ErrorKind::kTimeout || response.error().kind == net::ErrorKind::kCancelled) {
          co_return std::unexpected("timed out: " + response.error().message);
        }
        co_return std::unexpected(response.error().message);
      }
      co_return Answer{response->status, std::move(response->body)};
    };
    // Started before the request, so connecting counts towards the limit too.
    runtime_->spawn(watch(done, token, limit));
    auto outcome = runtime_->block_on(task(*client, std::move(request), done));
    done->store(true);
    return outcome;
  }

  std::shared_ptr<vask::Database> system_db_;
  NetworkReportOptions options_;
  std::unique_ptr<runtime::Runtime> runtime_;
  // Jobs a step report found no longer rendering, or gone.
  std::set<std::string> withdrawn_;
};

}  // namespace

std::expected<std::shared_ptr<models::NetworkRenderReporter>, std::string> make_network_render_reporter(
    std::shared_ptr<vask::Database> system_db, NetworkReportOptions options) {
  // Created first and then moved in, so a reporter never exists without its runtime.
  auto rt = runtime::Runtime::create({.worker_threads = 1, .blocking_threads = 1});
  if (!rt) return std::unexpected(*&rt.error());
  return std::make_shared<WebReporter>(std::move(system_db), options, std::move(*rt));
}

}  // namespace qiro::app
