// The render queue and settings tables on the embedded database. Every
// operation runs its own transaction on the shared database and finishes it
// before returning; writes are committed durably. Errors are texts.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "qiro/core/render_model.h"
#include "qiro/core/settings.h"
#include "vask/database.h"

namespace qiro::core {

template <typename T>
using Outcome = std::expected<T, std::string>;

// The record stored under `id`; "Get Render Not Found {id}" when there is
// none. Never creates the table.
Outcome<RenderModelV3> queue_table_get(vask::Database& db, std::string_view id);
// Stores the record under its `id`, replacing what was there; a record
// without an id, or with a non-finite strength, is refused.
Outcome<void> queue_table_put(vask::Database& db, const RenderModelV3& r);
Outcome<void> queue_table_delete(vask::Database& db, std::string_view id);
// Every record in key order (byte order of ids: "1", "10", "2"). A database
// without the table gives an empty list. Prints "queue loaded" or "bad
// queue" as the start-up walk does; the first value that does not decode
// fails the load.
Outcome<std::vector<RenderModelV3>> queue_table_load(vask::Database& db);

// Stores a new record. In one write transaction: takes the next render
// number from the counter (skipping numbers already present in the queue)
// as the id of a record that has none, stores the record and advances the
// counter. Refuses a counter overflow. Returns the record as stored.
Outcome<RenderModelV3> queue_create_render(vask::Database& db, RenderModelV3 r);
// Reads, changes and writes back one record inside one write transaction,
// so concurrent updates are never lost. Returns the record as stored.
Outcome<RenderModelV3> queue_table_update(vask::Database& db, std::string_view id,
                                          const std::function<void(RenderModelV3&)>& change);

// The settings record; stores and returns the defaults when the table or
// the record does not exist yet (any other failure is returned).
Outcome<QiroSettings> settings_get(vask::Database& db);
Outcome<void> settings_put(vask::Database& db, const QiroSettings& s);
Outcome<void> settings_reset(vask::Database& db);
// Reads, changes and writes back the settings in one write transaction.
Outcome<QiroSettings> settings_update(vask::Database& db, const std::function<void(QiroSettings&)>& change);

}  // namespace qiro::core
