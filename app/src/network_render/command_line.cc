/*
 * Runs the farm and serving switches of the command line as coroutines that print their outcome.
 * Settings are read and written through `spawn_blocking`, and the service calls are then awaited
 * with the configuration read there. The two farm actions turn a failure into a printed `Err(...)`
 * line and exit status 1, while the serving switches stop start-up only when a setting cannot be
 * stored.
 */
#include "network_render/command_line.h"

#include <vector>

#include "lib/console.h"
#include "qiro/api/account.h"
#include "network_render/worker.h"
#include "qiro/api/farm_api.h"
#include "qiro/api/user_api.h"
#include "qiro/core/queue_db.h"
#include "qiro/core/settings.h"
#include "qiro/json/record.h"
#include "qiro/os/debug_text.h"

namespace qiro::app {

namespace {

constexpr std::string_view kWorkerShape =
    "The worker value must be the worker name and the farm id, separated by a comma (`qiro --list-farms` lists your "
    "farms with their ids)";

// Debug quoting wraps the text in the printed form of an error result, so a text `no farm` comes
// out as `Err("no farm")`.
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
    // Each pass adds the text up to the next comma, and the last adds the rest. `box,12,x` gives
    // `box`, `12` and `x`, of which the first two are used; `box` alone gives one part and is
    // turned down below.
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

// The switches run in a fixed order, and a failed store returns at once, so later switches are not
// applied while earlier ones stay stored.
runtime::Task<bool> serving_switch_actions(runtime::Runtime& rt, std::shared_ptr<vask::Database> system_db,
                                           std::optional<bool> download_images, std::optional<bool> serve,
                                           std::optional<bool> serve_nel_cloud) {
  if (download_images) {
    // Only the flag changes, in one transaction: an account written
    // meanwhile is kept.
    auto stored = co_await rt.spawn_blocking([&] {
      return core::settings_update(*system_db, [&](core::QiroSettings& s) { s.auto_download_images = *download_images; });
    });
    if (!stored) co_return false;
  } else {
    say("no create woker");
  }
  // Tests whether the switch was given, not its value: an explicit false is stored and reported
  // too.
  if (serve) {
    auto stored = co_await rt.spawn_blocking([&] {
      return core::settings_update(*system_db, [&](core::QiroSettings& s) { s.serve_render_worker = *serve; });
    });
    if (!stored) co_return false;
    auto executor = rt.executor();
    auto config = co_await rt.spawn_blocking([&] { return authorized_api_config(executor, *system_db); });
    // The report uses the settings handed back by the update, with no second read. Without a
    // configuration it is skipped, and the stored switch stays.
    if (config) co_await report_serving_flags(std::move(*config), std::move(*stored));
  }
  if (serve_nel_cloud) {
    auto executor = rt.executor();
    auto read = [db = system_db, executor] { return api::api_configuration_from_settings(executor, *db); };
    auto config = co_await rt.spawn_blocking(std::move(read));
    if (config) {
      const core::UpdateUser body{.nel_cloud = core::UserNelCloudSettings{.enabled = *serve_nel_cloud}};
      (void)co_await api::api_me_update_post(*config, body);
    }
    // Printed even when no configuration was read or the update failed, as neither ends start-up.
    say("serve nel cloud");
  }
  co_return true;
}

}  // namespace qiro::app
