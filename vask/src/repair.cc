#include "repair.h"

#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <deque>
#include <functional>
#include <vector>

#include "btree/btree.h"
#include "btree/page_number_walk.h"
#include "qiro/base/try.h"
#include "table/multimap.h"
#include "table/table_tree.h"
#include "transaction/page_list.h"
#include "transaction/system_tables.h"
#include "util/bytes.h"

namespace vask {

namespace {

using PageVisitor = std::function<std::expected<void, StorageError>(PageNumber)>;

// Calls `fn` with the decoded definition of every table in a table tree.
std::expected<void, StorageError> for_each_definition(
    PageStore& store, const std::optional<TreeRoot>& root,
    const std::function<std::expected<void, StorageError>(const StoredTableDefinition&)>& fn) {
  QIRO_TRY(it, RangeIter::open(store, TableTree::params(), root, Bound::unbounded(), Bound::unbounded()));
  while (true) {
    QIRO_TRY(item, it.next());
    if (!item) return {};
    QIRO_TRY(def, table_definition_from_bytes(item->value.value()));
    if (auto r = fn(def); !r) return r;
  }
}

// Every page of a table tree and of each table listed in it.
std::expected<void, StorageError> visit_table_tree(PageStore& store, const std::optional<TreeRoot>& root,
                                                   const PageVisitor& visit) {
  if (auto r = walk_page_numbers(store, TableTree::params(), root, visit); !r) return r;
  return for_each_definition(store, root,
                             [&](const StoredTableDefinition& def) { return visit_table_pages(store, def, visit); });
}

// Every page listed in the entries of a page-list tree.
std::expected<void, StorageError> visit_listed(PageStore& store, const std::optional<TreeRoot>& root,
                                               const PageVisitor& visit) {
  QIRO_TRY(it, RangeIter::open(store, freed_tree_params(), root, Bound::unbounded(), Bound::unbounded()));
  while (true) {
    QIRO_TRY(item, it.next());
    if (!item) break;
    QIRO_TRY(listed, decode_page_list(item->value.value()));
    for (PageNumber p : listed) {
      if (auto r = visit(p); !r) return r;
    }
  }
  return {};
}

// Every page of the legacy freed tree and every page its entries list.
std::expected<void, StorageError> visit_freed_tree(PageStore& store, const std::optional<TreeRoot>& root,
                                                   const PageVisitor& visit) {
  if (auto r = walk_page_numbers(store, freed_tree_params(), root, visit); !r) return r;
  return visit_listed(store, root, visit);
}

// Every page listed in the page-list system tables of a system tree: freed
// pages that a reader or savepoint may still need.
std::expected<void, StorageError> visit_listed_pages(PageStore& store, const std::optional<TreeRoot>& system_root,
                                                     const PageVisitor& visit) {
  std::vector<PageNumber> unused;
  TableTree system(store, system_root, unused);
  for (const char* name : {kDataPagesUnreachable, kSystemPagesUnreachable}) {
    QIRO_TRY(def, system.get(name));
    if (!def) continue;
    if (def->kind != StoredTableDefinition::Kind::kNormal || def->key_type != kPaginationName ||
        def->key_width != std::optional<std::uint32_t>(16)) {
      return std::unexpected(StorageError::corrupted(fmt::format("Unable to open {}", name)));
    }
    if (auto r = visit_listed(store, def->root, visit); !r) return r;
  }
  return {};
}

// The repair's single pass over the trees of the trusted commit slot: each
// page is read once, straight from the file in runs of neighbouring pages,
// checked against the checksum its parent (or the root record) holds for it
// and marked allocated; the pages that page lists name are marked as their
// entries go by. A checksum that does not match makes the slot untrusted
// (`intact` false) and ends the walk; a page that cannot be marked in a tree
// whose checksums hold is damage that fails the repair (`damage`).
class RepairWalk {
 public:
  explicit RepairWalk(PageManager& store) : store_(store) {}

  bool intact = true;
  std::optional<StorageError> damage;

  // A table tree and every table it lists; with `system`, the entries of
  // the page-list tables are marked too.
  std::expected<void, StorageError> table_tree(const std::optional<TreeRoot>& root, bool system) {
    return tree(TableTree::params(), root, [&](const LeafView& leaf, auto) -> std::expected<void, StorageError> {
      for (std::size_t i = 0; i < leaf.count() && intact; ++i) {
        auto entry = leaf.entry(i);
        if (!entry) return no_longer_intact();
        auto def = table_definition_from_bytes(entry->value);
        // A definition that does not decode is damage like a bad checksum.
        if (!def) return no_longer_intact();
        std::string name(entry->key.begin(), entry->key.end());
        if (auto r = table(*def, system && (name == kDataPagesUnreachable || name == kSystemPagesUnreachable), name);
            !r) {
          return r;
        }
      }
      return {};
    });
  }

