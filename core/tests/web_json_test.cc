/*
 * Checks how enum values, the web render record and the settings record pass between JSON and
 * their C++ types. Enums and renders are read in two ways, from text through a `TextReader` and
 * from an already parsed value; of the two, only the text path adds a line and column to its
 * messages. Refusals are mostly compared word for word, so a changed message breaks a test even if
 * the input is still refused. Render leaves absent fields out of its JSON, while settings write
 * them as null. A local render model is also converted to the web record, under the same enum and
 * integer limits.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "qiro/core/enums.h"
#include "qiro/core/settings.h"
#include "qiro/core/web_render.h"
#include "qiro/json/reader.h"

namespace qiro::core {
namespace {

// Writes the enum's values 0, 1, 2 and so on through its JSON writer and joins the quoted results
// with spaces. For `WorkerKind` the first pass gives "PEER" and the second appends a space and
// "CLOUD".
template <typename E>
std::string spellings() {
  std::string s;
  for (size_t i = 0; i < json::EnumInfo<E>::kSpellings.size(); ++i) {
    std::string one;
    json::Writer w(one);
    // The cast from table index to value needs enumerators numbered from 0 without gaps, in the
    // order of `kSpellings`; otherwise the loop would miss some values or pass ones that do not
    // exist.
    json::EnumKind<E>::write(w, static_cast<E>(i));
    s += (i ? " " : "") + one;
  }
  return s;
}

// Each expected string fixes names, order and count at once: adding, renaming or moving an
// enumerator changes the joined text, so its line here has to change too.
TEST(Enums, EverySpellingIsWrittenAsAString) {
  EXPECT_EQ(spellings<NoiseTypeV1>(), R"("Gaussian" "Student" "StudentT")");
  EXPECT_EQ(spellings<Img2ImgModeV1>(), R"("Classic" "Unsampling" "Guide")");
  // `NoiseType` and `NoiseTypeV1` are separate types with identical spellings, and so are the two
  // image modes; a change to one of a pair shows up here as a difference from the other.
  EXPECT_EQ(spellings<NoiseType>(), R"("Gaussian" "Student" "StudentT")");
  EXPECT_EQ(spellings<Img2ImgMode>(), R"("Classic" "Unsampling" "Guide")");
  EXPECT_EQ(spellings<RenderStatus>(),
            R"("QUEUED" "LOADING" "RENDERING" "FINISHED" "CANCEL" "CANCELED" "ERROR" "NETWORK" "DRAFT" "PAUSED")");
  EXPECT_EQ(spellings<NetworkRenderStatus>(),
            R"("ACTIVE" "PAUSED" "INACTIVE" "QUEUED" "PREPARING" "LOADING" "RENDERING" "FINISHED" "DOWNLOADED" "ERROR")");
  EXPECT_EQ(spellings<WorkerStatus>(), R"("ACTIVE" "INACTIVE" "WORKING" "ERROR" "ASSIGNED")");
  EXPECT_EQ(spellings<WorkerKind>(), R"("PEER" "CLOUD")");
  EXPECT_EQ(spellings<ComfyStatus>(), R"("ACTIVE" "INACTIVE" "ERROR")");
  EXPECT_EQ(spellings<CloudStatus>(), R"("REQUESTED" "LOADING" "ACTIVE" "DESTROY")");
  EXPECT_EQ(spellings<FarmStatus>(), R"("ACTIVE" "INACTIVE")");
  EXPECT_EQ(spellings<UserStatus>(), R"("ACTIVE" "INACTIVE")");
  EXPECT_EQ(spellings<FarmAccessStatus>(), R"("ACTIVE" "INACTIVE")");
  EXPECT_EQ(spellings<CloudGpuAvailability>(), R"("NONE" "LOW" "MEDIUM" "HIGH")");
  EXPECT_EQ(spellings<CloudGpuManufacturer>(), R"("NVIDIA" "AMD" "UNKNOWN")");
  EXPECT_EQ(spellings<InferenceState>(), R"("warm" "cold" "frozen")");
  EXPECT_EQ(spellings<ModelType>(), R"("GoogleGemma3" "DeepSeekR1" "Qwen2_5" "Qwen3_0Q")");
  EXPECT_EQ(spellings<RenderLocation>(), R"("Local" "Network")");
  EXPECT_EQ(spellings<SortDirection>(), R"("ASC" "DESC")");
}

// Matching is exact, case included: `Queued` is not `QUEUED`. The message lists the names in table
// order, as "A or B" for two names and as "one of" with commas for more.
TEST(Enums, UnknownSpellingsListTheNames) {
  EXPECT_EQ(render_status_variant_index("Queued").error(),
            "unknown variant `Queued`, expected one of `QUEUED`, `LOADING`, `RENDERING`, `FINISHED`, "
            "`CANCEL`, `CANCELED`, `ERROR`, `NETWORK`, `DRAFT`, `PAUSED`");
  EXPECT_EQ(json::enum_from_spelling<WorkerKind>("cloud").error(),
            "unknown variant `cloud`, expected `PEER` or `CLOUD`");
  // `ERROR` is a worker status but not a farm status: a spelling is looked up only in the table of
  // the enum asked for.
  EXPECT_EQ(json::enum_from_spelling<FarmStatus>("ERROR").error(),
            "unknown variant `ERROR`, expected `ACTIVE` or `INACTIVE`");
  EXPECT_EQ(json::enum_from_spelling<CloudGpuAvailability>("ACTIVE").error(),
            "unknown variant `ACTIVE`, expected one of `NONE`, `LOW`, `MEDIUM`, `HIGH`");
  // A mere prefix of a valid name is refused as well.
  EXPECT_EQ(model_type_variant_index("Qwen3_0").error(),
            "unknown variant `Qwen3_0`, expected one of `GoogleGemma3`, `DeepSeekR1`, `Qwen2_5`, `Qwen3_0Q`");
  EXPECT_EQ(model_type_variant_index("Qwen3_0Q"), ModelType::kQwen3_0Q);
  EXPECT_EQ(noise_type_variant_index("StudentT"), NoiseTypeV1::kStudentT);
}

// The enum readers on both input kinds: a parsed value and text.
TEST(Enums, BothInputKinds) {
  using K = json::EnumKind<WorkerKind>;
  // Gives the spelling read or the message, so both outcomes fit one expected string in the table
  // below.
  auto from_text = [](std::string_view t) -> std::string {
    json::TextReader r(t);
    std::string scratch;
    auto e = K::read_text(r, scratch);
    return e ? std::string(json::enum_spelling(*e)) : e.error().to_string();
  };
  // The parse result is dereferenced unchecked, so the inputs in the shared table must be valid
  // JSON even where the enum reader refuses them.
  auto from_value = [](std::string_view t) -> std::string {
    auto e = K::read_value(*json::parse(t));
    return e ? std::string(json::enum_spelling(*e)) : e.error().to_string();
  };
  const std::tuple<std::string, std::string, std::string> cases[] = {
      {R"("CLOUD")", "CLOUD", "CLOUD"},
      {R"( { "CLOUD" : null } )", "CLOUD", "CLOUD"},
      {R"("\u0050EER")", "PEER", "PEER"},
      {R"({"CLOUD": true})", "invalid type: boolean `true`, expected unit at line 1 column 14",
       "invalid type: boolean `true`, expected unit"},
      {R"({"cloud": null})", "unknown variant `cloud`, expected `PEER` or `CLOUD` at line 1 column 8",
       "unknown variant `cloud`, expected `PEER` or `CLOUD`"},
      {"{}", "expected value at line 1 column 2", "invalid value: map, expected map with a single key"},
      {R"({"PEER": null, "CLOUD": null})", "expected value at line 1 column 14",
       "invalid value: map, expected map with a single key"},
      {"5", "expected value at line 1 column 1", "invalid type: integer `5`, expected string or map"},
      {"null", "expected value at line 1 column 1", "invalid type: null, expected string or map"},
      {"[]", "expected value at line 1 column 1", "invalid type: sequence, expected string or map"},
  };
  for (const auto& [text, want_text, want_value] : cases) {
    EXPECT_EQ(from_text(text), want_text) << text;
    EXPECT_EQ(from_value(text), want_value) << text;
  }
  // Empty and cut-off texts go to the text reader alone, since they cannot be parsed into a value
  // first. The column is that of the last character present: 0 for empty input, 14 and 8 for the
  // two open objects.
  EXPECT_EQ(from_text(""), "EOF while parsing a value at line 1 column 0");
  EXPECT_EQ(from_text("{\"CLOUD\": null"), "EOF while parsing an object at line 1 column 14");
  EXPECT_EQ(from_text("{\"CLOUD\""), "EOF while parsing an object at line 1 column 8");
}

TEST(WebRender, WritesOnlyPresentKeys) {
  Render r;
  r.status = RenderStatus::kQueued;
  r.img2imgstrength = 0.5;
  EXPECT_EQ(render_to_json(r), R"({"status":"QUEUED","img2imgstrength":0.5})");
  // JSON has no NaN, so a field that is present but not a number is written as null, unlike an
  // absent one, whose key is left out.
  r.guidance = NAN;
  r.created = -5;
  r.step_noise = NoiseType::kStudent;
  // Keys follow the record's own order, not the order of assignment: `guidance` comes before
  // `img2imgstrength` although it was set later.
  EXPECT_EQ(render_to_json(r),
            R"({"status":"QUEUED","created":-5,"guidance":null,"img2imgstrength":0.5,"step_noise":"Student"})");
  // The debug text uses the name `Queued`, not the JSON spelling `QUEUED`.
  EXPECT_NE(render_debug(r).find("status: Queued,"), std::string::npos);
}

TEST(WebRender, ReadsByItsOwnKinds) {
  // Reads the same JSON through both paths, requires equal records and returns the one from text.
  // If that read failed, an empty record comes back, so the checks after it fail instead of
  // touching a missing value.
  auto ok = [](std::string_view text) {
    json::TextReader reader(text);
    std::string scratch;
    auto t = render_from_json_text(reader, scratch);
    auto v = render_from_value(*json::parse(text));
    // The streamed message is evaluated only when the expectation fails, so `error()` is not
    // called on a result that holds a record.
    EXPECT_TRUE(t.has_value()) << text << ": " << t.error().to_string();
    EXPECT_TRUE(v.has_value()) << text << ": " << v.error().to_string();
    if (t && v) {
      EXPECT_EQ(*t, *v);
    }
    return t ? *t : Render{};
  };
  // Covers what must be accepted: a status in map form, a whole number for the strength, negative
  // integers, a bit depth above 255 and null for an optional field.
  Render r = ok(R"({"status": {"FINISHED": null}, "img2imgstrength": 1, "seed": -1, "width": -5,
                    "bitdepth": 300, "created": 1714564800, "repofiles": null})");
  EXPECT_EQ(r.status, RenderStatus::kFinished);
  EXPECT_EQ(r.seed, -1);
  EXPECT_EQ(r.width, -5);
  EXPECT_EQ(r.bitdepth, 300);
  EXPECT_EQ(r.created, 1714564800);
  EXPECT_EQ(r.repofiles, std::nullopt);

  // Integer limits are probed one past the end: 9223372036854775808 is 2^63 and 2147483648 is
  // 2^31. A float is refused for an integer field even when whole, as 1.0 is. `Status` does not
  // count as `status`, because keys are case-sensitive. With both width and height wrong, the
  // message is about height, so the order of the keys in the input does not decide which fault is
  // reported.
  const std::tuple<std::string, std::string> value_cases[] = {
      {"{}", "missing field `status`"},
      {R"({"img2imgstrength": 1})", "missing field `status`"},
      {R"({"Status": "DRAFT", "img2imgstrength": 1})", "missing field `status`"},
      {R"({"status": "DRAFT"})", "missing field `img2imgstrength`"},
      {R"({"status": "RENDERED", "img2imgstrength": 1})",
       "unknown variant `RENDERED`, expected one of `QUEUED`, `LOADING`, `RENDERING`, `FINISHED`, `CANCEL`, "
       "`CANCELED`, `ERROR`, `NETWORK`, `DRAFT`, `PAUSED`"},
      {R"({"status": {"FINISHED": 0}, "img2imgstrength": 1})", "invalid type: integer `0`, expected unit"},
      {R"({"status": null, "img2imgstrength": 1})", "invalid type: null, expected string or map"},
      {R"({"status": "DRAFT", "seed": 9223372036854775808, "img2imgstrength": 1})",
       "invalid value: integer `9223372036854775808`, expected i64"},
      {R"({"status": "DRAFT", "seed": 1.0, "img2imgstrength": 1})",
       "invalid type: floating point `1.0`, expected i64"},
      {R"({"status": "DRAFT", "width": 2147483648, "img2imgstrength": 1})",
       "invalid value: integer `2147483648`, expected i32"},
      {R"({"status": "DRAFT", "created": "2024-05-01T12:00:00Z", "img2imgstrength": 1})",
       "invalid type: string \"2024-05-01T12:00:00Z\", expected i64"},
      {R"({"status": "DRAFT", "id": 5, "img2imgstrength": 1})", "invalid type: integer `5`, expected a string"},
      {R"({"status": "DRAFT", "width": "a", "height": "b", "img2imgstrength": 1})",
       "invalid type: string \"b\", expected i32"},
      {"[]", "invalid length 0, expected struct Render with 41 elements"},
      {"null", "invalid type: null, expected struct Render"},
  };
  for (const auto& [text, message] : value_cases) {
    auto v = render_from_value(*json::parse(text));
    ASSERT_FALSE(v.has_value()) << text;
    EXPECT_EQ(v.error().to_string(), message) << text;
  }
  // From text a null status fails on its first character, column 12, with a more general message
  // than the value reader gives in the table above.
  json::TextReader reader(R"({"status": null, "img2imgstrength": 1})");
  std::string scratch;
  EXPECT_EQ(render_from_json_text(reader, scratch).error().to_string(), "expected value at line 1 column 12");
}

TEST(WebRender, PythonViewOfALocalRecord) {
  RenderModelV3 local;
  local.status = "QUEUED";
  local.img2imgstrength = 0.25;
  // This moment lies 1.5 seconds before the epoch. The expected -2 shows that fractions round
  // down; cutting them off would give -1.
  local.created = *json::parse_rfc3339("1969-12-31T23:59:58.5Z");
  local.width = 512;
  auto r = render_from_render_model(local);
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  EXPECT_EQ(r->created, -2);
  EXPECT_EQ(r->width, 512);
  // The local record keeps its status as a string, so a name outside the enum can be stored there
  // and is refused only on conversion.
  local.status = "RENDERED";
  EXPECT_TRUE(render_from_render_model(local).error().message.starts_with("unknown variant `RENDERED`"));
  // The valid status is put back so that the width is the only fault left for the next check.
  local.status = "QUEUED";
  // This value fits the local field but is one more than the largest i32; the conversion must
  // refuse it rather than wrap to a negative width.
  local.width = 2147483648u;
  EXPECT_EQ(render_from_render_model(local).error().message, "invalid value: integer `2147483648`, expected i32");
}

constexpr std::string_view kDefaultSettings =
    R"({"render_location":"Local","serve_render_worker":false,"num_previews":2,)"
    R"("auto_download_images":true,"tovanel_settings":{"username":"","password":"","api_key":""},)"
    R"("status":"","serve_nr_comfy":false,"comfy_url":"http://127.0.0.1:8188"})";

TEST(Settings, JsonForms) {
  EXPECT_EQ(qiro_settings_to_json(qiro_settings_default()), kDefaultSettings);
  // A plain `QiroSettings` is not the same as `qiro_settings_default()`: its preview count is 0
  // instead of 2, and the unset fields are written as null instead of true and a URL.
  QiroSettings s;
  s.tovanel_settings = {"me", "secret", "key"};
  std::string text = qiro_settings_to_json(s);
  EXPECT_EQ(text,
            R"({"render_location":"Local","serve_render_worker":false,"num_previews":0,"auto_download_images":null,)"
            R"("tovanel_settings":{"username":"me","password":"","api_key":"key"},"status":"","serve_nr_comfy":false,"comfy_url":null})");
  auto back = qiro_settings_from_value(*json::parse(text));
  ASSERT_TRUE(back.has_value());
  // The password is written as an empty string, so the record read back can match `s` only after
  // its password is cleared too.
  s.tovanel_settings.password = "";
  EXPECT_EQ(*back, s);

  // Only `render_location` is needed. The password in this input is not kept: the expected record
  // has untouched account settings.
  auto only = qiro_settings_from_value(*json::parse(R"({"render_location": "Network", "tovanel_settings": {"password": "pw"}})"));
  ASSERT_TRUE(only.has_value());
  QiroSettings want;
  want.render_location = RenderLocation::kNetwork;
  EXPECT_EQ(*only, want);
  // The array may stop after its first element. The rest take the values of a plain
  // `QiroSettings`, not those of `qiro_settings_default()`.
  EXPECT_EQ(*qiro_settings_from_value(*json::parse(R"(["Local"])")), QiroSettings{});
  EXPECT_EQ(qiro_settings_from_value(*json::parse(R"({"render_location": {"Network": null}})"))->render_location,
            RenderLocation::kNetwork);
  EXPECT_EQ(tovanel_settings_from_value(*json::parse(R"(["me"])"))->username, "me");

  // An absent key is fine but an explicit null is not, for the account settings or the username
  // inside them. The preview count refuses -1, 2.0 and 4294967296, which is 2^32. An array may be
  // short but not longer than the 8 fields.
  const std::pair<std::string, std::string> refusals[] = {
      {R"({"render_location": "network"})", "unknown variant `network`, expected `Local` or `Network`"},
      {R"({"render_location": {"Local": null, "Network": null}})",
       "invalid value: map, expected map with a single key"},
      {R"({"Render_location": "Local"})", "missing field `render_location`"},
      {R"({"render_location": "Local", "num_previews": 2.0})", "invalid type: floating point `2.0`, expected u32"},
      {R"({"render_location": "Local", "num_previews": -1})", "invalid value: integer `-1`, expected u32"},
      {R"({"render_location": "Local", "num_previews": 4294967296})",
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"render_location": "Local", "serve_render_worker": "true"})",
       "invalid type: string \"true\", expected a boolean"},
      {R"({"render_location": "Local", "tovanel_settings": null})",
       "invalid type: null, expected struct TovanelSettings"},
      {R"({"render_location": "Local", "tovanel_settings": {"username": null}})",
       "invalid type: null, expected a string"},
      {R"({"render_location": "Local", "tovanel_settings": ["a", "b", "c", "d"]})",
       "invalid length 4, expected fewer elements in array"},
      {"[]", "invalid length 0, expected struct QiroSettings with 8 elements"},
      {R"(["Local", false, 0, null, [], "", false, null, 9])", "invalid length 9, expected fewer elements in array"},
      {"5", "invalid type: integer `5`, expected struct QiroSettings"},
  };
  for (const auto& [text, message] : refusals) {
    auto r = qiro_settings_from_value(*json::parse(text));
    ASSERT_FALSE(r.has_value()) << text;
    EXPECT_EQ(r.error().to_string(), message) << text;
  }
  // 4294967295 is the largest count accepted. The expected record is filled by position, so it
  // depends on the member order, and its parentheses keep the macro from splitting the braces at
  // their commas.
  EXPECT_EQ(*qiro_settings_from_value(*json::parse(R"({"render_location":"Local","num_previews":4294967295})")),
            (QiroSettings{RenderLocation::kLocal, false, 4294967295u}));
}

TEST(Settings, DebugMasksAccountSecrets) {
  QiroSettings s = qiro_settings_default();
  s.tovanel_settings = {"me", "pw", "k-123"};
  std::string d = qiro_settings_debug(s);
  // The field name `password` does not contain "pw", so this search can match only the value.
  EXPECT_EQ(d.find("pw"), std::string::npos);
  EXPECT_EQ(d.find("k-123"), std::string::npos);
  EXPECT_NE(d.find("username: \"me\", password: \"***\", api_key: \"***\""), std::string::npos) << d;
}

}  // namespace
}  // namespace qiro::core
