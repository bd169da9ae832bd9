/*
 * Describes several network records to the JSON layer and offers thin functions that write or read
 * them. Each record has a constant table pairing its members with JSON keys, and the RecordInfo
 * specialisations at the end hand those tables to the generic record code. CloudConfig is
 * converted both ways, the updates, credits and farms are only written, and the list parameters
 * are only read. A separate key list serves the lookup of response fields.
 */
#include "qiro/core/neighbours.h"

#include <array>

namespace qiro::core {

namespace {

using namespace json::record_terms;

using U = UpdateNetworkRender;
// The quoted names are the keys in the JSON text, so changing one changes the format the other
// side sees. The array length is spelled out and has to be raised with each new row.
constexpr std::array<json::FieldDesc<U>, 4> kUpdateFields{
    field<&U::status, json::EnumKind<NetworkRenderStatus>>("status", kOpt, kOmit),
    field<&U::worker_id, json::TextKind>("worker_id", kOpt, kOmit),
    field<&U::message, json::TextKind>("message", kOpt, kOmit),
    field<&U::step, json::I64Kind>("step", kOpt, kOmit),
};

using C = CloudConfig;
// Status and gpu are marked as required, unlike id and ram, which a sender may leave out.
constexpr std::array<json::FieldDesc<C>, 4> kCloudFields{
    field<&C::status, json::EnumKind<CloudStatus>>("status", kReq),
    field<&C::id, json::TextKind>("id", kOpt, kOmit),
    field<&C::gpu, json::TextKind>("gpu", kReq),
    field<&C::ram, json::F32Kind>("ram", kOpt, kOmit),
};

constexpr std::array<json::FieldDesc<UserCredit>, 2> kCreditFields{
    field<&UserCredit::available, json::F64Kind>("available", kReq),
    field<&UserCredit::reserved, json::F64Kind>("reserved", kReq),
};

constexpr std::array<json::FieldDesc<CreateFarm>, 2> kFarmFields{
    field<&CreateFarm::name, json::TextKind>("name", kOpt, kOmit),
    field<&CreateFarm::idle_shutdown_secs, json::F32Kind>("idle_shutdown_secs", kOpt, kOmit),
};

using M = ModelsListParams;
constexpr std::array<json::FieldDesc<M>, 8> kModelsListFields{
    field<&M::search, json::TextKind>("search"),
    field<&M::author, json::TextKind>("author"),
    field<&M::filter, json::TextKind>("filter"),
    field<&M::sort, json::TextKind>("sort"),
    field<&M::direction, json::TextKind>("direction"),
    field<&M::limit, json::U32Kind>("limit"),
    field<&M::full, json::BoolKind>("full"),
    field<&M::config, json::BoolKind>("config"),
};

// The position in this list is the result of python_response_field_index, so reordering or
// inserting keys renumbers the fields for its callers.
constexpr std::array<std::string_view, 7> kPythonResponseKeys{
    "step", "steps", "timestep", "status", "preview_path", "final_path", "message"};

}  // namespace

std::string update_network_render_to_json(const UpdateNetworkRender& u) { return json::record_to_json(u); }
std::string cloud_config_to_json(const CloudConfig& c) { return json::record_to_json(c); }
json::Result<CloudConfig> cloud_config_from_value(const json::Value& v) {
  return json::record_from_value<CloudConfig>(v);
}
std::string user_credit_to_json(const UserCredit& c) { return json::record_to_json(c); }
std::string create_farm_to_json(const CreateFarm& f) { return json::record_to_json(f); }
json::Result<ModelsListParams> models_list_params_from_value(const json::Value& v) {
  return json::record_from_value<ModelsListParams>(v);
}

// Maps a key to its position by a linear search with exact, case-sensitive matching: "step" gives
// 0 and "message" gives 6. An unknown key gives 7, the size of the list, which callers must test
// for before using the result as an index.
size_t python_response_field_index(std::string_view key) {
  for (size_t i = 0; i < kPythonResponseKeys.size(); ++i) {
    if (kPythonResponseKeys[i].size() == key.size() && kPythonResponseKeys[i] == key) return i;
  }
  return kPythonResponseKeys.size();
}

}  // namespace qiro::core

namespace qiro::json {
// The tables sit in an unnamed namespace, so these definitions have to stay in the same source
// file. The static local is built on the first call and lives until the program ends, which keeps
// the returned reference valid.
const RecordDesc<core::UpdateNetworkRender>& RecordInfo<core::UpdateNetworkRender>::desc() {
  static const RecordDesc<core::UpdateNetworkRender> d{"UpdateNetworkRender", core::kUpdateFields};
  return d;
}
const RecordDesc<core::CloudConfig>& RecordInfo<core::CloudConfig>::desc() {
  static const RecordDesc<core::CloudConfig> d{"CloudConfig", core::kCloudFields};
  return d;
}
const RecordDesc<core::UserCredit>& RecordInfo<core::UserCredit>::desc() {
  static const RecordDesc<core::UserCredit> d{"UserCredit", core::kCreditFields};
  return d;
}
const RecordDesc<core::CreateFarm>& RecordInfo<core::CreateFarm>::desc() {
  static const RecordDesc<core::CreateFarm> d{"CreateFarm", core::kFarmFields};
  return d;
}
const RecordDesc<core::ModelsListParams>& RecordInfo<core::ModelsListParams>::desc() {
  static const RecordDesc<core::ModelsListParams> d{"ModelsListParams", core::kModelsListFields};
  return d;
}
}  // namespace qiro::json
