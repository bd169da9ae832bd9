// The worker commands of the front end: register this machine (or a cloud
// GPU) as a worker of a farm, read, change, delete and list the account's
// workers, and the cloud GPU offers a signed-in user may rent as workers.
// Nothing is stored locally, and nothing is sent while nobody is signed in.
#include "handlers/handlers.h"
#include "lib/api_answers.h"
#include "network_render/registration.h"
#include "qiro/api/worker_api.h"
#include "qiro/base/try.h"
#include "qiro/core/web_cloud_gpus.h"
#include "qiro/json/record.h"
#include "qiro/operations/boundary.h"

namespace qiro::app {

namespace {

using operations::ApiError;

constexpr std::string_view kSettingsUnloadable = "Could not load API settings";

runtime::Task<CommandReply> worker_create(CommandContext& ctx) {
  QIRO_CO_TRY(db, ctx.system_db());
  WorkerRegistration r;
  QIRO_CO_TRY(name, ctx.text("name"));
  QIRO_CO_TRY(farm_id, ctx.optional_text("farmId"));
  QIRO_CO_TRY(kind, ctx.optional_record<core::WorkerKind>("kind", json::EnumKind<core::WorkerKind>::read_value));
  QIRO_CO_TRY(cloud, ctx.optional_record<core::CloudConfig>("cloudConfig", core::cloud_config_from_value));
  QIRO_CO_TRY(peer, ctx.optional_record<core::PeerConfig>("peerConfig", core::peer_config_from_value));
  QIRO_CO_TRY(idle, ctx.optional_f32("idleShutdownSecs"));
  r.name = std::move(name);
  r.farm_id = std::move(farm_id);
  r.kind = kind;
  r.cloud_config = std::move(cloud);
  if (peer) r.serve_cloud = peer->serve_cloud;
  r.idle_shutdown_secs = idle;
  // Named: g++ 12 destroys the temporaries of a co_await expression twice.
  const MachineProbe probe;
  auto worker = co_await register_worker(ctx.runtime(), db, std::move(r), probe);
  if (!worker) co_return std::unexpected(std::move(worker.error()));
  co_return reply_json(core::worker_to_json(*worker));
}

runtime::Task<CommandReply> worker_get_by_id(CommandContext& ctx) {
  QIRO_CO_TRY(id, ctx.path_id("id"));
  QIRO_CO_TRY(config, co_await signed_in_configuration(ctx));
  auto worker = co_await api::workers_id_get(config, id);
  if (!worker) co_return std::unexpected(client_failure(ctx.name(), std::move(worker.error())));
  co_return reply_json(core::worker_to_json(*worker));
}

runtime::Task<CommandReply> worker_update(CommandContext& ctx) {
  QIRO_CO_TRY(id, ctx.path_id("id"));
  QIRO_CO_TRY(update, ctx.record<core::UpdateWorker>("newWorker", core::update_worker_from_value));
  QIRO_CO_TRY(config, co_await signed_in_configuration(ctx));
  // Null (no idle shutdown) passes; a number must be a positive time.
  const std::optional<float> idle = update.idle_shutdown_secs.value_or(std::nullopt);
  if (auto checked = operations::validate_idle_timeout(idle); !checked) {
    co_return std::unexpected(api_failure(ctx.name(), checked.error()));
  }
  auto done = co_await api::workers_id_put(config, id, update);
  if (!done) co_return std::unexpected(client_failure(ctx.name(), std::move(done.error())));
  co_return reply_null();
}

runtime::Task<CommandReply> worker_delete(CommandContext& ctx) {
  QIRO_CO_TRY(id, ctx.path_id("id"));
  QIRO_CO_TRY(config, co_await signed_in_configuration(ctx));
  auto done = co_await api::workers_id_delete(config, id);
  if (!done) co_return std::unexpected(client_failure(ctx.name(), std::move(done.error())));
  co_return reply_null();
}

runtime::Task<CommandReply> my_workers(CommandContext& ctx) {
  QIRO_CO_TRY(query, list_query_args(ctx));
  QIRO_CO_TRY(config, co_await signed_in_configuration(ctx));
  auto workers = co_await api::workers_get(config, query);
  if (!workers) co_return std::unexpected(client_failure(ctx.name(), std::move(workers.error())));
  co_return reply_json(core::workers_to_json(*workers));
}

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
  if (!offers) co_return std::unexpected(client_failure(ctx.name(), std::move(offers.error())));
  auto checked = operations::serialize_api_result(core::available_cloud_gpus_to_value(*offers));
  if (!checked) co_return std::unexpected(api_failure(ctx.name(), checked.error()));
  co_return reply_json(core::available_cloud_gpus_to_json(*offers));
}

}  // namespace

void bind_worker_commands(CommandTable& table) {
  table.bind("worker_create", worker_create);
  table.bind("worker_get_by_id", worker_get_by_id);
  table.bind("worker_update", worker_update);
  table.bind("worker_delete", worker_delete);
  table.bind("my_workers", my_workers);
  table.bind("worker_available_cloud_gpus", worker_available_cloud_gpus);
}

}  // namespace qiro::app
