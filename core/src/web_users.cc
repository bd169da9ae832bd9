/*
 * Converts user accounts, login messages and credit transfers between typed records and JSON, each
 * through a constexpr field table that the macros at the end attach to its type. Text and parsed
 * values are both accepted for users, and lists reuse the single-user table. Where a json::Value
 * is wanted as output, the record is first written as text and then parsed, so the writer alone
 * decides the form. The debug functions also cover two records whose tables are in web_records.cc.
 */
#include "qiro/core/web_users.h"

#include <array>

#include "qiro/base/try.h"
#include "qiro/json/reader.h"
#include "qiro/json/writer.h"

namespace qiro::core {

namespace {

using namespace json::record_terms;

// display_name is required while name is optional, so code that reads a User can count on the
// former only. credits is a required nested record, but nel_cloud may be missing.
constexpr std::array<json::FieldDesc<User>, 13> kUserFields{
    field<&User::id, Text>("id", kReq),
    field<&User::created_at, json::I64Kind>("created_at", kReq),
    field<&User::updated_at, json::I64Kind>("updated_at", kReq),
    field<&User::status, json::EnumKind<UserStatus>>("status", kReq),
    field<&User::admin, json::BoolKind>("admin", kReq),
    field<&User::name, Text>("name", kOpt, kOmit),
    field<&User::display_name, Text>("display_name", kReq),
    field<&User::phone, Text>("phone", kOpt, kOmit),
    field<&User::email, Text>("email", kOpt, kOmit),
    field<&User::vibe, Text>("vibe", kOpt, kOmit),
    field<&User::verified, json::BoolKind>("verified", kReq),
    field<&User::nel_cloud, json::RecordKind<UserNelCloudSettings>>("nel_cloud", kOpt, kOmit),
    field<&User::credits, json::RecordKind<UserCredit>>("credits", kReq),
};

// kNull stands in the password row to reach the fourth argument, kSecret. code is secret as well,
// but optional: a login without one is written with no code key at all.
constexpr std::array<json::FieldDesc<ApiLoginRequest>, 3> kLoginRequestFields{
    field<&ApiLoginRequest::email, Text>("email", kReq),
    field<&ApiLoginRequest::password, Text>("password", kReq, kNull, kSecret),
    field<&ApiLoginRequest::code, Text>("code", kOpt, kOmit, kSecret),
};

// The token is the whole answer and is marked kSecret like the password that earned it.
constexpr std::array<json::FieldDesc<ApiLoginResponse>, 1> kLoginResponseFields{
    field<&ApiLoginResponse::token, Text>("token", kReq, kNull, kSecret),
};

constexpr std::array<json::FieldDesc<UserTransferCreditInput>, 2> kTransferFields{
    field<&UserTransferCreditInput::email, Text>("email", kReq),
    field<&UserTransferCreditInput::amount, json::F64Kind>("amount", kReq),
};

}  // namespace

json::Result<User> user_from_json(std::string_view text) { return json::record_from_text<User>(text); }
json::Result<User> user_from_value(const json::Value& v) { return json::record_from_value<User>(v); }

// Reads the list by hand because its top level is not a record. An error in one user fails the
// whole call.
json::Result<std::vector<User>> users_from_json(std::string_view text) {
  json::TextReader r(text);
  std::string scratch;
  auto list = json::ListKind<json::RecordKind<User>>::read_text(r, scratch);
  if (!list) return list;
  // Runs only after a complete list; an error from finish() replaces the users already read.
  QIRO_TRY_VOID(r.finish());
  return list;
}

std::string user_to_json(const User& u) { return json::record_to_json(u); }

// w writes into out, which therefore has to be declared before it.
std::string users_to_json(const std::vector<User>& list) {
  std::string out;
  json::Writer w(out);
  json::ListKind<json::RecordKind<User>>::write(w, list);
  return out;
}

json::Value user_to_value(const User& u) {
  // The writer's own text, parsed back: the same keys in the same order,
  // non-finite numbers already null.
  auto v = json::parse(user_to_json(u));
  // Moves the parsed value out to spare a deep copy. If parsing fails, the caller gets a default
  // Value and no error.
  return v ? std::move(*v) : json::Value();
}

std::string user_debug(const User& u) { return json::record_debug(u); }

json::Result<UserCredit> user_credit_from_value(const json::Value& v) { return json::record_from_value<UserCredit>(v); }
// Takes the same route through text as user_to_value, with the same default Value when the text
// cannot be parsed.
json::Value user_credit_to_value(const UserCredit& c) {
  auto v = json::parse(user_credit_to_json(c));
  return v ? std::move(*v) : json::Value();
}

json::Result<ApiLoginRequest> api_login_request_from_value(const json::Value& v) {
  return json::record_from_value<ApiLoginRequest>(v);
}
std::string api_login_request_to_json(const ApiLoginRequest& r) { return json::record_to_json(r); }
// Goes through the record's table, so the kSecret marks on password and code are there for the
// debug printer.
std::string api_login_request_debug(const ApiLoginRequest& r) { return json::record_debug(r); }

json::Result<ApiLoginResponse> api_login_response_from_json(std::string_view text) {
  return json::record_from_text<ApiLoginResponse>(text);
}
std::string api_login_response_debug(const ApiLoginResponse& r) { return json::record_debug(r); }

json::Result<UserTransferCreditInput> user_transfer_credit_input_from_value(const json::Value& v) {
  return json::record_from_value<UserTransferCreditInput>(v);
}
std::string user_transfer_credit_input_to_json(const UserTransferCreditInput& r) { return json::record_to_json(r); }

// These two need no table here: record_debug finds the descriptors that web_records.cc sets up for
// the types.
std::string register_user_debug(const RegisterUser& r) { return json::record_debug(r); }
std::string user_activate_password_reset_debug(const UserActivatePasswordReset& r) { return json::record_debug(r); }

}  // namespace qiro::core

namespace qiro::json {
// Stands after the tables and in the same file, because names in an unnamed namespace cannot be
// reached from elsewhere.
QIRO_JSON_RECORD_DESC(core::User, "User", core::kUserFields)
QIRO_JSON_RECORD_DESC(core::ApiLoginRequest, "ApiLoginRequest", core::kLoginRequestFields)
QIRO_JSON_RECORD_DESC(core::ApiLoginResponse, "ApiLoginResponse", core::kLoginResponseFields)
QIRO_JSON_RECORD_DESC(core::UserTransferCreditInput, "UserTransferCreditInput", core::kTransferFields)
}  // namespace qiro::json
