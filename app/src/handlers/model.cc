#include "handlers/model.h"
#include "handlers/handlers.h"

#include "qiro/api/model_api.h"
#include "qiro/operations/error.h"

namespace qiro::app {

namespace {

// The catalogue endpoint's failure as the operations layer's error: the
// client's own text for transport, decoding and I/O failures, the status
// and body of a refused request; the display text names the layer.
operations::ApiError api_error_of(api::ClientError e) {
  using operations::ApiError;
  using operations::ApiErrorKind;
  std::string display = api::client_error_display(e);
  ApiError out;
  switch (e.kind) {
    case api::ClientError::Kind::kHttp: out = ApiError::make(ApiErrorKind::Network, std::move(e.text)); break;
    case api::ClientError::Kind::kJson: out = ApiError::make(ApiErrorKind::Json, std::move(e.text)); break;
    case api::ClientError::Kind::kIo: out = ApiError::make(ApiErrorKind::Io, std::move(e.text)); break;
    case api::ClientError::Kind::kResponse: out = ApiError::http(e.status, std::move(e.text)); break;
  }
  out.display = std::move(display);
  return out;
}

}  // namespace

runtime::Task<std::expected<std::string, std::string>> model_list(api::ApiConfiguration config) {
  // The catalogue is public: whatever key the caller's configuration holds
  // is not sent.
  config.api_key.reset();
  auto models = co_await api::models_get(config);
  if (!models) co_return std::unexpected(operations::api_error_to_json(api_error_of(models.error())));
  co_return core::available_models_to_json(*models);
}

void bind_model_commands(CommandTable& table) {
  table.bind("model_list", [](CommandContext&) -> runtime::Task<CommandReply> {
    auto config = api::api_configuration_with_key(std::nullopt);
    co_return co_await model_list(std::move(config));
  });
}

}  // namespace qiro::app
