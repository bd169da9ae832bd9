#pragma once
// The catalogue endpoint of the maker's web service.

#include <expected>

#include "qiro/api/configuration.h"
#include "qiro/api/error.h"
#include "qiro/core/catalogue.h"
#include "qiro/runtime/runtime.h"

namespace qiro::api {

// GET <base>/models without an API key.
runtime::Task<std::expected<core::AvailableModels, ClientError>> models_get(const ApiConfiguration& config);

}  // namespace qiro::api
