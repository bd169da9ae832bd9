#pragma once
// The model catalogue command: the maker's catalogue, fetched without an
// API key and answered in the program's own JSON form of the record.

#include <expected>
#include <string>

#include "qiro/operations/configuration.h"
#include "qiro/runtime/runtime.h"

namespace qiro::app {

// The catalogue's JSON text, or the JSON text of the ApiError as the error
// text. Whatever key `config` holds is not sent.
runtime::Task<std::expected<std::string, std::string>> model_list(operations::ApiConfiguration config);

}  // namespace qiro::app
