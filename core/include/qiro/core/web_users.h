// The account records of the maker's web service: the user profile (its
// credits are `UserCredit` of qiro/core/neighbours.h), the sign-in request and answer, and the credit transfer, with
// their JSON forms on the record framework (qiro/json/record.h).
//
// Secrets (passwords, reset and sign-in codes, the sign-in token) exist
// only in these request and answer records for the one request; their
// debug texts show them as "***". All functions are pure and thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qiro/core/enums.h"
#include "qiro/core/neighbours.h"
#include "qiro/core/web_records.h"
#include "qiro/json/record.h"
#include "qiro/json/value.h"

namespace qiro::core {

// A user as the web service returns it. The time stamps are the service's
// own and never interpreted here.
struct User {
  std::string id;
  int64_t created_at = 0;
  int64_t updated_at = 0;
  UserStatus status = UserStatus::kActive;
  bool admin = false;
  std::optional<std::string> name;
  std::string display_name;
  std::optional<std::string> phone;
  std::optional<std::string> email;
  std::optional<std::string> vibe;
  bool verified = false;
  std::optional<UserNelCloudSettings> nel_cloud;
  UserCredit credits;
  friend bool operator==(const User&, const User&) = default;
};

// The sign-in body; `password` and `code` are masked in the debug text.
struct ApiLoginRequest {
  std::string email;
  std::string password;
  std::optional<std::string> code;
};

// The sign-in answer: `token` is the account's API key.
struct ApiLoginResponse {
  std::string token;
};

struct UserTransferCreditInput {
  std::string email;
  double amount = 0;
};

json::Result<User> user_from_json(std::string_view text);
json::Result<User> user_from_value(const json::Value& v);
// A JSON array of users; one user that fails fails the whole list.
json::Result<std::vector<User>> users_from_json(std::string_view text);
std::string user_to_json(const User& u);
std::string users_to_json(const std::vector<User>& list);
// The same object as a parsed value (for the safe-integer check of the
// commands that answer it).
json::Value user_to_value(const User& u);
std::string user_debug(const User& u);

json::Result<UserCredit> user_credit_from_value(const json::Value& v);
// {"available":…,"reserved":…}, null for a value that is not finite.
json::Value user_credit_to_value(const UserCredit& c);

json::Result<ApiLoginRequest> api_login_request_from_value(const json::Value& v);
std::string api_login_request_to_json(const ApiLoginRequest& r);
std::string api_login_request_debug(const ApiLoginRequest& r);

json::Result<ApiLoginResponse> api_login_response_from_json(std::string_view text);
std::string api_login_response_debug(const ApiLoginResponse& r);

json::Result<UserTransferCreditInput> user_transfer_credit_input_from_value(const json::Value& v);
std::string user_transfer_credit_input_to_json(const UserTransferCreditInput& r);

std::string register_user_debug(const RegisterUser& r);
std::string user_activate_password_reset_debug(const UserActivatePasswordReset& r);

}  // namespace qiro::core

namespace qiro::json {
QIRO_JSON_RECORD_INFO(core::User)
QIRO_JSON_RECORD_INFO(core::ApiLoginRequest)
QIRO_JSON_RECORD_INFO(core::ApiLoginResponse)
QIRO_JSON_RECORD_INFO(core::UserTransferCreditInput)
}  // namespace qiro::json
