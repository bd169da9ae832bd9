#include "lib/api_answers.h"

#include <array>
#include <utility>

namespace qiro::app {

namespace {

using enum ApiFailureForm;

constexpr std::array<std::pair<std::string_view, ApiFailureForm>, 33> kForms = {{
    {"api_login", Json},
    {"api_register", Display},
    {"api_get_me", Json},
    {"api_update_me", Display},
    {"api_logout", Json},
    {"set_password", Display},
    {"request_reset_password", Display},
    {"api_transfer_credit", Display},
    {"model_list", Json},
    {"network_render_create", Json},
    {"network_render_get_by_id", Json},
    {"network_render_file", Json},
    {"network_render_stream", Json},
    {"network_render_upload_reference", Json},
    {"network_render_retry_reference", Json},
    {"worker_create", Json},
    {"worker_available_cloud_gpus", Json},
    {"api_get_user_by_id", Display},
    {"network_render_update", Display},
    {"network_render_get_all", Display},
    {"network_render_get_all_ids", Display},
    {"network_render_delete", Display},
    {"worker_delete", Display},
    {"my_workers", Display},
    {"worker_get_by_id", Display},
    {"worker_update", Display},
    {"farm_create", Display},
    {"my_farms", Display},
    {"farm_get_by_id", Display},
    {"farm_update", Display},
    {"farm_add_user", Display},
    {"farm_update_user_access", Display},
    {"farm_delete", Display},
}};

}  // namespace

std::optional<ApiFailureForm> api_failure_form(std::string_view command) {
  for (const auto& [name, form] : kForms) {
    if (name == command) return form;
  }
  return std::nullopt;
}

std::string api_failure(std::string_view command, const operations::ApiError& error) {
  if (api_failure_form(command) == Display) return operations::api_error_display(error);
  return operations::api_error_to_json(error);
}

}  // namespace qiro::app
