// The closed sets of named values that the records hold, with their JSON
// spellings (index 0 first). The index is also what stored forms keep.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "qiro/json/record.h"

namespace qiro::core {

// Noise kind and image-to-image mode of the local render record.
enum class NoiseTypeV1 : uint32_t { kGaussian, kStudent, kStudentT };
// Kept as a type apart from Img2ImgMode although names and order agree, so converting between the
// two needs an explicit cast or a lookup by spelling.
enum class Img2ImgModeV1 : uint32_t { kClassic, kUnsampling, kGuide };
// The same sets as the web service's render record holds them.
enum class NoiseType : uint32_t { kGaussian, kStudent, kStudentT };
enum class Img2ImgMode : uint32_t { kClassic, kUnsampling, kGuide };

// Enumerators have no explicit values, so their position is their index. Inserting or reordering
// one would change the meaning of indexes already stored; a new one belongs at the end, with its
// spelling at the same place in EnumInfo. kCancel (4) and kCanceled (5) are separate states.
enum class RenderStatus : uint32_t {
  kQueued, kLoading, kRendering, kFinished, kCancel, kCanceled, kError, kNetwork, kDraft, kPaused
};
// Shares many names with RenderStatus but not their indexes: kQueued is 3 here and 0 there,
// kPaused is 1 here and 9 there. Convert by name, never by casting the number.
enum class NetworkRenderStatus : uint32_t {
  kActive, kPaused, kInactive, kQueued, kPreparing, kLoading, kRendering, kFinished, kDownloaded, kError
};
// kError is 3 here but 2 in ComfyStatus, so indexes must not be carried from one status set to
// another.
enum class WorkerStatus : uint32_t { kActive, kInactive, kWorking, kError, kAssigned };
enum class WorkerKind : uint32_t { kPeer, kCloud };
enum class ComfyStatus : uint32_t { kActive, kInactive, kError };
// kActive is 2 here, while the other sets that have a kActive put it at 0.
enum class CloudStatus : uint32_t { kRequested, kLoading, kActive, kDestroy };
enum class FarmStatus : uint32_t { kActive, kInactive };
enum class UserStatus : uint32_t { kActive, kInactive };
enum class FarmAccessStatus : uint32_t { kActive, kInactive };
enum class CloudGpuAvailability : uint32_t { kNone, kLow, kMedium, kHigh };
// kUnknown is an ordinary value with its own spelling, "UNKNOWN".
enum class CloudGpuManufacturer : uint32_t { kNvidia, kAmd, kUnknown };
enum class InferenceState : uint32_t { kWarm, kCold, kFrozen };
enum class ModelType : uint32_t { kGoogleGemma3, kDeepSeekR1, kQwen2_5, kQwen3_0Q };
enum class RenderLocation : uint32_t { kLocal, kNetwork };
enum class SortDirection : uint32_t { kAsc, kDesc };

}  // namespace qiro::core

