// The engine's own tables in the system tree (page lists, the allocator
// state, persistent savepoints) and the shape of the legacy freed tree.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "btree/page_format.h"
#include "vask/types.h"

namespace vask {

// The legacy freed tree: (transaction, pagination) keys, page-list values.
const TreeParams& freed_tree_params();

inline const TypeName kPaginationName{TypeName::Classification::kInternal, "vask::TransactionIdWithPagination"};
inline const TypeName kPageListName{TypeName::Classification::kInternal, "vask::PageList"};
inline const TypeName kAllocatorKeyName{TypeName::Classification::kInternal, "vask::AllocatorStateKey"};
inline const TypeName kSavepointIdName{TypeName::Classification::kInternal, "vask::SavepointId"};
inline const TypeName kSerializedSavepointName{TypeName::Classification::kInternal, "vask::SerializedSavepoint"};
inline const TypeName kUnitName{TypeName::Classification::kInternal, "()"};

inline constexpr const char* kDataPagesAllocated = "data_pages_allocated";
inline constexpr const char* kDataPagesUnreachable = "data_pages_unreachable";
inline constexpr const char* kSystemPagesUnreachable = "system_pages_unreachable";
inline constexpr const char* kAllocatorStateTable = "allocator_state";

TableSpec page_list_table(std::string name);
TableSpec allocator_state_table();
TableSpec savepoints_table();
TableSpec next_savepoint_table();

// Keys of the allocator-state table: a tag (0: region allocator, 1: region
// tracker, 2: transaction id) and a region number (u32 LE).
std::vector<std::uint8_t> allocator_key(std::uint8_t tag, std::uint32_t region);

}  // namespace vask
