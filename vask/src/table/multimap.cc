/*
 * Walks, verifies and finalises tables whose leaf entries can refer to nested trees. Each of these
 * jobs gets the nested roots from one decoder of outer pages, which also refuses malformed
 * entries, so a walk stops at the first bad leaf. Nesting is one level deep: pages of a nested
 * tree are walked or checked but not searched for further references. Finalising runs bottom up,
 * because a leaf holds the root records of its nested trees and must have its final bytes before
 * the outer tree is checksummed.
 */
#include "table/multimap.h"

#include <fmt/format.h>

#include "qiro/base/try.h"
#include "table/table_tree.h"

namespace vask {

namespace {

constexpr std::uint8_t kInlineValues = 1;
constexpr std::uint8_t kNestedTree = 3;

}  // namespace

// The value width is left open because an outer value is either an inline set or a tree reference.
// The definition's own value width describes a single value and so plays no part here.
TreeParams multimap_outer_params(const StoredTableDefinition& def) {
  return TreeParams{def.key_width, std::nullopt, compare_for(def.key_type)};
}

// The table's values are the keys of a nested tree, so the value type supplies both width and
// order. The fixed value width of 0 says that entries carry no value; `std::nullopt` would mean
// variable values instead.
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
  // Only leaves hold entries, so a branch page yields an empty list and not an error. Callers can
  // therefore pass every page of a walk without checking its type first.
  if (bytes[0] == kBranchPage) return nested;
  QIRO_TRY(leaf, LeafView::make(bytes, page.number(), outer));
  for (std::size_t i = 0; i < leaf.count(); ++i) {
    auto entry = leaf.entry(i);
    if (!entry) return std::unexpected(entry.error());
    ByteView value = entry->value;
    // An empty value has no kind byte; it fails this test and is reported as corrupted by the next
    // one.
    if (!value.empty() && value[0] == kInlineValues) continue;
    if (value.empty() || value[0] != kNestedTree) {
      return std::unexpected(StorageError::corrupted(
          fmt::format("multimap entry {} of page {} has an unknown kind", i, page_number_text(page.number()))));
    }
    // The length must be checked before decoding, since the span below is built from a raw pointer
    // and would not notice a short value. With a 32-byte root record the minimum is 33 bytes;
    // anything beyond that is ignored.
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
    // The page is reported before its entries are decoded, so the visitor has already seen a leaf
    // whose references then turn out to be corrupted.
    if (auto r = visit(page.number()); !r) return r;
    QIRO_TRY(subtrees, multimap_leaf_subtree_pages(page, outer));
    for (const TreeRoot& root : subtrees) {
      auto walked = visit_tree_pages(store, nested, root, [&](const ReadOnlyPage& p) { return visit(p.number()); });
      if (!walked) return walked;
    }
    return {};
  });
}

std::expected<bool, StorageError> verify_multimap_checksums(PageStore& store, const StoredTableDefinition& def) {
  const TreeParams outer = multimap_outer_params(def);
  const TreeParams nested = multimap_nested_params(def);
  // The outer tree is checked first, so nested roots are read only from outer pages whose
  // checksums matched. An error and a plain mismatch both end the check here.
  auto ok = verify_checksum(store, outer, def.root);
  if (!ok || !*ok) return ok;
  bool all_ok = true;
  auto walked = visit_tree_pages(store, outer, def.root, [&](const ReadOnlyPage& page) -> std::expected<void, StorageError> {
    // A mismatch is a result and not an error, so it does not abort the walk. The flag makes the
    // callback skip the remaining pages, and the function returns false where an error would have
    // hidden the answer.
    if (!all_ok) return {};
    QIRO_TRY(subtrees, multimap_leaf_subtree_pages(page, outer));
    for (const TreeRoot& root : subtrees) {
      QIRO_TRY(nested_ok, verify_checksum(store, nested, root));
      if (!nested_ok) {
        all_ok = false;
        return {};
      }
    }
    return {};
  });
  if (!walked) return std::unexpected(walked.error());
  return all_ok;
}