namespace qiro::json {

using std::string_view_literals::operator""sv;

// Each specialization lists the spellings in the order of the enumerators, so that kSpellings[i]
// belongs to the value i; for example index 2 is kStudentT and "StudentT". The array takes its
// length from the list, so a forgotten entry is not reported here.
template <>
struct EnumInfo<core::NoiseTypeV1> {
  static constexpr std::array kSpellings{"Gaussian"sv, "Student"sv, "StudentT"sv};
};
template <>
struct EnumInfo<core::Img2ImgModeV1> {
  static constexpr std::array kSpellings{"Classic"sv, "Unsampling"sv, "Guide"sv};
};
template <>
struct EnumInfo<core::NoiseType> {
  static constexpr std::array kSpellings{"Gaussian"sv, "Student"sv, "StudentT"sv};
};
// Must stay equal to the Img2ImgModeV1 list as long as both records are to use the same JSON
// words.
template <>
struct EnumInfo<core::Img2ImgMode> {
  static constexpr std::array kSpellings{"Classic"sv, "Unsampling"sv, "Guide"sv};
};
// Two parallel lists: index 5 is "CANCELED" in JSON and "Canceled" as debug name. A new status
// needs an entry at the same position in both.
template <>
struct EnumInfo<core::RenderStatus> {
  static constexpr std::array kSpellings{"QUEUED"sv,   "LOADING"sv, "RENDERING"sv, "FINISHED"sv,
                                         "CANCEL"sv,   "CANCELED"sv, "ERROR"sv,    "NETWORK"sv,
                                         "DRAFT"sv,    "PAUSED"sv};
  static constexpr std::array kDebugNames{"Queued"sv, "Loading"sv, "Rendering"sv, "Finished"sv,
                                          "Cancel"sv, "Canceled"sv, "Error"sv,    "Network"sv,
                                          "Draft"sv,  "Paused"sv};
};
template <>
struct EnumInfo<core::NetworkRenderStatus> {
  // The order follows NetworkRenderStatus, not RenderStatus, so the entries cannot be copied from
  // the list above: "ERROR" is at index 9 here and at 6 there.
  static constexpr std::array kSpellings{"ACTIVE"sv,    "PAUSED"sv,   "INACTIVE"sv, "QUEUED"sv,
                                         "PREPARING"sv, "LOADING"sv,  "RENDERING"sv, "FINISHED"sv,
                                         "DOWNLOADED"sv, "ERROR"sv};
  static constexpr std::array kDebugNames{"Active"sv,    "Paused"sv,  "Inactive"sv,  "Queued"sv,
                                          "Preparing"sv, "Loading"sv, "Rendering"sv, "Finished"sv,
                                          "Downloaded"sv, "Error"sv};
};
template <>
struct EnumInfo<core::WorkerStatus> {
  static constexpr std::array kSpellings{"ACTIVE"sv, "INACTIVE"sv, "WORKING"sv, "ERROR"sv, "ASSIGNED"sv};
  // Debug names differ from the JSON spellings in letter case only, and must keep the same order.
  static constexpr std::array kDebugNames{"Active"sv, "Inactive"sv, "Working"sv, "Error"sv, "Assigned"sv};
};
template <>
struct EnumInfo<core::WorkerKind> {
  static constexpr std::array kSpellings{"PEER"sv, "CLOUD"sv};
};
template <>
struct EnumInfo<core::ComfyStatus> {
  static constexpr std::array kSpellings{"ACTIVE"sv, "INACTIVE"sv, "ERROR"sv};
};
// Has no separate debug names, unlike the worker, farm and user sets.
template <>
struct EnumInfo<core::CloudStatus> {
  static constexpr std::array kSpellings{"REQUESTED"sv, "LOADING"sv, "ACTIVE"sv, "DESTROY"sv};
};
template <>
struct EnumInfo<core::FarmStatus> {
  static constexpr std::array kSpellings{"ACTIVE"sv, "INACTIVE"sv};
  static constexpr std::array kDebugNames{"Active"sv, "Inactive"sv};
};
template <>
struct EnumInfo<core::UserStatus> {
  static constexpr std::array kSpellings{"ACTIVE"sv, "INACTIVE"sv};
  static constexpr std::array kDebugNames{"Active"sv, "Inactive"sv};
};
template <>
struct EnumInfo<core::FarmAccessStatus> {
  static constexpr std::array kSpellings{"ACTIVE"sv, "INACTIVE"sv};
};
template <>
struct EnumInfo<core::CloudGpuAvailability> {
  static constexpr std::array kSpellings{"NONE"sv, "LOW"sv, "MEDIUM"sv, "HIGH"sv};
};
template <>
struct EnumInfo<core::CloudGpuManufacturer> {
  static constexpr std::array kSpellings{"NVIDIA"sv, "AMD"sv, "UNKNOWN"sv};
};
// The spellings are lower case here, unlike the upper-case status sets, and the lookup is by exact
// spelling, so "WARM" would not match.
template <>
struct EnumInfo<core::InferenceState> {
  static constexpr std::array kSpellings{"warm"sv, "cold"sv, "frozen"sv};
};
// The underscores are part of the spelling: index 2 is "Qwen2_5", and "Qwen2.5" is a different
// text.
template <>
struct EnumInfo<core::ModelType> {
  static constexpr std::array kSpellings{"GoogleGemma3"sv, "DeepSeekR1"sv, "Qwen2_5"sv, "Qwen3_0Q"sv};
};
// Written with a capital first letter only, so the network location is "Network", whereas the
// render status of that name is "NETWORK".
template <>
struct EnumInfo<core::RenderLocation> {
  static constexpr std::array kSpellings{"Local"sv, "Network"sv};
};
template <>
struct EnumInfo<core::SortDirection> {
  static constexpr std::array kSpellings{"ASC"sv, "DESC"sv};
};

}  // namespace qiro::json

namespace qiro::core {

// Variant lookups by exact spelling: the index, or the unknown-variant text.
inline json::Conv<NoiseTypeV1> noise_type_variant_index(std::string_view s) {
  // The result holds the enumerator, so a caller that needs the stored number casts it: "Student"
  // gives kStudent, which is 1.
  return json::enum_from_spelling<NoiseTypeV1>(s);
}
inline json::Conv<Img2ImgModeV1> img2img_mode_variant_index(std::string_view s) {
  return json::enum_from_spelling<Img2ImgModeV1>(s);
}
inline json::Conv<RenderStatus> render_status_variant_index(std::string_view s) {
  // The template argument picks the list. "QUEUED" gives 0 here, but 3 through the network render
  // status lookup.
  return json::enum_from_spelling<RenderStatus>(s);
}
inline json::Conv<NetworkRenderStatus> network_render_status_variant_index(std::string_view s) {
  // Also accepts words that the plain render status lacks, such as "PREPARING" and "DOWNLOADED",
  // and refuses "DRAFT", which only that one has.
  return json::enum_from_spelling<NetworkRenderStatus>(s);
}
inline json::Conv<WorkerStatus> worker_status_variant_index(std::string_view s) {
  return json::enum_from_spelling<WorkerStatus>(s);
}
inline json::Conv<CloudStatus> cloud_status_variant_index(std::string_view s) {
  return json::enum_from_spelling<CloudStatus>(s);
}
inline json::Conv<CloudGpuAvailability> cloud_gpu_availability_variant_index(std::string_view s) {
  return json::enum_from_spelling<CloudGpuAvailability>(s);
}
inline json::Conv<ModelType> model_type_variant_index(std::string_view s) {
  return json::enum_from_spelling<ModelType>(s);
}
inline json::Conv<RenderLocation> render_location_variant_index(std::string_view s) {
  return json::enum_from_spelling<RenderLocation>(s);
}
inline json::Conv<ComfyStatus> comfy_status_variant_index(std::string_view s) {
  // Knows three words only; "WORKING", valid for a worker, ends in the unknown-variant text here.
  return json::enum_from_spelling<ComfyStatus>(s);
}

}  // namespace qiro::core
