#include "handlers/model.h"
#include "handlers/handlers.h"

#include "qiro/api/error.h"
#include "qiro/api/model_api.h"

namespace qiro::app {

runtime::Task<std::expected<std::string, std::string>> model_list(api::ApiConfiguration config) {
  // The catalogue is public: whatever key the caller's configuration holds
  // is not sent.
  config.api_key.reset();
  auto models = co_await api::models_get(config);
  if (!models) co_return std::unexpected(api::api_error_to_json(api::api_error_from_client_error(models.error())));
  co_return core::available_models_to_json(*models);
}

void bind_model_commands(CommandTable& table) {
  table.bind("model_list", [](CommandContext&) -> runtime::Task<CommandReply> {
    auto config = api::api_configuration_with_key(std::nullopt);
    co_return co_await model_list(std::move(config));
  });
}

}  // namespace qiro::app
