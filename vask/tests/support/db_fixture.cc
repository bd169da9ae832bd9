/*
 * Runs a database over an in-memory file for tests and turns each engine error into a test failure
 * plus a plain return value. Every put, remove, get and contents call opens its own transaction,
 * so a write is committed before the call returns. The file outlives the database handle, which
 * lets a test close and open it again or continue from an image taken as if power were lost.
 */
#include "support/db_fixture.h"

#include <gtest/gtest.h>

namespace vask::testing {

DbFixture::DbFixture(EngineSettings settings, std::shared_ptr<MemoryFile> file)
    : settings_(std::move(settings)), file_(std::move(file)) {
  open();
}

void DbFixture::open() {
  // The old handle closes before a new one opens on the same file; otherwise its closing work
  // would run at the assignment below, under the new database. After a failed open db_ stays null,
  // and reads and writes must not be called.
  db_.reset();
  auto db = Database::open_backend(std::make_unique<FaultBackend>(file_), settings_);
  if (!db) {
    ADD_FAILURE() << "open: " << db.error().debug();
    return;
  }
  db_ = std::move(*db);
}

bool DbFixture::put(const TableSpec& table, const std::string& key, const std::string& value) {
  auto tx = db_->begin_write();
  if (!tx) {
    ADD_FAILURE() << "begin_write: " << tx.error().message();
    return false;
  }
  {
    auto t = (*tx)->open_table(table);
    if (!t) {
      ADD_FAILURE() << "open_table: " << t.error().message();
      return false;
    }
    if (auto r = t->insert(as_bytes(key), as_bytes(value)); !r) {
      ADD_FAILURE() << "insert: " << r.error().message();
      return false;
    }
  }
  if (auto r = (*tx)->commit(); !r) {
    ADD_FAILURE() << "commit: " << r.error().message();
    return false;
  }
  return true;
}

// False means either a missing key or an error, but only an error adds a test failure. Removing a
// present key twice gives true, then false, and both calls commit.
bool DbFixture::remove(const TableSpec& table, const std::string& key) {
  auto tx = db_->begin_write();
  if (!tx) {
    ADD_FAILURE() << "begin_write: " << tx.error().message();
    return false;
  }
  bool existed = false;
  {
    auto t = (*tx)->open_table(table);
    if (!t) {
      ADD_FAILURE() << "open_table: " << t.error().message();
      return false;
    }
    auto r = t->remove(as_bytes(key));
    if (!r) {
      ADD_FAILURE() << "remove: " << r.error().message();
      return false;
    }
    existed = r->has_value();
  }
  if (auto r = (*tx)->commit(); !r) {
    ADD_FAILURE() << "commit: " << r.error().message();
    return false;
  }
  return existed;
}

std::optional<std::string> DbFixture::get(const TableSpec& table, const std::string& key) {
  auto rx = db_->begin_read();
  if (!rx) {
    ADD_FAILURE() << "begin_read: " << rx.error().message();
    return std::nullopt;
  }
  auto t = (*rx)->open_table(table);
  if (!t) {
    if (t.error().kind() != TableError::Kind::kTableDoesNotExist) ADD_FAILURE() << "open_table: " << t.error().message();
    return std::nullopt;
  }
  auto value = t->get(as_bytes(key));
  if (!value) {
    ADD_FAILURE() << "get: " << value.error().message();
    return std::nullopt;
  }
  // The outer result carries errors, the inner optional absence, so a stored empty value comes
  // back as an empty string, not as nullopt.
  if (!*value) return std::nullopt;
  return std::string((*value)->begin(), (*value)->end());
}

DbFixture::Entries DbFixture::contents(const TableSpec& table) {
  Entries out;
  auto rx = db_->begin_read();
  if (!rx) {
    ADD_FAILURE() << "begin_read: " << rx.error().message();
    return out;
  }
  auto t = (*rx)->open_table(table);
  if (!t) {
    if (t.error().kind() != TableError::Kind::kTableDoesNotExist) ADD_FAILURE() << "open_table: " << t.error().message();
    return out;
  }
  auto all = t->range({});
  if (!all) {
    ADD_FAILURE() << "range: " << all.error().message();
    return out;
  }
  for (const KeyValue& kv : *all) {
    out.emplace_back(std::string(kv.key.begin(), kv.key.end()), std::string(kv.value.begin(), kv.value.end()));
  }
  return out;
}

void DbFixture::reopen() {
  db_.reset();
  open();
}

void DbFixture::crash() {
  auto image = file_->after_power_cut([](std::size_t) { return true; });
  // The old handle's closing work must not reach the bytes taken above.
  {
    std::lock_guard lock(file_->mutex);
    file_->fail_after_syncs = 0;
  }
  db_.reset();
  // From here the fixture uses a new file object; a pointer kept from the constructor call still
  // refers to the old one.
  file_ = memory_file(std::move(image));
  open();
}

bool DbFixture::pages_accounted() {
  auto reachable = db_->reachable_pages();
  if (!reachable) {
    ADD_FAILURE() << "reachable_pages: " << reachable.error().message();
    return false;
  }
  // A mismatch in either direction fails: a page allocated but unreachable, or reachable but not
  // allocated.
  return db_->allocated_pages() == *reachable;
}

}  // namespace vask::testing
