/*
 * Describes the model catalogue to the JSON record framework and converts it from and to text.
 * Each record type has a constexpr table that pairs a member with its key, its value kind and its
 * presence rule. The tables nest through the record, list and map kinds, from the whole catalogue
 * down to single models and LoRAs. The descriptors at the end tie each table to its type, and the
 * functions between are thin calls that let the framework walk them.
 */
#include "qiro/core/catalogue.h"

#include <array>

namespace qiro::core {

namespace {

using namespace json::record_terms;
using I32 = json::I32Kind;
using F64 = json::F64Kind;

// The array size is written by hand and has to follow the entries: too small does not compile, too
// large could leave blank descriptors at the end.
constexpr std::array<json::FieldDesc<AvailableLora>, 2> kLoraFields{
    field<&AvailableLora::reponame, Text>("reponame", kReq),
    field<&AvailableLora::modelfiles, Texts>("modelfiles", kReq),
};

constexpr std::array<json::FieldDesc<ModelArchitecture>, 2> kArchitectureFields{
    field<&ModelArchitecture::input_modalities, Texts>("input_modalities", kReq),
    field<&ModelArchitecture::output_modalities, Texts>("output_modalities", kReq),
};

using P = AvailableModelDefaultParameters;
// No key is required here, so a model may preset just some values: with only width 1024 and steps
// 20 set, the text is {"width":1024,"steps":20}.
constexpr std::array<json::FieldDesc<P>, 10> kDefaultFields{
    field<&P::width, I32>("width", kOpt, kOmit),
    field<&P::height, I32>("height", kOpt, kOmit),
    field<&P::steps, I32>("steps", kOpt, kOmit),
    field<&P::guidance, F64>("guidance", kOpt, kOmit),
    field<&P::scheduler, Text>("scheduler", kOpt, kOmit),
    field<&P::time_shift, F64>("time_shift", kOpt, kOmit),
    field<&P::img2imgstrength, F64>("img2imgstrength", kOpt, kOmit),
    field<&P::img2img_mode, json::EnumKind<Img2ImgMode>>("img2img_mode", kOpt, kOmit),
    field<&P::bitdepth, I32>("bitdepth", kOpt, kOmit),
    field<&P::frames, I32>("frames", kOpt, kOmit),
};

using M = AvailableModel;
constexpr std::array<json::FieldDesc<M>, 9> kModelFields{
    field<&M::pipeline, Text>("pipeline", kReq),
    field<&M::reponame, Text>("reponame", kReq),
    field<&M::modelfiles, Texts>("modelfiles", kReq),
    field<&M::bitdepth, I32>("bitdepth", kOpt, kOmit),
    field<&M::supports_reference_images, json::BoolKind>("supports_reference_images", kOpt, kOmit),
    field<&M::max_reference_images, I32>("max_reference_images", kOpt, kOmit),
    field<&M::default_parameters, json::RecordKind<P>>("default_parameters", kOpt, kOmit),
    field<&M::supported_parameters, Texts>("supported_parameters", kOpt, kOmit),
    field<&M::architecture, json::RecordKind<ModelArchitecture>>("architecture", kOpt, kOmit),
};

using C = AvailableModels;
// All five keys are required. The lora_groups value nests three deep, as in
// {"g":[{"reponame":"r","modelfiles":["f"]}]}, while lora_groups_by_pipeline maps a key straight
// to texts.
constexpr std::array<json::FieldDesc<C>, 5> kCatalogueFields{
    field<&C::schema_version, I32>("schema_version", kReq),
    field<&C::pipelines, Texts>("pipelines", kReq),
    field<&C::models, json::ListKind<json::RecordKind<M>>>("models", kReq),
    field<&C::lora_groups, json::MapKind<json::ListKind<json::RecordKind<AvailableLora>>>>("lora_groups", kReq),
    field<&C::lora_groups_by_pipeline, json::MapKind<Texts>>("lora_groups_by_pipeline", kReq),
};

}  // namespace

json::Result<AvailableModels> available_models_from_json_text(std::string_view text) {
  return json::record_from_text<AvailableModels>(text);
}

std::string available_models_to_json(const AvailableModels& m) { return json::record_to_json(m); }

// Writes one model on its own into the caller's string, with the same table that serves it inside
// the catalogue.
void available_model_to_json(const AvailableModel& m, std::string& out) {
  json::Writer w(out);
  json::write_record(w, m);
}

void available_model_default_parameters_to_json(const AvailableModelDefaultParameters& p, std::string& out) {
  json::Writer w(out);
  json::write_record(w, p);
}

}  // namespace qiro::core

namespace qiro::json {
// These stand in qiro::json but can name the tables in core's unnamed namespace, because both are
// in one source file.
QIRO_JSON_RECORD_DESC(core::AvailableLora, "AvailableLora", core::kLoraFields)
QIRO_JSON_RECORD_DESC(core::ModelArchitecture, "ModelArchitecture", core::kArchitectureFields)
QIRO_JSON_RECORD_DESC(core::AvailableModelDefaultParameters, "AvailableModelDefaultParameters", core::kDefaultFields)
QIRO_JSON_RECORD_DESC(core::AvailableModel, "AvailableModel", core::kModelFields)
QIRO_JSON_RECORD_DESC(core::AvailableModels, "AvailableModels", core::kCatalogueFields)
}  // namespace qiro::json
