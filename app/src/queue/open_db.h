#pragma once
// Opening the two databases at start-up.

#include <expected>
#include <memory>
#include <string>

#include "vask/database.h"

namespace qiro::app {

inline constexpr const char* kSystemDbName = "system-v0.9.25.db";
inline constexpr const char* kRenderQueueDbName = "render-queue-v0.9.13.db";

// Opens (or creates) the system database in `config_dir`, prints its line and
// the outcome of reading the settings (credentials masked), and stores the
// default settings when none can be read. On failure the message is printed
// on standard error and the error holds the exit status.
std::expected<std::shared_ptr<vask::Database>, int> open_system_db(const std::string& config_dir);

// Opens (or creates) the render-queue database in `config_dir` and reads every
// stored record once. When that fails, the file is closed, copied aside to
// "<name>.invalid" (an older copy moves to ".invalid.1", ".invalid.2", …),
// the copy synced, the file removed and a new empty database created in its
// place. On failure the message is printed on standard error and the error
// holds the exit status.
std::expected<std::shared_ptr<vask::Database>, int> open_render_queue_db(const std::string& config_dir);

// Copies `path` to `path + ".invalid"`, rotating older copies, and syncs the
// copy. Returns the name of the copy, or the failure's text.
std::expected<std::string, std::string> save_aside_invalid(const std::string& path);

}  // namespace qiro::app
