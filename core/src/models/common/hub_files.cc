/*
 * Finds a model file on disk by repository and name, looking in the local cache first and calling
 * a download function when the file is not there. hub_file_source decides whether downloading is
 * possible at all: without permission it leaves the fetch functions empty, and the lookups then
 * report a missing file as an error. Names are checked before they reach the cache or the network.
 * Each download blocks the caller until it ends.
 */
#include "qiro/core/models/common/hub_files.h"

#include <fmt/format.h>

#include "qiro/base/try.h"
#include "qiro/hub/cache.h"
#include "qiro/hub/client.h"
#include "qiro/runtime/runtime.h"

namespace qiro::models {
namespace {

std::string optional_text(const std::string& s) { return fmt::format("Some(\"{}\")", s); }

Result<void> check_names(const std::string& repo_id, const std::string& file) {
  if (!hub::is_valid_repo_id(repo_id)) {
    return tensor::make_error(fmt::format("Invalid model repository {}", optional_text(repo_id)));
  }
  if (!hub::is_valid_repo_file(file)) {
    return tensor::make_error(fmt::format("Invalid model file name {} in {}", optional_text(file), repo_id));
  }
  return {};
}

// One request of the hub client on a runtime of its own.
template <typename Request>
Result<std::string> on_own_runtime(const hub::HubClientOptions& options, Request request) {
  // The runtime lives for one request. It is declared before the client, which is built on its
  // executor, so the client is destroyed first; swapping the two would leave the client outliving
  // its executor.
  auto rt = runtime::Runtime::create({.worker_threads = 1, .blocking_threads = 2});
  if (!rt) return tensor::make_error("Unable to start the model download runtime: " + rt.error());
  auto client = hub::HubClient::create((*rt)->executor(), options);
  if (!client) return tensor::make_error(client.error().text());
  auto got = (*rt)->block_on(request(*client));
  if (!got) return tensor::make_error(got.error().text());
  return *got;
}

}  // namespace

Result<std::string> hub_model_file(const HubFileSource& source, const std::string& repo_id, const std::string& file) {
  QIRO_TRY_VOID(check_names(repo_id, file));
  if (auto cached = hub::cached_file(source.cache_dir, repo_id, file)) return *cached;
  if (!source.fetch) {
    return tensor::make_error(
        fmt::format("Model file {} of {} is not in the model cache {}", file, repo_id, source.cache_dir));
  }
  return source.fetch(repo_id, file);
}

Result<std::string> hub_model_file_at(const HubFileSource& source, const std::string& repo_id,
                                      const std::string& file, const std::string& revision) {
  // "main" shares the lookup without a revision, so it goes through fetch and not fetch_at.
  if (revision == "main") return hub_model_file(source, repo_id, file);
  QIRO_TRY_VOID(check_names(repo_id, file));
  // Revisions are ref paths ("refs/pr/2") under the same rules as file names.
  if (!hub::is_valid_repo_file(revision)) {
    return tensor::make_error(fmt::format("Invalid model revision {} of {}", optional_text(revision), repo_id));
  }
  if (auto cached = hub::cached_file(source.cache_dir, repo_id, file, revision)) return *cached;
  if (!source.fetch_at) {
    return tensor::make_error(fmt::format("Model file {} of {} at {} is not in the model cache {}", file, repo_id,
                                          revision, source.cache_dir));
  }
  // fetch_at takes the revision before the file, the reverse of this function's own parameters.
  // All are strings, so a swap would still compile.
  return source.fetch_at(repo_id, revision, file);
}

Result<HubFileSource> hub_file_source(bool allow_download) {
  auto options = hub::default_client_options();
  if (!options) return tensor::make_error(options.error().text());
  HubFileSource source{.cache_dir = options->cache_dir};
  if (!allow_download) return source;
  // The options are copied into the function because the local ones are gone once this returns.
  // The inner lambda may hold references, since on_own_runtime waits for the request to finish.
  source.fetch = [options = *options](const std::string& repo_id, const std::string& file) {
    return on_own_runtime(options, [&](hub::HubClient& client) { return client.get_file(repo_id, file); });
  };
  source.fetch_at = [options = *options](const std::string& repo_id, const std::string& revision,
                                         const std::string& file) {
    return on_own_runtime(options,
                          [&](hub::HubClient& client) { return client.download(repo_id, revision, file); });
  };
  return source;
}

}  // namespace qiro::models
