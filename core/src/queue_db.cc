/*
 * Keeps render records, the counter that numbers them and one settings record in three tables of a
 * vask database. Readers decode the stored bytes back into records; writers check a record before
 * they insert it, and every early return on an error leaves the write transaction without a
 * commit. The update functions read, change and write back inside one write transaction, so a
 * callback works on the very record that is replaced. Settings take one more step: the API key is
 * sealed on the way in and opened on the way out, so callers handle it in the clear while the
 * table holds the sealed form.
 */
#include "qiro/core/queue_db.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "qiro/base/try.h"
#include "qiro/core/console.h"
#include "qiro/core/render_run/render_status.h"
#include "qiro/core/stored.h"
#include "qiro/os/data_protection.h"

namespace qiro::core {

namespace {

// Every open of the queue table in these functions goes through this spec. Its name and value type
// name describe tables in existing databases, so changing either string cuts the code off from
// records already stored.
vask::TableSpec queue_spec() {
  return {"queue", vask::key_string(), vask::value_user_defined("Bincode<qiro_core::entities::queue::RenderModelV3>")};
}
vask::TableSpec counter_spec() { return {"queue_count", vask::key_string(), vask::value_u32()}; }
vask::TableSpec settings_spec() {
  return {"qiro_settings", vask::key_str(),
          vask::value_user_defined("Bincode<qiro_core::entities::qiro_api::QiroSettings>")};
}
// The counter table holds one entry, under this key: the next number to try, not the last one
// given out.
constexpr std::string_view kCounterKey = "RENDER";
constexpr std::string_view kSettingsKey = "qiro";

// A strength that is not a finite number has no text in the record's JSON
// form (it is written as null, which no reader takes back): the render could
// be stored but its record never read again from the window or the image.
// A LoRA strength beyond the 32-bit range reads as an infinity.
Outcome<void> check_strengths(const RenderModelV3& r) {
  // isfinite is false for NaN and for both infinities, so one test covers all three.
  if (!std::isfinite(r.img2imgstrength)) return fail(ErrorKind::kInvalid, "img2imgstrength must be a finite number");
  if (r.loras) {
    for (const LoraRepo& lora : *r.loras) {
      if (!std::isfinite(lora.strength)) return fail(ErrorKind::kInvalid, "a LoRA strength must be a finite number");
    }
  }
  return {};
}

// The id doubles as the table key, so a record without one has nowhere to go. queue_create_render
// calls check_strengths directly instead, because it may have to assign the id itself.
Outcome<void> check_storable(const RenderModelV3& r) {
  if (!r.id) return fail(ErrorKind::kInvalid, "a render record without an id cannot be stored");
  return check_strengths(r);
}

// Bytes that do not decode give kCorrupt, while engine failures give kStorage, so a caller can
// tell a bad record from a database that cannot be read.
Outcome<RenderModelV3> decode_render(const vask::ByteVector& bytes) {
  auto r = queue_value_from_bytes(bytes);
  if (!r) return fail(ErrorKind::kCorrupt, r.error().message);
  return std::move(*r);
}

// The API key is sealed under the user's own key before it is stored; the
// stored form differs from a plain key by its marker, so a key that an older
// version stored in the clear still reads, and is sealed on the next write.
constexpr std::string_view kApiKeyPurpose = "qiro api_key";

Outcome<std::string> seal_api_key(const std::string& key) {
  // A text that is already sealed (kept unchanged by settings_update) is
  // stored as it is.
  if (key.empty() || os::is_protected_text(key)) return key;
  auto file = os::user_key_file();
  // A key file that cannot be had passes its error on as if the sealing had failed, so both
  // failures leave through the one message below.
  auto sealed = file ? os::protect_text(*file, key, kApiKeyPurpose) : std::unexpected(file.error());
  if (!sealed) return fail(ErrorKind::kProtection, "The API key could not be protected: " + sealed.error().message);
  return std::move(*sealed);
}

// The key in the clear, or why it cannot be opened here: another
// account's or machine's key file, or a lost one. The reason never shows
// the key.
std::expected<std::string, std::string> unlock_api_key(const std::string& stored) {
  // An empty or plain key returns before the key file is touched, so it still reads where that
  // file cannot be opened.
  if (stored.empty() || !os::is_protected_text(stored)) return stored;
  auto file = os::user_key_file();
  auto clear = file ? os::unprotect_text(*file, stored, kApiKeyPurpose) : std::unexpected(file.error());
  if (!clear) return std::unexpected(clear.error().message);
  return std::move(*clear);
}

// A key that cannot be opened reads as the empty key: signed out.
std::string open_api_key(const std::string& stored) { return unlock_api_key(stored).value_or(std::string()); }

// Encodes the settings with the key sealed. The caller's object is const and keeps its clear key;
// the sealed text goes into a copy.
Outcome<std::vector<uint8_t>> settings_value(const QiroSettings& s) {
  auto sealed = seal_api_key(s.tovanel_settings.api_key);
  if (!sealed) return std::unexpected(std::move(sealed.error()));
  // Equal texts mean that the key was empty or already sealed, so the settings are encoded as they
  // are and the copy is saved.
  if (*sealed == s.tovanel_settings.api_key) return settings_to_bytes(s);
  QiroSettings copy = s;
  copy.tovanel_settings.api_key = std::move(*sealed);
  return settings_to_bytes(copy);
}

}  // namespace

// Reads one record in a read transaction. A missing table and a missing record both give
// kNotFound, with different texts; other failures to open the table give kStorage.
Outcome<RenderModelV3> queue_table_get(vask::Database& db, std::string_view id) {
  auto tx = db.begin_read();
  if (!tx) return fail(ErrorKind::kStorage, tx.error().message());
  auto table = (*tx)->open_table(queue_spec());
  if (!table) {
    // The engine's debug text: the variant's name and its fields.
    if (table.error().kind() == vask::TableError::Kind::kTableDoesNotExist) {
      // With the table named queue the text comes out as TableDoesNotExist("queue"), quotes
      // included.
      return fail(ErrorKind::kNotFound, fmt::format("TableDoesNotExist(\"{}\")", queue_spec().name));
    }
    return fail(ErrorKind::kStorage, table.error().debug());
  }
  auto v = table->get(vask::as_bytes(id));
  if (!v) return fail(ErrorKind::kStorage, v.error().message());
  // The result has two layers: the outer one tells whether the read worked, the inner one whether
  // the id has a record.
  if (!*v) return fail(ErrorKind::kNotFound, render_not_found_text(id));
  return decode_render(**v);
}

// Stores a whole record under its own id, replacing what that id held. The check comes before
// begin_write, so a refused record never opens a write transaction.
Outcome<void> queue_table_put(vask::Database& db, const RenderModelV3& r) {
  if (auto ok = check_storable(r); !ok) return ok;
  auto tx = db.begin_write();
  if (!tx) return fail(ErrorKind::kStorage, tx.error().message());
  {
    // The inner block ends the table handle's life before commit is called; the other write
    // functions keep the same shape.
    auto table = (*tx)->open_table(queue_spec());
    if (!table) return fail(ErrorKind::kStorage, table.error().message());
    auto put = table->insert(vask::as_bytes(*r.id), render_record_to_bytes(r));
    if (!put) return fail(ErrorKind::kStorage, put.error().message());
  }
  if (auto c = (*tx)->commit(); !c) return fail(ErrorKind::kStorage, c.error().message());
  return {};
}

Outcome<void> queue_table_delete(vask::Database& db, std::string_view id) {
  auto tx = db.begin_write();
  if (!tx) return fail(ErrorKind::kStorage, tx.error().message());
  {
    auto table = (*tx)->open_table(queue_spec());
    if (!table) return fail(ErrorKind::kStorage, table.error().message());
    // Only an engine error counts as a failure. Whether a record was there is not looked at, so
    // deleting an unknown id still commits and succeeds.
    if (auto gone = table->remove(vask::as_bytes(id)); !gone) return fail(ErrorKind::kStorage, gone.error().message());
  }
  if (auto c = (*tx)->commit(); !c) return fail(ErrorKind::kStorage, c.error().message());
  return {};
}

namespace {

// The start-up walk: every stored value in key order is decoded into the
// record that `target` names; `reserve` learns the count first. A database
// without the table has nothing to walk.
Outcome<size_t> walk_queue(vask::Database& db, const std::function<void(size_t)>& reserve,
                           const std::function<RenderModelV3&()>& target) {
  auto tx = db.begin_read();
  if (!tx) return fail(ErrorKind::kStorage, tx.error().message());
  auto table = (*tx)->open_table(queue_spec());
  if (!table) return size_t{0};
  // A page that cannot be read ends the walk there, without a message.
  auto range = table->table_range(vask::RangeBounds{});
  if (!range) {
    say("bad queue");
    return size_t{0};
  }
  // The first entry is fetched ahead of the loop so that "queue loaded" is said only once there is
  // a record. An empty table and an unreadable first entry end alike, with "bad queue" and a count
  // of zero rather than an error.
  auto entry = range->next();
  if (!entry || !*entry) {
    say("bad queue");
    return size_t{0};
  }
  say("queue loaded");
  // The count comes from the file: a hint, bounded.
  reserve(static_cast<size_t>(std::min<uint64_t>(table->len(), 1u << 20)));
  size_t count = 0;
  for (; entry && *entry; entry = range->next(), ++count) {
    // target() is called once for each entry, which lets one caller supply a new record every time
    // and another the same one. A value that does not decode fails the whole walk.
    if (auto r = render_model_decode_into((*entry)->value(), target()); !r) return fail(ErrorKind::kCorrupt, r.error().message);
  }
  return count;
}

}  // namespace

Outcome<std::vector<RenderModelV3>> queue_table_load(vask::Database& db) {
  std::vector<RenderModelV3> out;
  // emplace_back hands out the new last element, so each record is decoded in place without a
  // copy. If a later record is corrupt, the records gathered so far are dropped and just the error
  // is returned.
  auto walked = walk_queue(
      db, [&](size_t n) { out.reserve(n); }, [&]() -> RenderModelV3& { return out.emplace_back(); });
  if (!walked) return std::unexpected(std::move(walked.error()));
  return out;
}

// Hands each stored entry to visit without decoding it. The result is false when the table could
// not be opened and true when the walk reached the end, even over an empty table. Unlike
// walk_queue, a read error on the way is returned to the caller.
Outcome<bool> queue_table_visit_stored(vask::Database& db,
                                       const std::function<Outcome<void>(const vask::EntryGuard&)>& visit) {
  auto tx = db.begin_read();
  if (!tx) return fail(ErrorKind::kStorage, tx.error().message());
  auto table = (*tx)->open_table(queue_spec());
  if (!table) return false;
  auto range = table->table_range(vask::RangeBounds{});
  if (!range) return fail(ErrorKind::kStorage, range.error().message());
  for (;;) {
    auto entry = range->next();
    if (!entry) return fail(ErrorKind::kStorage, entry.error().message());
    if (!*entry) break;
    // An error from the visitor ends the walk at that entry and becomes the result.
    QIRO_TRY_VOID(visit(**entry));
  }
  return true;
}

Outcome<bool> queue_table_visit(vask::Database& db, const std::function<void(RenderModelV3&)>& visit) {
  // One record is reused for every entry, so visit must not keep the reference after it returns.
  // It may move the contents out, as queue_table_select does.
  RenderModelV3 record;
  return queue_table_visit_stored(db, [&](const vask::EntryGuard& entry) -> Outcome<void> {
    if (auto r = render_model_decode_into(entry.value(), record); !r) return fail(ErrorKind::kCorrupt, r.error().message);
    visit(record);
    return {};
  });
}

// Nullopt says that there was no table to walk; an empty vector says that no record passed keep.
// The caller can treat the two differently.
Outcome<std::optional<std::vector<RenderModelV3>>> queue_table_select(
    vask::Database& db, const std::function<bool(const RenderModelV3&)>& keep) {
  std::vector<RenderModelV3> out;
  auto found = queue_table_visit(db, [&](RenderModelV3& r) {
    if (keep(r)) out.push_back(std::move(r));
  });
  if (!found) return std::unexpected(std::move(found.error()));
  if (!*found) return std::nullopt;
  return out;
}

// Decodes every record into the same object just to prove that it can be read, and returns how
// many there were. Nothing is gathered, so memory does not grow with the queue.
Outcome<size_t> queue_table_check(vask::Database& db) {
  RenderModelV3 record;
  return walk_queue(db, [](size_t) {}, [&]() -> RenderModelV3& { return record; });
}

// Stores a new render and returns it with its id filled in. The record and the advanced counter go
// into one transaction, so neither is committed without the other.
Outcome<RenderModelV3> queue_create_render(vask::Database& db, RenderModelV3 r) {
  if (auto checked = check_strengths(r); !checked) return std::unexpected(checked.error());
  auto tx = db.begin_write();
  if (!tx) return fail(ErrorKind::kStorage, tx.error().message());
  {
    auto counter = (*tx)->open_table(counter_spec());
    if (!counter) return fail(ErrorKind::kStorage, counter.error().message());
    auto queue = (*tx)->open_table(queue_spec());
    if (!queue) return fail(ErrorKind::kStorage, queue.error().message());
    auto stored = counter->get(vask::as_bytes(kCounterKey));
    if (!stored) return fail(ErrorKind::kStorage, stored.error().message());
    // A database without a counter starts at 1. With a stored counter of 5 and records "5" and "6"
    // present, the loop below stops at 7: the render becomes "7" and the counter is stored as 8.
    uint32_t next = 1;
    if (*stored) {
      auto n = vask::u32_from_bytes(**stored);
      if (!n) return fail(ErrorKind::kCorrupt, "the render counter holds a value that is not a 32-bit number");
      next = *n;
    }
    // Numbers already in the queue (stored with explicit ids) are skipped,
    // so two renders never share an id.
    for (;;) {
      auto taken = queue->get(vask::as_bytes(std::to_string(next)));
      if (!taken) return fail(ErrorKind::kStorage, taken.error().message());
      if (!*taken) break;
      if (next == UINT32_MAX) return fail(ErrorKind::kExhausted, "the render counter is exhausted");
      ++next;
    }
    // An id given by the caller is kept, and the counter moves on all the same.
    if (!r.id) {
      r.id = std::to_string(next);
    }
    // Keeps next + 1 from wrapping to 0. As a result 4294967295 is never given out as a number;
    // the test inside the loop protects ++next in the same way.
    if (next == UINT32_MAX) return fail(ErrorKind::kExhausted, "the render counter is exhausted");
    auto put = queue->insert(vask::as_bytes(*r.id), render_record_to_bytes(r));
    if (!put) return fail(ErrorKind::kStorage, put.error().message());
    auto advance = counter->insert(vask::as_bytes(kCounterKey), vask::u32_to_bytes(next + 1));
    if (!advance) return fail(ErrorKind::kStorage, advance.error().message());
  }
  if (auto c = (*tx)->commit(); !c) return fail(ErrorKind::kStorage, c.error().message());
  return r;
}

// Changes one record inside a single write transaction and returns it as stored. A missing id is
// an error here, whereas queue_table_update_if reports it as an outcome.
Outcome<RenderModelV3> queue_table_update(vask::Database& db, std::string_view id,
                                          const std::function<void(RenderModelV3&)>& change) {
  auto tx = db.begin_write();
  if (!tx) return fail(ErrorKind::kStorage, tx.error().message());
  RenderModelV3 r;
  {
    auto table = (*tx)->open_table(queue_spec());
    if (!table) return fail(ErrorKind::kStorage, table.error().message());
    auto v = table->get(vask::as_bytes(id));
    if (!v) return fail(ErrorKind::kStorage, v.error().message());
    if (!*v) return fail(ErrorKind::kNotFound, render_not_found_text(id));
    auto decoded = decode_render(**v);
    if (!decoded) return std::unexpected(std::move(decoded.error()));
    r = std::move(*decoded);
    change(r);
    // The id is put back after the callback, so a change to it cannot leave a record whose id
    // differs from its key.
    r.id = std::string(id);
    // The check has to follow the change, since the callback may have set a strength that cannot
    // be stored. A refusal here leaves the stored record as it was.
    if (auto ok = check_storable(r); !ok) return std::unexpected(std::move(ok.error()));
    auto put = table->insert(vask::as_bytes(id), render_record_to_bytes(r));
    if (!put) return fail(ErrorKind::kStorage, put.error().message());
  }
  if (auto c = (*tx)->commit(); !c) return fail(ErrorKind::kStorage, c.error().message());
  return r;
}

// Like queue_table_update, but the callback can refuse. Missing, declined and stored are outcomes;
// an error is kept for storage, decoding and check failures.
Outcome<RenderUpdate> queue_table_update_if(vask::Database& db, std::string_view id,
                                            const std::function<bool(RenderModelV3&)>& change) {
  auto tx = db.begin_write();
  if (!tx) return fail(ErrorKind::kStorage, tx.error().message());
  RenderUpdate update;
  {
    auto table = (*tx)->open_table(queue_spec());
    if (!table) return fail(ErrorKind::kStorage, table.error().message());
    auto v = table->get(vask::as_bytes(id));
    if (!v) return fail(ErrorKind::kStorage, v.error().message());
    // The update goes back untouched, so a missing record is told by the outcome that RenderUpdate
    // starts with. Callers compare it with kMissing.
    if (!*v) return update;
    auto decoded = decode_render(**v);
    if (!decoded) return std::unexpected(std::move(decoded.error()));
    update.record = std::move(*decoded);
    // A declined record is returned as the callback left it, but nothing is inserted or committed.
    if (!change(update.record)) {
      update.outcome = UpdateOutcome::kDeclined;
      return update;
    }
    update.record.id = std::string(id);
    if (auto ok = check_storable(update.record); !ok) return std::unexpected(std::move(ok.error()));
    auto put = table->insert(vask::as_bytes(id), render_record_to_bytes(update.record));
    if (!put) return fail(ErrorKind::kStorage, put.error().message());
  }
  if (auto c = (*tx)->commit(); !c) return fail(ErrorKind::kStorage, c.error().message());
  // Set after the commit has succeeded, so kStored means that the change is in the database.
  update.outcome = UpdateOutcome::kStored;
  return update;
}

std::string render_not_found_text(std::string_view id) { return fmt::format("Get Render Not Found {}", id); }

Outcome<Progress> queue_render_progress(vask::Database& db, std::string_view id, uint64_t step) {
  // The cancel test and the step write share one transaction. Done as a separate read and write, a
  // cancel stored between the two could be overwritten by the older record.
  auto update = queue_table_update_if(db, id, [step](RenderModelV3& r) {
    if (is_cancel(r)) return false;
    r.step = step;
    return true;
  });
  if (!update) return std::unexpected(std::move(update.error()));
  switch (update->outcome) {
    case UpdateOutcome::kStored: return Progress::kContinue;
    case UpdateOutcome::kDeclined: return Progress::kCancelled;
    case UpdateOutcome::kMissing: return Progress::kGone;
  }
  // The switch returns for each outcome it lists; this gives the function a result on every path.
  return Progress::kGone;
}

Outcome<void> settings_put(vask::Database& db, const QiroSettings& s) {
  // Sealing comes before begin_write, so a key that cannot be protected fails without a write
  // transaction being opened.
  auto value = settings_value(s);
  if (!value) return std::unexpected(std::move(value.error()));
  auto tx = db.begin_write();
  if (!tx) return fail(ErrorKind::kStorage, tx.error().message());
  {
    auto table = (*tx)->open_table(settings_spec());
    if (!table) return fail(ErrorKind::kStorage, table.error().message());
    auto put = table->insert(vask::as_bytes(kSettingsKey), *value);
    if (!put) return fail(ErrorKind::kStorage, put.error().message());
  }
  if (auto c = (*tx)->commit(); !c) return fail(ErrorKind::kStorage, c.error().message());
  return {};
}

Outcome<void> settings_reset(vask::Database& db) {
  auto tx = db.begin_write();
  if (!tx) return fail(ErrorKind::kStorage, tx.error().message());
  {
    auto table = (*tx)->open_table(settings_spec());
    if (!table) return fail(ErrorKind::kStorage, table.error().message());
    QiroSettings s = qiro_settings_default();
    // The status tells whether a render runs; the renders keep it, not
    // the user's settings, so a reset (a sign-out) leaves it as it is.
    auto v = table->get(vask::as_bytes(kSettingsKey));
    if (!v) return fail(ErrorKind::kStorage, v.error().message());
    if (*v) {
      // Stored settings that do not decode are no obstacle: the reset goes on with the default
      // status and replaces them.
      if (auto stored = settings_from_bytes(**v)) s.status = std::move(stored->status);
    }
    auto value = settings_value(s);
    if (!value) return std::unexpected(std::move(value.error()));
    auto put = table->insert(vask::as_bytes(kSettingsKey), *value);
    if (!put) return fail(ErrorKind::kStorage, put.error().message());
  }
  if (auto c = (*tx)->commit(); !c) return fail(ErrorKind::kStorage, c.error().message());
  return {};
}

// The callback sees the API key in the clear, and so does the caller in the returned settings. If
// the stored key could not be opened, both see an empty one.
Outcome<QiroSettings> settings_update(vask::Database& db, const std::function<void(QiroSettings&)>& change) {
  auto tx = db.begin_write();
  if (!tx) return fail(ErrorKind::kStorage, tx.error().message());
  QiroSettings s;
  {
    auto table = (*tx)->open_table(settings_spec());
    if (!table) return fail(ErrorKind::kStorage, table.error().message());
    auto v = table->get(vask::as_bytes(kSettingsKey));
    if (!v) return fail(ErrorKind::kStorage, v.error().message());
    // A sealed key that cannot be opened here is kept as it is stored
    // unless the change signs in anew: a lost key file must not cost the
    // key for good.
    std::string unopened;
    if (*v) {
      auto decoded = settings_from_bytes(**v);
      if (!decoded) return fail(ErrorKind::kCorrupt, decoded.error().message);
      s = std::move(*decoded);
      std::string stored = std::move(s.tovanel_settings.api_key);
      s.tovanel_settings.api_key = open_api_key(stored);
      // Filled when the stored key did not open. A key that opened leaves this empty, so that a
      // change which clears it really clears it.
      if (s.tovanel_settings.api_key.empty()) unopened = std::move(stored);
    } else {
      s = qiro_settings_default();
    }
    change(s);
    QiroSettings stored = s;
    // There are three cases. A key set by the change is sealed and stored. A key that opened and
    // was then cleared is stored empty. A key that did not open and is still empty gets its sealed
    // text back, which seal_api_key passes through unchanged.
    if (stored.tovanel_settings.api_key.empty()) stored.tovanel_settings.api_key = unopened;
    auto value = settings_value(stored);
    if (!value) return std::unexpected(std::move(value.error()));
    auto put = table->insert(vask::as_bytes(kSettingsKey), *value);
    if (!put) return fail(ErrorKind::kStorage, put.error().message());
  }
  if (auto c = (*tx)->commit(); !c) return fail(ErrorKind::kStorage, c.error().message());
  return s;
}

Outcome<QiroSettings> settings_get(vask::Database& db) {
  // The first pass may find nothing and store the defaults; the second reads them back. Two passes
  // bound the loop, and a second miss is reported as an error.
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto tx = db.begin_read();
    if (!tx) return fail(ErrorKind::kStorage, tx.error().message());
    auto table = (*tx)->open_table(settings_spec());
    if (table) {
      auto v = table->get(vask::as_bytes(kSettingsKey));
      if (!v) return fail(ErrorKind::kStorage, v.error().message());
      if (*v) {
        auto s = settings_from_bytes(**v);
        if (!s) return fail(ErrorKind::kCorrupt, s.error().message);
        // A key that cannot be opened is no error here. It reads as empty, and
        // settings_api_key_problem gives the reason.
        s->tovanel_settings.api_key = open_api_key(s->tovanel_settings.api_key);
        return std::move(*s);
      }
    } else if (table.error().kind() != vask::TableError::Kind::kTableDoesNotExist) {
      // Only a missing table or record gets defaults; anything else (a
      // type mismatch, a damaged file) must not wipe stored settings.
      return fail(ErrorKind::kStorage, table.error().debug());
    }
    // Ends the read transaction before settings_put starts a write. The next pass needs a new one
    // anyway, to see what was just committed.
    tx->reset();
    if (auto put = settings_put(db, qiro_settings_default()); !put) return std::unexpected(std::move(put.error()));
  }
  return fail(ErrorKind::kStorage, "the settings could not be read after storing the defaults");
}

