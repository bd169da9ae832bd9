/*
 * Pins the exact JSON contract of the render record: key order, value forms, accepted variations
 * and the precise wording of refusals. Records go out as text or as a parsed value, and come back
 * through a direct text reader, a reader over a parsed value, or a metadata reader built on the
 * latter. The readers differ on purpose in places, such as duplicate keys, which bad field is
 * reported first and whether an error carries a position, so similar inputs appear in several
 * tests with different expected results. Fixed cases cover the edges, and seeded random records
 * then check that writing and reading are inverse.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <random>

#include "qiro/core/render_model.h"
#include "qiro/json/reader.h"

namespace qiro::core {
namespace {

// Every key is written even when its value is null, so this text doubles as the list of keys in
// record order. Status and img2imgstrength are the two that are not null, because the record has
// no empty state for them. Counting from 0, img2imgstrength is at index 14, which the array tests
// below rely on.
constexpr std::string_view kAllNullQueued =
    R"({"id":null,"status":"QUEUED","notes":null,"created":null,"started":null,"finished":null,)"
    R"("pos":null,"neg":null,"seed":null,"width":null,"height":null,"steps":null,"guidance":null,)"
    R"("img2img":null,"img2imgstrength":0.5,"img2img_mode":null,"img2img2":null,)"
    R"("img2img2strength":null,"img2img2_mode":null,"filename":null,"step":null,"reponame":null,)"
    R"("repofiles":null,"pipeline_repo":null,"pipeline_name":null,"loras":null,"bitdepth":null,)"
    R"("eta":null,"pipeline":null,"mean":null,"stdev":null,"step_blend_factor":null,)"
    R"("step_blend_count":null,"time_shift":null,"implicit_steps":null,"scheduler":null,)"
    R"("step_noise":null,"start_noise":null,"noise_divergence":null,"json_data":null,"frames":null})";

// Gives the record that a reader should produce from an object holding nothing but
// img2imgstrength: status is the empty string and the optional fields are unset. The strength is a
// parameter because it is the one key an object cannot leave out.
RenderModelV3 minimal(double strength = 0.5) {
  RenderModelV3 r;
  r.img2imgstrength = strength;
  return r;
}

// The same JSON read both ways: as a parsed value and as text.
json::Result<RenderModelV3> from_value_text(std::string_view text) {
  // Only well-formed JSON belongs here, since the parsed value is dereferenced straight after the
  // check. Texts with syntax errors are tested through the text reader or the metadata reader
  // instead.
  auto v = json::parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  return render_model_v3_from_value(*v);
}

TEST(RenderJson, WritesAllFortyOneKeysInOrder) {
  RenderModelV3 r = minimal();
  r.status = "QUEUED";
  EXPECT_EQ(render_model_v3_to_json(r), kAllNullQueued);
  EXPECT_EQ(*render_model_v3_from_json_text(kAllNullQueued), r);
  EXPECT_EQ(*render_model_v3_from_value(*json::parse(kAllNullQueued)), r);
  // The lookup by key must agree with the position in the descriptor. A key that is not found
  // yields 41, one past the last index, so adding a field changes the expected number below as
  // well as the array lengths in later tests.
  for (size_t i = 0; i < kRenderModelV3Fields; ++i) {
    EXPECT_EQ(render_model_v3_field_index(json::RecordInfo<RenderModelV3>::desc().fields[i].key), i);
  }
  // Lookup is case sensitive, so "Width" is unknown although "width" exists. "prompt" is no field
  // of the record either; only the metadata reader gives it a meaning.
  EXPECT_EQ(render_model_v3_field_index("Width"), 41u);
  EXPECT_EQ(render_model_v3_field_index("prompt"), 41u);
}

TEST(RenderJson, WritesValuesInTheirForms) {
  // JSON has no infinity or NaN, so such numbers are written as null. Here that hits
  // img2imgstrength, eta and one lora strength.
  RenderModelV3 r = minimal(std::numeric_limits<double>::infinity());
  r.id = "7";
  r.status = "a\"b\n";
  // A space in place of the T and a non-UTC offset are both accepted on input. Output is
  // normalised to UTC, so 10:00 at +02:00 is written as 08:00Z, and the half second on the next
  // line comes out as three digits, .500.
  r.created = *json::parse_rfc3339("2024-05-01 10:00:00+02:00");
  r.started = *json::parse_rfc3339("2024-05-01T08:00:00.5Z");
  r.seed = UINT64_MAX;
  r.guidance = 7;
  r.img2img_mode = Img2ImgModeV1::kGuide;
  // An empty list is distinct from an unset one: this must be written as [] and not as null.
  r.repofiles = std::vector<std::string>{};
  // The strength is a 32-bit float and must be written with the shortest digits for that width,
  // 0.8. Widening it to double first would print something like 0.800000011920929.
  r.loras = std::vector<LoraRepo>{{"a/b", {"x.safetensors"}, 0.8f}, {"LOCAL", {}, NAN}};
  r.bitdepth = 255;
  r.eta = NAN;
  r.step_blend_count = -3;
  r.step_noise = NoiseTypeV1::kStudentT;
  std::string text = render_model_v3_to_json(r);
  // Fragments that span several keys also pin that those keys are neighbours, so a field inserted
  // between them fails here too.
  for (std::string_view part : {
           R"("id":"7","status":"a\"b\n")",
           R"("created":"2024-05-01T08:00:00Z","started":"2024-05-01T08:00:00.500Z")",
           R"("seed":18446744073709551615,)",
           R"("guidance":7.0,)",
           R"("img2imgstrength":null,"img2img_mode":"Guide",)",
           R"("repofiles":[],)",
           R"("loras":[{"repo":"a/b","files":["x.safetensors"],"strength":0.8},{"repo":"LOCAL","files":[],"strength":null}],"bitdepth":255,"eta":null,)",
           R"("step_blend_count":-3,)",
           R"("step_noise":"StudentT",)",
       }) {
    EXPECT_NE(text.find(part), std::string::npos) << part << "\n" << text;
  }
  // This record cannot be read back. The infinite strength became null, which a required f64
  // refuses, while the null eta would be fine because that field is optional. The null lora
  // strength would be refused as f32, but img2imgstrength comes earlier in the text and is the one
  // reported.
  auto back = render_model_v3_from_json_text(text);
  ASSERT_FALSE(back.has_value());
  EXPECT_EQ(back.error().message, "invalid type: null, expected f64");
  EXPECT_EQ(back.error().line, 1u);

  // The value form lists the members in byte order of their keys.
  std::string sorted = json::to_text(render_model_v3_to_value(minimal()));
  // In the record, created comes long before bitdepth, so this comparison is the one that tells
  // sorted order from record order. The next pair stands in the same order both ways.
  EXPECT_LT(sorted.find("\"bitdepth\""), sorted.find("\"created\""));
  EXPECT_LT(sorted.find("\"id\""), sorted.find("\"img2img\""));
}

TEST(RenderJson, ReadsMinimalAndArrayForms) {
  auto r = from_value_text(R"({"img2imgstrength": 0.5})");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, minimal());
  // An integer is accepted where a double is expected; the reverse, 512.0 for a width, is refused
  // in the table of refusals below.
  EXPECT_EQ(from_value_text(R"({"img2imgstrength": 1})")->img2imgstrength, 1.0);
  // Unknown keys are skipped silently, and "Seed" counts as unknown because of its capital, so
  // seed stays unset.
  EXPECT_EQ(from_value_text(R"({"Seed": 7, "prompt": "x", "img2imgstrength": 0})")->seed, std::nullopt);

  // Builds the positional form: null for id, an empty status, then indexes 2 to 40, with the
  // strength at index 14. That makes exactly 41 elements, the only length the readers accept.
  std::string arr = "[null,\"\"";
  for (int i = 2; i < 41; ++i) arr += i == 14 ? ",0.5" : ",null";
  arr += "]";
  EXPECT_EQ(*render_model_v3_from_json_text(arr), minimal());
  EXPECT_EQ(*from_value_text(arr), minimal());

  // A lora may be an object or an array in the order repo, files, strength, and both forms may be
  // mixed in one list.
  auto lora = from_value_text(
      R"({"img2imgstrength": 0, "loras": [{"repo": "a/b", "files": [], "strength": 1}, ["c", ["x"], 0.5]], "repofiles": []})");
  ASSERT_TRUE(lora.has_value()) << lora.error().to_string();
  EXPECT_EQ(*lora->loras, (std::vector<LoraRepo>{{"a/b", {}, 1.0f}, {"c", {"x"}, 0.5f}}));
  EXPECT_EQ(lora->repofiles, std::vector<std::string>{});

  // An enum value may be a plain string or an object whose single key is the variant and whose
  // value is null, with whitespace allowed anywhere between tokens.
  auto enums = render_model_v3_from_json_text(
      R"({"img2imgstrength": 0, "step_noise": { "StudentT" : null } , "start_noise": "Student", "img2img_mode": null})");
  ASSERT_TRUE(enums.has_value()) << enums.error().to_string();
  EXPECT_EQ(enums->step_noise, NoiseTypeV1::kStudentT);
  EXPECT_EQ(enums->start_noise, NoiseTypeV1::kStudent);
  EXPECT_EQ(enums->img2img_mode, std::nullopt);
}

// Failures that read the same from a parsed value and from text (the text
// adds a position, checked in the next table).
TEST(RenderJson, RefusalsFromAParsedValue) {
  // Errors here have no position. Members are visited in byte order of their keys, so with bad
  // width and height it is height, "b", that is reported. Integers are judged by how they parsed:
  // 2^64 no longer fits an unsigned 64-bit integer and arrives as a float, a wrong type, whereas
  // 2^63 still fits and is a wrong value for i64. For short arrays the reported length need not be
  // the real one: ["7"] gives 2, passing over index 1, status, whose absence also yields an empty
  // string in the object form.
  const std::pair<std::string, std::string> cases[] = {
      {"{}", "missing field `img2imgstrength`"},
      {R"({"status": "QUEUED"})", "missing field `img2imgstrength`"},
      {R"({"img2imgstrength": null})", "invalid type: null, expected f64"},
      {R"({"img2imgstrength": "0.5"})", "invalid type: string \"0.5\", expected f64"},
      {R"({"status": null, "img2imgstrength": 1})", "invalid type: null, expected a string"},
      {R"({"width": 1.0, "img2imgstrength": 1})", "invalid type: floating point `1.0`, expected usize"},
      {R"({"width": 512.0, "img2imgstrength": 1})", "invalid type: floating point `512.0`, expected usize"},
      {R"({"width": -1, "img2imgstrength": 1})", "invalid value: integer `-1`, expected usize"},
      {R"({"seed": -1, "img2imgstrength": 1})", "invalid value: integer `-1`, expected u64"},
      {R"({"seed": 18446744073709551616, "img2imgstrength": 1})",
       "invalid type: floating point `1.8446744073709552e19`, expected u64"},
      {R"({"bitdepth": 256, "img2imgstrength": 1})", "invalid value: integer `256`, expected u8"},
      {R"({"bitdepth": -1, "img2imgstrength": 1})", "invalid value: integer `-1`, expected u8"},
      {R"({"step_blend_count": 9223372036854775808, "img2imgstrength": 1})",
       "invalid value: integer `9223372036854775808`, expected i64"},
      {R"({"guidance": 1e20, "eta": true, "img2imgstrength": 1})", "invalid type: boolean `true`, expected f64"},
      {R"({"width": "a", "height": "b", "img2imgstrength": 1})",
       "invalid type: string \"b\", expected usize"},
      {R"({"step_noise": "gaussian", "img2imgstrength": 1})",
       "unknown variant `gaussian`, expected one of `Gaussian`, `Student`, `StudentT`"},
      {R"({"img2img_mode": "classic", "img2imgstrength": 1})",
       "unknown variant `classic`, expected one of `Classic`, `Unsampling`, `Guide`"},
      {R"({"step_noise": {"Gaussian": 1}, "img2imgstrength": 1})", "invalid type: integer `1`, expected unit"},
      {R"({"step_noise": 5, "img2imgstrength": 1})", "invalid type: integer `5`, expected string or map"},
      {R"({"step_noise": {}, "img2imgstrength": 1})", "invalid value: map, expected map with a single key"},
      {R"({"step_noise": {"Gaussian": null, "Student": null}, "img2imgstrength": 1})",
       "invalid value: map, expected map with a single key"},
      {R"({"created": 5, "img2imgstrength": 1})",
       "invalid type: integer `5`, expected an RFC 3339 formatted date and time string"},
      {R"({"created": "2024-05-01", "img2imgstrength": 1})", "premature end of input"},
      {R"({"json_data": {"a": 1}, "img2imgstrength": 1})", "invalid type: map, expected a string"},
      {R"({"repofiles": ["a", null], "img2imgstrength": 1})", "invalid type: null, expected a string"},
      {R"({"repofiles": "a", "img2imgstrength": 1})", "invalid type: string \"a\", expected a sequence"},
      {R"({"loras": [null], "img2imgstrength": 1})", "invalid type: null, expected struct LoraRepo"},
      {R"({"loras": [{"repo": "a/b", "files": ["x"]}], "img2imgstrength": 1})", "missing field `strength`"},
      {R"({"loras": [{"files": [], "strength": 1}], "img2imgstrength": 1})", "missing field `repo`"},
      {R"({"loras": [{"repo": "a", "files": null, "strength": 1}], "img2imgstrength": 1})",
       "invalid type: null, expected a sequence"},
      {R"({"loras": [{"repo": "a", "files": [], "strength": null}], "img2imgstrength": 1})",
       "invalid type: null, expected f32"},
      {R"({"loras": [["a/b", []]], "img2imgstrength": 1})",
       "invalid length 2, expected struct LoraRepo with 3 elements"},
      {R"({"loras": [["a/b", [], 1, 2]], "img2imgstrength": 1})",
       "invalid length 4, expected fewer elements in array"},
      {"[]", "invalid length 0, expected struct RenderModelV3 with 41 elements"},
      {R"(["7"])", "invalid length 2, expected struct RenderModelV3 with 41 elements"},
      {R"(["7", "Q", null])", "invalid length 3, expected struct RenderModelV3 with 41 elements"},
      {R"("x")", "invalid type: string \"x\", expected struct RenderModelV3"},
      {"null", "invalid type: null, expected struct RenderModelV3"},
  };
  for (const auto& [text, message] : cases) {
    auto r = from_value_text(text);
    ASSERT_FALSE(r.has_value()) << text;
    EXPECT_EQ(r.error().to_string(), message) << text;
  }
  std::string arr42 = "[null,\"\"";
  for (int i = 2; i < 42; ++i) arr42 += i == 14 ? ",0.5" : ",null";
  arr42 += "]";
  EXPECT_EQ(from_value_text(arr42).error().to_string(), "invalid length 42, expected fewer elements in array");
  // Each cut removes the six characters of ",null]" and puts the bracket back, taking 42 elements
  // to 41 and then to 40.
  std::string arr40 = arr42.substr(0, arr42.size() - 6) + "]";
  arr40 = arr40.substr(0, arr40.size() - 6) + "]";
  EXPECT_EQ(from_value_text(arr40).error().to_string(),
            "invalid length 40, expected struct RenderModelV3 with 41 elements");
}

TEST(RenderJson, RefusalsFromTextCarryPositions) {
  // The text reader works in document order, so with bad width and height it stops at width, "a".
  // A second id is refused even though the first was null. Columns count from 1 and point at the
  // last character consumed or the offending one: 1.0 on the second line occupies columns 12 to 14
  // and is reported at 14. Empty input gives column 0. Some cases omit img2imgstrength, which
  // shows that a bad value is reported before a missing field.
  const std::pair<std::string, std::string> cases[] = {
      {R"({"id": null, "id": "7", "img2imgstrength": 0})", "duplicate field `id` at line 1 column 17"},
      {R"({"seed": null, "seed": 7, "img2imgstrength": 0})", "duplicate field `seed` at line 1 column 21"},
      {R"({"width": "a", "height": "b", "img2imgstrength": 1})",
       "invalid type: string \"a\", expected usize at line 1 column 13"},
      {"{\n  \"width\": 1.0,\n  \"img2imgstrength\": 1\n}",
       "invalid type: floating point `1.0`, expected usize at line 2 column 14"},
      {R"({"img2imgstrength": 0.5} x)", "trailing characters at line 1 column 26"},
      {R"({"img2imgstrength": 0.5)", "EOF while parsing an object at line 1 column 23"},
      {R"({"img2imgstrength": 0.5, "x": [[[1,]]]})", "trailing comma at line 1 column 36"},
      {R"({"step_noise": 5, "img2imgstrength": 1})", "expected value at line 1 column 16"},
      {R"({"step_noise": {}, "img2imgstrength": 1})", "expected value at line 1 column 17"},
      {R"({"step_noise": {"Gaussian": null, "Student": null}})", "expected value at line 1 column 33"},
      {R"({"step_noise": {"gaussian": null}})",
       "unknown variant `gaussian`, expected one of `Gaussian`, `Student`, `StudentT` at line 1 column 26"},
      {R"({"step_noise": {"Gaussian": 1}})", "invalid type: integer `1`, expected unit at line 1 column 29"},
      {R"({"step_noise": {"Gaussian" null}})", "expected `:` at line 1 column 28"},
      {R"({"step_noise": {1: null}})", "key must be a string at line 1 column 17"},
      {"[]", "invalid length 0, expected struct RenderModelV3 with 41 elements at line 1 column 2"},
      {R"(["7"])", "invalid length 2, expected struct RenderModelV3 with 41 elements at line 1 column 5"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {"null", "invalid type: null, expected struct RenderModelV3 at line 1 column 4"},
      {"\"x\"", "invalid type: string \"x\", expected struct RenderModelV3 at line 1 column 3"},
  };
  for (const auto& [text, message] : cases) {
    auto r = render_model_v3_from_json_text(text);
    ASSERT_FALSE(r.has_value()) << text;
    EXPECT_EQ(r.error().to_string(), message) << text;
  }
  // The 41 elements are left without a closing bracket so that each line below can end them
  // differently. An extra element is "trailing characters" here, where the parsed-value reader
  // counts the whole array and says "invalid length 42".
  std::string arr = "[null,\"\"";
  for (int i = 2; i < 41; ++i) arr += i == 14 ? ",0.5" : ",null";
  EXPECT_EQ(render_model_v3_from_json_text(arr + ",null]").error().message, "trailing characters");
  EXPECT_EQ(render_model_v3_from_json_text(arr + ",]").error().message, "trailing comma");
  EXPECT_EQ(render_model_v3_from_json_text(arr).error().message, "EOF while parsing a list");
  // A key outside the table may hold anything well formed, however deep.
  std::string deep = R"({"x": )" + std::string(300, '[') + std::string(300, ']') + R"(, "img2imgstrength": 1})";
  EXPECT_TRUE(render_model_v3_from_json_text(deep).has_value());
  // Known keys count against the nesting limit.
  std::string nested = std::string(126, '[') + "{\"img2imgstrength\": 1, \"repofiles\": []}" + std::string(126, ']');
  // The record reader starts at a record, so the 126 outer arrays are entered by hand first. The
  // record object and its repofiles list would then be levels 127 and 128, and the limit is hit
  // within them.
  json::TextReader reader(nested);
  for (int i = 0; i < 126; ++i) {
    reader.peek();
    reader.bump();
    ASSERT_TRUE(reader.enter().has_value());
  }
  std::string scratch;
  EXPECT_EQ(render_model_v3_read(reader, scratch).error().message, "recursion limit exceeded");
}

// Metadata is more lenient than a stored record. An absent pipeline becomes an empty string while
// an explicit null stays unset, and prompt fills pos only when the pos key is absent, so a null
// pos still wins over it.
TEST(RenderJson, MetadataReadsThroughAParsedValue) {
  RenderModelV3 want = minimal();
  want.pipeline = "";
  EXPECT_EQ(*render_from_metadata_json(R"({"img2imgstrength": 0.5})"), want);
  EXPECT_EQ(render_from_metadata_json(R"({"prompt": "a cat", "img2imgstrength": 1})")->pos, "a cat");
  EXPECT_EQ(render_from_metadata_json(R"({"prompt": "a cat", "pos": null, "img2imgstrength": 1})")->pos,
            std::nullopt);
  EXPECT_EQ(render_from_metadata_json(R"({"pipeline": null, "img2imgstrength": 1})")->pipeline, std::nullopt);
  // Parsing to a value first keeps the last of two equal keys, giving 0.7, where the text reader
  // refuses the duplicate.
  EXPECT_EQ(render_from_metadata_json(R"({"img2imgstrength": 0.1, "img2imgstrength": 0.7})")->img2imgstrength,
            0.7);
  EXPECT_EQ(render_model_v3_from_json_text(R"({"img2imgstrength": 0.1, "img2imgstrength": 0.7})").error().message,
            "duplicate field `img2imgstrength`");
  // Both fields are bad, and the order of visiting decides the message: bitdepth sorts before
  // width in the parsed value, while the text reader meets width first.
  EXPECT_EQ(render_from_metadata_json(R"({"width": -1, "bitdepth": 300, "img2imgstrength": 1})").error().message,
            "invalid value: integer `300`, expected u8");
  EXPECT_EQ(render_model_v3_from_json_text(R"({"width": -1, "bitdepth": 300, "img2imgstrength": 1})")
                .error()
                .message,
            "invalid value: integer `-1`, expected usize");
  // For a syntax error the position is part of the message itself here, unlike the text reader,
  // whose message leaves it out.
  EXPECT_EQ(render_from_metadata_json("{\"img2imgstrength\": 1").error().message,
            "EOF while parsing an object at line 1 column 21");
  // A bare null is treated like an object without keys, so it lacks the required field instead of
  // having the wrong type. The array form still works by position, which is why 1 is refused as
  // the id string.
  EXPECT_EQ(render_from_metadata_json("null").error().message, "missing field `img2imgstrength`");
  EXPECT_EQ(render_from_metadata_json("[1]").error().message,
            "invalid type: integer `1`, expected a string");
}

// Sets each optional field it covers about two times in three. Fields without a line here, such as
// neg and height, stay unset, so a new field needs its own line to be tested with a value. Adding
// or moving a draw shifts the random sequence and changes the records that follow.
RenderModelV3 random_record(std::mt19937_64& rng) {
  auto coin = [&] { return rng() % 3 != 0; };
  auto text = [&] {
    std::string s;
    size_t n = rng() % 8;
    for (size_t i = 0; i < n; ++i) {
      // The pieces cover what a string writer must escape, quote, backslash, newline and another
      // control character, plus two-byte and four-byte UTF-8.
      const char* pieces[] = {"a", "\"", "\\", "\n", "\x01", "\xc3\xa9", "\xf0\x9f\x98\x80", " "};
      s += pieces[rng() % 8];
    }
    return s;
  };
  auto f64 = [&] {
    // Random bits reach very small and very large doubles, not just round ones. Infinities and NaN
    // are replaced because they are written as null and could not come back.
    double d = std::bit_cast<double>(rng());
    return std::isfinite(d) ? d : 0.25;
  };
  auto date = [&] {
    return DateTime{static_cast<int64_t>(rng() % 400000000000) - 62135596800,
                    static_cast<uint32_t>(rng() % 4 == 0 ? 0 : rng() % 1000000000)};
  };
  RenderModelV3 r;
  r.status = text();
  r.img2imgstrength = f64();
  if (coin()) r.id = text();
  if (coin()) r.notes = text();
  if (coin()) r.created = date();
  if (coin()) r.started = date();
  if (coin()) r.finished = date();
  if (coin()) r.pos = text();
  if (coin()) r.seed = rng();
  if (coin()) r.width = rng();
  if (coin()) r.guidance = f64();
  if (coin()) r.img2img_mode = static_cast<Img2ImgModeV1>(rng() % 3);
  if (coin()) r.step = rng() % 100;
  if (coin()) {
    std::vector<std::string> files;
    for (size_t i = rng() % 3; i > 0; --i) files.push_back(text());
    r.repofiles = files;
  }
  if (coin()) {
    std::vector<LoraRepo> loras;
    for (size_t i = rng() % 3; i > 0; --i) {
      float s = std::bit_cast<float>(static_cast<uint32_t>(rng()));
      loras.push_back({text(), {text()}, std::isfinite(s) ? s : 1.5f});
    }
    r.loras = loras;
  }
  if (coin()) r.bitdepth = static_cast<uint8_t>(rng());
  if (coin()) r.step_blend_count = static_cast<int64_t>(rng());
  if (coin()) r.noise_divergence = static_cast<int64_t>(rng());
  if (coin()) r.start_noise = static_cast<NoiseTypeV1>(rng() % 3);
  if (coin()) r.json_data = text();
  if (coin()) r.frames = rng();
  return r;
}

TEST(RenderJson, RandomRecordsRoundTripThroughTextAndValue) {
  // The fixed seed makes each run produce the same 300 records, so a failure can be repeated.
  std::mt19937_64 rng(11);
  std::vector<RenderModelV3> all;
  for (int i = 0; i < 300; ++i) {
    RenderModelV3 r = random_record(rng);
    std::string text = render_model_v3_to_json(r);
    auto back = render_model_v3_from_json_text(text);
    ASSERT_TRUE(back.has_value()) << text << "\n" << back.error().to_string();
    // Equality covers floats too, so the writer must emit enough digits to restore each number
    // exactly.
    EXPECT_EQ(*back, r) << text;
    EXPECT_EQ(*render_model_v3_from_value(render_model_v3_to_value(r)), r) << text;
    all.push_back(r);
  }
  auto list = json::parse(render_models_to_json(all));
  ASSERT_TRUE(list.has_value());
  ASSERT_EQ(list->as_array()->size(), all.size());
  // Checks one element from the middle of the list, which shows that records keep their order and
  // that a list element reads like a single record.
  EXPECT_EQ(*render_model_v3_from_value((*list->as_array())[17]), all[17]);
}

// Optional fields print as Some(...) or None, while status and img2imgstrength print bare. The
// lora strength 0.1f must print as 0.1, without the digits that widening to double would add.
TEST(RenderJson, DebugFormNamesEveryField) {
  RenderModelV3 r = minimal();
  r.id = "7";
  r.step_noise = NoiseTypeV1::kStudent;
  r.loras = std::vector<LoraRepo>{{"a", {"f"}, 0.1f}};
  std::string d = render_model_v3_debug(r);
  EXPECT_TRUE(d.starts_with("RenderModelV3 { id: Some(\"7\"), status: \"\", notes: None,")) << d;
  EXPECT_NE(d.find("img2imgstrength: 0.5,"), std::string::npos);
  EXPECT_NE(d.find("loras: Some([LoraRepo { repo: \"a\", files: [\"f\"], strength: 0.1 }])"), std::string::npos);
  EXPECT_NE(d.find("step_noise: Some(Student)"), std::string::npos);
  EXPECT_TRUE(d.ends_with("frames: None }"));
}

}  // namespace
}  // namespace qiro::core
