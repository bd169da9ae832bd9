// The cloud GPU offers: key order with the nine required keys, the three
// states of "pool", lists written even when empty, number kinds, enum
// shapes, the array forms, and a list failing as a whole.
#include "qiro/core/web_cloud_gpus.h"

#include <gtest/gtest.h>

#include <string>

#include "qiro/json/reader.h"

namespace qiro::core {
namespace {

// An offer with only the required keys, in declaration order.
constexpr std::string_view kRequired =
    R"({"id":"g1","name":"RTX 4090","manufacturer":"NVIDIA","memory":24,"secure":true,"community":false,)"
    R"("price":{"secure":0.69,"community":0.44},"nelCloudPrice":{"secure":0.8,"community":0.5},)"
    R"("maxCount":{"secure":8,"community":4}})";

// Replaces only the first match of `from` in kRequired, so `from` has to be long enough to pick
// the right spot: "secure" occurs four times, and "secure":true singles out the offer's own flag.
// A `from` that doesn't occur makes find return npos, and replace then throws std::out_of_range,
// so a mistyped fragment stops the test instead of quietly testing the unedited offer.
std::string with(std::string_view from, std::string_view to) {
  std::string s(kRequired);
  s.replace(s.find(from), from.size(), to);
  return s;
}

// Folds both results into one string so a single table can hold successes and failures. A success
// is compared as rewritten text, which pins key order and number spelling as well as values: a
// price read as 1 has to come back as 1.0.
std::string outcome(std::string_view text) {
  auto g = cloud_gpu_from_json(text);
  return g ? cloud_gpu_to_json(*g) : "error: " + g.error().to_string();
}

// The columns in the expected errors are positions in the edited kRequired, so changing that
// constant moves them. For example, the value of "memory" starts at column 63; replacing 24 with
// the four characters "24" in quotes puts the end of the wrong token at column 66, the one
// reported.
TEST(WebCloudGpus, OfferReadsAndWritesBack) {
  const std::string required(kRequired);
  struct Case {
    // Owned strings, because with() returns temporaries; a string_view here would dangle as soon
    // as the table was built.
    std::string input;
    std::string outcome;  // the offer written back, or "error: " and the message
  } cases[] = {
      {required, required},
      // Keys in any order, unknown keys skipped, optional nulls absent;
      // whole-number prices read as floats.
      {R"({"maxCount":[8,4],"nelCloudPrice":[0.8,0.5,null],"price":{"community":0.44,"secure":0.69},)"
       R"("extra":{"a":[1,2]},"community":false,"secure":true,"memory":24,"manufacturer":{"NVIDIA":null},)"
       R"("name":"RTX 4090","id":"g1","minRam":null,"availability":null,"dataCenters":null})",
       required},
      // "pool" null is kept as null, in third place.
      {with(R"("manufacturer")", R"("pool":null,"manufacturer")"),
       with(R"("manufacturer")", R"("pool":null,"manufacturer")")},
      {with(R"("id":"g1",)", R"("pool":"p1","id":"g1",)"), with(R"("manufacturer")", R"("pool":"p1","manufacturer")")},
      // Every optional key, written in declaration order; an empty list stays.
      {with(R"("maxCount")", R"("cudaVersions":[["12.1",true],{"available":false,"version":"11.8"}],)"
                             R"("dataCenters":[],"availability":{"LOW":null},"minRam":64,"minVcpuCount":16,)"
                             R"("maxCount")"),
       with(R"("community":4}})", R"("community":4},"minVcpuCount":16,"minRam":64,"availability":"LOW",)"
                                  R"("dataCenters":[],"cudaVersions":[{"version":"12.1","available":true},)"
                                  R"({"version":"11.8","available":false}]})")},
      {with(R"("maxCount")", R"("dataCenters":[{"id":"d1","name":"EU","availability":"HIGH"},["d2","US","NONE"]],)"
                             R"("maxCount")"),
       with(R"("community":4}})", R"("community":4},"dataCenters":[{"id":"d1","name":"EU","availability":"HIGH"},)"
                                  R"({"id":"d2","name":"US","availability":"NONE"}]})")},
      {R"({"id":"g","name":"n","manufacturer":"AMD","memory":1,"secure":false,"community":true,)"
       R"("price":{"secure":1,"community":2,"serverless":3},"nelCloudPrice":{"secure":1e0,"community":-0.0},)"
       R"("maxCount":{"secure":0,"community":-1}})",
       R"({"id":"g","name":"n","manufacturer":"AMD","memory":1,"secure":false,"community":true,)"
       R"("price":{"secure":1.0,"community":2.0,"serverless":3.0},"nelCloudPrice":{"secure":1.0,"community":-0.0},)"
       R"("maxCount":{"secure":0,"community":-1}})"},
      // A memory past the safe range is carried unchanged; the command, not
      // the record, refuses it.
      {with(R"("memory":24)", R"("memory":9007199254740992)"), with(R"("memory":24)", R"("memory":9007199254740992)")},
      // The array form, 15 values, null standing for absent and for a null pool.
      {R"(["g1","RTX 4090",null,"NVIDIA",24,true,false,[0.69,0.44,null],[0.8,0.5,null],[8,4],)"
       R"(null,null,null,null,null])",
       with(R"("manufacturer")", R"("pool":null,"manufacturer")")},
      {R"(["g1","RTX 4090",null,"NVIDIA",24,true,false,[0.69,0.44,null],[0.8,0.5,null],[8,4],)"
       R"(null,null,null,null])",
       "error: invalid length 14, expected struct CloudGpu with 15 elements at line 1 column 103"},
      // An array that ends before "pool" leaves it absent and fails at the
      // next field, counting "pool" as settled.
      {R"(["g1","RTX 4090"])", "error: invalid length 3, expected struct CloudGpu with 15 elements at line 1 column 17"},
      {R"(["g1","RTX 4090",null,"NVIDIA",24,true,false,[0.69,0.44,null],[0.8,0.5,null],[8,4],)"
       R"(null,null,null,null,null,1])",
       "error: trailing characters at line 1 column 109"},
      // "secure" of an offer is a truth value, unlike the prices' "secure".
      {R"({"secure":1.0,"community":2.0})",
       "error: invalid type: floating point `1.0`, expected a boolean at line 1 column 13"},
      {R"({"name":"n"})", "error: missing field `id` at line 1 column 12"},
      {"null", "error: invalid type: null, expected struct CloudGpu at line 1 column 4"},
      // Failures inside the offer and its parts.
      {with(R"("maxCount":{"secure":8,)", R"("maxCount":{"secure":1.5,)"),
       "error: invalid type: floating point `1.5`, expected i64 at line 1 column 209"},
      {with(R"("memory":24)", R"("memory":"24")"),
       "error: invalid type: string \"24\", expected i64 at line 1 column 66"},
      {with(R"("memory":24)", R"("memory":9223372036854775808)"),
       "error: invalid value: integer `9223372036854775808`, expected i64 at line 1 column 81"},
      {with("NVIDIA", "nvidia"),
       "error: unknown variant `nvidia`, expected one of `NVIDIA`, `AMD`, `UNKNOWN` at line 1 column 52"},
      {with(R"("maxCount")", R"("availability":{"LOW":1},"maxCount")"),
       "error: invalid type: integer `1`, expected unit at line 1 column 208"},
      {with(R"("maxCount")", R"("dataCenters":[{"id":"d1","name":"EU","availability":"SOME"}],"maxCount")"),
       "error: unknown variant `SOME`, expected one of `NONE`, `LOW`, `MEDIUM`, `HIGH` at line 1 column 244"},
      {with(R"("price":{"secure":0.69,"community":0.44})", R"("price":{"secure":0.69})"),
       "error: missing field `community` at line 1 column 120"},
      {with(R"("secure":true)", R"("secure":1)"), "error: invalid type: integer `1`, expected a boolean at line 1 column 75"},
      {with(R"("id":"g1")", R"("id":"g1","pool":null,"pool":"p")"), "error: duplicate field `pool` at line 1 column 29"},
      {with(R"("maxCount")", R"("cudaVersions":[["12.1"]],"maxCount")"),
       "error: invalid length 1, expected struct CloudGpuCudaVersion with 2 elements at line 1 column 209"},
  };
  // The input is printed on a mismatch because an error text and its column alone don't tell which
  // row failed.
  for (const auto& c : cases) EXPECT_EQ(outcome(c.input), c.outcome) << c.input;
}

// One bad offer discards the good ones before it. Columns run through the whole list text: the
// opening takes 9 characters, the first offer 223 and the comma 1, so the second offer starts at
// 234 and its 11 characters end at 244, where the missing name is reported.
TEST(WebCloudGpus, ListReadsWholeOrNotAtAll) {
  const std::string one(kRequired);
  struct Case {
    std::string input;
    std::string outcome;
  } cases[] = {
      {R"({"gpus":[]})", R"({"gpus":[]})"},
      {"[[]]", R"({"gpus":[]})"},
      {R"( {"gpus":[)" + one + "," + one + "]} ", R"({"gpus":[)" + one + "," + one + "]}"},
      {R"({"gpus":[)" + one + R"(,{"id":"g2"}]})", "error: missing field `name` at line 1 column 244"},
      {R"({"gpus":[)" + one + "," + with("NVIDIA", "INTEL") + "]}",
       "error: unknown variant `INTEL`, expected one of `NVIDIA`, `AMD`, `UNKNOWN` at line 1 column 284"},
      {R"({"gpus":null})", "error: invalid type: null, expected a sequence at line 1 column 12"},
      {"{}", "error: missing field `gpus` at line 1 column 2"},
      {"[]", "error: invalid length 0, expected struct AvailableCloudGpus with 1 element at line 1 column 2"},
      {R"({"gpus":[]} x)", "error: trailing characters at line 1 column 13"},
  };
  for (const auto& c : cases) {
    auto r = available_cloud_gpus_from_json(c.input);
    // An accepted list is written back in the object form, so the array input [[]] has to come out
    // with its "gpus" key.
    EXPECT_EQ(r ? available_cloud_gpus_to_json(*r) : "error: " + r.error().to_string(), c.outcome) << c.input;
  }
}

// Each part has a public reader of its own, which must refuse leftover input just as the full
// offer's reader does: in the data centre row the fourth element, at column 19, is one too many.
TEST(WebCloudGpus, PartsReadOnTheirOwn) {
  struct Case {
    // A label for the failure message, needed because the row keeps only the resulting error and
    // not the input.
    std::string what;
    // Filled by calling error() without first checking for success, so a row added here must use
    // input that fails.
    std::string got;
    std::string want;
  } cases[] = {
      {"nel price", cloud_gpu_nel_cloud_price_from_json(R"([1,2])").error().to_string(),
       "invalid length 2, expected struct CloudGpuNelCloudPrice with 3 elements at line 1 column 5"},
      {"data centre", cloud_gpu_data_center_from_json(R"(["d","n","MEDIUM",1])").error().to_string(),
       "trailing characters at line 1 column 19"},
      {"cuda version", cloud_gpu_cuda_version_from_json(R"({"version":"12","available":"yes"})").error().to_string(),
       "invalid type: string \"yes\", expected a boolean at line 1 column 33"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.what;

  // Keys arrive in the opposite order to the members, so the values 1.0 and 2.0 below show that
  // matching goes by key; the null "serverless" becomes an empty optional.
  auto price = cloud_gpu_nel_cloud_price_from_json(R"({"community":2,"secure":1,"serverless":null})");
  // ASSERT rather than EXPECT, since the next line dereferences the result and must not run if
  // reading failed.
  ASSERT_TRUE(price);
  EXPECT_EQ(*price, (CloudGpuNelCloudPrice{1.0, 2.0, std::nullopt}));
  auto dc = cloud_gpu_data_center_from_json(R"({"availability":{"MEDIUM":null},"name":"n","id":"d"})");
  ASSERT_TRUE(dc);
  EXPECT_EQ(*dc, (CloudGpuDataCenter{"d", "n", CloudGpuAvailability::kMedium}));
  // In the array form position decides the member: version first, then available.
  auto cuda = cloud_gpu_cuda_version_from_json(R"(["12.4",true])");
  ASSERT_TRUE(cuda);
  EXPECT_EQ(*cuda, (CloudGpuCudaVersion{"12.4", true}));
}

TEST(WebCloudGpus, WriterLeavesAbsentOutAndNullsNonFinite) {
  // secure and community of the offer are left unset, and the expected text counts on both
  // defaulting to false.
  CloudGpu g;
  g.id = "g\"1";
  // Two of these letters take two bytes each in UTF-8, and reported columns count bytes: the null
  // price further down ends at byte 141, though it is only the 139th character.
  g.name = "Ünï";
  // Assigning an empty inner optional fills the outer one, which means "present but null".
  // Assigning std::nullopt would empty the outer one and drop the key.
  g.pool = std::optional<std::string>();  // null
  g.manufacturer = CloudGpuManufacturer::kUnknown;
  g.memory = -3;
  // NaN and infinity have no JSON spelling, so both become null, even the optional third price.
  // That differs from the nullopt below, which leaves its key out altogether.
  g.price = {std::numeric_limits<double>::quiet_NaN(), 600, std::numeric_limits<double>::infinity()};
  g.nel_cloud_price = {0.1, 0.2, std::nullopt};
  g.max_count = {1, 2};
  // Creates a present but empty list, written as []; a disengaged optional would omit the key.
  g.cuda_versions.emplace();
  // The list holds its own copy of g, so the resets further down don't change what the debug check
  // at the end sees.
  AvailableCloudGpus list{{g}};
  const std::string want =
      R"({"gpus":[{"id":"g\"1","name":"Ünï","pool":null,"manufacturer":"UNKNOWN","memory":-3,"secure":false,)"
      R"("community":false,"price":{"secure":null,"community":600.0,"serverless":null},)"
      R"("nelCloudPrice":{"secure":0.1,"community":0.2},"maxCount":{"secure":1,"community":2},"cudaVersions":[]}]})";
  EXPECT_EQ(available_cloud_gpus_to_json(list), want);
  EXPECT_EQ(available_cloud_gpus_to_json({}), R"({"gpus":[]})");
  // A NaN price written as null does not read back as a required price.
  EXPECT_EQ(available_cloud_gpus_from_json(want).error().to_string(),
            "invalid type: null, expected f64 at line 1 column 141");

  // The parsed-value form holds the same keys and values as the text.
  EXPECT_EQ(available_cloud_gpus_to_value(list), json::parse(want).value());
  // Clears the outer optional, turning the null pool into an absent one; the key must now vanish
  // instead of being written as null.
  g.pool.reset();
  g.cuda_versions.reset();
  auto absent = available_cloud_gpus_to_value({{g}});
  // Searches for the bare word, which works because no other key or value in this offer contains
  // it.
  EXPECT_EQ(json::to_text(absent).find("pool"), std::string::npos);
  EXPECT_EQ(json::to_text(absent).find("cudaVersions"), std::string::npos);

  // Only the beginning is compared, up to the manufacturer, so the layout of later members isn't
  // pinned here. Some(None) is how the debug text keeps a null pool apart from an absent one.
  EXPECT_TRUE(available_cloud_gpus_debug(list).starts_with(
      R"(AvailableCloudGpus { gpus: [CloudGpu { id: "g\"1", name: "Ünï", pool: Some(None), manufacturer: UNKNOWN, )"))
      << available_cloud_gpus_debug(list);
}

}  // namespace
}  // namespace qiro::core
