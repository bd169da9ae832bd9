#include "qiro/core/models/common/hub_files.h"

#include <fmt/format.h>

#include "qiro/hub/cache.h"
#include "qiro/hub/client.h"
#include "qiro/runtime/runtime.h"

namespace qiro::models {
namespace {

std::string optional_text(const std::string& s) { return fmt::format("Some(\"{}\")", s); }

}  // namespace

Result<std::string> hub_model_file(const HubFileSource& source, const std::string& repo_id, const std::string& file) {
  if (!hub::is_valid_repo_id(repo_id)) {
    return tensor::make_error(fmt::format("Invalid model repository {}", optional_text(repo_id)));
  }
  if (!hub::is_valid_repo_file(file)) {
    return tensor::make_error(fmt::format("Invalid model file name {} in {}", optional_text(file), repo_id));
  }
  if (auto cached = hub::cached_file(source.cache_dir, repo_id, file)) return *cached;
  if (!source.fetch) {
    return tensor::make_error(
        fmt::format("Model file {} of {} is not in the model cache {}", file, repo_id, source.cache_dir));
  }
  return source.fetch(repo_id, file);
}

Result<HubFileSource> hub_file_source(bool allow_download) {
  auto options = hub::default_client_options();
  if (!options) return tensor::make_error(options.error().text());
  HubFileSource source{.cache_dir = options->cache_dir};
  if (!allow_download) return source;
  source.fetch = [options = *options](const std::string& repo_id, const std::string& file) -> Result<std::string> {
    auto rt = runtime::Runtime::create({.worker_threads = 1, .blocking_threads = 2});
    if (!rt) return tensor::make_error("Unable to start the model download runtime: " + rt.error());
    auto client = hub::HubClient::create((*rt)->executor(), options);
    if (!client) return tensor::make_error(client.error().text());
    auto got = (*rt)->block_on(client->get_file(repo_id, file));
    if (!got) return tensor::make_error(got.error().text());
    return *got;
  };
  return source;
}

}  // namespace qiro::models
