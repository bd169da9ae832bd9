// The web service's render record: the same 41 keys as the local render
// record, with the service's value kinds (integer seconds for dates, signed
// sizes, enumerated status).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "qiro/core/enums.h"
#include "qiro/core/render_model.h"
#include "qiro/json/record.h"

namespace qiro::core {

struct Render {
  std::optional<std::string> id;
  RenderStatus status = RenderStatus::kQueued;
  std::optional<std::string> notes;
  std::optional<int64_t> created;  // seconds since 1970-01-01T00:00:00Z
  std::optional<int64_t> started;
  std::optional<int64_t> finished;
  std::optional<std::string> pos;
  std::optional<std::string> neg;
  std::optional<int64_t> seed;
  std::optional<int32_t> width;
  std::optional<int32_t> height;
  std::optional<int32_t> steps;
  std::optional<double> guidance;
  std::optional<std::string> img2img;
  double img2imgstrength = 0;
  std::optional<Img2ImgMode> img2img_mode;
  std::optional<std::string> img2img2;
  std::optional<double> img2img2strength;
  std::optional<Img2ImgMode> img2img2_mode;
  std::optional<std::string> filename;
  std::optional<int64_t> step;
  std::optional<std::string> reponame;
  std::optional<std::vector<std::string>> repofiles;
  std::optional<std::string> pipeline_repo;
  std::optional<std::string> pipeline_name;
  std::optional<std::vector<LoraRepo>> loras;
  std::optional<int32_t> bitdepth;
  std::optional<double> eta;
  std::optional<std::string> pipeline;
  std::optional<double> mean;
  std::optional<double> stdev;
  std::optional<double> step_blend_factor;
  std::optional<int64_t> step_blend_count;
  std::optional<double> time_shift;
  std::optional<int32_t> implicit_steps;
  std::optional<std::string> scheduler;
  std::optional<NoiseType> step_noise;
  std::optional<NoiseType> start_noise;
  std::optional<int64_t> noise_divergence;
  std::optional<std::string> json_data;
  std::optional<int32_t> frames;

  friend bool operator==(const Render&, const Render&) = default;
};

// The position 0-40 of the field named exactly `key`; 41 otherwise.
size_t render_field_index(std::string_view key);
// Reads one record at the reader's position and leaves the reader after it
// (the caller checks what follows the enclosing document).
json::Result<Render> render_from_json_text(json::TextReader& reader, std::string& scratch);
json::Result<Render> render_from_value(const json::Value& value);
// Compact text: keys in declaration order, absent keys left out, `status`
// and `img2imgstrength` always written, non-finite floats as null.
std::string render_to_json(const Render& r);
void render_write(json::Writer& w, const Render& r);
// The Python back end's view of a local record: the record's JSON value
// with each parseable date text replaced by its whole seconds since the
// epoch, read as a `Render`. Fails, with the reader's message, for a status
// outside the ten spellings, sizes beyond 32 bits, seeds beyond 63 bits or a
// non-finite strength.
json::Result<Render> render_from_render_model(const RenderModelV3& r);
// "Render { id: ..., status: Queued, ... }"
std::string render_debug(const Render& r);

}  // namespace qiro::core

namespace qiro::json {
template <>
struct RecordInfo<core::Render> {
  static const RecordDesc<core::Render>& desc();
};
}  // namespace qiro::json
