// Page walks over multimap tables, whose entries hold either their values
// inline or a nested tree of them. This engine never creates such tables,
// but a file may hold them: their pages must be found by the repair walk
// and a table deletion, and their checksums verified.
//
// A multimap leaf value starts with a kind byte: 1, the values follow
// inline; 3, bytes 1-32 are the root record of a nested tree whose keys
// are the values (values empty). Anything else is Corrupted.
#pragma once

#include <array>
#include <expected>
#include <functional>
#include <vector>

#include "btree/btree.h"
#include "table/table_definition.h"

namespace vask {

// The outer tree of a multimap table (its keys, variable values) and its
// nested value trees (keys the table's values, empty values).
TreeParams multimap_outer_params(const StoredTableDefinition& def);
TreeParams multimap_nested_params(const StoredTableDefinition& def);

// Root records of the nested trees referenced by `page`, in entry order;
// none for a branch page.
std::expected<std::vector<TreeRoot>, StorageError> multimap_leaf_subtree_pages(const ReadOnlyPage& page,
                                                                               const TreeParams& outer);

// Calls `visit` for every page of the table: each outer page before the
// nested trees of its leaves, each nested tree's pages parent first.
std::expected<void, StorageError> visit_multimap_pages(
    PageStore& store, const StoredTableDefinition& def,
    const std::function<std::expected<void, StorageError>(PageNumber)>& visit);

// True when the outer tree and every nested tree match their checksums.
std::expected<bool, StorageError> verify_multimap_checksums(PageStore& store, const StoredTableDefinition& def);

// Kind 3, then the nested tree's 32-byte root record.
std::array<std::uint8_t, 33> nested_tree_value_to_bytes(const TreeRoot& root);

// Before a commit: gives every nested tree whose root the running
// transaction wrote its real checksums and rewrites its reference in the
// outer leaf in place (same length, nothing moves), then finalises the
// outer tree. Only uncommitted outer pages are visited; nothing is
// allocated or freed. Returns the table's new root record.
std::expected<std::optional<TreeRoot>, StorageError> finalize_multimap_checksums(PageStore& store,
                                                                                  const StoredTableDefinition& def);

}  // namespace vask
