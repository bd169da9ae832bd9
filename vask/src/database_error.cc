#include "vask/database_error.h"

#include <fmt/format.h>

namespace vask {

std::string TransactionError::message() const {
  switch (kind_) {
    case Kind::Storage:
      return storage_.message();
    case Kind::ReadTransactionStillInUse:
      return "Transaction still in use";
    case Kind::WriteTransactionHeldByThisThread:
      return "This thread already holds the write transaction";
  }
  return {};
}

std::string TransactionError::debug() const {
  switch (kind_) {
    case Kind::Storage:
      return "Storage(" + storage_.debug() + ")";
    case Kind::ReadTransactionStillInUse:
      return "ReadTransactionStillInUse";
    case Kind::WriteTransactionHeldByThisThread:
      return "WriteTransactionHeldByThisThread";
  }
  return {};
}

std::string DatabaseError::debug() const {
  switch (kind_) {
    case Kind::DatabaseAlreadyOpen:
      return "DatabaseAlreadyOpen";
    case Kind::RepairAborted:
      return "RepairAborted";
    case Kind::UpgradeRequired:
      return fmt::format("UpgradeRequired({})", version_);
    case Kind::Storage:
      return "Storage(" + storage_.debug() + ")";
  }
  return {};
}

TableError TableError::type_mismatch(std::string table, TypeName key, TypeName value) {
  TableError e(Kind::TableTypeMismatch);
  e.name_ = std::move(table);
  e.key_ = std::move(key);
  e.value_ = std::move(value);
  return e;
}
TableError TableError::is_multimap(std::string table) {
  TableError e(Kind::TableIsMultimap);
  e.name_ = std::move(table);
  return e;
}
TableError TableError::is_not_multimap(std::string table) {
  TableError e(Kind::TableIsNotMultimap);
  e.name_ = std::move(table);
  return e;
}
TableError TableError::type_definition_changed(TypeName name, std::uint64_t alignment,
                                               std::optional<std::uint64_t> width) {
  TableError e(Kind::TypeDefinitionChanged);
  e.type_ = std::move(name);
  e.alignment_ = alignment;
  e.width_ = width;
  return e;
}
TableError TableError::does_not_exist(std::string table) {
  TableError e(Kind::TableDoesNotExist);
  e.name_ = std::move(table);
  return e;
}
TableError TableError::exists(std::string table) {
  TableError e(Kind::TableExists);
  e.name_ = std::move(table);
  return e;
}
TableError TableError::already_open(std::string table, SourceLocation where) {
  TableError e(Kind::TableAlreadyOpen);
  e.name_ = std::move(table);
  e.location_ = std::move(where);
  return e;
}

TableError TableError::value_guard_alive(std::string table) {
  TableError e(Kind::ValueGuardAlive);
  e.name_ = std::move(table);
  return e;
}

namespace {

std::string guard_alive_text(const std::string& table) {
  return fmt::format("A value guard of table '{}' is still alive: release it first", table);
}

}  // namespace

std::string TableError::message() const {
  switch (kind_) {
    case Kind::TableTypeMismatch:
      return fmt::format("{} is of type Table<{}, {}>", name_, key_.name, value_.name);
    case Kind::TableIsMultimap:
      return fmt::format("{} is a multimap table", name_);
    case Kind::TableIsNotMultimap:
      return fmt::format("{} is not a multimap table", name_);
    case Kind::TypeDefinitionChanged:
      return fmt::format("Current definition of {} does not match stored definition (width={}, alignment={})",
                         type_.name, width_ ? fmt::format("Some({})", *width_) : std::string("None"),
                         alignment_);
    case Kind::TableDoesNotExist:
      return fmt::format("Table '{}' does not exist", name_);
    case Kind::TableExists:
      return fmt::format("Table '{}' already exists", name_);
    case Kind::TableAlreadyOpen:
      return fmt::format("Table '{}' already opened at: {}", name_, location_text(location_));
    case Kind::ValueGuardAlive:
      return guard_alive_text(name_);
    case Kind::Storage:
      return storage_.message();
  }
  return {};
}

namespace {

std::string type_name_debug(const TypeName& t) {
  return fmt::format("TypeName {{ classification: {}, name: {} }}",
                     t.classification == TypeName::Classification::Internal ? "Internal" : "UserDefined",
                     debug_quoted(t.name));
}

}  // namespace

std::string TableError::debug() const {
  switch (kind_) {
    case Kind::TableTypeMismatch:
      return fmt::format("TableTypeMismatch {{ table: {}, key: {}, value: {} }}", debug_quoted(name_),
                         type_name_debug(key_), type_name_debug(value_));
    case Kind::TableIsMultimap:
      return fmt::format("TableIsMultimap({})", debug_quoted(name_));
    case Kind::TableIsNotMultimap:
      return fmt::format("TableIsNotMultimap({})", debug_quoted(name_));
    case Kind::TypeDefinitionChanged:
      return fmt::format("TypeDefinitionChanged {{ name: {}, alignment: {}, width: {} }}", type_name_debug(type_),
                         alignment_, width_ ? fmt::format("Some({})", *width_) : std::string("None"));
    case Kind::TableDoesNotExist:
      return fmt::format("TableDoesNotExist({})", debug_quoted(name_));
    case Kind::TableExists:
      return fmt::format("TableExists({})", debug_quoted(name_));
    case Kind::TableAlreadyOpen:
      return fmt::format("TableAlreadyOpen({}, Location {{ file: {}, line: {}, column: {} }})", debug_quoted(name_),
                         debug_quoted(location_.file), location_.line, location_.column);
    case Kind::ValueGuardAlive:
      return fmt::format("ValueGuardAlive({})", debug_quoted(name_));
    case Kind::Storage:
      return "Storage(" + storage_.debug() + ")";
  }
  return {};
}

std::string CommitError::message() const {
  return kind_ == Kind::Storage ? storage_.message() : guard_alive_text(table_);
}

std::string CommitError::debug() const {
  return kind_ == Kind::Storage ? "Storage(" + storage_.debug() + ")"
                                : fmt::format("ValueGuardAlive({})", debug_quoted(table_));
}

StorageError TableError::into_storage_error(const std::string& context) const {
  if (kind_ == Kind::Storage) return storage_;
  return StorageError::corrupted(fmt::format("{}: {}", context, message()));
}

}  // namespace vask
