#pragma once
// The model search: one GET of the hub's "/api/models" with the search
// parameters as query pairs, the answer read as a list of models and handed
// on in the program's own JSON form. No token, nothing cached.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "qiro/core/neighbours.h"
#include "qiro/json/record.h"
#include "qiro/json/value.h"
#include "qiro/net/common.h"
#include "qiro/runtime/runtime.h"

namespace qiro::app {

struct LfsInfo {
  uint64_t size = 0;
  std::string sha256;
  uint64_t pointer_size = 0;
  friend bool operator==(const LfsInfo&, const LfsInfo&) = default;
};

struct ModelFile {
  std::string rfilename;
  std::optional<uint64_t> size;
  std::optional<std::string> blob_id;
  std::optional<LfsInfo> lfs;
  friend bool operator==(const ModelFile&, const ModelFile&) = default;
};

struct ModelListInfo {
  std::string id;
  std::optional<std::string> author;
  std::optional<std::string> sha;
  std::optional<std::string> createdAt;
  std::optional<std::string> lastModified;
  std::optional<bool> private_;  // "private"
  std::optional<uint64_t> downloads;
  std::optional<uint64_t> likes;
  std::optional<std::vector<std::string>> tags;
  std::optional<std::string> pipeline_tag;
  std::optional<std::string> library_name;
  std::optional<json::Value> config;
  std::optional<std::vector<ModelFile>> siblings;
  friend bool operator==(const ModelListInfo&, const ModelListInfo&) = default;
};

// The hub's base address (HF_ENDPOINT, else the public hub) and the TLS
// trust of a fresh HTTP client with default settings.
struct HubApiClient {
  std::string base;
  net::TlsOptions tls;
};
HubApiClient hub_api_client();

struct HubApiError {
  enum class Kind { kHttp, kApi };
  Kind kind;
  std::string message;
  // "HTTP error: …" or "API error: API request failed with status: …".
  std::string text() const;
};

// The query pairs of the set fields, in a fixed order (the hub reads them by
// name).
std::vector<std::pair<std::string, std::string>> models_list_query(const core::ModelsListParams& params);

// Reads the hub's answer: a JSON array of models, only blanks after it.
json::Result<std::vector<ModelListInfo>> read_model_list(std::string_view text);
// Compact JSON array, every model with its 13 keys.
std::string write_model_list(const std::vector<ModelListInfo>& models);

runtime::Task<std::expected<std::vector<ModelListInfo>, HubApiError>> list_models(HubApiClient client,
                                                                                  core::ModelsListParams params);

}  // namespace qiro::app

namespace qiro::json {
QIRO_JSON_RECORD_INFO(app::LfsInfo)
QIRO_JSON_RECORD_INFO(app::ModelFile)
QIRO_JSON_RECORD_INFO(app::ModelListInfo)
}  // namespace qiro::json
