/*
 * Describes the web service's request records, plus the network render it returns, as constexpr
 * field tables and converts them to and from JSON through the generic record functions. Requests
 * are read from an already parsed json::Value and written as text, while network renders are read
 * from text, singly or as a list. The macros at the end connect the tables to their types; without
 * that step the generic calls have nothing to work from. Records nest through RecordKind, so the
 * settings, peer and render tables also shape the larger records that hold them.
 */
#include "qiro/core/web_records.h"

#include <array>

#include "qiro/base/try.h"

namespace qiro::core {

namespace {

using namespace json::record_terms;

// Also used inside UpdateUser below and inside User in web_users.cc, so a new required key here
// becomes required wherever nel_cloud is given.
constexpr std::array<json::FieldDesc<UserNelCloudSettings>, 1> kNelCloudFields{
    field<&UserNelCloudSettings::enabled, json::BoolKind>("enabled", kReq),
};

// Shared by UpdateWorker below and by Worker and CreateWorker in web_farms.cc; a change to this
// row reaches all three.
constexpr std::array<json::FieldDesc<PeerConfig>, 1> kPeerConfigFields{
    field<&PeerConfig::serve_cloud, json::BoolKind>("serve_cloud", kReq),
};

// An unset member is left out of the text and does not appear as null. With only vibe set, the
// vibe key is the only one written.
constexpr std::array<json::FieldDesc<UpdateUser>, 4> kUpdateUserFields{
    field<&UpdateUser::name, Text>("name", kOpt, kOmit),
    field<&UpdateUser::email, Text>("email", kOpt, kOmit),
    field<&UpdateUser::vibe, Text>("vibe", kOpt, kOmit),
    field<&UpdateUser::nel_cloud, json::RecordKind<UserNelCloudSettings>>("nel_cloud", kOpt, kOmit),
};

// kNull fills the third place so that kSecret can be given as the fourth argument; the password is
// required all the same. email and password are the two keys a registration must have.
constexpr std::array<json::FieldDesc<RegisterUser>, 4> kRegisterUserFields{
    field<&RegisterUser::name, Text>("name", kOpt, kOmit),
    field<&RegisterUser::email, Text>("email", kReq),
    field<&RegisterUser::password, Text>("password", kReq, kNull, kSecret),
    field<&RegisterUser::machine_id, Text>("machine_id", kOpt, kOmit),
};

constexpr std::array<json::FieldDesc<UserRequestPasswordReset>, 1> kRequestResetFields{
    field<&UserRequestPasswordReset::email, Text>("email", kReq),
};

// Both the code and the new password carry kSecret, since either one would let its reader act on
// the account. Give the same mark to any further credential added here.
constexpr std::array<json::FieldDesc<UserActivatePasswordReset>, 2> kActivateResetFields{
    field<&UserActivatePasswordReset::code, Text>("code", kReq, kNull, kSecret),
    field<&UserActivatePasswordReset::new_password, Text>("new_password", kReq, kNull, kSecret),
};

// Shares its name with the table in web_farms.cc, but that one describes FarmAccess. Both are in
// unnamed namespaces, so each source file sees its own and the linker meets no clash. farm_id and
// user_id together pick the entry and are required; status and admin are changed only when given.
constexpr std::array<json::FieldDesc<UpdateFarmAccess>, 4> kFarmAccessFields{
    field<&UpdateFarmAccess::farm_id, Text>("farm_id", kReq),
    field<&UpdateFarmAccess::user_id, Text>("user_id", kReq),
    field<&UpdateFarmAccess::status, json::EnumKind<FarmAccessStatus>>("status", kOpt, kOmit),
    field<&UpdateFarmAccess::admin, json::BoolKind>("admin", kOpt, kOmit),
};

using W = UpdateWorker;
// idle_shutdown_secs is both optional and nullable: the key may be missing, null or a number. The
// other rows have no NullableKind, so a plain optional is enough for them. As with the other
// updates, unset members are left out.
constexpr std::array<json::FieldDesc<W>, 8> kUpdateWorkerFields{
    field<&W::status, json::EnumKind<WorkerStatus>>("status", kOpt, kOmit),
    field<&W::status_comfy, json::EnumKind<ComfyStatus>>("status_comfy", kOpt, kOmit),
    field<&W::name, Text>("name", kOpt, kOmit),
    field<&W::farm_id, Text>("farm_id", kOpt, kOmit),
    field<&W::memory, json::F32Kind>("memory", kOpt, kOmit),
    field<&W::cloud_config, json::RecordKind<CloudConfig>>("cloud_config", kOpt, kOmit),
    field<&W::peer_config, json::RecordKind<PeerConfig>>("peer_config", kOpt, kOmit),
    field<&W::idle_shutdown_secs, json::NullableKind<json::F32Kind>>("idle_shutdown_secs", kOpt, kOmit),
};

// The render sits one level down under the render key, and its own required keys, listed in
// web_render.cc, apply there too.
constexpr std::array<json::FieldDesc<CreateNetworkRender>, 1> kCreateNetworkRenderFields{
    field<&CreateNetworkRender::render, json::RecordKind<Render>>("render", kReq),
};

using N = NetworkRender;
// worker_id, started_at and finished_at are optional, so a render that no worker has taken yet can
// be described without them. The times here are integers, as in the nested Render.
constexpr std::array<json::FieldDesc<N>, 10> kNetworkRenderFields{
    field<&N::id, Text>("id", kReq),
    field<&N::created_at, json::I64Kind>("created_at", kReq),
    field<&N::updated_at, json::I64Kind>("updated_at", kReq),
    field<&N::status, json::EnumKind<NetworkRenderStatus>>("status", kReq),
    field<&N::user_id, Text>("user_id", kReq),
    field<&N::worker_id, Text>("worker_id", kOpt, kOmit),
    field<&N::started_at, json::I64Kind>("started_at", kOpt, kOmit),
    field<&N::finished_at, json::I64Kind>("finished_at", kOpt, kOmit),
    field<&N::render, json::RecordKind<Render>>("render", kReq),
    field<&N::render_files, json::ListKind<Text>>("render_files", kOpt, kOmit),
};

}  // namespace

// This and the readers below pick their table by the type argument alone, so a new record needs a
// table and a macro line, not new parsing code.
json::Result<UserNelCloudSettings> user_nel_cloud_settings_from_value(const json::Value& v) {
  return json::record_from_value<UserNelCloudSettings>(v);
}
json::Result<PeerConfig> peer_config_from_value(const json::Value& v) { return json::record_from_value<PeerConfig>(v); }
json::Result<UpdateUser> update_user_from_value(const json::Value& v) { return json::record_from_value<UpdateUser>(v); }
json::Result<RegisterUser> register_user_from_value(const json::Value& v) {
  return json::record_from_value<RegisterUser>(v);
}
json::Result<UserRequestPasswordReset> user_request_password_reset_from_value(const json::Value& v) {
  return json::record_from_value<UserRequestPasswordReset>(v);
}
json::Result<UserActivatePasswordReset> user_activate_password_reset_from_value(const json::Value& v) {
  return json::record_from_value<UserActivatePasswordReset>(v);
}
// Fails if either farm_id or user_id is missing, since both are required in the table.
json::Result<UpdateFarmAccess> update_farm_access_from_value(const json::Value& v) {
  return json::record_from_value<UpdateFarmAccess>(v);
}
json::Result<UpdateNetworkRender> update_network_render_from_value(const json::Value& v) {
  return json::record_from_value<UpdateNetworkRender>(v);
}
json::Result<UpdateWorker> update_worker_from_value(const json::Value& v) {
  return json::record_from_value<UpdateWorker>(v);
}
json::Result<CreateNetworkRender> create_network_render_from_value(const json::Value& v) {
  return json::record_from_value<CreateNetworkRender>(v);
}

// The writers need no error result: they start from a typed record, and unset optional members are
// skipped.
std::string update_user_to_json(const UpdateUser& r) { return json::record_to_json(r); }
std::string register_user_to_json(const RegisterUser& r) { return json::record_to_json(r); }
std::string user_request_password_reset_to_json(const UserRequestPasswordReset& r) {
  return json::record_to_json(r);
}
std::string user_activate_password_reset_to_json(const UserActivatePasswordReset& r) {
  return json::record_to_json(r);
}
// A record with only its two ids and admin set gives three keys; status is left out, which differs
// from sending it as null.
std::string update_farm_access_to_json(const UpdateFarmAccess& r) { return json::record_to_json(r); }
std::string update_worker_to_json(const UpdateWorker& r) { return json::record_to_json(r); }
std::string peer_config_to_json(const PeerConfig& r) { return json::record_to_json(r); }
std::string create_network_render_to_json(const CreateNetworkRender& r) { return json::record_to_json(r); }

// Takes text, not a json::Value like the request readers above.
json::Result<NetworkRender> network_render_from_json_text(std::string_view text) {
  return json::record_from_text<NetworkRender>(text);
}

// Reads the elements straight from the text reader, using one scratch buffer for the whole list.
// The result is the full list or an error, never the part read before a failure.
json::Result<std::vector<NetworkRender>> network_renders_from_json_text(std::string_view text) {
  json::TextReader r(text);
  std::string scratch;
  auto list = json::ListKind<json::RecordKind<NetworkRender>>::read_text(r, scratch);
  if (!list) return list;
  // Has to follow the check above, because finish() concerns the end of a text that was read
  // through to its last element.
  QIRO_TRY_VOID(r.finish());
  return list;
}

std::string network_render_to_json(const NetworkRender& r) { return json::record_to_json(r); }

// Each element is written by the same table as network_render_to_json, so the two agree on keys
// and on what is left out.
std::string network_renders_to_json(const std::vector<NetworkRender>& list) {
  std::string out;
  json::Writer w(out);
  json::ListKind<json::RecordKind<NetworkRender>>::write(w, list);
  return out;
}

std::string network_render_debug(const NetworkRender& r) { return json::record_debug(r); }

}  // namespace qiro::core

