/*
 * Gives the web service commands their common groundwork: failure texts, account configuration and
 * list arguments. A command's name selects JSON or display text from one table, and each failure
 * text is made through that choice. The configuration is read on the blocking pool, then tested
 * for a usable key before a signed-in command may go on. The argument readers return at the first
 * bad argument, so the order of their reads decides which error is reported.
 */
#include "lib/api_answers.h"

#include <array>
#include <utility>

#include "qiro/api/account.h"

namespace qiro::app {

namespace {

using enum ApiFailureForm;

// The count must follow the rows. Too many rows do not compile, while too few leave trailing
// entries with an empty name and the form kJson, which an empty command name would then match.
constexpr std::array<std::pair<std::string_view, ApiFailureForm>, 33> kForms = {{
    {"api_login", kJson},
    {"api_register", kDisplay},
    {"api_get_me", kJson},
    {"api_update_me", kDisplay},
    {"api_logout", kJson},
    {"set_password", kDisplay},
    {"request_reset_password", kDisplay},
    {"api_transfer_credit", kDisplay},
    {"model_list", kJson},
    {"network_render_create", kJson},
    {"network_render_get_by_id", kJson},
    {"network_render_file", kJson},
    {"network_render_stream", kJson},
    {"network_render_upload_reference", kJson},
    {"network_render_retry_reference", kJson},
    {"worker_create", kJson},
    {"worker_available_cloud_gpus", kJson},
    {"api_get_user_by_id", kDisplay},
    {"network_render_update", kDisplay},
    {"network_render_get_all", kDisplay},
    {"network_render_get_all_ids", kDisplay},
    {"network_render_delete", kDisplay},
    {"worker_delete", kDisplay},
    {"my_workers", kDisplay},
    {"worker_get_by_id", kDisplay},
    {"worker_update", kDisplay},
    {"farm_create", kDisplay},
    {"my_farms", kDisplay},
    {"farm_get_by_id", kDisplay},
    {"farm_update", kDisplay},
    {"farm_add_user", kDisplay},
    {"farm_update_user_access", kDisplay},
    {"farm_delete", kDisplay},
}};

}  // namespace

std::optional<ApiFailureForm> api_failure_form(std::string_view command) {
  for (const auto& [name, form] : kForms) {
    if (name == command) return form;
  }
  return std::nullopt;
}

std::string api_failure(std::string_view command, const operations::ApiError& error) {
  // For a command outside the table the optional is empty and compares unequal to kDisplay, so it
  // falls through to the JSON text.
  if (api_failure_form(command) == kDisplay) return operations::api_error_display(error);
  return operations::api_error_to_json(error);
}

runtime::Task<Arg<operations::ApiConfiguration>> stored_key_configuration(CommandContext& ctx,
                                                                          std::shared_ptr<vask::Database> db) {
  auto executor = ctx.runtime().executor();
  // The job runs on another thread, so it holds its own share of the database and an executor
  // fetched beforehand, and does not touch `ctx`.
  auto job = [db, executor]() -> Arg<operations::ApiConfiguration> {
    return api::account_api_configuration(executor, *db);
  };
  co_return co_await ctx.runtime().spawn_blocking(std::move(job));
}

runtime::Task<Arg<operations::ApiConfiguration>> signed_in_configuration(CommandContext& ctx) {
  auto db = ctx.system_db();
  if (!db) co_return std::unexpected(db.error());
  auto config = co_await stored_key_configuration(ctx, *db);
  if (!config) co_return config;
  // Only this refusal takes the command's failure form; errors from opening the database or
  // reading the settings are passed on as they came.
  if (auto nobody = signed_out(*config)) co_return std::unexpected(api_failure(ctx.name(), *nobody));
  co_return config;
}

Arg<std::optional<api::SortDirection>> sort_direction_arg(const CommandContext& ctx, std::string_view key) {
  auto read = [](const json::Value& v) -> std::expected<api::SortDirection, std::string> {
    std::optional<std::string_view> name = v.as_string();
    // `{"ASC": null}` is read as "ASC". With another value or a second key the name stays unset,
    // and the answer is the invalid type error.
    if (const json::Object* o = v.as_object(); o != nullptr && o->size() == 1 && o->begin()->second.is_null()) {
      name = o->begin()->first;
    }
    if (!name) return std::unexpected(std::string("invalid type: expected `ASC` or `DESC`"));
    auto d = api::sort_direction_from_name(*name);
    if (!d) return std::unexpected("unknown variant `" + std::string(*name) + "`, expected `ASC` or `DESC`");
    return *d;
  };
  return ctx.optional_record<api::SortDirection>(key, read);
}

Arg<api::ListQuery> paging_args(const CommandContext& ctx) {
  api::ListQuery q;
  // Each of these reads returns from the function on failure, so with both `limit` and `offset`
  // malformed only `limit` is reported.
  QIRO_TRY(limit, ctx.optional_i32("limit"));
  QIRO_TRY(offset, ctx.optional_i32("offset"));
  QIRO_TRY(sort_field, ctx.optional_text("sortField"));
  QIRO_TRY(sort_direction, sort_direction_arg(ctx, "sortDirection"));
  q.limit = limit;
  q.offset = offset;
  q.sort_field = std::move(sort_field);
  q.sort_direction = sort_direction;
  return q;
}

Arg<api::ListQuery> list_query_args(const CommandContext& ctx) {
  // Paging is read first, so a bad `sortDirection` is reported ahead of a bad `search`.
  QIRO_TRY(q, paging_args(ctx));
  QIRO_TRY(search, ctx.optional_text("search"));
  QIRO_TRY(search_field, ctx.optional_text("searchField"));
  q.search = std::move(search);
  q.search_field = std::move(search_field);
  return q;
}

std::optional<operations::ApiError> signed_out(const operations::ApiConfiguration& config) {
  // The header value is built only to learn whether it can be; on success it is discarded.
  auto key = operations::api_key_header_value(config);
  if (!key) return std::move(key.error());
  return std::nullopt;
}

}  // namespace qiro::app
