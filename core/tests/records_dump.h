// A text that shows everything the two databases hold, the API key in the
// clear included: used to compare what one process stored with what a new
// process reads back.
#pragma once

#include <string>

#include "qiro/core/queue_db.h"

namespace qiro::core::testing {

inline std::string dump_records(vask::Database& queue, vask::Database& system) {
  std::string out;
  auto all = queue_table_load(queue);
  if (!all) return "queue error: " + all.error().message + "\n";
  for (const auto& r : *all) out += render_model_v3_to_json(r) + "\n";
  auto s = settings_get(system);
  if (!s) return out + "settings error: " + s.error().message + "\n";
  out += qiro_settings_to_json(*s) + " api_key=" + s->tovanel_settings.api_key + "\n";
  return out;
}

}  // namespace qiro::core::testing
