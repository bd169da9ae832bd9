#pragma once
// The account endpoints of the maker's web service. Every function sends
// one request (see qiro/api/endpoint.h) and returns its record or the
// endpoint's ClientError.
//
// The key: sent on the endpoints that act for the signed-in account, and
// also on the by-id user read and the sign-out, so the service can check
// access and revoke the key. Never on sign-in, registration and the
// password endpoints.

#include <optional>
#include <string>
#include <vector>

#include "qiro/api/endpoint.h"
#include "qiro/core/web_users.h"

namespace qiro::api {

template <typename T, typename E>
using Answer = runtime::Task<std::expected<T, ClientError<E>>>;

// POST "/api-login" (no key).
Answer<core::ApiLoginResponse, operations::ApiLoginPostError> api_login_post(const ApiConfiguration& config,
                                                                              const core::ApiLoginRequest& body);
// GET "/api-me".
Answer<core::User, operations::ApiMeGetError> api_me_get(const ApiConfiguration& config);
// POST "/api-me/update".
Answer<core::User, operations::ApiMeUpdatePostError> api_me_update_post(const ApiConfiguration& config,
                                                                        const core::UpdateUser& body);
// POST "/logout", no body.
Answer<void, operations::LogoutPostError> logout_post(const ApiConfiguration& config);
// POST "/password-reset" (no key).
Answer<void, operations::PasswordResetPostError> password_reset_post(const ApiConfiguration& config,
                                                                     const core::UserRequestPasswordReset& body);
// POST "/password-set" (no key).
Answer<void, operations::PasswordSetPostError> password_set_post(const ApiConfiguration& config,
                                                                 const core::UserActivatePasswordReset& body);
// POST "/register" (no key).
Answer<core::User, operations::RegisterPostError> register_post(const ApiConfiguration& config,
                                                                const core::RegisterUser& body);

struct UsersQuery {
  std::optional<int32_t> limit;
  std::optional<int32_t> offset;
  std::optional<std::string> sort_field;
  std::optional<SortDirection> sort_direction;
  std::optional<std::string> search;
};
// GET "/users" with "limit", "offset", "sort_field", "sort_direction",
// "search", each when given.
Answer<std::vector<core::User>, operations::UsersGetError> users_get(const ApiConfiguration& config,
                                                                     const UsersQuery& query);
// GET "/users/" + id.
Answer<core::User, operations::UsersIdGetError> users_id_get(const ApiConfiguration& config, const std::string& id);
// POST "/api-transfer-credits".
Answer<void, operations::ApiTransferCreditsPostError> api_transfer_credits_post(
    const ApiConfiguration& config, const core::UserTransferCreditInput& body);

// The request of GET "/profile_image/" + id (no key): the command sends and
// judges it itself.
net::Request profile_image_request(const ApiConfiguration& config, const std::string& id);

}  // namespace qiro::api
