/*
 * Builds table errors and turns transaction, database, table and commit errors into text. The kind
 * tag decides which other fields hold meaningful data: the TableError factories set the tag and
 * just the fields that kind needs, and message() and debug() switch on the tag to read them back.
 * message() gives a sentence to show, while debug() names the kind and lists its fields. A storage
 * failure is carried as a nested StorageError, whose own text is reused. A new kind therefore
 * needs a case in both functions.
 */
#include "vask/database_error.h"
#include "qiro/os/debug_text.h"

#include <fmt/format.h>

namespace vask {

std::string TransactionError::message() const {
  switch (kind_) {
    case Kind::kStorage:
      return storage_.message();
    case Kind::kReadTransactionStillInUse:
      return "Transaction still in use";
    case Kind::kWriteTransactionHeldByThisThread:
      return "This thread already holds the write transaction";
  }
  // Reached when kind_ matches no case. Leaving it out would let control run off the end of a
  // non-void function, which is undefined behaviour.
  return {};
}

std::string TransactionError::debug() const {
  switch (kind_) {
    case Kind::kStorage:
      return "Storage(" + storage_.debug() + ")";
    case Kind::kReadTransactionStillInUse:
      return "ReadTransactionStillInUse";
    case Kind::kWriteTransactionHeldByThisThread:
      return "WriteTransactionHeldByThisThread";
  }
  return {};
}

std::string DatabaseError::debug() const {
  switch (kind_) {
    case Kind::kDatabaseAlreadyOpen:
      return "DatabaseAlreadyOpen";
    case Kind::kRepairAborted:
      return "RepairAborted";
    case Kind::kUpgradeRequired:
      return fmt::format("UpgradeRequired({})", version_);
    case Kind::kStorage:
      return "Storage(" + storage_.debug() + ")";
  }
  return {};
}

// message() prints key and value as the type the table has, so pass the table's own types here,
// not the ones the caller asked for.
TableError TableError::type_mismatch(std::string table, TypeName key, TypeName value) {
  TableError e(Kind::kTableTypeMismatch);
  e.name_ = std::move(table);
  e.key_ = std::move(key);
  e.value_ = std::move(value);
  return e;
}
TableError TableError::is_multimap(std::string table) {
  TableError e(Kind::kTableIsMultimap);
  e.name_ = std::move(table);
  return e;
}
TableError TableError::is_not_multimap(std::string table) {
  TableError e(Kind::kTableIsNotMultimap);
  e.name_ = std::move(table);
  return e;
}
// The type goes into type_ and name_ stays unset, so text for this kind must not read name_. An
// empty width is valid and prints as None.
TableError TableError::type_definition_changed(TypeName name, std::uint64_t alignment,
                                               std::optional<std::uint64_t> width) {
  TableError e(Kind::kTypeDefinitionChanged);
  e.type_ = std::move(name);
  e.alignment_ = alignment;
  e.width_ = width;
  return e;
}
TableError TableError::does_not_exist(std::string table) {
  TableError e(Kind::kTableDoesNotExist);
  e.name_ = std::move(table);
  return e;
}
TableError TableError::exists(std::string table) {
  TableError e(Kind::kTableExists);
  e.name_ = std::move(table);
  return e;
}
// `where` is the place of the earlier open, since message() prints it after "already opened at".
TableError TableError::already_open(std::string table, SourceLocation where) {
  TableError e(Kind::kTableAlreadyOpen);
  e.name_ = std::move(table);
  e.location_ = std::move(where);
  return e;
}

TableError TableError::value_guard_alive(std::string table) {
  TableError e(Kind::kValueGuardAlive);
  e.name_ = std::move(table);
  return e;
}

namespace {

// Shared by TableError and CommitError so that both report a live guard in the same words.
std::string guard_alive_text(const std::string& table) {
  return fmt::format("A value guard of table '{}' is still alive: release it first", table);
}

}  // namespace

std::string TableError::message() const {
  switch (kind_) {
    case Kind::kTableTypeMismatch:
      return fmt::format("{} is of type Table<{}, {}>", name_, key_.name, value_.name);
    case Kind::kTableIsMultimap:
      return fmt::format("{} is a multimap table", name_);
    case Kind::kTableIsNotMultimap:
      return fmt::format("{} is not a multimap table", name_);
    case Kind::kTypeDefinitionChanged:
      // A width of 8 with alignment 4 ends in (width=Some(8), alignment=4). debug() prints these
      // two in the opposite order.
      return fmt::format("Current definition of {} does not match stored definition (width={}, alignment={})",
                         type_.name, width_ ? fmt::format("Some({})", *width_) : std::string("None"),
                         alignment_);
    case Kind::kTableDoesNotExist:
      return fmt::format("Table '{}' does not exist", name_);
    case Kind::kTableExists:
      return fmt::format("Table '{}' already exists", name_);
    case Kind::kTableAlreadyOpen:
      return fmt::format("Table '{}' already opened at: {}", name_, location_text(location_));
    case Kind::kValueGuardAlive:
      return guard_alive_text(name_);
    case Kind::kStorage:
      return storage_.message();
  }
  return {};
}

namespace {

// Doubled braces are fmt's escape for literal ones. A classification other than kInternal prints
// as UserDefined.
std::string type_name_debug(const TypeName& t) {
  return fmt::format("TypeName {{ classification: {}, name: {} }}",
                     t.classification == TypeName::Classification::kInternal ? "Internal" : "UserDefined",
                     qiro::os::debug_quoted(t.name));
}

}  // namespace

std::string TableError::debug() const {
  switch (kind_) {
    case Kind::kTableTypeMismatch:
      return fmt::format("TableTypeMismatch {{ table: {}, key: {}, value: {} }}", qiro::os::debug_quoted(name_),
                         type_name_debug(key_), type_name_debug(value_));
    case Kind::kTableIsMultimap:
      return fmt::format("TableIsMultimap({})", qiro::os::debug_quoted(name_));
    case Kind::kTableIsNotMultimap:
      return fmt::format("TableIsNotMultimap({})", qiro::os::debug_quoted(name_));
    case Kind::kTypeDefinitionChanged:
      return fmt::format("TypeDefinitionChanged {{ name: {}, alignment: {}, width: {} }}", type_name_debug(type_),
                         alignment_, width_ ? fmt::format("Some({})", *width_) : std::string("None"));
    case Kind::kTableDoesNotExist:
      return fmt::format("TableDoesNotExist({})", qiro::os::debug_quoted(name_));
    case Kind::kTableExists:
      return fmt::format("TableExists({})", qiro::os::debug_quoted(name_));
    case Kind::kTableAlreadyOpen:
      return fmt::format("TableAlreadyOpen({}, Location {{ file: {}, line: {}, column: {} }})",
                         qiro::os::debug_quoted(name_), qiro::os::debug_quoted(location_.file), location_.line,
                         location_.column);
    case Kind::kValueGuardAlive:
      return fmt::format("ValueGuardAlive({})", qiro::os::debug_quoted(name_));
    case Kind::kStorage:
      return "Storage(" + storage_.debug() + ")";
  }
  return {};
}

// A kind other than kStorage is taken to be a live value guard with its table in table_; a further
// kind would need its own branch here and in debug().
std::string CommitError::message() const {
  return kind_ == Kind::kStorage ? storage_.message() : guard_alive_text(table_);
}

std::string CommitError::debug() const {
  return kind_ == Kind::kStorage ? "Storage(" + storage_.debug() + ")"
                                 : fmt::format("ValueGuardAlive({})", qiro::os::debug_quoted(table_));
}

// A storage error is returned as it is, keeping its kind and I/O code, while other table errors
// become Corrupted with the context in front. With context "open" and a missing table t the stored
// text is: open: Table 't' does not exist.
StorageError TableError::into_storage_error(const std::string& context) const {
  if (kind_ == Kind::kStorage) return storage_;
  return StorageError::corrupted(fmt::format("{}: {}", context, message()));
}

}  // namespace vask
