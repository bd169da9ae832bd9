/*
 * Turns account operations into HTTP calls: sign-in, sign-out, registration, password change, user
 * lookup and credit transfer. A typical coroutine fills an EndpointCall with method, path, query
 * and JSON body, then hands it to call_endpoint, which yields either the decoded value or the
 * error type of that operation. The keyed flag decides whether the API key goes along: sign-in,
 * registration and the two password steps run without it, since the caller may not have one yet.
 * The functions hold no state of their own. They take their arguments by reference, so config and
 * body must live until the awaited task has finished.
 */
#include "qiro/api/user_api.h"

namespace qiro::api {

namespace {

using operations::ApiLoginPostError;
using operations::ApiMeGetError;
using operations::ApiMeUpdatePostError;
using operations::ApiTransferCreditsPostError;
using operations::LogoutPostError;
using operations::PasswordResetPostError;
using operations::PasswordSetPostError;
using operations::RegisterPostError;
using operations::UsersGetError;
using operations::UsersIdGetError;

// Fills the fields by position: method, path, an empty query, JSON body, keyed. Callers state
// keyed explicitly, so a new POST has to decide whether it needs the key.
EndpointCall post(std::string path, std::string body, bool keyed) {
  return EndpointCall{net::Method::kPost, std::move(path), {}, std::move(body), keyed};
}

}  // namespace

// The response carries a token that the caller puts into a new configuration as its API key;
// config itself is const and stays signed out.
Answer<core::ApiLoginResponse, ApiLoginPostError> api_login_post(const ApiConfiguration& config,
                                                                  const core::ApiLoginRequest& body) {
  EndpointCall call = post("/api-login", core::api_login_request_to_json(body), false);
  // The type name passed here ends up in the error text when the answer has the wrong content
  // type, as in "cannot be converted to `models::User`".
  auto result = co_await call_endpoint<core::ApiLoginResponse, ApiLoginPostError>(
      config, std::move(call), "models::ApiLoginResponse", core::api_login_response_from_json);
  co_return result;
}

Answer<core::User, ApiMeGetError> api_me_get(const ApiConfiguration& config) {
  // With no method named, the call goes out as a GET.
  EndpointCall call{.path = "/api-me", .keyed = true};
  auto result =
      co_await call_endpoint<core::User, ApiMeGetError>(config, std::move(call), "models::User", core::user_from_json);
  co_return result;
}

Answer<core::User, ApiMeUpdatePostError> api_me_update_post(const ApiConfiguration& config,
                                                            const core::UpdateUser& body) {
  EndpointCall call = post("/api-me/update", core::update_user_to_json(body), true);
  auto result = co_await call_endpoint<core::User, ApiMeUpdatePostError>(config, std::move(call), "models::User",
                                                                         core::user_from_json);
  co_return result;
}

Answer<void, LogoutPostError> logout_post(const ApiConfiguration& config) {
  // Built by hand rather than with post() because there is no body; the request then carries no
  // Content-Type either.
  EndpointCall call{.method = net::Method::kPost, .path = "/logout", .keyed = true};
  auto result = co_await call_endpoint<LogoutPostError>(config, std::move(call));
  co_return result;
}

Answer<void, PasswordResetPostError> password_reset_post(const ApiConfiguration& config,
                                                         const core::UserRequestPasswordReset& body) {
  EndpointCall call = post("/password-reset", core::user_request_password_reset_to_json(body), false);
  // The overload without a decoder serves operations with no result: success is judged without
  // reading the body.
  auto result = co_await call_endpoint<PasswordResetPostError>(config, std::move(call));
  co_return result;
}

Answer<void, PasswordSetPostError> password_set_post(const ApiConfiguration& config,
                                                     const core::UserActivatePasswordReset& body) {
  EndpointCall call = post("/password-set", core::user_activate_password_reset_to_json(body), false);
  auto result = co_await call_endpoint<PasswordSetPostError>(config, std::move(call));
  co_return result;
}

Answer<core::User, RegisterPostError> register_post(const ApiConfiguration& config, const core::RegisterUser& body) {
  EndpointCall call = post("/register", core::register_user_to_json(body), false);
  auto result = co_await call_endpoint<core::User, RegisterPostError>(config, std::move(call), "models::User",
                                                                      core::user_from_json);
  co_return result;
}

Answer<std::vector<core::User>, UsersGetError> users_get(const ApiConfiguration& config, const UsersQuery& query) {
  EndpointCall call{.path = "/users", .keyed = true};
  // The order of these calls is the order of the pairs in the URL. Unset fields add nothing, so an
  // empty query gives plain "/users".
  add_pair(call.query, "limit", query.limit);
  add_pair(call.query, "offset", query.offset);
  add_pair(call.query, "sort_field", query.sort_field);
  add_pair(call.query, "sort_direction", query.sort_direction);
  add_pair(call.query, "search", query.search);
  auto result = co_await call_endpoint<std::vector<core::User>, UsersGetError>(
      config, std::move(call), "Vec&lt;models::User&gt;", core::users_from_json);
  co_return result;
}

Answer<core::User, UsersIdGetError> users_id_get(const ApiConfiguration& config, const std::string& id) {
  // Encoding keeps the id inside one path segment: "a/b c" becomes "/users/a%2Fb+c" instead of
  // adding a segment.
  EndpointCall call{.path = "/users/" + form_encode(id), .keyed = true};
  auto result = co_await call_endpoint<core::User, UsersIdGetError>(config, std::move(call), "models::User",
                                                                    core::user_from_json);
  co_return result;
}

Answer<void, ApiTransferCreditsPostError> api_transfer_credits_post(const ApiConfiguration& config,
                                                                    const core::UserTransferCreditInput& body) {
  EndpointCall call = post("/api-transfer-credits", core::user_transfer_credit_input_to_json(body), true);
  auto result = co_await call_endpoint<ApiTransferCreditsPostError>(config, std::move(call));
  co_return result;
}

// Only builds the request and returns it; the caller has to send it and judge the answer.
net::Request profile_image_request(const ApiConfiguration& config, const std::string& id) {
  EndpointCall call{.path = "/profile_image/" + form_encode(id)};
  return build_endpoint_request(config, call);
}

}  // namespace qiro::api
