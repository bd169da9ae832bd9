#pragma once
// The command groups. Each group binds its commands into the table; a new
// group adds its function here and one call in `bind_all_commands`.

#include <memory>
#include <string>

#include "lib/command_table.h"
#include "lib/shared_state.h"

namespace qiro::app {

// Every group below, in one table.
void bind_all_commands(CommandTable& table);
// A new table with every group bound.
std::shared_ptr<const CommandTable> app_command_table();
// The shared state the commands expect: both database handles and the data
// root.
std::shared_ptr<SharedState> app_shared_state(std::string data_root, std::shared_ptr<vask::Database> system_db,
                                              std::shared_ptr<vask::Database> queue_db);

// get_queue, get_render, update_render, delete_render.
void bind_queue_commands(CommandTable& table);
// generate.
void bind_generation_commands(CommandTable& table);
// get_qiro_settings, update_qiro_settings.
void bind_settings_commands(CommandTable& table);
// hf_list_models, hf_model_info, hf_repo_info, hf_repo_files, hf_file_info,
// hf_download_file, hf_repo_to_local_folder, hf_cached_repo_files,
// hf_download_progress, hf_incomplete_downloads, list_huggingface_cache,
// get_huggingface_token, set_huggingface_token.
void bind_huggingface_commands(CommandTable& table);
// model_list.
void bind_model_commands(CommandTable& table);
// The account commands: api_login, api_logout, api_get_me, api_update_me,
// api_register, request_reset_password, set_password, api_get_user_by_id,
// api_transfer_credit, api_get_profile_image, get_all_users.
void bind_user_commands(CommandTable& table);
// farm_create, my_farms, farm_get_by_id, farm_update, farm_delete,
// farm_add_user, farm_update_user_access.
void bind_farm_commands(CommandTable& table);
// network_render_create, network_render_get_by_id, network_render_get_all,
// network_render_get_all_ids, network_render_update, network_render_delete,
// network_render_file, network_render_stream, network_render_stream_release,
// network_render_upload_reference, network_render_retry_reference.
void bind_network_render_commands(CommandTable& table);
// worker_create, worker_get_by_id, worker_update, worker_delete,
// my_workers, worker_available_cloud_gpus.
void bind_worker_commands(CommandTable& table);

// app_dir, the folder listings, and the render-file and project commands.
void bind_files_commands(CommandTable& table);
// png_load_metadata, get_image_metadata and the image tools.
void bind_image_commands(CommandTable& table);
// image_resize, find_edges, luma_map, invert_image, rotate_image,
// gaussian_blur, add_noise_to_image.
void bind_image_tool_commands(CommandTable& table);
// system_info.
void bind_system_commands(CommandTable& table);
// chat.
void bind_chat_commands(CommandTable& table);

}  // namespace qiro::app
