// The farm records of the maker's web service: a farm with its access
// entries, and the bodies that change a farm and its members, with their
// JSON forms on the record framework. Pure and thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qiro/core/enums.h"
#include "qiro/core/neighbours.h"
#include "qiro/core/web_records.h"
#include "qiro/json/record.h"

namespace qiro::core {

struct FarmAccess {
  std::string id;
  FarmAccessStatus status = FarmAccessStatus::kActive;
  int64_t created_at = 0;
  int64_t updated_at = 0;
  std::string farm_id;
  std::string user_id;
  bool admin = false;
  friend bool operator==(const FarmAccess&, const FarmAccess&) = default;
};

// A farm as the web service returns it; time stamps are the service's own.
struct Farm {
  std::string id;
  int64_t created_at = 0;
  int64_t updated_at = 0;
  FarmStatus status = FarmStatus::kActive;
  std::optional<std::string> user_id;
  std::string name;
  std::optional<float> idle_shutdown_secs;
  std::vector<std::string> user_ids;
  std::vector<FarmAccess> farm_access;
  std::vector<std::string> worker_ids;
  friend bool operator==(const Farm&, const Farm&) = default;
};

// A change of a farm: each present field is a value to set.
struct UpdateFarm {
  std::optional<FarmStatus> status;
  std::optional<std::string> name;
  std::optional<float> idle_shutdown_secs;
  friend bool operator==(const UpdateFarm&, const UpdateFarm&) = default;
};

struct CreateFarmUser {
  std::string user_email;
  std::string farm_id;
  bool admin = false;
  friend bool operator==(const CreateFarmUser&, const CreateFarmUser&) = default;
};

json::Result<Farm> farm_from_json(std::string_view text);
// A JSON array of farms; one farm that fails fails the whole list.
json::Result<std::vector<Farm>> farms_from_json(std::string_view text);
std::string farm_to_json(const Farm& f);
std::string farms_to_json(const std::vector<Farm>& list);
// "[Farm { id: …, … }, …]" for the command-line farm listing.
std::string farms_debug(const std::vector<Farm>& list);

json::Result<UpdateFarm> update_farm_from_value(const json::Value& v);
std::string update_farm_to_json(const UpdateFarm& u);
json::Result<CreateFarmUser> create_farm_user_from_value(const json::Value& v);
std::string create_farm_user_to_json(const CreateFarmUser& c);

}  // namespace qiro::core

namespace qiro::json {
QIRO_JSON_RECORD_INFO(core::FarmAccess)
QIRO_JSON_RECORD_INFO(core::Farm)
QIRO_JSON_RECORD_INFO(core::UpdateFarm)
QIRO_JSON_RECORD_INFO(core::CreateFarmUser)
}  // namespace qiro::json

namespace qiro::core {

// A worker as the web service returns it. `idle_shutdown_secs` keeps three
// states apart: absent, null (no idle shutdown) and a value.
struct Worker {
  std::string id;
  int64_t created_at = 0;
  int64_t updated_at = 0;
  WorkerStatus status = WorkerStatus::kActive;
  WorkerKind kind = WorkerKind::kPeer;
  std::optional<ComfyStatus> status_comfy;
  std::optional<std::string> user_id;
  std::optional<std::string> machine_id;
  std::optional<std::string> name;
  std::optional<std::string> farm_id;
  std::optional<Farm> farm;
  std::optional<float> memory;
  std::optional<std::string> gpu;
  std::optional<CloudConfig> cloud_config;
  std::optional<PeerConfig> peer_config;
  std::optional<double> price_per_hour;
  std::optional<std::optional<float>> idle_shutdown_secs;
  friend bool operator==(const Worker&, const Worker&) = default;
};

// The body that creates a worker; only written.
struct CreateWorker {
  std::optional<std::string> machine_id;
  std::optional<std::string> name;
  std::optional<std::string> farm_id;
  std::optional<float> memory;
  std::optional<std::string> gpu;
  std::optional<WorkerKind> kind;
  std::optional<CloudConfig> cloud_config;
  std::optional<PeerConfig> peer_config;
  std::optional<std::optional<float>> idle_shutdown_secs;
  friend bool operator==(const CreateWorker&, const CreateWorker&) = default;
};

json::Result<Worker> worker_from_json(std::string_view text);
json::Result<std::vector<Worker>> workers_from_json(std::string_view text);
std::string worker_to_json(const Worker& w);
std::string workers_to_json(const std::vector<Worker>& list);
std::string create_worker_to_json(const CreateWorker& c);

}  // namespace qiro::core

namespace qiro::json {
QIRO_JSON_RECORD_INFO(core::Worker)
QIRO_JSON_RECORD_INFO(core::CreateWorker)
}  // namespace qiro::json
