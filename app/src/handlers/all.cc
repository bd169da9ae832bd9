/*
 * Builds the two objects that command handling rests on: the table from command names to handlers,
 * and the state that holds the data root and both databases.
 */
#include "handlers/handlers.h"

namespace qiro::app {

void bind_all_commands(CommandTable& table) {
  bind_queue_commands(table);
  bind_generation_commands(table);
  bind_settings_commands(table);
  bind_files_commands(table);
  bind_image_commands(table);
  bind_system_commands(table);
  bind_image_tool_commands(table);
  bind_huggingface_commands(table);
  bind_model_commands(table);
  bind_chat_commands(table);
  bind_user_commands(table);
  bind_farm_commands(table);
  bind_worker_commands(table);
  bind_network_render_commands(table);
}

std::shared_ptr<const CommandTable> app_command_table() {
  auto table = std::make_shared<CommandTable>();
  // Binding ends here: the caller gets a pointer to const.
  bind_all_commands(*table);
  return table;
}

std::shared_ptr<SharedState> app_shared_state(std::string data_root, std::shared_ptr<vask::Database> system_db,
                                              std::shared_ptr<vask::Database> queue_db) {
  auto state = std::make_shared<SharedState>();
  state->manage(DataRoot{std::move(data_root)});
  // Both databases have the same pointer type, so the wrapper types are what tells them apart.
  state->manage(SystemDb{std::move(system_db)});
  state->manage(QueueDb{std::move(queue_db)});
  return state;
}

}  // namespace qiro::app