std::array<std::uint8_t, 33> nested_tree_value_to_bytes(const TreeRoot& root) {
  std::array<std::uint8_t, 33> out{};
  out[0] = kNestedTree;
  tree_root_to_le_bytes(root, std::span<std::uint8_t, 32>(out.data() + 1, 32));
  return out;
}

namespace {

// The nested trees referenced from the uncommitted outer pages under `page`.
std::expected<void, StorageError> finalize_nested_trees(PageStore& store, const StoredTableDefinition& def,
                                                        PageNumber page, int depth) {
  // The depth counts outer levels, with the root at 0. The limit keeps a damaged tree whose
  // branches form a loop from recursing without end.
  if (depth > kMaxTreeDepth) return std::unexpected(StorageError::corrupted("tree deeper than any the engine writes"));
  if (!store.is_uncommitted(page)) internal_fault("assertion failed: self.mem.uncommitted(page_number)");
  const TreeParams outer = multimap_outer_params(def);
  // Collects the offset of each reference to change, with its new root. The changes wait until the
  // block below has ended and released its read of the page, because the same page is then opened
  // for writing.
  std::vector<std::pair<std::size_t, TreeRoot>> rewrites;
  {
    QIRO_TRY(read, store.get_page(page));
    ByteView bytes = read.data();
    if (!bytes.empty() && bytes[0] == kBranchPage) {
      QIRO_TRY(branch, BranchView::make(bytes, page, outer));
      // A branch has one more child than keys, hence `<=`: with 2 keys the children are 0, 1 and
      // 2.
      for (std::size_t i = 0; i <= branch.key_count(); ++i) {
        // A child that is already committed is left alone with everything below it. This test also
        // upholds the assertion at the top of the recursive call.
        if (!store.is_uncommitted(branch.child(i))) continue;
        if (auto r = finalize_nested_trees(store, def, branch.child(i), depth + 1); !r) return r;
      }
      return {};
    }
    // Checks every entry's kind and length, and decodes the references.
    QIRO_TRY(nested, multimap_leaf_subtree_pages(read, outer));
    QIRO_TRY(leaf, LeafView::make(bytes, page, outer));
    // `nested` holds only the tree entries, so it needs an index of its own. For entries inline,
    // tree, inline, tree, entry 1 takes `nested[0]` and entry 3 takes `nested[1]`. The index must
    // advance even when the tree turns out to be committed and is skipped, or later entries would
    // get the wrong root.
    std::size_t next = 0;
    for (std::size_t i = 0; i < leaf.count(); ++i) {
      QIRO_TRY(range, leaf.value_range(i));
      // Reading the first byte is in bounds because the decoder above has already refused empty
      // values.
      if (bytes[range.first] != kNestedTree) continue;
      const TreeRoot& root = nested[next++];
      if (!store.is_uncommitted(root.root)) continue;
      QIRO_TRY(finalized, finalize_dirty_checksums(store, multimap_nested_params(def), root));
      rewrites.emplace_back(range.first, *finalized);
    }
  }
  if (rewrites.empty()) return {};
  QIRO_TRY(writable, store.get_page_mut(page));
  auto out = writable.data_mut();
  for (const auto& [offset, root] : rewrites) {
    auto reference = nested_tree_value_to_bytes(root);
    std::copy(reference.begin(), reference.end(), out.begin() + offset);
  }
  return {};
}

}  // namespace

std::expected<std::optional<TreeRoot>, StorageError> finalize_multimap_checksums(PageStore& store,
                                                                                  const StoredTableDefinition& def) {
  // An empty table, or one whose outer root was not written by this transaction, keeps its record
  // unchanged.
  if (!def.root || !store.is_uncommitted(def.root->root)) return def.root;
  QIRO_TRY_VOID(finalize_nested_trees(store, def, def.root->root, 0));
  // Must follow the nested pass, so that the outer checksums cover the rewritten references. The
  // root page in `def` is still the right one, since that pass edits leaves in place.
  return finalize_dirty_checksums(store, multimap_outer_params(def), def.root);
}

}  // namespace vask
