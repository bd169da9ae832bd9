// The installation's settings record and its account part, with their JSON
// forms.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "qiro/core/enums.h"
#include "qiro/json/record.h"

namespace qiro::core {

// The account of the maker's web service. `password` is only used while
// signing in: it is never written out (always the empty text) and a value
// read from JSON is dropped.
struct TovanelSettings {
  std::string username;
  std::string password;
  std::string api_key;

  friend bool operator==(const TovanelSettings&, const TovanelSettings&) = default;
};

struct QiroSettings {
  RenderLocation render_location = RenderLocation::kLocal;
  bool serve_render_worker = false;
  uint32_t num_previews = 0;
  std::optional<bool> auto_download_images;
  TovanelSettings tovanel_settings;
  std::string status;
  bool serve_nr_comfy = false;
  std::optional<std::string> comfy_url;

  friend bool operator==(const QiroSettings&, const QiroSettings&) = default;
};

// The local ComfyUI address that a new installation uses.
inline constexpr std::string_view kDefaultComfyUrl = "http://127.0.0.1:8188";

// The first-time settings: Local, no serving, 2 previews, automatic
// downloads on, no account, empty status, the local ComfyUI address.
QiroSettings qiro_settings_default();

// Compact JSON text: all eight keys in order, absent values as null, the
// password always "".
std::string qiro_settings_to_json(const QiroSettings& s);
// Reads the record from a parsed value (object by key, or array by
// position); every key but `render_location` may be missing and then takes
// the plain zero value of its type (absent for the optional ones).
json::Result<QiroSettings> qiro_settings_from_value(const json::Value& value);
json::Result<TovanelSettings> tovanel_settings_from_value(const json::Value& value);
// Debug text with `password` and `api_key` masked.
std::string qiro_settings_debug(const QiroSettings& s);

}  // namespace qiro::core

namespace qiro::json {
template <>
struct RecordInfo<core::TovanelSettings> {
  static const RecordDesc<core::TovanelSettings>& desc();
};
template <>
struct RecordInfo<core::QiroSettings> {
  static const RecordDesc<core::QiroSettings>& desc();
};
}  // namespace qiro::json