namespace qiro::json {
// Expanded in the file that holds the tables, since their unnamed namespace hides them from other
// source files. The name in quotes is plain text, so a renamed type needs it changed by hand.
QIRO_JSON_RECORD_DESC(core::UserNelCloudSettings, "UserNelCloudSettings", core::kNelCloudFields)
QIRO_JSON_RECORD_DESC(core::PeerConfig, "PeerConfig", core::kPeerConfigFields)
QIRO_JSON_RECORD_DESC(core::UpdateUser, "UpdateUser", core::kUpdateUserFields)
QIRO_JSON_RECORD_DESC(core::RegisterUser, "RegisterUser", core::kRegisterUserFields)
QIRO_JSON_RECORD_DESC(core::UserRequestPasswordReset, "UserRequestPasswordReset", core::kRequestResetFields)
QIRO_JSON_RECORD_DESC(core::UserActivatePasswordReset, "UserActivatePasswordReset", core::kActivateResetFields)
QIRO_JSON_RECORD_DESC(core::UpdateFarmAccess, "UpdateFarmAccess", core::kFarmAccessFields)
QIRO_JSON_RECORD_DESC(core::UpdateWorker, "UpdateWorker", core::kUpdateWorkerFields)
QIRO_JSON_RECORD_DESC(core::CreateNetworkRender, "CreateNetworkRender", core::kCreateNetworkRenderFields)
QIRO_JSON_RECORD_DESC(core::NetworkRender, "NetworkRender", core::kNetworkRenderFields)
}  // namespace qiro::json
