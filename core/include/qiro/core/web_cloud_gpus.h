// The cloud GPU offers of the maker's web service: the list a cloud worker
// can be started on, each offer with its prices per class, its largest GPU
// counts, its data centres and its CUDA versions, with their JSON forms on
// the record framework (qiro/json/record.h).
//
// The keys of an offer are lowerCamelCase as the service sends them. The
// program only carries the values: units of memory and prices are the
// service's own. All functions are pure and thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qiro/core/enums.h"
#include "qiro/json/record.h"
#include "qiro/json/value.h"

namespace qiro::core {

// Prices of one offer per class; `serverless` only where the class exists.
struct CloudGpuPrice {
  double secure = 0;
  double community = 0;
  std::optional<double> serverless;
  friend bool operator==(const CloudGpuPrice&, const CloudGpuPrice&) = default;
};

// The same prices on the maker's own cloud service.
struct CloudGpuNelCloudPrice {
  double secure = 0;
  double community = 0;
  std::optional<double> serverless;
  friend bool operator==(const CloudGpuNelCloudPrice&, const CloudGpuNelCloudPrice&) = default;
};

// The largest number of GPUs one worker may take, per class.
struct CloudGpuMaxCount {
  int64_t secure = 0;
  int64_t community = 0;
  friend bool operator==(const CloudGpuMaxCount&, const CloudGpuMaxCount&) = default;
};

struct CloudGpuDataCenter {
  std::string id;
  std::string name;
  CloudGpuAvailability availability = CloudGpuAvailability::kNone;
  friend bool operator==(const CloudGpuDataCenter&, const CloudGpuDataCenter&) = default;
};

struct CloudGpuCudaVersion {
  std::string version;
  bool available = false;
  friend bool operator==(const CloudGpuCudaVersion&, const CloudGpuCudaVersion&) = default;
};

// One offer. `pool` keeps three states apart: absent (key left out), null
// (written as null) and a text.
struct CloudGpu {
  std::string id;
  std::string name;
  std::optional<std::optional<std::string>> pool;
  CloudGpuManufacturer manufacturer = CloudGpuManufacturer::kNvidia;
  int64_t memory = 0;
  bool secure = false;
  bool community = false;
  CloudGpuPrice price;
  CloudGpuNelCloudPrice nel_cloud_price;
  CloudGpuMaxCount max_count;
  std::optional<int64_t> min_vcpu_count;
  std::optional<int64_t> min_ram;
  std::optional<CloudGpuAvailability> availability;
  std::optional<std::vector<CloudGpuDataCenter>> data_centers;
  std::optional<std::vector<CloudGpuCudaVersion>> cuda_versions;
  friend bool operator==(const CloudGpu&, const CloudGpu&) = default;
};

// The answer of GET /workers/available_cloud_gpus, offers in the service's
// order.
struct AvailableCloudGpus {
  std::vector<CloudGpu> gpus;
  friend bool operator==(const AvailableCloudGpus&, const AvailableCloudGpus&) = default;
};

// Readers of JSON text, object or array form; only blanks may follow the
// value. Errors carry line and column. One offer that fails to read fails
// the whole list.
json::Result<AvailableCloudGpus> available_cloud_gpus_from_json(std::string_view text);
json::Result<CloudGpu> cloud_gpu_from_json(std::string_view text);
json::Result<CloudGpuNelCloudPrice> cloud_gpu_nel_cloud_price_from_json(std::string_view text);
json::Result<CloudGpuDataCenter> cloud_gpu_data_center_from_json(std::string_view text);
json::Result<CloudGpuCudaVersion> cloud_gpu_cuda_version_from_json(std::string_view text);

// Compact JSON, keys in declaration order, absent keys left out.
std::string available_cloud_gpus_to_json(const AvailableCloudGpus& r);
std::string cloud_gpu_to_json(const CloudGpu& r);
// The same object as a parsed value, for the safe-integer check before the
// record is handed to the front end; never sent.
json::Value available_cloud_gpus_to_value(const AvailableCloudGpus& r);
// "AvailableCloudGpus { gpus: [CloudGpu { id: \"…\", … }] }" for console lines.
std::string available_cloud_gpus_debug(const AvailableCloudGpus& r);

}  // namespace qiro::core

namespace qiro::json {
QIRO_JSON_RECORD_INFO(core::CloudGpuPrice)
QIRO_JSON_RECORD_INFO(core::CloudGpuNelCloudPrice)
QIRO_JSON_RECORD_INFO(core::CloudGpuMaxCount)
QIRO_JSON_RECORD_INFO(core::CloudGpuDataCenter)
QIRO_JSON_RECORD_INFO(core::CloudGpuCudaVersion)
QIRO_JSON_RECORD_INFO(core::CloudGpu)
QIRO_JSON_RECORD_INFO(core::AvailableCloudGpus)
}  // namespace qiro::json
