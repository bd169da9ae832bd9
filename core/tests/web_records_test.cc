/*
 * Checks the records used in command arguments and in response bodies by reading JSON and
 * comparing what is written back, or the refusal, with one expected string. Arguments go from text
 * to a parsed value and then to a reader, so their messages carry no position; response bodies and
 * the model catalogue are read straight from text and report line and column. Table rows pair a
 * function pointer with input and outcome, which lets one loop run many record types. Further
 * tests build records directly, to check that secrets are masked in debug text and that catalogue
 * entries are written with the right keys, order and escapes.
 */
#include "qiro/core/web_records.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "qiro/core/catalogue.h"
#include "qiro/json/reader.h"

namespace qiro::core {
namespace {

// Reads a parsed value with `Read` and writes the record back, or gives the
// reader's message: one text that shows the whole outcome.
template <typename R, json::Result<R> (*Read)(const json::Value&)>
std::string read_value_then_write(const json::Value& v) {
  // `Read` is a template argument, not a parameter, so each record type yields a separate function
  // with the same signature, and a plain function pointer can hold any of them.
  auto r = Read(v);
  // The prefix keeps a refusal from being mistaken for a written record, whose text starts with a
  // brace.
  if (!r) return "error: " + r.error().to_string();
  // The comparison is on the written form: dropped nulls, skipped keys, key order and number
  // format all become visible in one string.
  return json::record_to_json(*r);
}

struct ArgumentCase {
  // Chooses the record type of the row; it takes a parsed value, so the loop has to parse `input`
  // first.
  std::string (*read)(const json::Value&);
  // Must be valid JSON, even in rows that expect an error: the errors tested here come from the
  // record readers, not from the parser.
  std::string input;
  std::string outcome;  // the record written back, or "error: " and the message
};

// Each constant ties a record type to its own reader. A new record needs one such line before rows
// can use it, and a reader of another type does not compile.
constexpr auto kUpdateUser = read_value_then_write<UpdateUser, update_user_from_value>;
constexpr auto kRegister = read_value_then_write<RegisterUser, register_user_from_value>;
constexpr auto kRequestReset = read_value_then_write<UserRequestPasswordReset, user_request_password_reset_from_value>;
constexpr auto kActivateReset =
    read_value_then_write<UserActivatePasswordReset, user_activate_password_reset_from_value>;
constexpr auto kFarmAccess = read_value_then_write<UpdateFarmAccess, update_farm_access_from_value>;
constexpr auto kUpdateNetworkRender = read_value_then_write<UpdateNetworkRender, update_network_render_from_value>;
constexpr auto kUpdateWorker = read_value_then_write<UpdateWorker, update_worker_from_value>;
constexpr auto kCreateNetworkRender = read_value_then_write<CreateNetworkRender, create_network_render_from_value>;
constexpr auto kPeerConfig = read_value_then_write<PeerConfig, peer_config_from_value>;

// Faults are reported in the record's own field order, not the input's: with a wrong `vibe` before
// a wrong `name`, the message is about the 2 given for `name`. Null means absent for an optional
// field and is a type error for a required one, such as `email`. Unknown keys are skipped, and a
// key in the wrong case, such as `Name`, counts as unknown.
TEST(CommandArgumentRecords, ReadFromParsedValues) {
  // Arrays give the fields by position and normally need the exact count; `UpdateUser` takes 4
  // elements and refuses 1. The exception is `UpdateWorker` with 8: seven nulls leave the idle
  // time absent, eight make it null, while 6 and 9 are refused. A wrong element is reported before
  // the length is, so `[5]` for the two-field reset complains about the integer. Nested records
  // follow the same rules in either form, as `[false]` for `nel_cloud` shows.
  const ArgumentCase cases[] = {
      // Profile change: every key optional, null is absent, foreign keys skipped.
      {kUpdateUser, "{}", "{}"},
      {kUpdateUser, R"({"name":null,"email":"a@b","nel_cloud":{"enabled":true},"x":[1,{}]})",
       R"({"email":"a@b","nel_cloud":{"enabled":true}})"},
      {kUpdateUser, R"({"nel_cloud":null,"Name":"n"})", "{}"},
      {kUpdateUser, R"({"nel_cloud":[false]})", R"({"nel_cloud":{"enabled":false}})"},
      {kUpdateUser, R"({"nel_cloud":{}})", "error: missing field `enabled`"},
      {kUpdateUser, R"({"nel_cloud":{"enabled":1}})", "error: invalid type: integer `1`, expected a boolean"},
      {kUpdateUser, R"({"nel_cloud":[]})",
       "error: invalid length 0, expected struct UserNelCloudSettings with 1 element"},
      {kUpdateUser, R"({"nel_cloud":[true,false]})", "error: invalid length 2, expected fewer elements in array"},
      {kUpdateUser, R"({"nel_cloud":"on"})",
       "error: invalid type: string \"on\", expected struct UserNelCloudSettings"},
      {kUpdateUser, R"({"vibe":1,"name":2})", "error: invalid type: integer `2`, expected a string"},
      {kUpdateUser, R"(["n",null,"v",null])", R"({"name":"n","vibe":"v"})"},
      {kUpdateUser, R"(["n"])", "error: invalid length 1, expected struct UpdateUser with 4 elements"},
      {kUpdateUser, "5", "error: invalid type: integer `5`, expected struct UpdateUser"},
      // Registration: email before password among the missing.
      {kRegister, "{}", "error: missing field `email`"},
      {kRegister, R"({"password":"p"})", "error: missing field `email`"},
      {kRegister, R"({"email":"e"})", "error: missing field `password`"},
      {kRegister, R"({"email":null,"password":"p"})", "error: invalid type: null, expected a string"},
      {kRegister, R"({"machine_id":"m","password":"p","email":"e","name":null})",
       R"({"email":"e","password":"p","machine_id":"m"})"},
      {kRegister, R"([null,"e","p",null])", R"({"email":"e","password":"p"})"},
      {kRegister, R"([null,"e"])", "error: invalid length 2, expected struct RegisterUser with 4 elements"},
      // Password reset.
      {kRequestReset, R"({"email":"a"})", R"({"email":"a"})"},
      {kRequestReset, "{}", "error: missing field `email`"},
      {kRequestReset, R"({"mail":"a"})", "error: missing field `email`"},
      {kRequestReset, R"({"email":null})", "error: invalid type: null, expected a string"},
      {kRequestReset, "[]", "error: invalid length 0, expected struct UserRequestPasswordReset with 1 element"},
      {kRequestReset, R"(["a","b"])", "error: invalid length 2, expected fewer elements in array"},
      {kRequestReset, "null", "error: invalid type: null, expected struct UserRequestPasswordReset"},
      {kActivateReset, "{}", "error: missing field `code`"},
      {kActivateReset, R"({"new_password":"n"})", "error: missing field `code`"},
      {kActivateReset, R"({"code":"c"})", "error: missing field `new_password`"},
      {kActivateReset, R"(["c","n"])", R"({"code":"c","new_password":"n"})"},
      {kActivateReset, R"([5])", "error: invalid type: integer `5`, expected a string"},
      {kActivateReset, R"(["c"])",
       "error: invalid length 1, expected struct UserActivatePasswordReset with 2 elements"},
      // Farm access.
      {kFarmAccess, "{}", "error: missing field `farm_id`"},
      {kFarmAccess, R"({"farm_id":"f"})", "error: missing field `user_id`"},
      {kFarmAccess, R"({"farm_id":"f","user_id":"u","status":null,"admin":null})", R"({"farm_id":"f","user_id":"u"})"},
      {kFarmAccess, R"({"admin":true,"status":{"INACTIVE":null},"user_id":"u","farm_id":"f"})",
       R"({"farm_id":"f","user_id":"u","status":"INACTIVE","admin":true})"},
      {kFarmAccess, R"({"farm_id":"f","user_id":"u","admin":"yes"})",
       "error: invalid type: string \"yes\", expected a boolean"},
      {kFarmAccess, R"({"farm_id":"f","user_id":"u","status":"PAUSED"})",
       "error: unknown variant `PAUSED`, expected `ACTIVE` or `INACTIVE`"},
      // Network-render progress.
      {kUpdateNetworkRender, R"({"step":-1,"status":null})", R"({"step":-1})"},
      {kUpdateNetworkRender, R"({"step":1.5})", "error: invalid type: floating point `1.5`, expected i64"},
      {kUpdateNetworkRender, R"({"step":9223372036854775808})",
       "error: invalid value: integer `9223372036854775808`, expected i64"},
      {kUpdateNetworkRender, R"({"status":5})", "error: invalid type: integer `5`, expected string or map"},
      {kUpdateNetworkRender, R"({"status":{}})", "error: invalid value: map, expected map with a single key"},
      {kUpdateNetworkRender, R"(["FINISHED","w",null,7])", R"({"status":"FINISHED","worker_id":"w","step":7})"},
      // Worker change: every key optional; idle_shutdown_secs keeps null apart.
      {kUpdateWorker, "{}", "{}"},
      {kUpdateWorker, R"({"memory":8,"cloud_config":null,"peer_config":null})", R"({"memory":8.0})"},
      {kUpdateWorker, R"({"idle_shutdown_secs":null})", R"({"idle_shutdown_secs":null})"},
      {kUpdateWorker, R"({"idle_shutdown_secs":600})", R"({"idle_shutdown_secs":600.0})"},
      {kUpdateWorker, R"({"status_comfy":{"ERROR":null},"status":"WORKING","name":"w"})",
       R"({"status":"WORKING","status_comfy":"ERROR","name":"w"})"},
      {kUpdateWorker, R"({"cloud_config":{"status":null,"gpu":"x"}})",
       "error: invalid type: null, expected string or map"},
      {kUpdateWorker, R"({"cloud_config":{"status":"ACTIVE"}})", "error: missing field `gpu`"},
      {kUpdateWorker, R"({"cloud_config":["LOADING",null,"A100",null]})",
       R"({"cloud_config":{"status":"LOADING","gpu":"A100"}})"},
      {kUpdateWorker, R"({"peer_config":[true]})", R"({"peer_config":{"serve_cloud":true}})"},
      {kUpdateWorker, R"({"peer_config":{}})", "error: missing field `serve_cloud`"},
      {kUpdateWorker, R"({"status":"BUSY"})",
       "error: unknown variant `BUSY`, expected one of `ACTIVE`, `INACTIVE`, `WORKING`, `ERROR`, `ASSIGNED`"},
      {kUpdateWorker, R"({"memory":"8"})", "error: invalid type: string \"8\", expected f32"},
      // The idle time may be left off the end of the array: absent.
      {kUpdateWorker, "[null,null,null,null,null,null,null]", "{}"},
      {kUpdateWorker, "[null,null,null,null,null,null,null,null]", R"({"idle_shutdown_secs":null})"},
      {kUpdateWorker, "[null,null,null,null,null,null]",
       "error: invalid length 6, expected struct UpdateWorker with 8 elements"},
      {kUpdateWorker, "[null,null,null,null,null,null,null,null,null]",
       "error: invalid length 9, expected fewer elements in array"},
      {kPeerConfig, R"({"serve_cloud":1})", "error: invalid type: integer `1`, expected a boolean"},
      {kPeerConfig, "[]", "error: invalid length 0, expected struct PeerConfig with 1 element"},
      // Network-render creation: only `render` is looked at.
      {kCreateNetworkRender, "{}", "error: missing field `render`"},
      {kCreateNetworkRender, R"({"render":null})", "error: invalid type: null, expected struct Render"},
      {kCreateNetworkRender, R"({"render":{"img2imgstrength":0.5}})", "error: missing field `status`"},
      {kCreateNetworkRender, R"({"extra":1,"render":{"Seed":1,"status":"QUEUED","img2imgstrength":1}})",
       R"({"render":{"status":"QUEUED","img2imgstrength":1.0}})"},
      {kCreateNetworkRender, "[]", "error: invalid length 0, expected struct CreateNetworkRender with 1 element"},
      {kCreateNetworkRender, R"([{"status":"DRAFT","img2imgstrength":1},2])",
       "error: invalid length 2, expected fewer elements in array"},
      {kCreateNetworkRender, R"("r")", "error: invalid type: string \"r\", expected struct CreateNetworkRender"},
  };
  for (const auto& c : cases) {
    auto v = json::parse(c.input);
    // Stops before the dereference below if a row's input is not valid JSON, and names that input.
    ASSERT_TRUE(v.has_value()) << c.input;
    EXPECT_EQ(c.read(*v), c.outcome) << c.input;
  }
}

// Masking concerns the debug text only; the rows above show the same passwords and codes written
// out in JSON, where they are needed.
TEST(CommandArgumentRecords, SecretsAreMaskedInDebugText) {
  // The values are given by position: name, email, password, machine id. Moving a member would put
  // "hunter2" in another field and change what is tested.
  const std::string text = json::record_debug(RegisterUser{std::nullopt, "e", "hunter2", "m"});
  EXPECT_EQ(text.find("hunter2"), std::string::npos) << text;
  // The email must still be readable, so a debug text that hid everything would not pass.
  EXPECT_NE(text.find("\"e\""), std::string::npos) << text;
  // The reset code is masked as well as the new password, since both are looked for below.
  const std::string reset = json::record_debug(UserActivatePasswordReset{"123456", "pw"});
  EXPECT_EQ(reset.find("123456"), std::string::npos) << reset;
  // Neither the type name nor the field name `new_password` contains "pw" in lower case, so only a
  // leaked value could match.
  EXPECT_EQ(reset.find("pw"), std::string::npos) << reset;
}

// Reads a response body and writes it back, or gives the message with its
// position.
struct TextCase {
  // Takes the raw text rather than a parsed value, so malformed input, such as trailing
  // characters, can be tested as well.
  std::string (*read)(std::string_view);
  std::string input;
  std::string outcome;
};

// The response records have their own read and write functions, not the template above. This
// wrapper and the two after it bring them to the common signature that `TextCase` expects.
std::string network_render_outcome(std::string_view text) {
  auto r = network_render_from_json_text(text);
  return r ? network_render_to_json(*r) : "error: " + r.error().to_string();
}
// A list is written back only if every element was read; one bad job turns the whole outcome into
// its error.
std::string network_renders_outcome(std::string_view text) {
  auto r = network_renders_from_json_text(text);
  return r ? network_renders_to_json(*r) : "error: " + r.error().to_string();
}
std::string catalogue_outcome(std::string_view text) {
  auto r = available_models_from_json_text(text);
  return r ? available_models_to_json(*r) : "error: " + r.error().to_string();
}

// A `std::string`, so that cases can join it with brackets and commas using `+`. It has the
// required keys only, in written order, and therefore comes back unchanged. It is 123 characters
// long, and a column in the cases depends on that.
const std::string kJob =
    R"({"id":"j","created_at":1,"updated_at":2,"status":"QUEUED","user_id":"u","render":{"status":"QUEUED","img2imgstrength":0.5}})";

// Positions are part of the contract here. A missing key is reported at the closing brace, a wrong
// value at its last character, a repeated key at the closing quote of its second occurrence. A
// wrong value also stops the read before missing keys are noticed: `Downloaded` is reported
// although most required fields are absent.
TEST(ResponseRecords, ReadFromText) {
  // Column 155 in the list case follows from the length of `kJob`: the bracket and the job fill
  // 124 columns, the comma is 125, and the second job's bad status runs from 146 to its closing
  // quote at 155. Changing `kJob` moves that number. Whitespace around a document is accepted, but
  // other text after it is refused, at its own line and column.
  const TextCase cases[] = {
      {network_render_outcome, kJob, kJob},
      {network_render_outcome,
       R"({"render_files":[],"render":{"status":"FINISHED","img2imgstrength":1},"user_id":"u","status":"DOWNLOADED",)"
       R"("updated_at":-2,"created_at":1,"id":"j","worker_id":null,"started_at":5})",
       R"({"id":"j","created_at":1,"updated_at":-2,"status":"DOWNLOADED","user_id":"u","started_at":5,)"
       R"("render":{"status":"FINISHED","img2imgstrength":1.0},"render_files":[]})"},
      {network_render_outcome, R"(["j",1,2,"ACTIVE","u",null,null,null,["QUEUED"]])",
       "error: invalid length 1, expected struct Render with 41 elements at line 1 column 47"},
      {network_render_outcome, R"({"id":"j","status":"Downloaded"})",
       "error: unknown variant `Downloaded`, expected one of `ACTIVE`, `PAUSED`, `INACTIVE`, `QUEUED`, `PREPARING`, "
       "`LOADING`, `RENDERING`, `FINISHED`, `DOWNLOADED`, `ERROR` at line 1 column 31"},
      {network_render_outcome, R"({"created_at":1,"updated_at":2,"status":"QUEUED","user_id":"u"})",
       "error: missing field `id` at line 1 column 63"},
      {network_render_outcome, R"({"id":"j","created_at":1,"updated_at":2,"status":"QUEUED","user_id":"u"})",
       "error: missing field `render` at line 1 column 72"},
      {network_render_outcome, R"({"id":"j","render":null})",
       "error: invalid type: null, expected struct Render at line 1 column 23"},
      {network_render_outcome, R"({"id":"j","id":"k"})", "error: duplicate field `id` at line 1 column 14"},
      {network_render_outcome, R"({"id":"j","created_at":1.0})",
       "error: invalid type: floating point `1.0`, expected i64 at line 1 column 26"},
      {network_render_outcome, kJob + "\n x", "error: trailing characters at line 2 column 2"},
      {network_renders_outcome, " [ ] \n", "[]"},
      {network_renders_outcome, "[" + kJob + "," + kJob + "]", "[" + kJob + "," + kJob + "]"},
      {network_renders_outcome, "[" + kJob + R"(,{"render":{"status":"RENDERED"}}])",
       "error: unknown variant `RENDERED`, expected one of `QUEUED`, `LOADING`, `RENDERING`, `FINISHED`, `CANCEL`, "
       "`CANCELED`, `ERROR`, `NETWORK`, `DRAFT`, `PAUSED` at line 1 column 155"},
      {network_renders_outcome, kJob, "error: invalid type: map, expected a sequence at line 1 column 1"},
  };
  // The input is printed on failure because the rows have no names.
  for (const auto& c : cases) EXPECT_EQ(c.read(c.input), c.outcome) << c.input;
}

// The smallest complete catalogue, with its five keys in written order. It is 93 characters long,
// so an extra brace after it is reported at column 94.
const std::string kEmptyCatalogue =
    R"({"schema_version":1,"pipelines":[],"models":[],"lora_groups":{},"lora_groups_by_pipeline":{}})";

// Record fields and map keys treat repeats differently: a second `models` is refused, while a
// second `g` inside `lora_groups` replaces the first, so its list ends up empty. That map is also
// written with `b` before `g`, although `g` came first in the input.
TEST(ModelCatalogue, ReadFromTextAndWrittenBack) {
  // Null and empty are kept apart in a model entry: a null `default_parameters` is dropped, while
  // an empty object or list is written back as such. A bit depth of 0 is likewise a real value and
  // stays. Integer fields refuse 16.0, and a schema version of 2147483648 is one more than an i32
  // can hold.
  const TextCase cases[] = {
      {catalogue_outcome, kEmptyCatalogue + "\n", kEmptyCatalogue},
      {catalogue_outcome, R"([-1,["flux"],[],{},{}])",
       R"({"schema_version":-1,"pipelines":["flux"],"models":[],"lora_groups":{},"lora_groups_by_pipeline":{}})"},
      // Maps keep the later of a repeated key; foreign keys are skipped.
      {catalogue_outcome,
       R"({"schema_version":2,"pipelines":["a"],"extra":{"x":[1]},"models":[)"
       R"({"pipeline":"a","reponame":"r","modelfiles":["m"],"default_parameters":null,"guidance":7},)"
       R"({"pipeline":"a","reponame":"r","modelfiles":[],"default_parameters":{},"supported_parameters":[],)"
       R"("architecture":{"output_modalities":["image"],"input_modalities":[]},"bitdepth":0}],)"
       R"("lora_groups":{"g":[{"reponame":"l","modelfiles":["f"]}],"b":[],"g":[]},)"
       R"("lora_groups_by_pipeline":{"a":["g"]}})",
       R"({"schema_version":2,"pipelines":["a"],"models":[{"pipeline":"a","reponame":"r","modelfiles":["m"]},)"
       R"({"pipeline":"a","reponame":"r","modelfiles":[],"bitdepth":0,"default_parameters":{},)"
       R"("supported_parameters":[],"architecture":{"input_modalities":[],"output_modalities":["image"]}}],)"
       R"("lora_groups":{"b":[],"g":[]},"lora_groups_by_pipeline":{"a":["g"]}})"},
      {catalogue_outcome, R"({"schema_version":2147483648})",
       "error: invalid value: integer `2147483648`, expected i32 at line 1 column 28"},
      {catalogue_outcome, R"({"schema_version":1,"pipelines":[],"models":[],"lora_groups":{}})",
       "error: missing field `lora_groups_by_pipeline` at line 1 column 64"},
      {catalogue_outcome, R"({"models":[],"models":[]})", "error: duplicate field `models` at line 1 column 21"},
      {catalogue_outcome, R"({"models":[{"pipeline":"a","reponame":"r","modelfiles":[],"bitdepth":16.0}]})",
       "error: invalid type: floating point `16.0`, expected i32 at line 1 column 73"},
      {catalogue_outcome, R"({"lora_groups":[]})", "error: invalid type: sequence, expected a map at line 1 column 16"},
      {catalogue_outcome, R"([1,[],[],{}])",
       "error: invalid length 4, expected struct AvailableModels with 5 elements at line 1 column 12"},
      {catalogue_outcome, kEmptyCatalogue + "}", "error: trailing characters at line 1 column 94"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.read(c.input), c.outcome) << c.input;
}

TEST(ModelCatalogue, EntryKeysInDeclaredOrderAndAbsentOnesLeftOut) {
  // The members are filled by position, with `nullopt` for each absent optional. `false` and -3
  // are set values and must appear in the output; only absent ones lose their key. The name
  // contains a quote, a backslash and a newline, which need escaping, and a slash, which does not.
  AvailableModel m{"flux", "a/\"b\"\\c\n", {}, std::nullopt, false, -3, std::nullopt, std::nullopt, std::nullopt};
  std::string out;
  available_model_to_json(m, out);
  EXPECT_EQ(out, R"({"pipeline":"flux","reponame":"a/\"b\"\\c\n","modelfiles":[],)"
                 R"("supports_reference_images":false,"max_reference_images":-3})");

  // A record with nothing set still gives a complete object, not an empty string.
  AvailableModelDefaultParameters p;
  // The writer puts its text into a string it is handed, so that string is emptied before each
  // call and the comparison sees one record only.
  out.clear();
  available_model_default_parameters_to_json(p, out);
  EXPECT_EQ(out, "{}");
  // `frames` is set before the mode but written after it: the declared order decides.
  p.frames = 49;
  p.img2img_mode = Img2ImgMode::kGuide;
  out.clear();
  available_model_default_parameters_to_json(p, out);
  EXPECT_EQ(out, R"({"img2img_mode":"Guide","frames":49})");
  p = {1024, 768, 30, std::numeric_limits<double>::quiet_NaN(), "euler\x1f", 3.0, 0.75, Img2ImgMode::kClassic, 16, 1};
  out.clear();
  available_model_default_parameters_to_json(p, out);
  EXPECT_EQ(out, R"({"width":1024,"height":768,"steps":30,"guidance":null,"scheduler":"euler\u001f",)"
                 R"("time_shift":3.0,"img2imgstrength":0.75,"img2img_mode":"Classic","bitdepth":16,"frames":1})");

  // With every optional member present, the nested parameters are an empty record, which is
  // written as `{}` and not dropped.
  m = {"p", "r", {"x", "y"}, 8, true, 2, AvailableModelDefaultParameters{}, std::vector<std::string>{"steps"},
       ModelArchitecture{{"text"}, {"image", "vidéo"}}};
  out.clear();
  available_model_to_json(m, out);
  // Characters outside ASCII pass through unescaped, so the accented letter in the output is the
  // same as in the input.
  EXPECT_EQ(out, R"({"pipeline":"p","reponame":"r","modelfiles":["x","y"],"bitdepth":8,)"
                 R"("supports_reference_images":true,"max_reference_images":2,"default_parameters":{},)"
                 R"("supported_parameters":["steps"],"architecture":{"input_modalities":["text"],)"
                 R"("output_modalities":["image","vidéo"]}})");
}

}  // namespace
}  // namespace qiro::core
