#pragma once
// The command line's farm actions: `--list-farms` prints the account's
// active farms, `--create-worker name,farm_id` registers this desktop as a
// worker of a farm. Each prints its outcome and gives the exit status: 0
// when it succeeded, 1 otherwise.

#include <memory>
#include <optional>
#include <string>

#include "network_render/registration.h"
#include "qiro/runtime/runtime.h"
#include "vask/database.h"

namespace qiro::app {

runtime::Task<int> list_farms_action(runtime::Runtime& rt, std::shared_ptr<vask::Database> system_db);

// `value` empty: a registration without name and farm. Otherwise split at
// every comma: the name, then the farm id (further parts ignored); fewer
// than two parts register nothing.
runtime::Task<int> create_worker_action(runtime::Runtime& rt, std::shared_ptr<vask::Database> system_db,
                                        std::string value);

// The switches that change a setting and let start-up go on:
// `--download-images` stores `auto_download_images` (without it, "no
// create woker" is printed); `--serve` stores `serve_render_worker` and
// reports this machine's serving switches to its worker (best effort);
// `--serve-nel-cloud` sets the account's cloud-serving preference and
// prints "serve nel cloud". False when the settings cannot be read or
// stored: the program then ends.
runtime::Task<bool> serving_switch_actions(runtime::Runtime& rt, std::shared_ptr<vask::Database> system_db,
                                           std::optional<bool> download_images, std::optional<bool> serve,
                                           std::optional<bool> serve_nel_cloud);

}  // namespace qiro::app
