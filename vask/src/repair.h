// Bringing a file that was not closed cleanly back to a consistent state:
// restoring the allocator state the last commit saved, or rebuilding the
// allocators by walking every page the trusted commit slot reaches.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>

#include "page_store/page_manager.h"
#include "vask/database.h"

namespace vask {

// Whether the allocator-state table holds the state saved by the last
// commit; with `restore`, the allocators are then restored from it.
std::expected<bool, StorageError> restore_saved_allocator_state(PageManager& store, bool restore = true);

// The full repair, with the callback told of progress 0.0, (0.3,) 0.6 and
// 0.9: checks the trees of the primary slot page by page, falls back to
// the secondary slot when they fail (recorded in `fell_back`), rebuilds
// the allocators from the pages reached and writes them. The caller then
// commits the trusted roots.
std::expected<void, DatabaseError> repair_database(PageManager& store, EngineSettings& settings,
                                                   std::optional<Database::RepairFallBack>& fell_back);

// The pages (in base pages) that the latest commit's trees, freed-page
// lists and region tracker hold.
std::expected<std::uint64_t, StorageError> count_reachable_pages(PageManager& store);

}  // namespace vask
