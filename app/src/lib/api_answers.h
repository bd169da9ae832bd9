#pragma once
// What the commands backed by the maker's web service share: how each
// answers a failure (the ApiError's JSON text or its display text, fixed per
// command; handlers return `api_failure(name, error)` as their error text),
// the configuration built from the stored account, and the test of whether
// anybody is signed in.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "lib/command_table.h"
#include "qiro/api/network_render_api.h"
#include "qiro/operations/client_error.h"
#include "qiro/operations/configuration.h"
#include "qiro/operations/error.h"
#include "vask/database.h"

namespace qiro::app {

enum class ApiFailureForm {
  kJson,     // api_error_to_json
  kDisplay,  // the display text
};

// The form of `command`; none for a command that is not backed by the web
// service. (`get_all_users` answers its client's own error text, which is
// not an ApiError.)
std::optional<ApiFailureForm> api_failure_form(std::string_view command);

// The failure text of `command` for `error`: its JSON text or display text
// by the command's form (the JSON text for a command without one).
std::string api_failure(std::string_view command, const operations::ApiError& error);

// The configuration with the stored account's key (an empty key included),
// the settings read on the blocking pool; fails with the read's text.
runtime::Task<Arg<operations::ApiConfiguration>> stored_key_configuration(CommandContext& ctx,
                                                                          std::shared_ptr<vask::Database> db);

// Nobody is signed in while the stored key is empty (or unusable as a
// header): then the error kind http, status 401, "Sign in to continue".
// Commands that act for the signed-in account answer it at once rather than
// send the service a request it can only refuse.
std::optional<operations::ApiError> signed_out(const operations::ApiConfiguration& config);

// The stored account's configuration for a command that acts for the
// signed-in account: refused with the `signed_out` error in the command's
// failure form while nobody is signed in, so that nothing is sent.
runtime::Task<Arg<operations::ApiConfiguration>> signed_in_configuration(CommandContext& ctx);

// The failure text of `command` for an endpoint's client error.
template <typename E>
std::string client_failure(std::string_view command, operations::ClientError<E> error) {
  return api_failure(command, operations::ApiError::from_client_error(std::move(error)));
}

// An optional sort direction: "ASC" or "DESC" exactly, or an object whose
// one key is that name with the value null; absent and null are none.
Arg<std::optional<api::SortDirection>> sort_direction_arg(const CommandContext& ctx, std::string_view key);

// `limit`, `offset`, `sortField`, `sortDirection`, in this order (the
// search fields left empty).
Arg<api::ListQuery> paging_args(const CommandContext& ctx);
// The paging of the list commands, read in this order: `limit`, `offset`,
// `sortField`, `sortDirection`, `search`, `searchField`.
Arg<api::ListQuery> list_query_args(const CommandContext& ctx);

}  // namespace qiro::app
