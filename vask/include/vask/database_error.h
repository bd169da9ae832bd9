// The errors of opening a database, starting and committing transactions
// and opening tables. Each wraps a StorageError for the failures below it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "vask/error.h"
#include "vask/types.h"

namespace vask {

class DatabaseError {
 public:
  enum class Kind { kDatabaseAlreadyOpen, kRepairAborted, kUpgradeRequired, kStorage };

  DatabaseError(StorageError e) : kind_(Kind::kStorage), storage_(std::move(e)) {}
  static DatabaseError already_open() { return DatabaseError(Kind::kDatabaseAlreadyOpen); }
  static DatabaseError repair_aborted() { return DatabaseError(Kind::kRepairAborted); }
  static DatabaseError upgrade_required(std::uint8_t version) {
    DatabaseError e(Kind::kUpgradeRequired);
    e.version_ = version;
    return e;
  }

  Kind kind() const { return kind_; }
  std::uint8_t version() const { return version_; }
  // Only for Kind::kStorage.
  const StorageError& storage() const { return storage_; }
  // DatabaseError is shown in its diagnostic form only.
  std::string debug() const;
  std::string message() const { return debug(); }

 private:
  explicit DatabaseError(Kind kind) : kind_(kind) {}
  Kind kind_;
  std::uint8_t version_ = 0;
  StorageError storage_;
};

class TableError {
 public:
  enum class Kind {
    kTableTypeMismatch,
    kTableIsMultimap,
    kTableIsNotMultimap,
    kTypeDefinitionChanged,
    kTableDoesNotExist,
    kTableExists,
    kTableAlreadyOpen,
    // A value guard that removes its entry when released, or that holds
    // a page writable, is still alive: the table cannot close before it.
    kValueGuardAlive,
    kStorage
  };

  TableError(StorageError e) : kind_(Kind::kStorage), storage_(std::move(e)) {}
  static TableError type_mismatch(std::string table, TypeName key, TypeName value);
  static TableError is_multimap(std::string table);
  static TableError is_not_multimap(std::string table);
  static TableError type_definition_changed(TypeName name, std::uint64_t alignment,
                                            std::optional<std::uint64_t> width);
  static TableError does_not_exist(std::string table);
  static TableError exists(std::string table);
  static TableError already_open(std::string table, SourceLocation where);
  static TableError value_guard_alive(std::string table);

  Kind kind() const { return kind_; }
  const StorageError& storage() const { return storage_; }
  // The display text.
  std::string message() const;
  // The diagnostic form: variant name and payload, e.g.
  // TableDoesNotExist("t") or TableTypeMismatch { table: "t", key: ..., value: ... }.
  std::string debug() const;
  // Storage gives the wrapped error; the rest become Corrupted
  // "<context>: <message>".
  StorageError into_storage_error(const std::string& context) const;

 private:
  explicit TableError(Kind kind) : kind_(kind) {}
  Kind kind_;
  std::string name_;
  TypeName type_, key_, value_;
  std::uint64_t alignment_ = 0;
  std::optional<std::uint64_t> width_;
  SourceLocation location_;
  StorageError storage_;
};

class TransactionError {
 public:
  // WriteTransactionHeldByThisThread: a usage error, not a failure of the
  // file: the calling thread asked for the write transaction while it
  // already holds it, and waiting would wait for itself.
  enum class Kind { kStorage, kReadTransactionStillInUse, kWriteTransactionHeldByThisThread };
  TransactionError(StorageError e) : kind_(Kind::kStorage), storage_(std::move(e)) {}
  static TransactionError still_in_use() { return TransactionError(Kind::kReadTransactionStillInUse); }
  static TransactionError held_by_this_thread() { return TransactionError(Kind::kWriteTransactionHeldByThisThread); }
  Kind kind() const { return kind_; }
  // Only for Kind::kStorage.
  const StorageError& storage() const { return storage_; }
  std::string message() const;
  // The diagnostic form, e.g. Storage(PreviousIo).
  std::string debug() const;

 private:
  explicit TransactionError(Kind kind) : kind_(kind) {}
  Kind kind_;
  StorageError storage_;
};

class CommitError {
 public:
  // ValueGuardAlive: refused because a value guard of `table()` still
  // holds one of the transaction's pages; nothing was changed and the
  // transaction stays open.
  enum class Kind { kStorage, kValueGuardAlive };
  CommitError(StorageError e) : storage_(std::move(e)) {}
  static CommitError value_guard_alive(std::string table) {
    CommitError e(StorageError{});
    e.kind_ = Kind::kValueGuardAlive;
    e.table_ = std::move(table);
    return e;
  }
  Kind kind() const { return kind_; }
  const StorageError& storage() const { return storage_; }
  const std::string& table() const { return table_; }
  std::string message() const;
  std::string debug() const;

 private:
  Kind kind_ = Kind::kStorage;
  StorageError storage_;
  std::string table_;
};

}  // namespace vask
