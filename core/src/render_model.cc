/*
 * Describes LoraRepo and RenderModelV3 to the JSON layer as field tables and converts records
 * through them. Reading, writing and debug output all work from the one description of a record,
 * so a field's name and kind are set in one place. Render metadata takes a longer path: its JSON
 * is parsed and patched before the ordinary conversion judges it.
 */
#include "qiro/core/render_model.h"

#include <array>

namespace qiro::core {

namespace {

using json::Presence;
using json::WhenAbsent;
using json::field;

// All three fields are marked required, so a LoRA entry has to bring its repo, files and strength.
constexpr std::array<json::FieldDesc<LoraRepo>, 3> kLoraRepoFields{
    field<&LoraRepo::repo, json::TextKind>("repo", Presence::kRequired),
    field<&LoraRepo::files, json::ListKind<json::TextKind>>("files", Presence::kRequired),
    field<&LoraRepo::strength, json::F32Kind>("strength", Presence::kRequired),
};

using R = RenderModelV3;
using Text = json::TextKind;
using Date = json::DateTimeKind;
using Usize = json::UsizeKind;
using F64 = json::F64Kind;
using Mode = json::EnumKind<Img2ImgModeV1>;
using Noise = json::EnumKind<NoiseTypeV1>;

// The array's length is fixed by kRenderModelV3Fields, and an entry beyond it does not compile, so
// the constant has to grow with the table. Only status is marked defaulted and only
// img2imgstrength required; the other entries take the presence that field() gives when none is
// named.
constexpr std::array<json::FieldDesc<R>, kRenderModelV3Fields> kRenderFields{
    field<&R::id, Text>("id"),
    field<&R::status, Text>("status", Presence::kDefaulted),
    field<&R::notes, Text>("notes"),
    field<&R::created, Date>("created"),
    field<&R::started, Date>("started"),
    field<&R::finished, Date>("finished"),
    field<&R::pos, Text>("pos"),
    field<&R::neg, Text>("neg"),
    field<&R::seed, json::U64Kind>("seed"),
    field<&R::width, Usize>("width"),
    field<&R::height, Usize>("height"),
    field<&R::steps, Usize>("steps"),
    field<&R::guidance, F64>("guidance"),
    field<&R::img2img, Text>("img2img"),
    field<&R::img2imgstrength, F64>("img2imgstrength", Presence::kRequired),
    field<&R::img2img_mode, Mode>("img2img_mode"),
    field<&R::img2img2, Text>("img2img2"),
    field<&R::img2img2strength, F64>("img2img2strength"),
    field<&R::img2img2_mode, Mode>("img2img2_mode"),
    field<&R::filename, Text>("filename"),
    field<&R::step, Usize>("step"),
    field<&R::reponame, Text>("reponame"),
    field<&R::repofiles, json::ListKind<Text>>("repofiles"),
    field<&R::pipeline_repo, Text>("pipeline_repo"),
    field<&R::pipeline_name, Text>("pipeline_name"),
    field<&R::loras, json::ListKind<json::RecordKind<LoraRepo>>>("loras"),
    field<&R::bitdepth, json::U8Kind>("bitdepth"),
    field<&R::eta, F64>("eta"),
    field<&R::pipeline, Text>("pipeline"),
    field<&R::mean, F64>("mean"),
    field<&R::stdev, F64>("stdev"),
    field<&R::step_blend_factor, F64>("step_blend_factor"),
    field<&R::step_blend_count, json::I64Kind>("step_blend_count"),
    field<&R::time_shift, F64>("time_shift"),
    field<&R::implicit_steps, Usize>("implicit_steps"),
    field<&R::scheduler, Text>("scheduler"),
    field<&R::step_noise, Noise>("step_noise"),
    field<&R::start_noise, Noise>("start_noise"),
    field<&R::noise_divergence, json::I64Kind>("noise_divergence"),
    field<&R::json_data, Text>("json_data"),
    field<&R::frames, Usize>("frames"),
};

}  // namespace

// The starting values for a new record; what is not set here keeps the struct's own initial value.
RenderModelV3 render_model_v3_default() {
  RenderModelV3 r;
  r.img2imgstrength = 0.5;
  r.bitdepth = 16;
  r.eta = 0.0;
  return r;
}

size_t render_model_v3_field_index(std::string_view key) {
  return json::field_index(json::RecordInfo<RenderModelV3>::desc(), key);
}

json::Result<RenderModelV3> render_model_v3_from_json_text(std::string_view text) {
  return json::record_from_text<RenderModelV3>(text);
}

// The caller owns both the reader and the scratch string, so code that reads many records can keep
// using the same pair.
json::Result<RenderModelV3> render_model_v3_read(json::TextReader& reader, std::string& scratch) {
  return json::read_record<RenderModelV3>(reader, scratch);
}

json::Result<RenderModelV3> render_model_v3_from_value(const json::Value& value) {
  return json::record_from_value<RenderModelV3>(value);
}

void render_model_v3_write(json::Writer& w, const RenderModelV3& r) { json::write_record(w, r); }

std::string render_model_v3_to_json(const RenderModelV3& r) { return json::record_to_json(r); }

// Goes through the text form, so the value holds just what a reader of the written JSON would get,
// at the cost of a write and a parse.
json::Value render_model_v3_to_value(const RenderModelV3& r) {
  // The writer's text always parses: it is built from the same table.
  return *json::parse(render_model_v3_to_json(r));
}

std::string render_models_to_json(const std::vector<RenderModelV3>& records) {
  std::string out;
  // A size hint that saves regrowth: ten records reserve 7000 bytes, and the string still grows if
  // they need more.
  out.reserve(records.size() * 700);
  json::Writer w(out);
  w.begin_array();
  for (const auto& r : records) json::write_record(w, r);
  w.end_array();
  return out;
}

std::string render_model_v3_debug(const RenderModelV3& r) { return json::record_debug(r); }

Outcome<RenderModelV3> render_from_metadata_json(std::string_view text) {
  auto parsed = json::parse(text);
  if (!parsed) return fail(ErrorKind::kCorrupt, parsed.error().to_string());
  json::Value v = std::move(*parsed);
  // A null text is handled as an empty object, so the fill-ins below apply to it as well. Other
  // non-object values skip them and go to the conversion as they are.
  if (v.is_null()) v = json::Value(json::Object());
  if (json::Object* o = v.as_object()) {
    if (!o->contains("pipeline")) o->insert_or_assign("pipeline", json::Value(""));
    // An object with prompt "a cat" and no pos gets pos "a cat". The test is for the key, so a pos
    // that is present wins whatever it holds, and a prompt that is not a string is left alone.
    if (!o->contains("pos")) {
      const json::Value* prompt = o->find("prompt");
      // The text is copied into a new value before the insert runs, which matters because prompt
      // points into the object being changed.
      if (prompt != nullptr && prompt->is_string()) o->insert_or_assign("pos", json::Value(*prompt->as_string()));
    }
  }
  auto r = render_model_v3_from_value(v);
  if (!r) return fail(ErrorKind::kCorrupt, r.error().to_string());
  return std::move(*r);
}

}  // namespace qiro::core

namespace qiro::json {

// Built on the first call and kept until the program ends, so the returned reference can be held.
// C++ makes this first initialisation run once even when threads race for it.
const RecordDesc<core::LoraRepo>& RecordInfo<core::LoraRepo>::desc() {
  static const RecordDesc<core::LoraRepo> d{"LoraRepo", core::kLoraRepoFields};
  return d;
}

// The field table sits in an unnamed namespace, so this definition has to stay in the same source
// file as the table.
const RecordDesc<core::RenderModelV3>& RecordInfo<core::RenderModelV3>::desc() {
  static const RecordDesc<core::RenderModelV3> d{"RenderModelV3", core::kRenderFields};
  return d;
}

}  // namespace qiro::json
