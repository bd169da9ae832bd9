/*
 * Describes the keys and values of the engine's own tables and of the legacy freed tree, and
 * encodes allocator-state keys.
 */
#include "transaction/system_tables.h"

#include "table/table_tree.h"
#include "util/bytes.h"

namespace vask {

const TreeParams& freed_tree_params() {
  // Built once, on the first call. The 16 must match the width pagination_key writes.
  static const TreeParams kParams{16, std::nullopt, pagination_compare};
  return kParams;
}

TableSpec page_list_table(std::string name) {
  return {std::move(name), {kPaginationName, 16, pagination_compare}, {kPageListName, std::nullopt}};
}
TableSpec allocator_state_table() {
  return {kAllocatorStateTable, {kAllocatorKeyName, 5, allocator_state_key_compare}, value_bytes()};
}
TableSpec savepoints_table() {
  return {"persistent_savepoints", {kSavepointIdName, 8, u64_compare}, {kSerializedSavepointName, std::nullopt}};
}
TableSpec next_savepoint_table() {
  // Key width 0 is the empty key that holds the single counter row.
  return {"next_savepoint_id", {kUnitName, 0, unit_compare}, {kSavepointIdName, 8}};
}

std::vector<std::uint8_t> allocator_key(std::uint8_t tag, std::uint32_t region) {
  std::vector<std::uint8_t> k(5, 0);
  k[0] = tag;
  // Tag 1 and region 258 give the bytes 01 02 01 00 00.
  put_u32(k.data() + 1, region);
  return k;
}

}  // namespace vask