  // The legacy freed tree and the pages its entries list.
  std::expected<void, StorageError> freed_tree(const std::optional<TreeRoot>& root) {
    return tree(freed_tree_params(), root, [&](const LeafView& leaf, auto) { return mark_listed(leaf); });
  }

 private:
  using LeafHook = std::function<std::expected<void, StorageError>(const LeafView&, const ReadOnlyPage*)>;

  // Reads that cover at most this many bytes of neighbouring pages.
  static constexpr std::size_t kMaxRun = 1 << 20;

  std::expected<void, StorageError> no_longer_intact() {
    intact = false;
    return {};
  }

  void mark(PageNumber page) {
    if (damage) return;
    if (auto r = store_.mark_page_allocated(page); !r) damage = r.error();
  }

  std::expected<void, StorageError> mark_listed(const LeafView& leaf) {
    for (std::size_t i = 0; i < leaf.count() && !damage; ++i) {
      auto entry = leaf.entry(i);
      if (!entry) return no_longer_intact();
      auto pages = decode_page_list(entry->value);
      if (!pages) {
        damage = pages.error();
        break;
      }
      for (PageNumber p : *pages) mark(p);
    }
    return {};
  }

  std::expected<void, StorageError> table(const StoredTableDefinition& def, bool listed, const std::string& name) {
    if (def.kind == StoredTableDefinition::Kind::kMultimap) {
      const TreeParams outer = multimap_outer_params(def);
      const TreeParams nested = multimap_nested_params(def);
      return tree(
          outer, def.root,
          [&](const LeafView&, const ReadOnlyPage* page) -> std::expected<void, StorageError> {
            QIRO_TRY(roots, multimap_leaf_subtree_pages(*page, outer));
            for (const TreeRoot& root : roots) {
              if (auto r = tree(nested, root, nullptr); !r) return r;
            }
            return {};
          },
          true);
    }
    if (listed && (def.key_type != kPaginationName || def.key_width != std::optional<std::uint32_t>(16)) && !damage) {
      damage = StorageError::corrupted(fmt::format("Unable to open {}", name));
    }
    const TreeParams params = params_for(def, compare_for(def.key_type));
    if (!listed) return tree(params, def.root, nullptr);
    return tree(params, def.root, [&](const LeafView& leaf, auto) { return mark_listed(leaf); });
  }

  // `leaf_copies`: the hook also wants the leaf as a page of its own.
  std::expected<void, StorageError> tree(const TreeParams& params, const std::optional<TreeRoot>& root,
                                         const LeafHook& on_leaf, bool leaf_copies = false) {
    if (!root || !intact) return {};
    Walk w{params, on_leaf, leaf_copies};
    return children(w, {ChildRef{root->root, root->checksum}}, 0);
  }

  struct Walk {
    const TreeParams& params;
    const LeafHook& on_leaf;
    bool leaf_copies;
  };

  // Reads the pages in file order, runs of neighbours at once, and checks
  // each (and what lies under it).
  std::expected<void, StorageError> children(const Walk& w, std::vector<ChildRef> refs, int depth) {
    if (depth > kMaxTreeDepth) return std::unexpected(StorageError::corrupted("tree deeper than any the engine writes"));
    std::vector<std::pair<std::uint64_t, std::size_t>> order;
    order.reserve(refs.size());
    for (std::size_t i = 0; i < refs.size(); ++i) {
      QIRO_TRY(offset, store_.page_offset(refs[i].page));
      order.emplace_back(offset, i);
    }
    std::sort(order.begin(), order.end());
    const std::uint64_t page_size = store_.page_size();
    // This call's buffer: one per call still running, nested walks (the
    // tables listed in a table tree's leaves) included.
    const std::size_t slot = nesting_++;
    struct Leave {
      std::size_t& nesting;
      ~Leave() { --nesting; }
    } leave{nesting_};
    if (buffers_.size() <= slot) buffers_.emplace_back();
    std::size_t at = 0;
    while (at < order.size() && intact) {
      std::size_t end = at + 1;
      std::uint64_t run = page_size << refs[order[at].second].page.order;
      while (end < order.size()) {
        std::uint64_t len = page_size << refs[order[end].second].page.order;
        if (order[end].first != order[at].first + run || run + len > kMaxRun) break;
        run += len;
        ++end;
      }
      // One buffer per level of nesting, reused run after run: the copy out
      // of the file then lands in memory the CPU cache still holds.
      std::vector<std::uint8_t>& buffer = buffers_[slot];
      if (buffer.size() < run) buffer.resize(run);
      std::uint8_t* bytes = buffer.data();
      if (auto r = store_.read_uncached_into(order[at].first, std::span(bytes, run)); !r) {
        return std::unexpected(r.error());
      }
      for (std::size_t k = at; k < end && intact; ++k) {
        const ChildRef& ref = refs[order[k].second];
        ByteView page(bytes + (order[k].first - order[at].first), page_size << ref.page.order);
        if (auto r = one(w, ref, page, depth); !r) return r;
      }
      at = end;
    }
    return {};
  }

