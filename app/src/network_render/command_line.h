#pragma once
// The command line's farm actions: `--list-farms` prints the account's
// active farms, `--create-worker name,farm_id` registers this desktop as a
// worker of a farm. Each prints its outcome and gives the exit status: 0
// when it succeeded, 1 otherwise.

#include <memory>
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

}  // namespace qiro::app
