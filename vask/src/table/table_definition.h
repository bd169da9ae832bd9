// The stored definition of a table: kind, entry count, root record and the
// key and value types.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <vector>

#include "btree/page_format.h"
#include "checksum.h"
#include "vask/types.h"

namespace vask {

struct StoredTableDefinition {
  enum class Kind : std::uint8_t { kNormal = 0, kMultimap = 1 };
  Kind kind = Kind::kNormal;
  std::uint64_t table_length = 0;
  std::optional<TreeRoot> root;
  std::optional<std::uint32_t> key_width;
  std::optional<std::uint32_t> value_width;
  std::uint32_t key_alignment = 1;
  std::uint32_t value_alignment = 1;
  TypeName key_type;
  TypeName value_type;

  friend bool operator==(const StoredTableDefinition&, const StoredTableDefinition&) = default;
};

std::vector<std::uint8_t> table_definition_to_bytes(const StoredTableDefinition& def);
std::expected<StoredTableDefinition, StorageError> table_definition_from_bytes(ByteView bytes);

}  // namespace vask
