// The render queue and settings tables on the embedded database. Every
// operation runs its own transaction on the shared database and finishes it
// before returning; writes are committed durably. Errors carry a kind and a
// text (qiro/core/error.h): a missing record or table is kNotFound, a failing
// database kStorage, a stored value that does not decode kCorrupt.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qiro/core/error.h"
#include "qiro/core/render_model.h"
#include "qiro/core/settings.h"
#include "vask/database.h"

namespace qiro::core {

// "Get Render Not Found {id}": no record is stored under `id`.
std::string render_not_found_text(std::string_view id);
// The record stored under `id`; kNotFound "Get Render Not Found {id}" when
// there is none, kNotFound "TableDoesNotExist(\"queue\")" before the first
// record. Never creates the table.
Outcome<RenderModelV3> queue_table_get(vask::Database& db, std::string_view id);
// Stores the record under its `id`, replacing what was there; a record
// without an id, or with a non-finite strength (its own or a LoRA's), is
// refused.
Outcome<void> queue_table_put(vask::Database& db, const RenderModelV3& r);
Outcome<void> queue_table_delete(vask::Database& db, std::string_view id);
// Every record in key order (byte order of ids: "1", "10", "2"). A database
// without the table gives an empty list. Prints "queue loaded" or "bad
// queue" as the start-up walk does; the first value that does not decode
// fails the load.
Outcome<std::vector<RenderModelV3>> queue_table_load(vask::Database& db);
// The records that `keep` accepts, in key order, from one snapshot; none
// (not an error) when table `queue` cannot be opened. Prints nothing. The
// first entry that cannot be read or decoded fails the whole listing.
Outcome<std::optional<std::vector<RenderModelV3>>> queue_table_select(
    vask::Database& db, const std::function<bool(const RenderModelV3&)>& keep);
// Hands every record to `visit`, in key order, from one snapshot, decoding
// each into the same record, which `visit` may move from. False (not an
// error) when table `queue` cannot be opened. The first entry that cannot
// be read or decoded fails the walk.
Outcome<bool> queue_table_visit(vask::Database& db, const std::function<void(RenderModelV3&)>& visit);
// Hands the stored bytes of every record to `visit`, in key order, from one
// snapshot, without decoding them; `visit` may keep the entries, which stay
// readable after the walk. False (not an error) when table `queue` cannot
// be opened. A page that cannot be read fails the walk, and so does the
// first failure that `visit` returns.
Outcome<bool> queue_table_visit_stored(vask::Database& db,
                                       const std::function<Outcome<void>(const vask::EntryGuard&)>& visit);
// The same walk, lines and outcome without keeping the records (start-up
// only needs to know that every record reads); returns how many there are.
Outcome<size_t> queue_table_check(vask::Database& db);

// What a conditional update did.
enum class UpdateOutcome {
  kStored,    // `change` accepted the record; it was written back
  kDeclined,  // `change` returned false; nothing was written
  kMissing,   // no record under the id; nothing was written
};
struct RenderUpdate {
  UpdateOutcome outcome = UpdateOutcome::kMissing;
  RenderModelV3 record;  // as stored (or as found, when declined)
};
// Reads the record under `id` and, when `change` returns true, writes the
// changed record back, all in one write transaction. A record that is gone
// is not stored again.
Outcome<RenderUpdate> queue_table_update_if(vask::Database& db, std::string_view id,
                                            const std::function<bool(RenderModelV3&)>& change);

// A render's progress as its pipeline reports it.
enum class Progress {
  kContinue,   // the step is stored
  kCancelled,  // the stored status is CANCEL or CANCELED: stop sampling
  kGone,       // the record was deleted: stop sampling
};
// Stores `step` in the record under `id` (one transaction, nothing else
// changed) unless it was cancelled or deleted meanwhile.
Outcome<Progress> queue_render_progress(vask::Database& db, std::string_view id, uint64_t step);

// Stores a new record. In one write transaction: takes the next render
// number from the counter (skipping numbers already present in the queue)
// as the id of a record that has none, stores the record and advances the
// counter. Refuses a counter overflow (kExhausted). Returns the record as
// stored.
Outcome<RenderModelV3> queue_create_render(vask::Database& db, RenderModelV3 r);
// Reads, changes and writes back one record inside one write transaction,
// so concurrent updates are never lost. Returns the record as stored.
Outcome<RenderModelV3> queue_table_update(vask::Database& db, std::string_view id,
                                          const std::function<void(RenderModelV3&)>& change);

// The settings record; stores and returns the defaults when the table or
// the record does not exist yet (any other failure is returned).
//
// The password is never stored. The API key is stored sealed under the
// user's key file (qiro/os/data_protection.h) and returned in the clear; a
// key stored in the clear by an older version is returned as it is and
// sealed by the next write. A sealed key that cannot be opened (lost or
// foreign key file) reads as the empty key, signed out;
// `settings_api_key_problem` tells why.
Outcome<QiroSettings> settings_get(vask::Database& db);
// Why the stored API key cannot be opened here (its key file lost, or
// another user's), or nothing when it opens or none is stored. The reason
// never shows the key; the program says it once, when it starts.
Outcome<std::optional<std::string>> settings_api_key_problem(vask::Database& db);
// Fails, storing nothing, when the API key cannot be sealed. An `api_key`
// already in the sealed form is stored as it is.
Outcome<void> settings_put(vask::Database& db, const QiroSettings& s);
// Stores the default settings, keeping the stored `status` (owned by the
// renders' busy count).
Outcome<void> settings_reset(vask::Database& db);
// Reads, changes and writes back the settings in one write transaction. A
// stored key that cannot be opened reaches `change` as the empty key and is
// kept as stored unless `change` sets a new one.
Outcome<QiroSettings> settings_update(vask::Database& db, const std::function<void(QiroSettings&)>& change);
// The stored bytes of the settings record as they are, or nothing when
// there is no record; for saving an unreadable record aside.
Outcome<std::optional<std::vector<uint8_t>>> settings_stored_bytes(vask::Database& db);

}  // namespace qiro::core
