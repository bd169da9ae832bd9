// The tree of table definitions (the data tree or the system tree) with
// the roots its tables staged in the running transaction.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "btree/btree.h"
#include "table/table_definition.h"
#include "vask/database_error.h"

namespace vask {

TreeParams params_for(const StoredTableDefinition& def, KeyCompare compare);
// The key order of a stored definition, from its key type name.
KeyCompare compare_for(const TypeName& key_type);
// The order of the unit key "()": every key is equal.
int unit_compare(ByteView a, ByteView b);

using PageNumberVisitor = std::function<std::expected<void, StorageError>(PageNumber)>;
// Calls `visit` for every page of the table's trees (for a multimap table
// its nested value trees too); the first error ends the walk.
std::expected<void, StorageError> visit_table_pages(PageStore& store, const StoredTableDefinition& def,
                                                    const PageNumberVisitor& visit);
// True when every page of the table's trees matches its checksum.
std::expected<bool, StorageError> verify_table_checksums(PageStore& store, const StoredTableDefinition& def);

// Whether a stored definition may be opened as `spec`: the kind, the
// alignments, the type names and the fixed widths must all agree.
std::expected<void, TableError> check_opened_definition(const StoredTableDefinition& def, const TableSpec& spec);

// The definitions read transactions last opened, by the snapshot they were
// read in, with the table's root page once a lookup has read it. A
// committed snapshot never changes, so a later reader of the same snapshot
// opens the table without walking the tree of definitions and decoding the
// entry again, and starts its lookups at the root page it is handed; the
// definition is still checked against the reader's spec.
class OpenedTableCache {
 public:
  struct Opened {
    StoredTableDefinition definition;
    ReadOnlyPage root_page;  // empty until a lookup read it
  };
  // The table's root in that snapshot (checked against `spec`), or none
  // when the definition is not cached.
  std::optional<std::expected<Opened, TableError>> find(std::uint64_t transaction_id,
                                                        const std::optional<TreeRoot>& data_root,
                                                        const TableSpec& spec);
  void remember(std::uint64_t transaction_id, const std::optional<TreeRoot>& data_root, const std::string& name,
                const StoredTableDefinition& definition);
  // Keeps `page`, the page of `root` in that snapshot, beside the
  // definitions whose tree it is the root of.
  void remember_root_page(std::uint64_t transaction_id, const std::optional<TreeRoot>& data_root,
                          const TreeRoot& root, const ReadOnlyPage& page);

 private:
  static constexpr std::size_t kSlots = 8;
  struct Slot {
    std::uint64_t transaction_id;
    std::optional<TreeRoot> data_root;
    std::string name;
    StoredTableDefinition definition;
    ReadOnlyPage root_page;
  };
  std::mutex mutex_;
  std::vector<Slot> slots_;
  std::size_t next_ = 0;
};

class TableTree {
 public:
  struct Staged {
    std::optional<TreeRoot> root;
    TreeParams params;
  };

  // `freed` collects the committed pages the tree gives up; `tracker`,
  // when given, records the pages it allocates for the transaction.
  TableTree(PageStore& store, std::optional<TreeRoot> root, std::vector<PageNumber>& freed,
            PageTracker* tracker = nullptr)
      : store_(&store), root_(root), freed_(&freed), tracker_(tracker) {}

  static const TreeParams& params() {
    static const TreeParams kParams{std::nullopt, std::nullopt, bytes_compare};
    return kParams;
  }

  // The definition under `name` with any staged root applied; none when
  // absent.
  std::expected<std::optional<StoredTableDefinition>, StorageError> get(const std::string& name);
  // The table's definition, checked against `spec`; created empty when
  // missing and `create` is set.
  std::expected<StoredTableDefinition, TableError> open(const TableSpec& spec, bool create);
  void stage(const std::string& name, std::optional<TreeRoot> root, TreeParams params) {
    staged_[name] = Staged{root, params};
  }
  // Writes every staged root (checksums finalised) into its definition.
  std::expected<void, StorageError> flush_staged_roots();
  // Removes the table and hands its pages to the freed list (or frees them
  // at once when this transaction allocated them). True when it existed.
  std::expected<bool, StorageError> remove_table(const std::string& name);
  std::expected<std::optional<TreeRoot>, StorageError> finalize();
  std::expected<std::vector<std::string>, StorageError> names();
  void discard() { staged_.clear(); }

  std::optional<TreeRoot>& root() { return root_; }
  MutationContext context() { return MutationContext{*store_, params(), tracker_, *freed_, true}; }

 private:
  PageStore* store_;
  std::optional<TreeRoot> root_;
  std::vector<PageNumber>* freed_;
  PageTracker* tracker_;
  std::map<std::string, Staged> staged_;
};

}  // namespace vask
