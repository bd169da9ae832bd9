// The local render record: one image or video job from queueing to outcome,
// and its JSON forms.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qiro/core/enums.h"
#include "qiro/core/error.h"
#include "qiro/json/datetime.h"
#include "qiro/json/record.h"

namespace qiro::core {

using json::DateTime;

// One LoRA adapter of a render.
struct LoraRepo {
  std::string repo;
  std::vector<std::string> files;
  float strength = 0;

  friend bool operator==(const LoraRepo&, const LoraRepo&) = default;
};

// The render record. Only `status` and `img2imgstrength` always hold a
// value; a value-initialized record has every optional field absent, the
// empty status and strength 0.
struct RenderModelV3 {
  std::optional<std::string> id;
  std::string status;
  std::optional<std::string> notes;
  std::optional<DateTime> created;
  std::optional<DateTime> started;
  std::optional<DateTime> finished;
  std::optional<std::string> pos;
  std::optional<std::string> neg;
  std::optional<uint64_t> seed;
  std::optional<uint64_t> width;
  std::optional<uint64_t> height;
  std::optional<uint64_t> steps;
  std::optional<double> guidance;
  std::optional<std::string> img2img;
  double img2imgstrength = 0;
  std::optional<Img2ImgModeV1> img2img_mode;
  std::optional<std::string> img2img2;
  std::optional<double> img2img2strength;
  std::optional<Img2ImgModeV1> img2img2_mode;
  std::optional<std::string> filename;
  std::optional<uint64_t> step;
  std::optional<std::string> reponame;
  std::optional<std::vector<std::string>> repofiles;
  std::optional<std::string> pipeline_repo;
  std::optional<std::string> pipeline_name;
  std::optional<std::vector<LoraRepo>> loras;
  std::optional<uint8_t> bitdepth;
  std::optional<double> eta;
  std::optional<std::string> pipeline;
  std::optional<double> mean;
  std::optional<double> stdev;
  std::optional<double> step_blend_factor;
  std::optional<int64_t> step_blend_count;
  std::optional<double> time_shift;
  std::optional<uint64_t> implicit_steps;
  std::optional<std::string> scheduler;
  std::optional<NoiseTypeV1> step_noise;
  std::optional<NoiseTypeV1> start_noise;
  std::optional<int64_t> noise_divergence;
  std::optional<std::string> json_data;
  std::optional<uint64_t> frames;

  friend bool operator==(const RenderModelV3&, const RenderModelV3&) = default;
};

inline constexpr size_t kRenderModelV3Fields = 41;

// The starting point of records built field by field: empty status,
// img2imgstrength 0.5, bitdepth 16, eta 0.0, everything else absent.
RenderModelV3 render_model_v3_default();

// The position 0-40 of the field named exactly `key`; 41 for any other key.
size_t render_model_v3_field_index(std::string_view key);

// Reads one record from a whole JSON text (only blanks may follow it);
// failures carry line and column.
json::Result<RenderModelV3> render_model_v3_from_json_text(std::string_view text);
// Reads one record at the reader's position (inside a larger document).
json::Result<RenderModelV3> render_model_v3_read(json::TextReader& reader, std::string& scratch);
// Reads one record from a parsed value (object by key in byte order, or
// array by position); failures carry no position.
json::Result<RenderModelV3> render_model_v3_from_value(const json::Value& value);
// Compact JSON text: all 41 keys in declaration order, absent fields and
// non-finite floats as null.
std::string render_model_v3_to_json(const RenderModelV3& r);
void render_model_v3_write(json::Writer& w, const RenderModelV3& r);
// The same keys and values as a parsed object (members in byte order).
json::Value render_model_v3_to_value(const RenderModelV3& r);
// A JSON array of records, as the queue listing answers.
std::string render_models_to_json(const std::vector<RenderModelV3>& records);
// "RenderModelV3 { id: Some(\"7\"), status: \"QUEUED\", ... }"
std::string render_model_v3_debug(const RenderModelV3& r);

// Reads the render metadata of an output file: the text is parsed first (a
// repeated key keeps its last value); a top-level null counts as {}; an
// object without "pipeline" gets "pipeline": "", and one without "pos" whose
// "prompt" is a string gets "pos" set to it. On failure, kCorrupt with the
// display text of the error.
Outcome<RenderModelV3> render_from_metadata_json(std::string_view text);

}  // namespace qiro::core

namespace qiro::json {
template <>
struct RecordInfo<core::LoraRepo> {
  static const RecordDesc<core::LoraRepo>& desc();
};
template <>
struct RecordInfo<core::RenderModelV3> {
  static const RecordDesc<core::RenderModelV3>& desc();
};
}  // namespace qiro::json
