// Smaller records that travel beside the render record: status reports on
// network-render jobs, cloud configurations of workers, credit balances,
// farm creation bodies and model-hub queries. Each is a field table on the
// record framework.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "qiro/core/enums.h"
#include "qiro/json/record.h"

namespace qiro::core {

// Body of a status report on a network-render job; absent keys left out.
struct UpdateNetworkRender {
  std::optional<NetworkRenderStatus> status;
  std::optional<std::string> worker_id;
  std::optional<std::string> message;
  std::optional<int64_t> step;
  friend bool operator==(const UpdateNetworkRender&, const UpdateNetworkRender&) = default;
};

// A worker's cloud machine: status and gpu required, id and ram optional.
struct CloudConfig {
  CloudStatus status = CloudStatus::kRequested;
  std::optional<std::string> id;
  std::string gpu;
  std::optional<float> ram;
  friend bool operator==(const CloudConfig&, const CloudConfig&) = default;
};

// A user's credit balance; both keys always written.
struct UserCredit {
  double available = 0;
  double reserved = 0;
  friend bool operator==(const UserCredit&, const UserCredit&) = default;
};

// Body of the farm create request; absent keys left out.
struct CreateFarm {
  std::optional<std::string> name;
  std::optional<float> idle_shutdown_secs;
  friend bool operator==(const CreateFarm&, const CreateFarm&) = default;
};

// The model-hub search query; every field may be absent.
struct ModelsListParams {
  std::optional<std::string> search;
  std::optional<std::string> author;
  std::optional<std::string> filter;
  std::optional<std::string> sort;
  std::optional<std::string> direction;
  std::optional<uint32_t> limit;
  std::optional<bool> full;
  std::optional<bool> config;
  friend bool operator==(const ModelsListParams&, const ModelsListParams&) = default;
};

std::string update_network_render_to_json(const UpdateNetworkRender& u);
std::string cloud_config_to_json(const CloudConfig& c);
json::Result<CloudConfig> cloud_config_from_value(const json::Value& v);
std::string user_credit_to_json(const UserCredit& c);
std::string create_farm_to_json(const CreateFarm& f);
json::Result<ModelsListParams> models_list_params_from_value(const json::Value& v);

// Key of a progress line of the Python back end: 0 step, 1 steps,
// 2 timestep, 3 status, 4 preview_path, 5 final_path, 6 message; 7 for any
// other key.
size_t python_response_field_index(std::string_view key);

}  // namespace qiro::core

namespace qiro::json {
template <>
struct RecordInfo<core::UpdateNetworkRender> {
  static const RecordDesc<core::UpdateNetworkRender>& desc();
};
template <>
struct RecordInfo<core::CloudConfig> {
  static const RecordDesc<core::CloudConfig>& desc();
};
template <>
struct RecordInfo<core::UserCredit> {
  static const RecordDesc<core::UserCredit>& desc();
};
template <>
struct RecordInfo<core::CreateFarm> {
  static const RecordDesc<core::CreateFarm>& desc();
};
template <>
struct RecordInfo<core::ModelsListParams> {
  static const RecordDesc<core::ModelsListParams>& desc();
};
}  // namespace qiro::json
