/*
 * Checks the JSON written and read for a handful of small request and settings structs. The
 * writers are compared as exact strings, so key order and number format are pinned as well. The
 * readers take a parsed JSON value, as an object or as a positional array, and the tests compare
 * the full error text. A last test maps response key names to field positions.
 */
#include "qiro/core/neighbours.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "qiro/json/reader.h"

namespace qiro::core {
namespace {

TEST(Neighbours, WritersLeaveOutAbsentKeys) {
  EXPECT_EQ(update_network_render_to_json({}), "{}");
  // The step is the fourth member, and the three empty ones before it leave no trace, not even a
  // null.
  EXPECT_EQ(update_network_render_to_json({std::nullopt, std::nullopt, std::nullopt, 12}), R"({"step":12})");
  EXPECT_EQ(update_network_render_to_json({NetworkRenderStatus::kRendering, std::nullopt, "...", std::nullopt}),
            R"({"status":"RENDERING","message":"..."})");
  EXPECT_EQ(update_network_render_to_json({NetworkRenderStatus::kDownloaded, "w", std::nullopt, -1}),
            R"({"status":"DOWNLOADED","worker_id":"w","step":-1})");
  EXPECT_EQ(create_farm_to_json({"my farm", std::nullopt}), R"({"name":"my farm"})");
  // Float fields keep a decimal point even for whole values, so 300 is written as 300.0.
  EXPECT_EQ(create_farm_to_json({std::nullopt, 300.0f}), R"({"idle_shutdown_secs":300.0})");
  EXPECT_EQ(create_farm_to_json({}), "{}");
  EXPECT_EQ(cloud_config_to_json({CloudStatus::kActive, std::nullopt, "A100", std::nullopt}),
            R"({"status":"ACTIVE","gpu":"A100"})");
  // JSON has no infinity, so the writer puts null in its place. This key is kept rather than left
  // out.
  EXPECT_EQ(user_credit_to_json({std::numeric_limits<double>::infinity(), 2}),
            R"({"available":null,"reserved":2.0})");
}

TEST(Neighbours, CloudConfigFromValue) {
  auto ok = cloud_config_from_value(*json::parse(R"(["ACTIVE", null, "A100", 24])"));
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(*ok, (CloudConfig{CloudStatus::kActive, std::nullopt, "A100", 24.0f}));
  // A status may also come as an object with the variant name as its single key and null as the
  // value.
  EXPECT_TRUE(cloud_config_from_value(*json::parse(R"([{"ACTIVE":null},null,"x",null])")).has_value());
  // Arrays must have exactly four elements, while objects may lack optional keys but not status or
  // gpu. Variant names are case-sensitive, so "active" is refused.
  const std::pair<std::string, std::string> cases[] = {
      {R"(["ACTIVE"])", "invalid length 1, expected struct CloudConfig with 4 elements"},
      {R"(["ACTIVE", null, "x", null, 1])", "invalid length 5, expected fewer elements in array"},
      {R"(["active", null, "x", null])",
       "unknown variant `active`, expected one of `REQUESTED`, `LOADING`, `ACTIVE`, `DESTROY`"},
      {R"({"gpu": "x"})", "missing field `status`"},
      {R"({"status": "ACTIVE"})", "missing field `gpu`"},
      {R"({"status": "ACTIVE", "gpu": "x", "ram": "1"})", "invalid type: string \"1\", expected f32"},
      {"7", "invalid type: integer `7`, expected struct CloudConfig"},
  };
  for (const auto& [text, message] : cases) {
    EXPECT_EQ(cloud_config_from_value(*json::parse(text)).error().to_string(), message) << text;
  }
}

TEST(Neighbours, ModelsListParamsFromValue) {
  // Nulls in all eight positions read the same as a default-constructed struct.
  EXPECT_EQ(*models_list_params_from_value(*json::parse("[null,null,null,null,null,null,null,null]")),
            ModelsListParams{});
  // 4294967295 is the largest 32-bit value. One more is refused in the table below, not wrapped to
  // 0.
  auto full = models_list_params_from_value(*json::parse(R"({"search": "sd", "limit": 4294967295, "full": true})"));
  ASSERT_TRUE(full.has_value());
  EXPECT_EQ(full->limit, 4294967295u);
  EXPECT_EQ(full->full, true);
  const std::pair<std::string, std::string> cases[] = {
      {R"({"limit": 4294967296})", "invalid value: integer `4294967296`, expected u32"},
      {R"({"limit": -1})", "invalid value: integer `-1`, expected u32"},
      {R"({"limit": 1.5})", "invalid type: floating point `1.5`, expected u32"},
      {R"({"search": 1})", "invalid type: integer `1`, expected a string"},
      {R"({"config": "yes"})", "invalid type: string \"yes\", expected a boolean"},
      {"[null,null,null,null,null,null,null]", "invalid length 7, expected struct ModelsListParams with 8 elements"},
      {"true", "invalid type: boolean `true`, expected struct ModelsListParams"},
  };
  for (const auto& [text, message] : cases) {
    EXPECT_EQ(models_list_params_from_value(*json::parse(text)).error().to_string(), message) << text;
  }
}

TEST(Neighbours, PythonResponseKeys) {
  EXPECT_EQ(python_response_field_index("step"), 0u);
  EXPECT_EQ(python_response_field_index("steps"), 1u);
  EXPECT_EQ(python_response_field_index("message"), 6u);
  // 7 is the answer for a name that is not a field. Matching is exact: a longer name such as
  // "stepsx" or another case such as "Step" also gives 7.
  EXPECT_EQ(python_response_field_index("progress"), 7u);
  EXPECT_EQ(python_response_field_index("stepsx"), 7u);
  EXPECT_EQ(python_response_field_index("Step"), 7u);
}

}  // namespace
}  // namespace qiro::core
