// The worker commands of the front end: so far the cloud GPU offers, which
// a signed-in user may rent as workers.
#include "handlers/handlers.h"
#include "lib/api_answers.h"
#include "qiro/api/worker_api.h"
#include "qiro/base/try.h"
#include "qiro/core/web_cloud_gpus.h"
#include "qiro/operations/boundary.h"

namespace qiro::app {

namespace {

using operations::ApiError;

constexpr std::string_view kSettingsUnloadable = "Could not load API settings";

// The offers with their prices and stock, checked for numbers the page
// cannot hold exactly; every failure answers the ApiError's JSON text.
runtime::Task<CommandReply> worker_available_cloud_gpus(CommandContext& ctx) {
  QIRO_CO_TRY(db, ctx.system_db());
  auto config = co_await stored_key_configuration(ctx, db);
  if (!config) {
    co_return std::unexpected(api_failure(ctx.name(), ApiError::configuration(std::string(kSettingsUnloadable))));
  }
  if (auto nobody = signed_out(*config)) co_return std::unexpected(api_failure(ctx.name(), *nobody));
  auto offers = co_await api::workers_available_cloud_gpus_get(*config);
  if (!offers) {
    co_return std::unexpected(api_failure(ctx.name(), ApiError::from_client_error(std::move(offers.error()))));
  }
  auto checked = operations::serialize_api_result(core::available_cloud_gpus_to_value(*offers));
  if (!checked) co_return std::unexpected(api_failure(ctx.name(), checked.error()));
  co_return reply_json(core::available_cloud_gpus_to_json(*offers));
}

}  // namespace

void bind_worker_commands(CommandTable& table) {
  table.bind("worker_available_cloud_gpus", worker_available_cloud_gpus);
}

}  // namespace qiro::app
