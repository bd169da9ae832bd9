#pragma once
// How the commands backed by the maker's web service answer a failure:
// each command answers either the ApiError's JSON text or its display
// text, fixed per command. Handlers return `api_failure(name, error)` as
// their error text.

#include <optional>
#include <string>
#include <string_view>

#include "qiro/operations/error.h"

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

}  // namespace qiro::app
