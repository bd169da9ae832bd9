/*
 * Fetches the model catalogue and answers it as JSON text. The bound command builds a
 * configuration without a key and hands it to `model_list`, which drops any key itself, so other
 * callers get the same behaviour.
 */
#include "handlers/model.h"
#include "handlers/handlers.h"

#include "qiro/api/model_api.h"
#include "qiro/operations/error.h"

namespace qiro::app {

runtime::Task<std::expected<std::string, std::string>> model_list(operations::ApiConfiguration config) {
  // The catalogue is public: whatever key the caller's configuration holds
  // is not sent.
  config.api_key.reset();
  auto models = co_await api::models_get(config);
  if (!models) {
    co_return std::unexpected(
        operations::api_error_to_json(operations::ApiError::from_client_error(std::move(models.error()))));
  }
  co_return core::available_models_to_json(*models);
}

void bind_model_commands(CommandTable& table) {
  table.bind("model_list", [](CommandContext& ctx) -> runtime::Task<CommandReply> {
    // A configuration that cannot be built answers in the same JSON error form as a failed
    // request.
    auto config = operations::api_configuration_with_key(ctx.runtime().executor(), std::nullopt);
    if (!config) co_return std::unexpected(operations::api_error_to_json(config.error()));
    co_return co_await model_list(std::move(*config));
  });
}

}  // namespace qiro::app
