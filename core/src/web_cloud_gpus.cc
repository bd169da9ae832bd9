/*
 * Maps the cloud GPU listing between JSON text and nested records. Field tables run from the small
 * parts (prices, counts, data centres, CUDA versions) up to the GPU and the list of GPUs, each
 * naming its members' keys, kinds and presence. The public functions only call the generic record
 * reader and writer, which find the tables through the descriptors at the end. Reading starts from
 * text, and the variant that returns a json::Value goes through text as well, so one set of rules
 * governs all the forms.
 */
#include "qiro/core/web_cloud_gpus.h"

#include <array>

#include "qiro/json/reader.h"

namespace qiro::core {

namespace {

using namespace json::record_terms;

// Of the three prices only serverless is marked kOpt with kOmit; the other two are kReq.
constexpr std::array<json::FieldDesc<CloudGpuPrice>, 3> kPriceFields{
    field<&CloudGpuPrice::secure, json::F64Kind>("secure", kReq),
    field<&CloudGpuPrice::community, json::F64Kind>("community", kReq),
    field<&CloudGpuPrice::serverless, json::F64Kind>("serverless", kOpt, kOmit),
};

// Repeats the keys of kPriceFields because member pointers belong to one struct and the table
// cannot be shared. A change to one table does not reach the other.
constexpr std::array<json::FieldDesc<CloudGpuNelCloudPrice>, 3> kNelCloudPriceFields{
    field<&CloudGpuNelCloudPrice::secure, json::F64Kind>("secure", kReq),
    field<&CloudGpuNelCloudPrice::community, json::F64Kind>("community", kReq),
    field<&CloudGpuNelCloudPrice::serverless, json::F64Kind>("serverless", kOpt, kOmit),
};

constexpr std::array<json::FieldDesc<CloudGpuMaxCount>, 2> kMaxCountFields{
    field<&CloudGpuMaxCount::secure, json::I64Kind>("secure", kReq),
    field<&CloudGpuMaxCount::community, json::I64Kind>("community", kReq),
};

// availability goes through the enum's spellings, so a new value in the data needs an enumerator
// and a spelling before it can be read. The same enum is used for the GPU as a whole in
// kCloudGpuFields.
constexpr std::array<json::FieldDesc<CloudGpuDataCenter>, 3> kDataCenterFields{
    field<&CloudGpuDataCenter::id, Text>("id", kReq),
    field<&CloudGpuDataCenter::name, Text>("name", kReq),
    field<&CloudGpuDataCenter::availability, json::EnumKind<CloudGpuAvailability>>("availability", kReq),
};

constexpr std::array<json::FieldDesc<CloudGpuCudaVersion>, 2> kCudaVersionFields{
    field<&CloudGpuCudaVersion::version, Text>("version", kReq),
    field<&CloudGpuCudaVersion::available, json::BoolKind>("available", kReq),
};

using G = CloudGpu;
// Keys follow the JSON side's camel case while members use underscores, as in max_count and
// "maxCount", so renaming a member leaves the format unchanged but editing a key string does not.
// pool is the one field whose kind is wrapped in NullableKind on top of being kOpt. The nested
// kinds look up the descriptors of the smaller records, so their rules apply inside each GPU too.
constexpr std::array<json::FieldDesc<G>, 15> kCloudGpuFields{
    field<&G::id, Text>("id", kReq),
    field<&G::name, Text>("name", kReq),
    field<&G::pool, json::NullableKind<Text>>("pool", kOpt, kOmit),
    field<&G::manufacturer, json::EnumKind<CloudGpuManufacturer>>("manufacturer", kReq),
    field<&G::memory, json::I64Kind>("memory", kReq),
    field<&G::secure, json::BoolKind>("secure", kReq),
    field<&G::community, json::BoolKind>("community", kReq),
    field<&G::price, json::RecordKind<CloudGpuPrice>>("price", kReq),
    field<&G::nel_cloud_price, json::RecordKind<CloudGpuNelCloudPrice>>("nelCloudPrice", kReq),
    field<&G::max_count, json::RecordKind<CloudGpuMaxCount>>("maxCount", kReq),
    field<&G::min_vcpu_count, json::I64Kind>("minVcpuCount", kOpt, kOmit),
    field<&G::min_ram, json::I64Kind>("minRam", kOpt, kOmit),
    field<&G::availability, json::EnumKind<CloudGpuAvailability>>("availability", kOpt, kOmit),
    field<&G::data_centers, json::ListKind<json::RecordKind<CloudGpuDataCenter>>>("dataCenters", kOpt, kOmit),
    field<&G::cuda_versions, json::ListKind<json::RecordKind<CloudGpuCudaVersion>>>("cudaVersions", kOpt, kOmit),
};

// The outermost object holds a single required key, "gpus", with the list beneath it.
constexpr std::array<json::FieldDesc<AvailableCloudGpus>, 1> kAvailableFields{
    field<&AvailableCloudGpus::gpus, json::ListKind<json::RecordKind<CloudGpu>>>("gpus", kReq),
};

}  // namespace

// Expects the whole listing object; the functions after it read one nested record on its own,
// using the same tables as when it sits inside the listing.
json::Result<AvailableCloudGpus> available_cloud_gpus_from_json(std::string_view text) {
  return json::record_from_text<AvailableCloudGpus>(text);
}
json::Result<CloudGpu> cloud_gpu_from_json(std::string_view text) { return json::record_from_text<CloudGpu>(text); }
json::Result<CloudGpuNelCloudPrice> cloud_gpu_nel_cloud_price_from_json(std::string_view text) {
  return json::record_from_text<CloudGpuNelCloudPrice>(text);
}
json::Result<CloudGpuDataCenter> cloud_gpu_data_center_from_json(std::string_view text) {
  return json::record_from_text<CloudGpuDataCenter>(text);
}
json::Result<CloudGpuCudaVersion> cloud_gpu_cuda_version_from_json(std::string_view text) {
  return json::record_from_text<CloudGpuCudaVersion>(text);
}

std::string available_cloud_gpus_to_json(const AvailableCloudGpus& r) { return json::record_to_json(r); }
std::string cloud_gpu_to_json(const CloudGpu& r) { return json::record_to_json(r); }

json::Value available_cloud_gpus_to_value(const AvailableCloudGpus& r) {
  // The writer's own text parsed back: the same keys in the same order,
  // integers exact, non-finite prices already null.
  auto v = json::parse(available_cloud_gpus_to_json(r));
  // If the text does not parse, the result is a default-constructed Value and no error is reported
  // to the caller. On success the parsed value is moved out, which avoids copying the whole tree.
  return v ? std::move(*v) : json::Value();
}

std::string available_cloud_gpus_debug(const AvailableCloudGpus& r) { return json::record_debug(r); }

}  // namespace qiro::core

namespace qiro::json {
// These descriptors stand in qiro::json because they belong to templates of that namespace, and at
// the end because they need the tables above. Each record type used through RecordKind or the
// record functions needs one here, the nested types included; a new record therefore takes both a
// field table and a line in this list.
QIRO_JSON_RECORD_DESC(core::CloudGpuPrice, "CloudGpuPrice", core::kPriceFields)
QIRO_JSON_RECORD_DESC(core::CloudGpuNelCloudPrice, "CloudGpuNelCloudPrice", core::kNelCloudPriceFields)
QIRO_JSON_RECORD_DESC(core::CloudGpuMaxCount, "CloudGpuMaxCount", core::kMaxCountFields)
QIRO_JSON_RECORD_DESC(core::CloudGpuDataCenter, "CloudGpuDataCenter", core::kDataCenterFields)
QIRO_JSON_RECORD_DESC(core::CloudGpuCudaVersion, "CloudGpuCudaVersion", core::kCudaVersionFields)
QIRO_JSON_RECORD_DESC(core::CloudGpu, "CloudGpu", core::kCloudGpuFields)
QIRO_JSON_RECORD_DESC(core::AvailableCloudGpus, "AvailableCloudGpus", core::kAvailableFields)
}  // namespace qiro::json
