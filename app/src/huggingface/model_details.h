#pragma once
// The hub's description of one model repository, read from the hub's answer
// (which spells some keys in lowerCamelCase, one with a hyphen) and written
// for the front end under the field names, every field present, absent
// values as null.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qiro/json/reader.h"
#include "qiro/json/record.h"
#include "qiro/json/value.h"

namespace qiro::app {

enum class GatedMode { kAuto, kManual, kFalse };
enum class InferenceState { kWarm, kCold, kFrozen };

// A map of free JSON values (written in key order).
using JsonMap = std::map<std::string, json::Value>;

struct HubFileLfsFacts {
  int64_t size = 0;
  std::string sha256;
  int64_t pointer_size = 0;
  friend bool operator==(const HubFileLfsFacts&, const HubFileLfsFacts&) = default;
};

struct HubRepoFile {
  std::string rfilename;
  std::optional<int64_t> size;
  std::optional<std::string> blob_id;
  std::optional<HubFileLfsFacts> lfs;
  friend bool operator==(const HubRepoFile&, const HubRepoFile&) = default;
};

struct HubSafetensorsSummary {
  std::optional<JsonMap> parameters;
  int64_t total = 0;
  friend bool operator==(const HubSafetensorsSummary&, const HubSafetensorsSummary&) = default;
};

// Records whose members are all dropped: only their presence is kept.
struct HubModelCard {
  friend bool operator==(const HubModelCard&, const HubModelCard&) = default;
};
struct HubTransformersFacts {
  friend bool operator==(const HubTransformersFacts&, const HubTransformersFacts&) = default;
};

struct HubModelDetails {
  std::optional<std::string> _id;
  std::optional<std::string> model_id;
  std::string id;
  std::optional<std::string> author;
  std::optional<std::string> sha;
  std::optional<std::string> created_at;
  std::optional<std::string> last_modified;
  std::optional<bool> private_;  // "private"
  std::optional<bool> disabled;
  std::optional<int32_t> downloads;
  std::optional<int32_t> downloads_all_time;
  std::optional<GatedMode> gated;
  std::optional<JsonMap> gguf;
  std::optional<InferenceState> inference;
  std::optional<int32_t> likes;
  std::optional<std::string> library_name;
  std::optional<std::vector<std::string>> tags;
  std::optional<std::string> pipeline_tag;
  std::optional<std::string> mask_token;
  std::optional<HubModelCard> card_data;
  std::optional<json::Value> widget_data;
  std::optional<JsonMap> model_index;
  std::optional<JsonMap> config;
  std::optional<HubTransformersFacts> transformers_info;
  std::optional<int32_t> trending_score;
  std::optional<std::vector<HubRepoFile>> siblings;
  std::optional<std::vector<std::string>> spaces;
  std::optional<HubSafetensorsSummary> safetensors;
  friend bool operator==(const HubModelDetails&, const HubModelDetails&) = default;
};

// The field index (0 to 27) of a member name of the hub's answer, or none
// for a name the record does not know (such members are skipped).
std::optional<size_t> hub_model_details_field(std::string_view key);

// Reads the whole answer: one record, blanks around it allowed, nothing
// else. Failures carry the reader's message ("missing field `id`",
// "duplicate field `created_at`", ...).
json::Result<HubModelDetails> read_hub_model_details(std::string_view text);
// Reads one file entry at the reader's position.
json::Result<HubRepoFile> read_hub_repo_file(json::TextReader& r, std::string& scratch);

// Compact JSON: the 28 keys in declaration order.
std::string write_hub_model_details(const HubModelDetails& d);

}  // namespace qiro::app

namespace qiro::json {
QIRO_JSON_RECORD_INFO(app::HubFileLfsFacts)
QIRO_JSON_RECORD_INFO(app::HubRepoFile)
QIRO_JSON_RECORD_INFO(app::HubSafetensorsSummary)
QIRO_JSON_RECORD_INFO(app::HubModelCard)
QIRO_JSON_RECORD_INFO(app::HubTransformersFacts)
QIRO_JSON_RECORD_INFO(app::HubModelDetails)
}  // namespace qiro::json
