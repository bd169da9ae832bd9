/*
 * Turns farm, farm-access and worker records into JSON and back by means of constexpr field
 * tables. Each row names a member, the kind that reads and writes it, its JSON key and whether
 * that key must be there. The macros at the end tie the tables to their types under qiro::json,
 * and the one-line functions hand a record to the generic reader or writer, which find the table
 * by type. Lists go through ListKind over the same tables, so a changed row alters a record both
 * alone and inside a list.
 */
#include "qiro/core/web_farms.h"

#include <array>

#include "qiro/base/try.h"
#include "qiro/json/reader.h"
#include "qiro/json/writer.h"

namespace qiro::core {

namespace {

using namespace json::record_terms;

using A = FarmAccess;
// The size is written by hand here and in the tables below. A row added without raising it does
// not compile, but a size left too high after a row is removed may go unreported, so change both
// together.
constexpr std::array<json::FieldDesc<A>, 7> kFarmAccessFields{
    field<&A::id, Text>("id", kReq),
    field<&A::status, json::EnumKind<FarmAccessStatus>>("status", kReq),
    field<&A::created_at, json::I64Kind>("created_at", kReq),
    field<&A::updated_at, json::I64Kind>("updated_at", kReq),
    field<&A::farm_id, Text>("farm_id", kReq),
    field<&A::user_id, Text>("user_id", kReq),
    field<&A::admin, json::BoolKind>("admin", kReq),
};

using F = Farm;
// farm_access nests whole FarmAccess records, which go through kFarmAccessFields. The three list
// keys are required, so a farm without users or workers needs empty lists, not missing keys.
constexpr std::array<json::FieldDesc<F>, 10> kFarmFields{
    field<&F::id, Text>("id", kReq),
    field<&F::created_at, json::I64Kind>("created_at", kReq),
    field<&F::updated_at, json::I64Kind>("updated_at", kReq),
    field<&F::status, json::EnumKind<FarmStatus>>("status", kReq),
    field<&F::user_id, Text>("user_id", kOpt, kOmit),
    field<&F::name, Text>("name", kReq),
    field<&F::idle_shutdown_secs, json::F32Kind>("idle_shutdown_secs", kOpt, kOmit),
    field<&F::user_ids, Texts>("user_ids", kReq),
    field<&F::farm_access, json::ListKind<json::RecordKind<FarmAccess>>>("farm_access", kReq),
    field<&F::worker_ids, Texts>("worker_ids", kReq),
};

// Each row is optional and left out when unset, which makes this a partial update: with just name
// set, the text carries the name key alone.
constexpr std::array<json::FieldDesc<UpdateFarm>, 3> kUpdateFarmFields{
    field<&UpdateFarm::status, json::EnumKind<FarmStatus>>("status", kOpt, kOmit),
    field<&UpdateFarm::name, Text>("name", kOpt, kOmit),
    field<&UpdateFarm::idle_shutdown_secs, json::F32Kind>("idle_shutdown_secs", kOpt, kOmit),
};

// admin is required too, so a request has to state false and cannot leave the key out.
constexpr std::array<json::FieldDesc<CreateFarmUser>, 3> kCreateFarmUserFields{
    field<&CreateFarmUser::user_email, Text>("user_email", kReq),
    field<&CreateFarmUser::farm_id, Text>("farm_id", kReq),
    field<&CreateFarmUser::admin, json::BoolKind>("admin", kReq),
};

using FarmList = json::ListKind<json::RecordKind<Farm>>;

using Idle = json::NullableKind<json::F32Kind>;
using W = Worker;
// idle_shutdown_secs uses Idle, a number that may also be null, where Farm has a plain optional
// number. farm nests a full Farm while farm_id is only text, and nothing in the table ties one to
// the other. The rows for peer_config follow the table in web_records.cc.
constexpr std::array<json::FieldDesc<W>, 17> kWorkerFields{
    field<&W::id, Text>("id", kReq),
    field<&W::created_at, json::I64Kind>("created_at", kReq),
    field<&W::updated_at, json::I64Kind>("updated_at", kReq),
    field<&W::status, json::EnumKind<WorkerStatus>>("status", kReq),
    field<&W::kind, json::EnumKind<WorkerKind>>("kind", kReq),
    field<&W::status_comfy, json::EnumKind<ComfyStatus>>("status_comfy", kOpt, kOmit),
    field<&W::user_id, Text>("user_id", kOpt, kOmit),
    field<&W::machine_id, Text>("machine_id", kOpt, kOmit),
    field<&W::name, Text>("name", kOpt, kOmit),
    field<&W::farm_id, Text>("farm_id", kOpt, kOmit),
    field<&W::farm, json::RecordKind<Farm>>("farm", kOpt, kOmit),
    field<&W::memory, json::F32Kind>("memory", kOpt, kOmit),
    field<&W::gpu, Text>("gpu", kOpt, kOmit),
    field<&W::cloud_config, json::RecordKind<CloudConfig>>("cloud_config", kOpt, kOmit),
    field<&W::peer_config, json::RecordKind<PeerConfig>>("peer_config", kOpt, kOmit),
    field<&W::price_per_hour, json::F64Kind>("price_per_hour", kOpt, kOmit),
    field<&W::idle_shutdown_secs, Idle>("idle_shutdown_secs", kOpt, kOmit),
};

using CW = CreateWorker;
// No key is required, not even kind, which a Worker must have. Keys shared with kWorkerFields use
// the same kinds, so keep the two tables in step.
constexpr std::array<json::FieldDesc<CW>, 9> kCreateWorkerFields{
    field<&CW::machine_id, Text>("machine_id", kOpt, kOmit),
    field<&CW::name, Text>("name", kOpt, kOmit),
    field<&CW::farm_id, Text>("farm_id", kOpt, kOmit),
    field<&CW::memory, json::F32Kind>("memory", kOpt, kOmit),
    field<&CW::gpu, Text>("gpu", kOpt, kOmit),
    field<&CW::kind, json::EnumKind<WorkerKind>>("kind", kOpt, kOmit),
    field<&CW::cloud_config, json::RecordKind<CloudConfig>>("cloud_config", kOpt, kOmit),
    field<&CW::peer_config, json::RecordKind<PeerConfig>>("peer_config", kOpt, kOmit),
    field<&CW::idle_shutdown_secs, Idle>("idle_shutdown_secs", kOpt, kOmit),
};

using WorkerList = json::ListKind<json::RecordKind<Worker>>;

}  // namespace

json::Result<Farm> farm_from_json(std::string_view text) { return json::record_from_text<Farm>(text); }

// Drives the reader by hand, unlike farm_from_json, because the top level is a list and not a
// single record.
json::Result<std::vector<Farm>> farms_from_json(std::string_view text) {
  json::TextReader r(text);
  std::string scratch;
  // One scratch buffer is lent to the reader for the whole list.
  auto list = FarmList::read_text(r, scratch);
  // A failed read leaves here with its own error, before finish() is asked about a reader that
  // stopped midway.
  if (!list) return list;
  // A list that was read in full is still given up if finish() reports an error.
  QIRO_TRY_VOID(r.finish());
  return list;
}

std::string farm_to_json(const Farm& f) { return json::record_to_json(f); }

// The writer puts its text into out, so out is declared first and outlives it.
std::string farms_to_json(const std::vector<Farm>& list) {
  std::string out;
  json::Writer w(out);
  FarmList::write(w, list);
  return out;
}

// Debug text is added straight to out, with no json::Writer between.
std::string farms_debug(const std::vector<Farm>& list) {
  std::string out;
  FarmList::debug(out, list);
  return out;
}

// Starts from a parsed json::Value, where the farm and worker readers start from text.
json::Result<UpdateFarm> update_farm_from_value(const json::Value& v) { return json::record_from_value<UpdateFarm>(v); }
std::string update_farm_to_json(const UpdateFarm& u) { return json::record_to_json(u); }
json::Result<CreateFarmUser> create_farm_user_from_value(const json::Value& v) {
  return json::record_from_value<CreateFarmUser>(v);
}
std::string create_farm_user_to_json(const CreateFarmUser& c) { return json::record_to_json(c); }

json::Result<Worker> worker_from_json(std::string_view text) { return json::record_from_text<Worker>(text); }

// Takes the same steps as farms_from_json, in the same order: read the list, return its error,
// then let finish() decide.
json::Result<std::vector<Worker>> workers_from_json(std::string_view text) {
  json::TextReader r(text);
  std::string scratch;
  auto list = WorkerList::read_text(r, scratch);
  if (!list) return list;
  QIRO_TRY_VOID(r.finish());
  return list;
}

std::string worker_to_json(const Worker& w) { return json::record_to_json(w); }

std::string workers_to_json(const std::vector<Worker>& list) {
  std::string out;
  json::Writer w(out);
  WorkerList::write(w, list);
  return out;
}

std::string create_worker_to_json(const CreateWorker& c) { return json::record_to_json(c); }

}  // namespace qiro::core

namespace qiro::json {
// The tables sit in an unnamed namespace and are visible only in this source file, so the macros
// have to be expanded here. They stand in qiro::json because that is where the description of a
// record type is looked up.
QIRO_JSON_RECORD_DESC(core::FarmAccess, "FarmAccess", core::kFarmAccessFields)
QIRO_JSON_RECORD_DESC(core::Farm, "Farm", core::kFarmFields)
QIRO_JSON_RECORD_DESC(core::UpdateFarm, "UpdateFarm", core::kUpdateFarmFields)
QIRO_JSON_RECORD_DESC(core::CreateFarmUser, "CreateFarmUser", core::kCreateFarmUserFields)
QIRO_JSON_RECORD_DESC(core::Worker, "Worker", core::kWorkerFields)
QIRO_JSON_RECORD_DESC(core::CreateWorker, "CreateWorker", core::kCreateWorkerFields)
}  // namespace qiro::json