  std::expected<void, StorageError> one(const Walk& w, const ChildRef& ref, ByteView page, int depth) {
    auto actual = page_checksum(page, ref.page, w.params);
    // A page that cannot even be parsed fails like a wrong checksum: after
    // a crash it is a page that never reached the disk.
    if (!actual || *actual != ref.checksum) return no_longer_intact();
    mark(ref.page);
    if (page[0] == kLeafPage) {
      if (!w.on_leaf) return {};
      auto leaf = LeafView::make(page, ref.page, w.params);
      if (!leaf) return no_longer_intact();
      if (!w.leaf_copies) return w.on_leaf(*leaf, nullptr);
      ReadOnlyPage copy(ref.page, make_page_buffer(page));
      return w.on_leaf(*leaf, &copy);
    }
    auto branch = BranchView::make(page, ref.page, w.params);
    if (!branch) return no_longer_intact();
    std::vector<ChildRef> refs;
    refs.reserve(branch->key_count() + 1);
    for (std::size_t i = 0; i <= branch->key_count(); ++i) refs.push_back({branch->child(i), branch->child_checksum(i)});
    return children(w, std::move(refs), depth + 1);
  }

  PageManager& store_;
  // A deque: growing it leaves the buffers of running calls where they are.
  std::deque<std::vector<std::uint8_t>> buffers_;
  std::size_t nesting_ = 0;
};

// Walks the trees of the primary slot once; false when a checksum fails.
std::expected<bool, StorageError> walk_primary(PageManager& store) {
  store.reset_allocators_for_repair();
  // The walk reads the trees in runs of neighbouring pages, mostly front to
  // back: let the file read ahead while it lasts.
  struct Sequential {
    PageManager& store;
    explicit Sequential(PageManager& s) : store(s) { store.advise_sequential(true); }
    ~Sequential() { store.advise_sequential(false); }
  } sequential(store);
  // A file that fits a quarter of the memory is read front to back in the
  // background while the walk goes on, at the disk's sequential rate; the
  // walk then mostly finds its pages in the page cache instead of waiting
  // for each run in tree order.
  const std::uint64_t file_len = store.header_copy().layout().len();
  const long pages = ::sysconf(_SC_PHYS_PAGES), page_bytes = ::sysconf(_SC_PAGESIZE);
  if (pages > 0 && page_bytes > 0 && file_len <= static_cast<std::uint64_t>(pages) * page_bytes / 4) {
    store.advise_will_need(0, file_len);
  }
  RepairWalk walk(store);
  CommitSlot slot = store.latest_commit();
  QIRO_TRY_VOID(walk.table_tree(slot.system_root, true));
  QIRO_TRY_VOID(walk.freed_tree(slot.freed_root));
  QIRO_TRY_VOID(walk.table_tree(slot.data_root, false));
  if (!walk.intact) return false;
  if (walk.damage) return std::unexpected(*walk.damage);
  return true;
}

std::expected<void, DatabaseError> call_back(EngineSettings& settings, double progress) {
  if (!settings.repair_callback) return {};
  RepairSession session{progress, false};
  settings.repair_callback(session);
  if (session.aborted) return std::unexpected(DatabaseError::repair_aborted());
  return {};
}

// Rebuilds the allocators from the pages that the trusted commit slot
// reaches, in one pass that also checks every page. The progress points
// come in their usual order: 0.3 only when the primary slot fails, 0.6 and
// 0.9 once the walk is done.
std::expected<void, DatabaseError> repair(PageManager& store, EngineSettings& settings,
                                          std::optional<Database::RepairFallBack>& fell_back) {
  auto ok = walk_primary(store);
  if (!ok) return std::unexpected(DatabaseError(ok.error()));
  if (!*ok) {
    if (store.last_commit_was_two_phase()) {
      return std::unexpected(DatabaseError(StorageError::corrupted("Primary is corrupted despite 2-phase commit")));
    }
    // The other slot is the newest one, which the open already gave up
    // because it failed its own checksum: there is nothing left to trust.
    if (store.slot_given_up_at_open()) {
      return std::unexpected(
          DatabaseError(StorageError::corrupted("Failed to repair database. All roots are corrupted")));
    }
    if (auto r = call_back(settings, 0.3); !r) return r;
    const std::uint64_t damaged = store.latest_commit().transaction_id;
    store.swap_primary_slot();
    fell_back = Database::RepairFallBack{damaged, store.latest_commit().transaction_id};
    store.read_cache_clear();
    auto again = walk_primary(store);
    if (!again) return std::unexpected(DatabaseError(again.error()));
    if (!*again) {
      return std::unexpected(
          DatabaseError(StorageError::corrupted("Failed to repair database. All roots are corrupted")));
    }
  }
  if (auto r = call_back(settings, 0.6); !r) return r;
  if (auto r = call_back(settings, 0.9); !r) return r;
  if (auto r = store.finish_repair(); !r) return std::unexpected(DatabaseError(r.error()));
  store.read_cache_clear();
  return {};
}

// The allocator state saved by the last commit, when it is current.
}  // namespace

std::expected<bool, StorageError> restore_saved_allocator_state(PageManager& store, bool restore) {
  if (!store.last_commit_was_two_phase()) return false;
  std::vector<PageNumber> unused;
  TableTree system(store, store.get_system_root(), unused);
  QIRO_TRY(def, system.get(kAllocatorStateTable));
  if (!def) return false;
  if (def->key_type != kAllocatorKeyName || def->key_width != std::optional<std::uint32_t>(5)) {
    return std::unexpected(StorageError::corrupted("Unexpected TableError: allocator_state has the wrong types"));
  }
  TreeParams params{5, std::nullopt, allocator_state_key_compare};
  QIRO_TRY(saved_id, btree_get(store, params, def->root, allocator_key(2, 0)));
  if (!saved_id) return std::unexpected(StorageError::corrupted("allocator state has no transaction id"));
  auto id = u64_from_bytes(saved_id->value());
  if (!id) return std::unexpected(StorageError::corrupted("allocator state transaction id is not 8 bytes"));
  if (*id != store.last_committed_transaction_id()) return false;
  if (!restore) return true;
  std::vector<BuddyAllocator> regions;
  QIRO_TRY(it, RangeIter::open(store, params, def->root, Bound::included(allocator_key(0, 0)),
                               Bound::included(allocator_key(0, 0xFFFFFFFFu))));
  while (true) {
    QIRO_TRY(item, it.next());
    if (!item) break;
    auto key = item->key.value();
    if (key.size() != 5 || get_u32(key.data() + 1) != regions.size()) {
      return std::unexpected(StorageError::corrupted("allocator state has a gap in its regions"));
    }
    QIRO_TRY(region, BuddyAllocator::from_bytes(item->value.value()));
    regions.push_back(std::move(region));
  }
  QIRO_TRY(tracker_bytes, btree_get(store, params, def->root, allocator_key(1, 0)));
  if (!tracker_bytes) return std::unexpected(StorageError::corrupted("allocator state has no region tracker"));
  QIRO_TRY(tracker, RegionTracker::from_bytes(tracker_bytes->value()));
  QIRO_TRY_VOID(store.restore_allocators(std::move(regions), std::move(tracker)));
  return true;
}

std::expected<void, DatabaseError> repair_database(PageManager& store, EngineSettings& settings,
                                                   std::optional<Database::RepairFallBack>& fell_back) {
  if (auto r = call_back(settings, 0.0); !r) return r;
  return repair(store, settings, fell_back);
}

std::expected<std::uint64_t, StorageError> count_reachable_pages(PageManager& store) {
  CommitSlot latest = store.latest_commit();
  std::uint64_t total = 0;
  PageVisitor count = [&](PageNumber p) {
    total += 1ull << p.order;
    return std::expected<void, StorageError>{};
  };
  QIRO_TRY_VOID(visit_table_tree(store, latest.data_root, count));
  QIRO_TRY_VOID(visit_table_tree(store, latest.system_root, count));
  QIRO_TRY_VOID(visit_freed_tree(store, latest.freed_root, count));
  QIRO_TRY_VOID(visit_listed_pages(store, latest.system_root, count));
  if (store.format_version() == kFileFormatVersion2) total += 1ull << store.header_copy().region_tracker.order;
  return total;
}

}  // namespace vask