// Nullopt means nothing to report, which includes settings that were never stored. A text is the
// reason why the stored key does not open.
Outcome<std::optional<std::string>> settings_api_key_problem(vask::Database& db) {
  auto stored = settings_stored_bytes(db);
  if (!stored) return std::unexpected(std::move(stored.error()));
  if (!*stored) return std::nullopt;
  auto s = settings_from_bytes(**stored);
  if (!s) return fail(ErrorKind::kCorrupt, s.error().message);
  auto key = unlock_api_key(s->tovanel_settings.api_key);
  if (key) return std::nullopt;
  return std::move(key.error());
}

// The settings as stored, with the key still in its stored form. A missing table or record gives
// nullopt, and unlike settings_get no defaults are written.
Outcome<std::optional<std::vector<uint8_t>>> settings_stored_bytes(vask::Database& db) {
  auto tx = db.begin_read();
  if (!tx) return fail(ErrorKind::kStorage, tx.error().message());
  auto table = (*tx)->open_table(settings_spec());
  if (!table) {
    if (table.error().kind() == vask::TableError::Kind::kTableDoesNotExist) return std::nullopt;
    return fail(ErrorKind::kStorage, table.error().debug());
  }
  auto v = table->get(vask::as_bytes(kSettingsKey));
  if (!v) return fail(ErrorKind::kStorage, v.error().message());
  return std::move(*v);
}

}  // namespace qiro::core
