/*
 * Fetches the catalogue with one GET; `keyed` keeps its default of false, so even a configured key
 * stays out of the request.
 */
#include "qiro/api/model_api.h"

namespace qiro::api {

runtime::Task<std::expected<core::AvailableModels, ClientError<operations::ModelsGetError>>> models_get(
    const ApiConfiguration& config) {
  EndpointCall call{.path = "/models"};
  auto result = co_await call_endpoint<core::AvailableModels, operations::ModelsGetError>(
      config, std::move(call), "models::AvailableModels", core::available_models_from_json_text);
  co_return result;
}

}  // namespace qiro::api
