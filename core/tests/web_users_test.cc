// The account records: key order, omitted keys, null as absent, the array
// form, a list failing as a whole, and masked debug texts.
#include "qiro/core/web_users.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "qiro/json/reader.h"

namespace qiro::core {
namespace {

// Feeds JSON texts through the readers and writers of the account records and compares whole
// output strings, which pins key order, number format and error position at once. kRequired is a
// user without optional keys, and with() makes a variant by replacing one piece of it. The user
// cases go through the text reader and then the parsed-value reader, while the login and transfer
// bodies start from a parsed value. The expected error columns are counted in these exact texts,
// so a change to kRequired moves them.
constexpr std::string_view kRequired =
    R"({"id":"u1","created_at":1,"updated_at":-2,"status":"ACTIVE","admin":false,"display_name":"Ada",)"
    R"("verified":true,"credits":{"available":5.0,"reserved":1.0}})";

// Replaces just the first match: with("ACTIVE", "active") changes the status value and nothing
// else. The piece has to occur in kRequired, because otherwise find gives npos and
// std::string::replace throws std::out_of_range.
std::string with(std::string_view replace_from, std::string_view replace_to) {
  std::string s(kRequired);
  s.replace(s.find(replace_from), replace_from.size(), replace_to);
  return s;
}

// A column tells where the reader gave up. kRequired has 154 characters, so without the 21 of the
// display_name entry the loss is noticed at the closing brace, column 133. A key missing from the
// nested credits is noticed at the inner brace, column 144, and a repeated id at the end of its
// second key, column 15. Whole numbers in credits are accepted and written back with a decimal
// point, 5 as 5.0.
TEST(WebUsers, UserReadsAndWritesBack) {
  struct Case {
    std::string input;
    std::string outcome;  // the record written back, or "error: " and the message
  } cases[] = {
      // Only the eight required keys, "credits" last.
      {std::string(kRequired), std::string(kRequired)},
      // Keys in any order, unknown keys skipped, optional nulls absent.
      {R"({"credits":{"reserved":1,"available":5},"x":[1,{}],"name":null,"verified":true,"display_name":"Ada",)"
       R"("admin":false,"status":{"ACTIVE":null},"updated_at":-2,"created_at":1,"id":"u1","nel_cloud":null})",
       std::string(kRequired)},
      // Every optional field, written in declaration order.
      {with(R"("display_name":"Ada",)",
            R"("vibe":"v","email":"e","phone":"p","display_name":"Ada","name":"n","nel_cloud":{"enabled":true},)"),
       R"({"id":"u1","created_at":1,"updated_at":-2,"status":"ACTIVE","admin":false,"name":"n","display_name":"Ada",)"
       R"("phone":"p","email":"e","vibe":"v","verified":true,"nel_cloud":{"enabled":true},)"
       R"("credits":{"available":5.0,"reserved":1.0}})"},
      // The array form, 13 values.
      {R"(["u1",1,-2,"INACTIVE",true,null,"Ada",null,null,null,false,null,[2,0]])",
       R"({"id":"u1","created_at":1,"updated_at":-2,"status":"INACTIVE","admin":true,"display_name":"Ada",)"
       R"("verified":false,"credits":{"available":2.0,"reserved":0.0}})"},
      {R"(["u1",1,-2,"INACTIVE",true,null,"Ada",null,null,null,false,null])",
       "error: invalid length 12, expected struct User with 13 elements at line 1 column 64"},
      {with(R"("display_name":"Ada",)", ""), "error: missing field `display_name` at line 1 column 133"},
      {with("ACTIVE", "active"), "error: unknown variant `active`, expected `ACTIVE` or `INACTIVE` at line 1 column 59"},
      {with(R"("reserved":1.0)", R"("x":1)"), "error: missing field `reserved` at line 1 column 144"},
      {with(R"("verified":true,)", R"("verified":true,"nel_cloud":{},)"),
       "error: missing field `enabled` at line 1 column 125"},
      {with(R"("verified":true,)", R"("verified":true,"nel_cloud":{"enabled":1},)"),
       "error: invalid type: integer `1`, expected a boolean at line 1 column 135"},
      {with(R"("created_at":1)", R"("created_at":1.5)"),
       "error: invalid type: floating point `1.5`, expected i64 at line 1 column 27"},
      {with(R"("id":"u1")", R"("id":"u1","id":"u2")"), "error: duplicate field `id` at line 1 column 15"},
  };
  for (const auto& c : cases) {
    auto user = user_from_json(c.input);
    // One string holds either the record or the error, so a case that should fail but succeeds
    // shows up as a plain text difference.
    std::string got = user ? user_to_json(*user) : "error: " + user.error().to_string();
    EXPECT_EQ(got, c.outcome) << c.input;
    // The parsed-value reader agrees (without a position).
    auto value = json::parse(c.input);
    // Refused records still have to be valid JSON, the one with the repeated id included. An
    // ASSERT leaves the whole test, so the cases after it don't run.
    ASSERT_TRUE(value);
    auto from_value = user_from_value(*value);
    // (A parsed value has no repeated keys left to refuse.)
    if (user) {
      // The two readers are compared only where the text reader succeeded; a refused text puts no
      // demand on from_value.
      ASSERT_TRUE(from_value) << c.input;
      EXPECT_EQ(*from_value, *user);
    }
  }
}

TEST(WebUsers, ListFailsAsAWhole) {
  std::string one(kRequired);
  auto two = users_from_json("[" + one + "," + one + "]");
  ASSERT_TRUE(two);
  EXPECT_EQ(users_to_json(*two), "[" + one + "," + one + "]");
  auto empty = users_from_json(" [] ");
  ASSERT_TRUE(empty);
  EXPECT_EQ(users_to_json(*empty), "[]");
  // The first element is valid, yet the unknown status in the second one fails the call, so no
  // shortened list comes back.
  EXPECT_FALSE(users_from_json("[" + one + "," + with("ACTIVE", "GONE") + "]"));
  // A lone user object isn't taken as a list of one.
  EXPECT_FALSE(users_from_json(one));
}

TEST(WebUsers, ValueFormKeepsKeysAndNullsNonFinite) {
  auto user = user_from_json(kRequired).value();
  // Infinity is set on the record after reading, since JSON has no number that spells it.
  user.credits.available = std::numeric_limits<double>::infinity();
  // A parsed value keeps its keys in byte order; the members are the writer's.
  EXPECT_EQ(json::to_text(user_to_value(user)), json::to_text(json::parse(with("5.0", "null")).value()));
  // NaN becomes null just as infinity does, and its key stays in place.
  EXPECT_EQ(json::to_text(user_credit_to_value({2, std::nan("")})), R"({"available":2.0,"reserved":null})");
}

TEST(WebUsers, RequestBodies) {
  // Goes from text to parsed value to record and back to text, so these errors carry no line or
  // column.
  auto read_login = [](std::string_view text) -> std::string {
    auto r = api_login_request_from_value(json::parse(text).value());
    return r ? api_login_request_to_json(*r) : "error: " + r.error().to_string();
  };
  EXPECT_EQ(read_login(R"({"email":"a","password":"b","code":null})"), R"({"email":"a","password":"b"})");
  EXPECT_EQ(read_login(R"({"password":"b","code":"7","email":"a"})"), R"({"email":"a","password":"b","code":"7"})");
  // Both email and password are absent here; the one that is written first is the one reported.
  EXPECT_EQ(read_login(R"({"code":"7"})"), "error: missing field `email`");
  EXPECT_EQ(read_login(R"({"email":"a"})"), "error: missing field `password`");
  EXPECT_EQ(read_login(R"({"email":"a","password":"b","code":7})"),
            "error: invalid type: integer `7`, expected a string");
  // An object may leave code out, but in the array form it needs its place, so two values are
  // refused.
  EXPECT_EQ(read_login(R"(["a","b"])"), "error: invalid length 2, expected struct ApiLoginRequest with 3 elements");

  auto transfer = user_transfer_credit_input_from_value(json::parse(R"({"email":"a","amount":2})").value());
  ASSERT_TRUE(transfer);
  EXPECT_EQ(user_transfer_credit_input_to_json(*transfer), R"({"email":"a","amount":2.0})");
  // The direct text writer follows the same rule as the value writer: a non-finite amount is
  // written as null.
  EXPECT_EQ(user_transfer_credit_input_to_json({"a", std::numeric_limits<double>::infinity()}),
            R"({"email":"a","amount":null})");

  auto token = api_login_response_from_json(R"({"token":"k-1"})");
  ASSERT_TRUE(token);
  EXPECT_EQ(token->token, "k-1");
  // This reader takes text, so the message has a position again: column 2 is the closing brace.
  EXPECT_EQ(api_login_response_from_json("{}").error().to_string(), "missing field `token` at line 1 column 2");
}

// A non-empty secret prints as three stars whatever its length, seven characters or three. An
// empty password stays "" and an absent code is None, so the text still tells whether a value was
// given. Email and machine_id are left readable.
TEST(WebUsers, DebugTextsMaskSecrets) {
  EXPECT_EQ(api_login_request_debug({"a@b.c", "hunter2", "913"}),
            R"(ApiLoginRequest { email: "a@b.c", password: "***", code: "***" })");
  EXPECT_EQ(api_login_request_debug({"a@b.c", "", std::nullopt}),
            R"(ApiLoginRequest { email: "a@b.c", password: "", code: None })");
  EXPECT_EQ(api_login_response_debug({"k-secret"}), R"(ApiLoginResponse { token: "***" })");
  EXPECT_EQ(user_activate_password_reset_debug({"913", "pw"}),
            R"(UserActivatePasswordReset { code: "***", new_password: "***" })");
  EXPECT_EQ(register_user_debug({std::nullopt, "a@b.c", "pw", "m1"}),
            R"(RegisterUser { name: None, email: "a@b.c", password: "***", machine_id: Some("m1") })");
  auto user = user_from_json(kRequired).value();
  // Unlike the JSON writer, the debug text lists absent fields as None and prints the status as
  // Active, not ACTIVE.
  EXPECT_EQ(user_debug(user),
            R"(User { id: "u1", created_at: 1, updated_at: -2, status: Active, admin: false, name: None, )"
            R"(display_name: "Ada", phone: None, email: None, vibe: None, verified: true, nel_cloud: None, )"
            R"(credits: UserCredit { available: 5.0, reserved: 1.0 } })");
}

}  // namespace
}  // namespace qiro::core
