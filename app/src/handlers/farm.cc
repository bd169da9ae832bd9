// The farm commands of the front end: create, list, read, change and delete
// the signed-in account's render farms, add members and change their
// access. Each sends one request to the maker's web service and answers the
// failure as the ApiError's display text; nothing is stored locally, and
// nothing is sent while nobody is signed in.
#include "handlers/handlers.h"
#include "lib/api_answers.h"
#include "lib/console.h"
#include "qiro/api/farm_api.h"
#include "qiro/base/try.h"
#include "qiro/core/web_farms.h"
#include "qiro/operations/boundary.h"
#include "qiro/os/debug_text.h"

namespace qiro::app {

namespace {

// Reads the arguments before it asks for the signed-in configuration, so a bad argument is
// answered first, even while signed out. The reply is the farm as the service returned it, in
// JSON.
runtime::Task<CommandReply> farm_create(CommandContext& ctx) {
  QIRO_CO_TRY(name, ctx.text("name"));
  QIRO_CO_TRY(farm_id, ctx.optional_text("farmId"));
  QIRO_CO_TRY(idle, ctx.optional_f32("idleShutdownSecs"));
  // This has to come before the body is built, which moves the name away. A missing farm id prints
  // as None.
  say("farm create " + name + " " + (farm_id ? "Some(" + os::debug_quoted(*farm_id) + ")" : std::string("None")));
  QIRO_CO_TRY(config, co_await signed_in_configuration(ctx));
  // Name and idle time go as given: the service judges them.
  core::CreateFarm body{std::move(name), idle};
  auto farm = co_await api::farm_post(config, body);
  // The command's name goes into the failure, so the text can be tied to the call that caused it.
  if (!farm) co_return std::unexpected(client_failure(ctx.name(), std::move(farm.error())));
  co_return reply_json(core::farm_to_json(*farm));
}

// The list query is read from the arguments and handed to the service, which does the selecting;
// its answer is passed on without filtering here.
runtime::Task<CommandReply> my_farms(CommandContext& ctx) {
  QIRO_CO_TRY(query, list_query_args(ctx));
  QIRO_CO_TRY(config, co_await signed_in_configuration(ctx));
  auto farms = co_await api::farms_get(config, query);
  if (!farms) co_return std::unexpected(client_failure(ctx.name(), std::move(farms.error())));
  co_return reply_json(core::farms_to_json(*farms));
}

runtime::Task<CommandReply> farm_get_by_id(CommandContext& ctx) {
  QIRO_CO_TRY(id, ctx.path_id("id"));
  QIRO_CO_TRY(config, co_await signed_in_configuration(ctx));
  auto farm = co_await api::farms_id_get(config, id);
  if (!farm) co_return std::unexpected(client_failure(ctx.name(), std::move(farm.error())));
  co_return reply_json(core::farm_to_json(*farm));
}

// The farm to change is named by the id argument, not by the update record. Success answers null,
// so a page that needs the new values has to read the farm again.
runtime::Task<CommandReply> farm_update(CommandContext& ctx) {
  QIRO_CO_TRY(id, ctx.path_id("id"));
  QIRO_CO_TRY(update, ctx.record<core::UpdateFarm>("update", core::update_farm_from_value));
  QIRO_CO_TRY(config, co_await signed_in_configuration(ctx));
  // Unlike on create, the idle time is checked here and a refused one is never sent. The check
  // follows the sign-in, so a signed-out user with a bad idle time gets the sign-in failure.
  if (auto idle = operations::validate_idle_timeout(update.idle_shutdown_secs); !idle) {
    co_return std::unexpected(api_failure(ctx.name(), idle.error()));
  }
  auto done = co_await api::farms_id_put(config, id, update);
  if (!done) co_return std::unexpected(client_failure(ctx.name(), std::move(done.error())));
  co_return reply_null();
}

// The id is the whole request, and success answers null.
runtime::Task<CommandReply> farm_delete(CommandContext& ctx) {
  QIRO_CO_TRY(id, ctx.path_id("id"));
  QIRO_CO_TRY(config, co_await signed_in_configuration(ctx));
  auto done = co_await api::farms_id_delete(config, id);
  if (!done) co_return std::unexpected(client_failure(ctx.name(), std::move(done.error())));
  co_return reply_null();
}

// The farm and the user come in the one input record, so there is no separate id argument to read.
runtime::Task<CommandReply> farm_add_user(CommandContext& ctx) {
  QIRO_CO_TRY(input, ctx.record<core::CreateFarmUser>("input", core::create_farm_user_from_value));
  QIRO_CO_TRY(config, co_await signed_in_configuration(ctx));
  auto done = co_await api::farm_user_post(config, input);
  if (!done) co_return std::unexpected(client_failure(ctx.name(), std::move(done.error())));
  co_return reply_null();
}

runtime::Task<CommandReply> farm_update_user_access(CommandContext& ctx) {
  QIRO_CO_TRY(update, ctx.record<core::UpdateFarmAccess>("update", core::update_farm_access_from_value));
  QIRO_CO_TRY(config, co_await signed_in_configuration(ctx));
  auto done = co_await api::farm_user_update_post(config, update);
  if (!done) co_return std::unexpected(client_failure(ctx.name(), std::move(done.error())));
  co_return reply_null();
}

}  // namespace

// The strings are the names that the front end calls: a handler may be renamed freely, but a
// changed string breaks its callers.
void bind_farm_commands(CommandTable& table) {
  table.bind("farm_create", farm_create);
  table.bind("my_farms", my_farms);
  table.bind("farm_get_by_id", farm_get_by_id);
  table.bind("farm_update", farm_update);
  table.bind("farm_delete", farm_delete);
  table.bind("farm_add_user", farm_add_user);
  table.bind("farm_update_user_access", farm_update_user_access);
}

}  // namespace qiro::app
