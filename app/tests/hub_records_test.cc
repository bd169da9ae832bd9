// The model information record and the search records: keys, aliases,
// duplicates, missing fields, value rules and the written forms.
#include <gtest/gtest.h>

#include "huggingface/model_details.h"
#include "huggingface/search.h"

namespace qiro::app {
namespace {

// Reads and writes in one step. A read failure comes back as text, so a failed comparison shows
// the reader's message.
std::string roundtrip(std::string_view text) {
  auto d = read_hub_model_details(text);
  if (!d) return "error: " + d.error().message;
  return write_hub_model_details(*d);
}

// The written form has a fixed key order and spells out absent fields as null, so this text also
// pins the order of the fields.
const std::string kOnlyId =
    R"({"_id":null,"model_id":null,"id":"a/b","author":null,"sha":null,"created_at":null,"last_modified":null,)"
    R"("private":null,"disabled":null,"downloads":null,"downloads_all_time":null,"gated":null,"gguf":null,)"
    R"("inference":null,"likes":null,"library_name":null,"tags":null,"pipeline_tag":null,"mask_token":null,)"
    R"("card_data":null,"widget_data":null,"model_index":null,"config":null,"transformers_info":null,)"
    R"("trending_score":null,"siblings":null,"spaces":null,"safetensors":null})";

TEST(HubModelDetails, OnlyIdWritesAll28Keys) {
  EXPECT_EQ(roundtrip(R"( {"id":"a/b"} )"), kOnlyId);
  // The result is the zero-based place in the written order: _id is 0, so created_at is 5 and
  // model_index is 21. An alias gives the same place as its field name, and case matters.
  EXPECT_EQ(hub_model_details_field("createdAt"), 5u);
  EXPECT_EQ(hub_model_details_field("model-index"), 21u);
  EXPECT_EQ(hub_model_details_field("Id"), std::nullopt);
}

TEST(HubModelDetails, AliasesAreWrittenUnderFieldNames) {
  // Unknown keys are skipped whatever they hold, and may even repeat. The card drops its unknown k
  // and is written as an empty object, whereas widget_data is free JSON that keeps its content
  // with sorted keys.
  auto got = roundtrip(
      R"({"id":"x","modelId":"m","lastModified":"2024","cardData":{"k":[1]},"widgetData":[{"b":1,"a":2}],)"
      R"("model-index":{"r":null},"transformersInfo":{},"trendingScore":-3,"downloadsAllTime":7,"createdAt":"t",)"
      R"("unknown":{"deep":[1,2,{"x":null}]},"unknown":5})");
  EXPECT_EQ(got,
            R"({"_id":null,"model_id":"m","id":"x","author":null,"sha":null,"created_at":"t","last_modified":"2024",)"
            R"("private":null,"disabled":null,"downloads":null,"downloads_all_time":7,"gated":null,"gguf":null,)"
            R"("inference":null,"likes":null,"library_name":null,"tags":null,"pipeline_tag":null,"mask_token":null,)"
            R"("card_data":{},"widget_data":[{"a":2,"b":1}],"model_index":{"r":null},"config":null,)"
            R"("transformers_info":{},"trending_score":-3,"siblings":null,"spaces":null,"safetensors":null})");
}

// Duplicates are found by field, not by spelling, so created_at and createdAt clash. An unknown
// key's value must still be valid JSON. Records can also come as arrays in field order: two
// elements are too few for the 28 of the main record, and an element beyond the last field, as in
// the four-element lfs with its three fields, ends as trailing characters.
TEST(HubModelDetails, ReadFailures) {
  struct Case {
    std::string_view text;
    std::string message;  // start of the reader's message
  } cases[] = {
      {"{}", "missing field `id`"},
      {R"({"ID":"x","Id":"y"})", "missing field `id`"},
      {R"({"id":null})", "invalid type: null, expected a string"},
      {R"({"id":"x","id":"y"})", "duplicate field `id`"},
      {R"({"id":"x","created_at":"a","createdAt":"b"})", "duplicate field `created_at`"},
      {R"({"id":"x","model-index":{},"model_index":{}})", "duplicate field `model_index`"},
      {R"({"id":"x","gated":"false"})", "invalid value"},
      {R"({"id":"x","gated":true})", "expected false"},
      {R"({"id":"x","gated":1})", "invalid type: integer `1`, expected a string \"auto\", \"manual\", or boolean false"},
      {R"({"id":"x","inference":"Warm"})", "unknown variant `Warm`, expected one of `warm`, `cold`, `frozen`"},
      {R"({"id":"x","model-index":[]})", "invalid type: sequence, expected a map"},
      {R"({"id":"x","downloads_all_time":2147483648})", "invalid value: integer `2147483648`, expected i32"},
      {R"({"id":"x","likes":3.0})", "invalid type: floating point `3.0`, expected i32"},
      {R"({"id":"x","siblings":[{"rfilename":"a","lfs":{"size":1,"pointer_size":2}}]})", "missing field `sha256`"},
      {R"({"id":"x","siblings":[null]})", "invalid type: null, expected struct HubRepoFile"},
      {R"({"id":"x","safetensors":{"parameters":null}})", "missing field `total`"},
      {R"({"id":"x","unknown":[1,}})", "expected value"},
      {R"({"id":"x"} x)", "trailing characters"},
      {R"({"id":"x","cardData":5})", "invalid type: integer `5`, expected struct HubModelCard"},
      {R"({"id":"x","cardData":[1]})", "trailing characters"},
      {R"({"id":"x","lfs":5,"siblings":[["f",1,"b",[1,"s",2,3]]]})", "trailing characters"},
      {R"(["_", "m"])", "invalid length 2, expected struct HubModelDetails with 28 elements"},
  };
  for (const auto& c : cases) {
    auto d = read_hub_model_details(c.text);
    // Stops the test here on a successful read, because the next line needs the error.
    ASSERT_FALSE(d) << c.text;
    // Only the start is compared, so a message may go on after the expected text.
    EXPECT_TRUE(d.error().message.starts_with(c.message)) << c.text << " -> " << d.error().message;
  }
}

// Uses values at the edge of their types: likes is the smallest 32-bit integer and the lfs size
// the largest signed 64-bit one. The checks look for pieces of the output, so each names just the
// fields it is about.
TEST(HubModelDetails, ValuesAreWrittenBack) {
  auto got = roundtrip(
      R"({"id":"x","gated":false,"inference":"frozen","private":true,"likes":-2147483648,"tags":["a","b"],)"
      R"("siblings":[{"rfilename":"f","blobId":"b","lfs":{"size":9223372036854775807,"sha256":"s","pointerSize":3}},)"
      R"({"rfilename":"g"}],"safetensors":{"parameters":null,"total":5},"spaces":[],"config":{"z":1,"a":{"d":1,"c":2}}})");
  // The boolean false is written as a string, like the other two values gated can take.
  EXPECT_NE(got.find(R"("gated":"false")"), std::string::npos);
  EXPECT_NE(got.find(R"("inference":"frozen")"), std::string::npos);
  EXPECT_NE(got.find(R"("likes":-2147483648)"), std::string::npos);
  // Aliases work in nested records too: blobId and pointerSize come out as blob_id and
  // pointer_size. The second file gave only its name, and its other fields are written as null.
  EXPECT_NE(got.find(R"("siblings":[{"rfilename":"f","size":null,"blob_id":"b","lfs":{"size":9223372036854775807,)"
                     R"("sha256":"s","pointer_size":3}},{"rfilename":"g","size":null,"blob_id":null,"lfs":null}])"),
            std::string::npos);
  // parameters may be null, but total is required, as the read failures above show.
  EXPECT_NE(got.find(R"("safetensors":{"parameters":null,"total":5})"), std::string::npos);
  // An empty list stays a list; null is kept for an absent one.
  EXPECT_NE(got.find(R"("spaces":[])"), std::string::npos);
  // Keys are sorted at every level of free JSON, not just the outermost.
  EXPECT_NE(got.find(R"("config":{"a":{"c":2,"d":1},"z":1})"), std::string::npos);
}

// The record's own object counts as a level: 1 + 127 arrays make 128 and are refused, while 1 +
// 126 make 127 and are read.
TEST(HubModelDetails, NestingIsBounded) {
  std::string deep = R"({"id":"x","widget_data":)" + std::string(127, '[') + std::string(127, ']') + "}";
  EXPECT_FALSE(read_hub_model_details(deep));
  std::string ok = R"({"id":"x","widget_data":)" + std::string(126, '[') + std::string(126, ']') + "}";
  EXPECT_TRUE(read_hub_model_details(ok));
}

TEST(ModelSearch, QueryPairsAndAnswerForm) {
  core::ModelsListParams p;
  // A parameter that is not set adds no pair. An empty string, false or 0 is a set value and must
  // be sent.
  EXPECT_TRUE(models_list_query(p).empty());
  p.search = "";
  p.full = false;
  p.limit = 0;
  auto q = models_list_query(p);
  ASSERT_EQ(q.size(), 3u);
  // The pairs come in a fixed order, search, limit, full, although full was assigned before limit
  // here.
  EXPECT_EQ(q[0], (std::pair<std::string, std::string>{"search", ""}));
  EXPECT_EQ(q[1], (std::pair<std::string, std::string>{"limit", "0"}));
  EXPECT_EQ(q[2], (std::pair<std::string, std::string>{"full", "false"}));

  // The downloads value is the largest unsigned 64-bit integer, which a signed or floating-point
  // field could not hold exactly. The blank after the closing bracket is allowed.
  auto list = read_model_list(R"([{"id":"a","unknown":1,"config":{"b":1,"a":[]}},
      {"id":"b","downloads":18446744073709551615,"siblings":[{"rfilename":"f","lfs":null}]}] )");
  ASSERT_TRUE(list) << list.error().message;
  // Search records write createdAt and lastModified in camel case, unlike the details record,
  // while their files keep blob_id.
  EXPECT_EQ(write_model_list(*list),
            R"([{"id":"a","author":null,"sha":null,"createdAt":null,"lastModified":null,"private":null,)"
            R"("downloads":null,"likes":null,"tags":null,"pipeline_tag":null,"library_name":null,)"
            R"("config":{"a":[],"b":1},"siblings":null},)"
            R"({"id":"b","author":null,"sha":null,"createdAt":null,"lastModified":null,"private":null,)"
            R"("downloads":18446744073709551615,"likes":null,"tags":null,"pipeline_tag":null,"library_name":null,)"
            R"("config":null,"siblings":[{"rfilename":"f","size":null,"blob_id":null,"lfs":null}]}])");
  // In turn: no id, a negative count, a fraction, a repeated id, an object in place of the list,
  // text after the list, an lfs without its pointer size, and a string for a boolean. One bad
  // entry fails the whole list.
  for (std::string_view bad : {R"([{"author":"x"}])", R"([{"id":"a","downloads":-1}])",
                               R"([{"id":"a","downloads":1.5}])", R"([{"id":"a","id":"b"}])", R"({"id":"a"})",
                               R"([] x)", R"([{"id":"a","siblings":[{"rfilename":"f","lfs":{"size":1,"sha256":"s"}}]}])",
                               R"([{"id":"a","private":"yes"}])"}) {
    EXPECT_FALSE(read_model_list(bad)) << bad;
  }
  EXPECT_EQ(write_model_list({}), "[]");
}

}  // namespace
}  // namespace qiro::app
