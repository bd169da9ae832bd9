/*
 * Builds JSON values by hand and checks how objects replace, erase and order their keys, and what
 * the numeric views give for each kind of number.
 */
#include "qiro/json/value.h"

#include <gtest/gtest.h>

#include "qiro/json/reader.h"
#include "qiro/json/writer.h"

namespace qiro::json {
namespace {

TEST(JsonValue, BuiltObjectsStaySortedAndRoundTrip) {
  Object o;
  o.insert_or_assign("z", Value::from_i64(-1));
  o.insert_or_assign("a", Value(Array{Value(true), Value(), Value("s")}));
  o.insert_or_assign("m", Value::from_f64(2.0));
  o.insert_or_assign("a", Value::from_u64(1));
  EXPECT_TRUE(o.erase("m"));
  EXPECT_FALSE(o.erase("m"));
  Value v(std::move(o));
  std::string text = to_text(v);
  EXPECT_EQ(text, R"({"a":1,"z":-1})");
  EXPECT_EQ(*parse(text), v);
}

// The integer views give nothing for a float, even the whole 5.0, or for an integer outside their
// range. The float view does take integers, so 3 reads as 3.0.
TEST(JsonValue, IntegerViewsNeverConvertFloats) {
  EXPECT_EQ(Value::from_i64(5).as_u64(), 5u);
  EXPECT_EQ(Value::from_i64(-5).as_u64(), std::nullopt);
  EXPECT_EQ(Value::from_i64(-5).as_i64(), -5);
  EXPECT_EQ(Value::from_u64(UINT64_MAX).as_i64(), std::nullopt);
  EXPECT_EQ(Value::from_f64(5.0).as_u64(), std::nullopt);
  EXPECT_EQ(Value::from_u64(3).as_f64(), 3.0);
  EXPECT_EQ(Value("x").as_f64(), std::nullopt);
}

}  // namespace
}  // namespace qiro::json
