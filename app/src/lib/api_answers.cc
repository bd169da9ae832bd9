#include "lib/api_answers.h"

#include <array>
#include <utility>

#include "qiro/api/account.h"

namespace qiro::app {

namespace {

using enum ApiFailureForm;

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
  if (api_failure_form(command) == kDisplay) return operations::api_error_display(error);
  return operations::api_error_to_json(error);
}

runtime::Task<Arg<operations::ApiConfiguration>> stored_key_configuration(CommandContext& ctx,
                                                                          std::shared_ptr<vask::Database> db) {
  auto executor = ctx.runtime().executor();
  auto job = [db, executor]() -> Arg<operations::ApiConfiguration> {
    return api::account_api_configuration(executor, *db);
  };
  co_return co_await ctx.runtime().spawn_blocking(std::move(job));
}

std::optional<operations::ApiError> signed_out(const operations::ApiConfiguration& config) {
  auto key = operations::api_key_header_value(config);
  if (!key) return std::move(key.error());
  return std::nullopt;
}

}  // namespace qiro::app
