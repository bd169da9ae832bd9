#include "network_render/command_line.h"

#include <vector>

#include "lib/console.h"
#include "qiro/api/account.h"
#include "qiro/api/farm_api.h"
#include "qiro/json/record.h"
#include "qiro/os/debug_text.h"

namespace qiro::app {

namespace {

constexpr std::string_view kWorkerShape = "The worker value must be the worker name and the farm id, separated by a comma";

std::string failed(std::string_view text) { return "Err(" + os::debug_quoted(text) + ")"; }

}  // namespace

runtime::Task<int> list_farms_action(runtime::Runtime& rt, std::shared_ptr<vask::Database> system_db) {
  auto executor = rt.executor();
  auto read = [db = system_db, executor] { return api::api_configuration_from_settings(executor, *db); };
  auto config = co_await rt.spawn_blocking(std::move(read));
  if (!config) {
    say(failed(config.error()));
    co_return 1;
  }
  const api::ListQuery query{.search = "ACTIVE", .search_field = "status"};
  auto farms = co_await api::farms_get(*config, query);
  if (!farms) {
    say(failed(operations::api_error_display(farms.error())));
    co_return 1;
  }
  say(core::farms_debug(*farms));
  co_return 0;
}

runtime::Task<int> create_worker_action(runtime::Runtime& rt, std::shared_ptr<vask::Database> system_db,
                                        std::string value) {
  WorkerRegistration registration;
  if (value.empty()) {
    say("create worker is empty");
  } else {
    say("s " + value);
    std::vector<std::string> parts;
    for (size_t start = 0;;) {
      const size_t comma = value.find(',', start);
      parts.push_back(value.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
    if (parts.size() < 2) {
      say("create worker for farm " + failed(kWorkerShape));
      co_return 1;
    }
    say("name " + parts[0] + " and farm " + parts[1]);
    registration.name = parts[0];
    registration.farm_id = parts[1];
  }
  const MachineProbe probe;
  auto worker = co_await register_worker(rt, std::move(system_db), std::move(registration), probe);
  if (!worker) {
    say("create worker for farm " + failed(worker.error()));
    co_return 1;
  }
  say("create worker for farm Ok(" + json::record_debug(*worker) + ")");
  co_return 0;
}

}  // namespace qiro::app
