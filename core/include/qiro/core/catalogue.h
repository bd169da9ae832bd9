// The model catalogue of the maker's web service: read from its answer and
// written, with the keys in their declared order and absent optional keys
// left out, as the answer of the model list command.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qiro/core/enums.h"
#include "qiro/json/record.h"

namespace qiro::core {

struct AvailableLora {
  std::string reponame;
  std::vector<std::string> modelfiles;
  friend bool operator==(const AvailableLora&, const AvailableLora&) = default;
};

struct ModelArchitecture {
  std::vector<std::string> input_modalities;
  std::vector<std::string> output_modalities;
  friend bool operator==(const ModelArchitecture&, const ModelArchitecture&) = default;
};

// Suggested render settings of a model; every field may be absent.
struct AvailableModelDefaultParameters {
  std::optional<int32_t> width;
  std::optional<int32_t> height;
  std::optional<int32_t> steps;
  std::optional<double> guidance;
  std::optional<std::string> scheduler;
  std::optional<double> time_shift;
  std::optional<double> img2imgstrength;
  std::optional<Img2ImgMode> img2img_mode;
  std::optional<int32_t> bitdepth;
  std::optional<int32_t> frames;
  friend bool operator==(const AvailableModelDefaultParameters&, const AvailableModelDefaultParameters&) = default;
};

struct AvailableModel {
  std::string pipeline;
  std::string reponame;
  std::vector<std::string> modelfiles;
  std::optional<int32_t> bitdepth;
  std::optional<bool> supports_reference_images;
  std::optional<int32_t> max_reference_images;
  std::optional<AvailableModelDefaultParameters> default_parameters;
  std::optional<std::vector<std::string>> supported_parameters;
  std::optional<ModelArchitecture> architecture;
  friend bool operator==(const AvailableModel&, const AvailableModel&) = default;
};

// The whole catalogue. The two maps are written in key order (their order
// carries no meaning).
struct AvailableModels {
  int32_t schema_version = 0;
  std::vector<std::string> pipelines;
  std::vector<AvailableModel> models;
  std::map<std::string, std::vector<AvailableLora>> lora_groups;
  std::map<std::string, std::vector<std::string>> lora_groups_by_pipeline;
  friend bool operator==(const AvailableModels&, const AvailableModels&) = default;
};

// Reads the web service's answer; only blanks may follow the catalogue.
// Errors carry line and column.
json::Result<AvailableModels> available_models_from_json_text(std::string_view text);
// Compact text: the five keys in order, no blanks. Does not fail.
std::string available_models_to_json(const AvailableModels& m);
// Append one entry object / one default-parameters object to `out`.
void available_model_to_json(const AvailableModel& m, std::string& out);
void available_model_default_parameters_to_json(const AvailableModelDefaultParameters& p, std::string& out);

}  // namespace qiro::core

namespace qiro::json {
QIRO_JSON_RECORD_INFO(core::AvailableLora)
QIRO_JSON_RECORD_INFO(core::ModelArchitecture)
QIRO_JSON_RECORD_INFO(core::AvailableModelDefaultParameters)
QIRO_JSON_RECORD_INFO(core::AvailableModel)
QIRO_JSON_RECORD_INFO(core::AvailableModels)
}  // namespace qiro::json
