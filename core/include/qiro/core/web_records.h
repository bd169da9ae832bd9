// Records of the maker's web service that commands read from their
// arguments and send as request bodies (accounts, farm access, workers,
// network-render jobs), with their JSON forms on the record framework.
//
// Readers from a parsed value take an object by key or an array by
// position and give the whole record or one error; writers leave absent
// keys out. All functions are pure and thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qiro/core/enums.h"
#include "qiro/core/neighbours.h"
#include "qiro/core/web_render.h"
#include "qiro/json/record.h"

namespace qiro::core {

// A user's switch for serving renders on the maker's cloud.
struct UserNelCloudSettings {
  bool enabled = false;
  friend bool operator==(const UserNelCloudSettings&, const UserNelCloudSettings&) = default;
};

// A desktop worker's switch for serving cloud renders.
struct PeerConfig {
  bool serve_cloud = false;
  friend bool operator==(const PeerConfig&, const PeerConfig&) = default;
};

// The profile change: each present field is a value to set.
struct UpdateUser {
  std::optional<std::string> name;
  std::optional<std::string> email;
  std::optional<std::string> vibe;
  std::optional<UserNelCloudSettings> nel_cloud;
  friend bool operator==(const UpdateUser&, const UpdateUser&) = default;
};

// The registration body. `password` is masked in the debug text.
struct RegisterUser {
  std::optional<std::string> name;
  std::string email;
  std::string password;
  std::optional<std::string> machine_id;
  friend bool operator==(const RegisterUser&, const RegisterUser&) = default;
};

struct UserRequestPasswordReset {
  std::string email;
  friend bool operator==(const UserRequestPasswordReset&, const UserRequestPasswordReset&) = default;
};

// `code` and `new_password` are masked in the debug text.
struct UserActivatePasswordReset {
  std::string code;
  std::string new_password;
  friend bool operator==(const UserActivatePasswordReset&, const UserActivatePasswordReset&) = default;
};

// A change of one user's access to a farm.
struct UpdateFarmAccess {
  std::string farm_id;
  std::string user_id;
  std::optional<FarmAccessStatus> status;
  std::optional<bool> admin;
  friend bool operator==(const UpdateFarmAccess&, const UpdateFarmAccess&) = default;
};

// A change of a worker. `idle_shutdown_secs` keeps three states apart:
// absent (not sent), null (sent as null: no idle shutdown) and a value.
struct UpdateWorker {
  std::optional<WorkerStatus> status;
  std::optional<ComfyStatus> status_comfy;
  std::optional<std::string> name;
  std::optional<std::string> farm_id;
  std::optional<float> memory;
  std::optional<CloudConfig> cloud_config;
  std::optional<PeerConfig> peer_config;
  std::optional<std::optional<float>> idle_shutdown_secs;
  friend bool operator==(const UpdateWorker&, const UpdateWorker&) = default;
};

// The body that creates a network-render job.
struct CreateNetworkRender {
  Render render;
  friend bool operator==(const CreateNetworkRender&, const CreateNetworkRender&) = default;
};

// A network-render job as the web service returns it.
struct NetworkRender {
  std::string id;
  int64_t created_at = 0;
  int64_t updated_at = 0;  // milliseconds since the Unix epoch
  NetworkRenderStatus status = NetworkRenderStatus::kActive;
  std::string user_id;
  std::optional<std::string> worker_id;
  std::optional<int64_t> started_at;
  std::optional<int64_t> finished_at;
  Render render;
  std::optional<std::vector<std::string>> render_files;
  friend bool operator==(const NetworkRender&, const NetworkRender&) = default;
};

json::Result<UserNelCloudSettings> user_nel_cloud_settings_from_value(const json::Value& v);
json::Result<PeerConfig> peer_config_from_value(const json::Value& v);
json::Result<UpdateUser> update_user_from_value(const json::Value& v);
json::Result<RegisterUser> register_user_from_value(const json::Value& v);
json::Result<UserRequestPasswordReset> user_request_password_reset_from_value(const json::Value& v);
json::Result<UserActivatePasswordReset> user_activate_password_reset_from_value(const json::Value& v);
json::Result<UpdateFarmAccess> update_farm_access_from_value(const json::Value& v);
json::Result<UpdateNetworkRender> update_network_render_from_value(const json::Value& v);
json::Result<UpdateWorker> update_worker_from_value(const json::Value& v);
json::Result<CreateNetworkRender> create_network_render_from_value(const json::Value& v);

std::string update_user_to_json(const UpdateUser& r);
std::string register_user_to_json(const RegisterUser& r);
std::string user_request_password_reset_to_json(const UserRequestPasswordReset& r);
std::string user_activate_password_reset_to_json(const UserActivatePasswordReset& r);
std::string update_farm_access_to_json(const UpdateFarmAccess& r);
std::string update_worker_to_json(const UpdateWorker& r);
std::string peer_config_to_json(const PeerConfig& r);
// {"render":{...}} with the render written by `render_to_json`.
std::string create_network_render_to_json(const CreateNetworkRender& r);

// One job from a response body (object or array form); only blanks may
// follow it. Errors carry line and column.
json::Result<NetworkRender> network_render_from_json_text(std::string_view text);
// A JSON array of jobs; one job that fails to read fails the whole list.
json::Result<std::vector<NetworkRender>> network_renders_from_json_text(std::string_view text);
std::string network_render_to_json(const NetworkRender& r);
std::string network_renders_to_json(const std::vector<NetworkRender>& list);
// "NetworkRender { id: \"…\", …, status: Active, … }" for console lines.
std::string network_render_debug(const NetworkRender& r);

}  // namespace qiro::core

namespace qiro::json {
QIRO_JSON_RECORD_INFO(core::UserNelCloudSettings)
QIRO_JSON_RECORD_INFO(core::PeerConfig)
QIRO_JSON_RECORD_INFO(core::UpdateUser)
QIRO_JSON_RECORD_INFO(core::RegisterUser)
QIRO_JSON_RECORD_INFO(core::UserRequestPasswordReset)
QIRO_JSON_RECORD_INFO(core::UserActivatePasswordReset)
QIRO_JSON_RECORD_INFO(core::UpdateFarmAccess)
QIRO_JSON_RECORD_INFO(core::UpdateWorker)
QIRO_JSON_RECORD_INFO(core::CreateNetworkRender)
QIRO_JSON_RECORD_INFO(core::NetworkRender)
}  // namespace qiro::json
