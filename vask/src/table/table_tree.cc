/*
 * Keeps table definitions as values in a tree keyed by table name, and caches those opened from a
 * snapshot. New table roots are staged in memory first; lookups lay them over the stored
 * definition, and finalising writes them into the tree before computing that tree's own checksums.
 * Page walks and checksum checks branch on the table kind, because a multimap has nested trees
 * that a plain tree walk would not reach.
 */
#include "table/table_tree.h"

#include "qiro/base/try.h"
#include "table/multimap.h"
#include "vask/types.h"

namespace vask {

KeyCompare compare_for(const TypeName& key_type) {
  const std::string& n = key_type.name;
  // The special orders apply only to names classified as internal. A type of another
  // classification that happens to be called "u64" is ordered by its bytes, as is any name not
  // listed. Changing the order of an existing type would make lookups miss keys already stored.
  if (key_type.classification == TypeName::Classification::kInternal) {
    if (n == "u32") return u32_compare;
    if (n == "u64" || n == "vask::SavepointId") return u64_compare;
    if (n == "vask::TransactionIdWithPagination") return pagination_compare;
    if (n == "vask::AllocatorStateKey") return allocator_state_key_compare;
    if (n == "()") return unit_compare;
  }
  return bytes_compare;
}

int unit_compare(ByteView, ByteView) { return 0; }

std::expected<void, StorageError> visit_table_pages(PageStore& store, const StoredTableDefinition& def,
                                                    const PageNumberVisitor& visit) {
  if (def.kind == StoredTableDefinition::Kind::kMultimap) return visit_multimap_pages(store, def, visit);
  return visit_tree_pages(store, params_for(def, compare_for(def.key_type)), def.root,
                          [&](const ReadOnlyPage& p) { return visit(p.number()); });
}

std::expected<bool, StorageError> verify_table_checksums(PageStore& store, const StoredTableDefinition& def) {
  if (def.kind == StoredTableDefinition::Kind::kMultimap) return verify_multimap_checksums(store, def);
  return verify_checksum(store, params_for(def, compare_for(def.key_type)), def.root);
}

TreeParams params_for(const StoredTableDefinition& def, KeyCompare compare) {
  return TreeParams{def.key_width, def.value_width, compare};
}

std::expected<std::optional<StoredTableDefinition>, StorageError> TableTree::get(const std::string& name) {
  QIRO_TRY(found, btree_get(*store_, params(), root_, as_span(name)));
  if (!found) return std::nullopt;
  auto def = table_definition_from_bytes(found->value());
  if (!def) return std::unexpected(def.error());
  auto staged = staged_.find(name);
  // A staged root replaces the stored one, so the transaction sees its own changes before they are
  // flushed. The entry count comes from the same root; a table staged as empty has no root and
  // counts 0.
  if (staged != staged_.end()) {
    def->root = staged->second.root;
    def->table_length = staged->second.root ? staged->second.root->length : 0;
  }
  return def;
}

std::expected<void, TableError> check_opened_definition(const StoredTableDefinition& def, const TableSpec& spec) {
  if (def.kind == StoredTableDefinition::Kind::kMultimap) return std::unexpected(TableError::is_multimap(spec.name));
  // An alignment other than 1 is refused whatever the spec asks for, since a spec has no alignment
  // to compare in these checks.
  if (def.key_alignment != 1) {
    return std::unexpected(TableError::type_definition_changed(def.key_type, def.key_alignment, def.key_width));
  }
  if (def.value_alignment != 1) {
    return std::unexpected(
        TableError::type_definition_changed(def.value_type, def.value_alignment, def.value_width));
  }
  // Names are compared before widths, so a width error below means that the type kept its name but
  // changed its size.
  if (def.key_type != spec.key.name || def.value_type != spec.value.name) {
    return std::unexpected(TableError::type_mismatch(spec.name, def.key_type, def.value_type));
  }
  if (def.key_width != spec.key.width) {
    return std::unexpected(TableError::type_definition_changed(def.key_type, 1, def.key_width));
  }
  if (def.value_width != spec.value.width) {
    return std::unexpected(TableError::type_definition_changed(def.value_type, 1, def.value_width));
  }
  return {};
}

// The outer optional tells whether the definition was cached, the inner result whether it fits
// `spec`. A cached definition that does not fit therefore returns its error at once and is not
// treated as a miss.
std::optional<std::expected<OpenedTableCache::Opened, TableError>> OpenedTableCache::find(
    std::uint64_t transaction_id, const std::optional<TreeRoot>& data_root, const TableSpec& spec) {
  std::lock_guard lock(mutex_);
  for (const Slot& slot : slots_) {
    // All three must match: the same table name in another snapshot may have a different root or
    // definition.
    if (slot.transaction_id != transaction_id || slot.data_root != data_root || slot.name != spec.name) continue;
    if (auto checked = check_opened_definition(slot.definition, spec); !checked) {
      return std::unexpected(checked.error());
    }
    return Opened{slot.definition, slot.root_page};
  }
  return std::nullopt;
}

void OpenedTableCache::remember(std::uint64_t transaction_id, const std::optional<TreeRoot>& data_root,
                                const std::string& name, const StoredTableDefinition& definition) {
  std::lock_guard lock(mutex_);
  Slot slot{transaction_id, data_root, name, definition, {}};
  if (slots_.size() < kSlots) {
    slots_.push_back(std::move(slot));
  } else {
    // Once all slots are filled they are overwritten in turn, starting at slot 0 and wrapping from
    // 7 back to 0. Lookups do not affect this order, so a slot in frequent use is replaced like
    // the others.
    slots_[next_] = std::move(slot);
    next_ = (next_ + 1) % kSlots;
  }
}

void OpenedTableCache::remember_root_page(std::uint64_t transaction_id, const std::optional<TreeRoot>& data_root,
                                          const TreeRoot& root, const ReadOnlyPage& page) {
  std::lock_guard lock(mutex_);
  for (Slot& slot : slots_) {
    // Matches on the root and not on the table name, which the caller does not pass. A definition
    // without a root never matches.
    if (slot.transaction_id == transaction_id && slot.data_root == data_root && slot.definition.root == root) {
      slot.root_page = page;
    }
  }
}

std::expected<StoredTableDefinition, TableError> TableTree::open(const TableSpec& spec, bool create) {
  auto existing = get(spec.name);
  if (!existing) return std::unexpected(TableError(existing.error()));
  if (*existing) {
    QIRO_TRY_VOID(check_opened_definition(**existing, spec));
    return std::move(**existing);
  }
  if (!create) return std::unexpected(TableError::does_not_exist(spec.name));
  // A new table starts with no root and a count of 0. The alignments keep their default of 1,
  // which is what the check on a later open requires.
  StoredTableDefinition def;
  def.key_width = spec.key.width;
  def.value_width = spec.value.width;
  def.key_type = spec.key.name;
  def.value_type = spec.value.name;
  auto ctx = context();
  auto bytes = table_definition_to_bytes(def);
  if (auto r = btree_insert(ctx, root_, as_span(spec.name), bytes); !r) return std::unexpected(TableError(r.error()));
  return def;
}

std::expected<void, StorageError> TableTree::flush_staged_roots() {
  // The staged roots are moved out first, leaving the map empty while the loop writes to the
  // definitions tree.
  auto staged = std::move(staged_);
  staged_.clear();
  for (auto& [name, entry] : staged) {
    std::expected<StoredTableDefinition, StorageError> def;
    {
      // The guard shares the leaf's buffer: let it go before the insert
      // below changes that leaf in place.
      QIRO_TRY(found, btree_get(*store_, params(), root_, as_span(name)));
      if (!found) continue;  // deleted after it was staged
      def = table_definition_from_bytes(found->value());
    }
    if (!def) return std::unexpected(def.error());
    // Checksums are finalised before the definition is encoded, because the stored root record
    // must be the final one.
    QIRO_TRY(root, finalize_dirty_checksums(*store_, entry.params, entry.root));
    def->root = root;
    def->table_length = root ? root->length : 0;
    auto ctx = context();
    auto bytes = table_definition_to_bytes(*def);
    QIRO_TRY_VOID(btree_insert(ctx, root_, as_span(name), bytes));
  }
  return {};
}

std::expected<bool, StorageError> TableTree::remove_table(const std::string& name) {
  // Uses the definition with its staged root applied, so the walk below covers the table's current
  // pages and not those of a root this transaction has already replaced.
  QIRO_TRY(def, get(name));
  if (!def) return false;
  // Pages are collected first and released after the walk, which still has to read parents to find
  // their children. An error during the walk thus leaves nothing freed.
  std::vector<PageNumber> pages;
  auto visited = visit_table_pages(*store_, *def, [&](PageNumber page) {
    pages.push_back(page);
    return std::expected<void, StorageError>{};
  });
  if (!visited) return std::unexpected(visited.error());
  for (PageNumber p : pages) {
    QIRO_TRY(freed, store_->free_if_uncommitted(p, tracker_));
    if (!freed) freed_->push_back(p);
  }
  // The staged root now points to released pages. If it stayed, a table created again under this
  // name would be given that old root by `get`, and the next flush would store it.
  staged_.erase(name);
  auto ctx = context();
  QIRO_TRY_VOID(btree_remove(ctx, root_, as_span(name)));
  return true;
}

std::expected<std::optional<TreeRoot>, StorageError> TableTree::finalize() {
  // Flushing inserts into the definitions tree and so changes its pages; the tree's checksums can
  // only be computed afterwards.
  QIRO_TRY_VOID(flush_staged_roots());
  auto root = finalize_dirty_checksums(*store_, params(), root_);
  if (!root) return root;
  root_ = *root;
  return root;
}

std::expected<std::vector<std::string>, StorageError> TableTree::names() {
  std::vector<std::string> out;
  // The range is open at both ends, so it yields every table, multimaps included, in byte order of
  // their names.
  QIRO_TRY(it, RangeIter::open(*store_, params(), root_, Bound::unbounded(), Bound::unbounded()));
  while (true) {
    QIRO_TRY(item, it.next());
    if (!item) break;
    auto key = item->key.value();
    out.emplace_back(key.begin(), key.end());
  }
  return out;
}

}  // namespace vask
