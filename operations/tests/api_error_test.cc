// The two outward forms of ApiError and the safe-integer rule of values
// handed to the front end.
#include <gtest/gtest.h>

#include "qiro/json/reader.h"
#include "qiro/operations/boundary.h"
#include "qiro/operations/error.h"

namespace qiro::operations {
namespace {

// Each row pins the whole JSON text, and with it the order kind, status, message. The rows cover
// the six kinds, an empty message, and messages whose quotes, backslashes or line breaks need
// escaping.
TEST(ApiError, JsonAndDisplayForms) {
  struct Case {
    ApiError error;
    const char* json;
  } cases[] = {
      {ApiError::http(401, "Sign in to continue"), R"({"kind":"http","status":401,"message":"Sign in to continue"})"},
      {ApiError::boundary("Reference slot must be 1 or 2"),
       R"({"kind":"boundary","status":null,"message":"Reference slot must be 1 or 2"})"},
      {ApiError::configuration("Could not load API settings"),
       R"({"kind":"configuration","status":null,"message":"Could not load API settings"})"},
      {ApiError::make(ApiErrorKind::kNetwork, "connection refused"),
       R"({"kind":"network","status":null,"message":"connection refused"})"},
      {ApiError::make(ApiErrorKind::kJson, ""), R"({"kind":"json","status":null,"message":""})"},
      {ApiError::make(ApiErrorKind::kIo, "a\"b\\c\n"), R"({"kind":"io","status":null,"message":"a\"b\\c\n"})"},
      {ApiError::http(500, R"({"error":"x"})"), R"({"kind":"http","status":500,"message":"{\"error\":\"x\"}"})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(api_error_to_json(c.error), c.json);
    // Errors made by the constructors show the same text in both forms.
    EXPECT_EQ(api_error_display(c.error), c.error.message);
  }
  // A converted client error keeps two texts; only the message is JSON.
  ApiError converted = ApiError::http(404, "body");
  // Changes display alone, as a converted client error does, to prove that the two texts are not
  // read from each other.
  converted.display = "error in response: status code 404 Not Found";
  EXPECT_EQ(api_error_to_json(converted), R"({"kind":"http","status":404,"message":"body"})");
  EXPECT_EQ(api_error_display(converted), "error in response: status code 404 Not Found");
}

// The bound is tried from both sides in integer and float form, then inside arrays and objects.
// 12345678901234567.5 is refused although it is written with a fraction: doubles of that size lie
// 2 apart, so the parsed value is a whole number beyond the bound. 1.5e-300 passes because it is a
// true fraction. A key made of digits is a string and is not judged.
TEST(SafeInteger, NumbersAtAnyDepth) {
  struct Case {
    const char* json;
    bool safe;
  } cases[] = {
      {"9007199254740991", true},
      {"-9007199254740991", true},
      {"9007199254740992", false},
      {"-9007199254740992", false},
      {"18446744073709551615", false},
      {"1e300", false},
      {"-1e300", false},
      {"9007199254740992.0", false},
      {"0.5", true},
      {"1e300.5", false},
      {"12345678901234567.5", false},
      {"1.5e-300", true},
      {R"({"id":1,"credits":2.25,"name":"n","ok":true,"none":null})", true},
      {R"({"gpus":[{"memory":[1,2,{"deep":[9007199254740992]}]}]})", false},
      {R"({"9007199254740993":"names are not numbers"})", true},
      {R"([[[[[-9007199254740993]]]]])", false},
  };
  for (const auto& c : cases) {
    auto v = json::parse(c.json);
    if (!v) continue;  // not JSON (1e300.5): nothing to test
    auto r = json_safe_integer(*v);
    // The row's JSON is printed on failure, as the loop would otherwise not tell which case broke.
    EXPECT_EQ(r.has_value(), c.safe) << c.json;
    if (!r) {
      EXPECT_EQ(r.error(), ApiError::boundary(kUnsafeIntegerMessage));
    }
  }
}

// Covers the three ways out: a value at the bound comes back unchanged, one above it is refused,
// and a failed conversion is reported.
TEST(SafeInteger, SerializeApiResult) {
  auto ok = serialize_api_result(json::parse(R"({"id":"u1","credits":9007199254740991})").value());
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(*ok, json::parse(R"({"id":"u1","credits":9007199254740991})").value());
  auto big = serialize_api_result(json::parse(R"({"credits":9007199254740992})").value());
  ASSERT_FALSE(big.has_value());
  EXPECT_EQ(api_error_to_json(big.error()),
            R"({"kind":"boundary","status":null,"message":"API integer exceeds JavaScript's safe number range"})");
  // The text "writer failed" must not appear in the JSON below; the fixed message replaces it.
  auto failed = serialize_api_result(std::unexpected(std::string("writer failed")));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(api_error_to_json(failed.error()),
            R"({"kind":"boundary","status":null,"message":"Could not serialize API result"})");
}

}  // namespace
}  // namespace qiro::operations
