#pragma once
// The catalogue endpoint of the maker's web service.

#include "qiro/api/endpoint.h"
#include "qiro/core/catalogue.h"

namespace qiro::api {

// GET "/models"; never carries the API key (the catalogue is public).
runtime::Task<std::expected<core::AvailableModels, ClientError<operations::ModelsGetError>>> models_get(
    const ApiConfiguration& config);

}  // namespace qiro::api
