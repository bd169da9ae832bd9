/*
 * Describes the Render record in one field table and gives the rest of the program its readers,
 * writers and debug text. Reading, writing and key lookup share the descriptor made from that
 * table, so they cannot disagree about the keys. A RenderModelV3 is converted by way of a
 * json::Value: its text times become integers, and the usual reader then builds the Render.
 */
#include "qiro/core/web_render.h"

#include <array>

namespace qiro::core {

namespace {

using json::field;
using json::Presence;
using json::WhenAbsent;

using W = Render;
using Text = json::TextKind;
using I64 = json::I64Kind;
using I32 = json::I32Kind;
using F64 = json::F64Kind;
using Mode = json::EnumKind<Img2ImgMode>;
using Noise = json::EnumKind<NoiseType>;
// Short names keep the table rows on one line; they are local to this file.
constexpr auto kOpt = Presence::kOptional;
constexpr auto kReq = Presence::kRequired;
constexpr auto kOmit = WhenAbsent::kOmit;

// Only status and img2imgstrength are required. A record with those two keys and nothing else can
// be read, while one without img2imgstrength fails even when it has no img2img source.
constexpr std::array<json::FieldDesc<W>, 41> kFields{
    field<&W::id, Text>("id", kOpt, kOmit),
    field<&W::status, json::EnumKind<RenderStatus>>("status", kReq),
    field<&W::notes, Text>("notes", kOpt, kOmit),
    field<&W::created, I64>("created", kOpt, kOmit),
    field<&W::started, I64>("started", kOpt, kOmit),
    field<&W::finished, I64>("finished", kOpt, kOmit),
    field<&W::pos, Text>("pos", kOpt, kOmit),
    field<&W::neg, Text>("neg", kOpt, kOmit),
    field<&W::seed, I64>("seed", kOpt, kOmit),
    field<&W::width, I32>("width", kOpt, kOmit),
    field<&W::height, I32>("height", kOpt, kOmit),
    field<&W::steps, I32>("steps", kOpt, kOmit),
    field<&W::guidance, F64>("guidance", kOpt, kOmit),
    field<&W::img2img, Text>("img2img", kOpt, kOmit),
    field<&W::img2imgstrength, F64>("img2imgstrength", kReq),
    field<&W::img2img_mode, Mode>("img2img_mode", kOpt, kOmit),
    field<&W::img2img2, Text>("img2img2", kOpt, kOmit),
    field<&W::img2img2strength, F64>("img2img2strength", kOpt, kOmit),
    field<&W::img2img2_mode, Mode>("img2img2_mode", kOpt, kOmit),
    field<&W::filename, Text>("filename", kOpt, kOmit),
    field<&W::step, I64>("step", kOpt, kOmit),
    field<&W::reponame, Text>("reponame", kOpt, kOmit),
    field<&W::repofiles, json::ListKind<Text>>("repofiles", kOpt, kOmit),
    field<&W::pipeline_repo, Text>("pipeline_repo", kOpt, kOmit),
    field<&W::pipeline_name, Text>("pipeline_name", kOpt, kOmit),
    field<&W::loras, json::ListKind<json::RecordKind<LoraRepo>>>("loras", kOpt, kOmit),
    field<&W::bitdepth, I32>("bitdepth", kOpt, kOmit),
    field<&W::eta, F64>("eta", kOpt, kOmit),
    field<&W::pipeline, Text>("pipeline", kOpt, kOmit),
    field<&W::mean, F64>("mean", kOpt, kOmit),
    field<&W::stdev, F64>("stdev", kOpt, kOmit),
    field<&W::step_blend_factor, F64>("step_blend_factor", kOpt, kOmit),
    field<&W::step_blend_count, I64>("step_blend_count", kOpt, kOmit),
    field<&W::time_shift, F64>("time_shift", kOpt, kOmit),
    field<&W::implicit_steps, I32>("implicit_steps", kOpt, kOmit),
    field<&W::scheduler, Text>("scheduler", kOpt, kOmit),
    field<&W::step_noise, Noise>("step_noise", kOpt, kOmit),
    field<&W::start_noise, Noise>("start_noise", kOpt, kOmit),
    field<&W::noise_divergence, I64>("noise_divergence", kOpt, kOmit),
    field<&W::json_data, Text>("json_data", kOpt, kOmit),
    field<&W::frames, I32>("frames", kOpt, kOmit),
};

}  // namespace

// The index refers to the descriptor over kFields, so moving rows changes the numbers callers get.
size_t render_field_index(std::string_view key) {
  return json::field_index(json::RecordInfo<Render>::desc(), key);
}

// Reads one record from a reader the caller owns and does not call finish(), so the caller can go
// on with the text around it.
json::Result<Render> render_from_json_text(json::TextReader& reader, std::string& scratch) {
  return json::read_record<Render>(reader, scratch);
}

json::Result<Render> render_from_value(const json::Value& value) { return json::record_from_value<Render>(value); }

void render_write(json::Writer& w, const Render& r) { json::write_record(w, r); }

std::string render_to_json(const Render& r) { return json::record_to_json(r); }

// Both record types meet in their JSON keys, so a key has to keep the same name and a fitting kind
// on both sides to survive the conversion.
json::Result<Render> render_from_render_model(const RenderModelV3& r) {
  json::Value v = render_model_v3_to_value(r);
  json::Object* o = v.as_object();
  // These are the three Render members read as I64Kind that a model may hold as date text.
  for (std::string_view key : {"created", "started", "finished"}) {
    json::Value* x = o->find(key);
    // A missing key is fine because the three are optional, and a value that is not a string needs
    // no conversion.
    if (x == nullptr || !x->is_string()) continue;
    // Replaces the value inside v itself, which is what the reader gets below. Only whole seconds
    // are kept. Text that does not parse stays a string and is left for render_from_value to
    // judge.
    if (auto t = json::parse_rfc3339(*x->as_string())) *x = json::Value::from_i64(t->seconds);
  }
  return render_from_value(v);
}

std::string render_debug(const Render& r) { return json::record_debug(r); }

}  // namespace qiro::core

namespace qiro::json {
// The static is built on the first call and lives until the program ends, so the returned
// reference stays good. Building it on demand also avoids depending on the order in which source
// files initialise their globals.
const RecordDesc<core::Render>& RecordInfo<core::Render>::desc() {
  static const RecordDesc<core::Render> d{"Render", core::kFields};
  return d;
}
}  // namespace qiro::json
