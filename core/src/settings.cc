/*
 * Describes the settings records to the JSON layer and offers their defaults, reading, writing and
 * debug text. The two field tables pair each member with a key, a value kind and presence rules,
 * and the RecordInfo specialisations at the end hand those tables to the generic record functions.
 * The public functions therefore hold no parsing of their own: a change to a key or rule is made
 * in a table.
 */
#include "qiro/core/settings.h"

#include <array>

namespace qiro::core {

namespace {

using json::field;
using json::Presence;
using json::WhenAbsent;

// A text that is accepted on reading but never kept, and always written
// empty: the password must not travel out of the sign-in.
struct DroppedTextKind {
  using Type = std::string;
  static std::string_view expected() { return json::TextKind::expected(); }
  // Still runs the normal text conversion first, so a token that is not text fails with the usual
  // error instead of passing as an empty password.
  static json::Conv<Type> from_token(const json::Token& t) {
    auto s = json::TextKind::from_token(t);
    if (!s) return s;
    return std::string();
  }
  static void write(json::Writer& w, const Type&) { w.string(""); }
  static void debug(std::string& out, const Type& v) { json::TextKind::debug(out, v); }
};

constexpr auto kDef = Presence::kDefaulted;

constexpr std::array<json::FieldDesc<TovanelSettings>, 3> kTovanelFields{
    field<&TovanelSettings::username, json::TextKind>("username", kDef),
    field<&TovanelSettings::password, DroppedTextKind>("password", kDef, WhenAbsent::kNull, true),
    field<&TovanelSettings::api_key, json::TextKind>("api_key", kDef, WhenAbsent::kNull, true),
};

using S = QiroSettings;
constexpr std::array<json::FieldDesc<S>, 8> kSettingsFields{
    field<&S::render_location, json::EnumKind<RenderLocation>>("render_location", Presence::kRequired),
    field<&S::serve_render_worker, json::BoolKind>("serve_render_worker", kDef),
    field<&S::num_previews, json::U32Kind>("num_previews", kDef),
    field<&S::auto_download_images, json::BoolKind>("auto_download_images", kDef),
    field<&S::tovanel_settings, json::RecordKind<TovanelSettings>>("tovanel_settings", kDef),
    field<&S::status, json::TextKind>("status", kDef),
    field<&S::serve_nr_comfy, json::BoolKind>("serve_nr_comfy", kDef),
    field<&S::comfy_url, json::TextKind>("comfy_url", kDef),
};

}  // namespace

// Sets three members; the rest keep whatever QiroSettings itself initialises them to.
QiroSettings qiro_settings_default() {
  QiroSettings s;
  s.num_previews = 2;
  s.auto_download_images = true;
  s.comfy_url = std::string(kDefaultComfyUrl);
  return s;
}

std::string qiro_settings_to_json(const QiroSettings& s) { return json::record_to_json(s); }

json::Result<QiroSettings> qiro_settings_from_value(const json::Value& value) {
  return json::record_from_value<QiroSettings>(value);
}

json::Result<TovanelSettings> tovanel_settings_from_value(const json::Value& value) {
  return json::record_from_value<TovanelSettings>(value);
}

std::string qiro_settings_debug(const QiroSettings& s) { return json::record_debug(s); }

}  // namespace qiro::core

namespace qiro::json {
// The descriptor is a function-local static, built once on first use and handed out by reference.
// It can name core::kTovanelFields because members of an unnamed namespace are visible through the
// enclosing namespace within the same source file.
const RecordDesc<core::TovanelSettings>& RecordInfo<core::TovanelSettings>::desc() {
  static const RecordDesc<core::TovanelSettings> d{"TovanelSettings", core::kTovanelFields};
  return d;
}
const RecordDesc<core::QiroSettings>& RecordInfo<core::QiroSettings>::desc() {
  static const RecordDesc<core::QiroSettings> d{"QiroSettings", core::kSettingsFields};
  return d;
}
}  // namespace qiro::json
