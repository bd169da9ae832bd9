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

}  // namespace qiro::app
