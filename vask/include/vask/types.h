// Stored type names and the key and value types a table is declared with.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "qiro/base/bytes.h"
#include "vask/error.h"

namespace vask {

// Keys, values and page contents the engine reads without keeping.
using ByteView = qiro::ByteView;

struct TypeName {
  enum class Classification : std::uint8_t { kInternal = 0, kUserDefined = 1 };
  Classification classification = Classification::kInternal;
  std::string name;

  friend bool operator==(const TypeName&, const TypeName&) = default;
};

// Stored form: classification + 1, then the UTF-8 name.
std::vector<std::uint8_t> type_name_to_bytes(const TypeName& name);
// Corrupted for an empty field, a classification byte other than 1 or 2,
// or a name that is not valid UTF-8.
std::expected<TypeName, StorageError> type_name_from_bytes(ByteView bytes);

using KeyCompareFn = int (*)(ByteView, ByteView);

// A key type: stored name, fixed width (none for variable) and order.
struct KeyType {
  TypeName name;
  std::optional<std::uint32_t> width;
  KeyCompareFn compare;
};

struct ValueType {
  TypeName name;
  std::optional<std::uint32_t> width;
};

// Built-in types. Text keys order bytewise, shorter first on a common prefix.
KeyType key_string();                 // "String"
KeyType key_str();                    // "&str"
KeyType key_u32();                    // "u32", 4 bytes little-endian
KeyType key_u64();                    // "u64", 8 bytes little-endian
ValueType value_u32();                // "u32"
ValueType value_u64();                // "u64"
ValueType value_string();             // "String"
ValueType value_bytes();              // "&[u8]"
ValueType value_user_defined(std::string name);  // UserDefined, variable width

std::vector<std::uint8_t> u32_to_bytes(std::uint32_t v);
std::vector<std::uint8_t> u64_to_bytes(std::uint64_t v);
std::optional<std::uint32_t> u32_from_bytes(ByteView b);
std::optional<std::uint64_t> u64_from_bytes(ByteView b);

// A named table with its key and value types.
struct TableSpec {
  std::string name;
  KeyType key;
  ValueType value;
};

}  // namespace vask
