#include "table/multimap.h"

#include <fmt/format.h>

#include "table/table_tree.h"

namespace vask {

namespace {

constexpr std::uint8_t kInlineValues = 1;
constexpr std::uint8_t kNestedTree = 3;

}  // namespace

TreeParams multimap_outer_params(const StoredTableDefinition& def) {
  return TreeParams{def.key_width, std::nullopt, compare_for(def.key_type)};
}

TreeParams multimap_nested_params(const StoredTableDefinition& def) {
  return TreeParams{def.value_width, 0, compare_for(def.value_type)};
}

std::expected<std::vector<TreeRoot>, StorageError> multimap_leaf_subtree_pages(const ReadOnlyPage& page,
                                                                               const TreeParams& outer) {
  auto bytes = page.data();
  if (bytes.empty() || (bytes[0] != kLeafPage && bytes[0] != kBranchPage)) {
    return std::unexpected(StorageError::corrupted(
        fmt::format("multimap page {} has an unknown type", page_number_text(page.number()))));
  }
  std::vector<TreeRoot> nested;
  if (bytes[0] == kBranchPage) return nested;
  auto leaf = LeafView::make(bytes, page.number(), outer);
  if (!leaf) return std::unexpected(leaf.error());
  for (std::size_t i = 0; i < leaf->count(); ++i) {
    auto entry = leaf->entry(i);
    if (!entry) return std::unexpected(entry.error());
    Bytes value = entry->value;
    if (!value.empty() && value[0] == kInlineValues) continue;
    if (value.empty() || value[0] != kNestedTree) {
      return std::unexpected(StorageError::corrupted(
          fmt::format("multimap entry {} of page {} has an unknown kind", i, page_number_text(page.number()))));
    }
    if (value.size() < 1 + kTreeRootSize) {
      return std::unexpected(StorageError::corrupted(
          fmt::format("multimap entry {} of page {} is too short for its tree", i, page_number_text(page.number()))));
    }
    nested.push_back(tree_root_from_le_bytes(std::span<const std::uint8_t, 32>(value.data() + 1, 32)));
  }
  return nested;
}

std::expected<void, StorageError> visit_multimap_pages(
    PageStore& store, const StoredTableDefinition& def,
    const std::function<std::expected<void, StorageError>(PageNumber)>& visit) {
  const TreeParams outer = multimap_outer_params(def);
  const TreeParams nested = multimap_nested_params(def);
  return visit_tree_pages(store, outer, def.root, [&](const ReadOnlyPage& page) -> std::expected<void, StorageError> {
    if (auto r = visit(page.number()); !r) return r;
    auto subtrees = multimap_leaf_subtree_pages(page, outer);
    if (!subtrees) return std::unexpected(subtrees.error());
    for (const TreeRoot& root : *subtrees) {
      auto walked = visit_tree_pages(store, nested, root, [&](const ReadOnlyPage& p) { return visit(p.number()); });
      if (!walked) return walked;
    }
    return {};
  });
}

std::expected<bool, StorageError> verify_multimap_checksums(PageStore& store, const StoredTableDefinition& def) {
  const TreeParams outer = multimap_outer_params(def);
  const TreeParams nested = multimap_nested_params(def);
  auto ok = verify_checksum(store, outer, def.root);
  if (!ok || !*ok) return ok;
  bool all_ok = true;
  auto walked = visit_tree_pages(store, outer, def.root, [&](const ReadOnlyPage& page) -> std::expected<void, StorageError> {
    if (!all_ok) return {};
    auto subtrees = multimap_leaf_subtree_pages(page, outer);
    if (!subtrees) return std::unexpected(subtrees.error());
    for (const TreeRoot& root : *subtrees) {
      auto nested_ok = verify_checksum(store, nested, root);
      if (!nested_ok) return std::unexpected(nested_ok.error());
      if (!*nested_ok) {
        all_ok = false;
        return {};
      }
    }
    return {};
  });
  if (!walked) return std::unexpected(walked.error());
  return all_ok;
}

}  // namespace vask
