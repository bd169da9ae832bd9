/*
 * Converts a table definition to and from its stored bytes: a fixed 64-byte header, the key type
 * name, then the value type name. Each optional field has a flag byte before it, and an absent one
 * leaves flag and payload zero. Only the key name's length is stored; the value name takes the
 * rest. The two functions must agree on every offset.
 */
#include "table/table_definition.h"

#include "qiro/base/try.h"
#include "util/bytes.h"

namespace vask {

std::vector<std::uint8_t> table_definition_to_bytes(const StoredTableDefinition& def) {
  auto key_name = type_name_to_bytes(def.key_type);
  auto value_name = type_name_to_bytes(def.value_type);
  std::vector<std::uint8_t> out(64, 0);
  // Stored kinds start at 3: a normal table (0) becomes 3 and a multimap (1) becomes 4, the only
  // two bytes the decoder accepts.
  out[0] = static_cast<std::uint8_t>(def.kind) + 3;
  put_u64(out.data() + 1, def.table_length);
  if (def.root) {
    out[9] = 1;
    tree_root_to_le_bytes(*def.root, std::span<std::uint8_t, 32>(out.data() + 10, 32));
  }
  if (def.key_width) {
    out[42] = 1;
    put_u32(out.data() + 43, *def.key_width);
  }
  if (def.value_width) {
    out[47] = 1;
    put_u32(out.data() + 48, *def.value_width);
  }
  put_u32(out.data() + 52, def.key_alignment);
  put_u32(out.data() + 56, def.value_alignment);
  put_u32(out.data() + 60, static_cast<std::uint32_t>(key_name.size()));
  out.insert(out.end(), key_name.begin(), key_name.end());
  out.insert(out.end(), value_name.begin(), value_name.end());
  return out;
}

std::expected<StoredTableDefinition, StorageError> table_definition_from_bytes(ByteView b) {
  auto bad = [](const char* what) {
    return std::unexpected(StorageError::corrupted(std::string("table definition: ") + what));
  };
  if (b.size() < 64) return bad("too short");
  StoredTableDefinition def;
  if (b[0] != 3 && b[0] != 4) return bad("unknown table kind");
  def.kind = b[0] == 3 ? StoredTableDefinition::Kind::kNormal : StoredTableDefinition::Kind::kMultimap;
  def.table_length = get_u64(b.data() + 1);
  if (b[9] != 0) def.root = tree_root_from_le_bytes(std::span<const std::uint8_t, 32>(b.data() + 10, 32));
  if (b[42] != 0) def.key_width = get_u32(b.data() + 43);
  if (b[47] != 0) def.value_width = get_u32(b.data() + 48);
  def.key_alignment = get_u32(b.data() + 52);
  def.value_alignment = get_u32(b.data() + 56);
  // Widened to 64 bits so that adding 64 to a huge stored length cannot wrap past the check below.
  std::uint64_t l = get_u32(b.data() + 60);
  // Equality is refused too, as it would leave no bytes for the value name: a key name of 10 bytes
  // needs at least 75 in total.
  if (64 + l >= b.size()) return bad("type names overrun the value");
  QIRO_TRY(key, type_name_from_bytes(b.subspan(64, l)));
  QIRO_TRY(value, type_name_from_bytes(b.subspan(64 + l)));
  def.key_type = std::move(key);
  def.value_type = std::move(value);
  return def;
}

}  // namespace vask
