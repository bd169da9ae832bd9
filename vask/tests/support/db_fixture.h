// A database over an in-memory file for engine tests that are about what
// is stored, not how: put, get and contents in one line each, reopening,
// and opening what a power cut would leave.
//
//   DbFixture f;
//   f.put("a", "1");
//   EXPECT_EQ(f.contents(), (DbFixture::Entries{{"a", "1"}}));
//   f.reopen();
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/fault_backend.h"
#include "vask/database.h"

namespace vask::testing {

class DbFixture {
 public:
  using Entries = std::vector<std::pair<std::string, std::string>>;

  // The table the short forms use: text keys, byte values.
  static inline const TableSpec kTable{"t", key_string(), value_bytes()};

  explicit DbFixture(EngineSettings settings = {}, std::shared_ptr<MemoryFile> file = memory_file());

  // False when the last open failed (the failure is reported); db() may
  // then not be used.
  bool opened() const { return db_ != nullptr; }
  Database& db() { return *db_; }
  const std::shared_ptr<MemoryFile>& file() const { return file_; }

  // Each in a write transaction of its own, committed durably; a failure
  // is a test failure (and returns false).
  bool put(const std::string& key, const std::string& value) { return put(kTable, key, value); }
  bool put(const TableSpec& table, const std::string& key, const std::string& value);
  bool remove(const std::string& key) { return remove(kTable, key); }
  bool remove(const TableSpec& table, const std::string& key);

  // Read in a read transaction of their own; a missing table reads empty.
  std::optional<std::string> get(const std::string& key) { return get(kTable, key); }
  std::optional<std::string> get(const TableSpec& table, const std::string& key);
  // Every entry in the table's key order.
  Entries contents() { return contents(kTable); }
  Entries contents(const TableSpec& table);

  // Closes the database cleanly and opens the same file again.
  void reopen();
  // Drops the handle without its closing work, as a killed process would,
  // and opens the bytes the file holds now.
  void crash();
  // Whether every allocated page is one the committed trees reach.
  bool pages_accounted();

 private:
  void open();
  EngineSettings settings_;
  std::shared_ptr<MemoryFile> file_;
  std::shared_ptr<Database> db_;
};

}  // namespace vask::testing
