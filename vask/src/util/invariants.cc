#include "util/invariants.h"

#include <fmt/format.h>

namespace vask {

namespace {

[[noreturn]] void broken(const std::string& what) { internal_fault(what.c_str()); }

}  // namespace

void check_written_leaf(ByteView page, PageNumber number, const TreeParams& params) {
  auto leaf = LeafView::make(page, number, params);
  if (!leaf) broken("written leaf does not parse: " + leaf.error().message());
  if (leaf->count() == 0 || leaf->count() > kMaxPageEntries) broken("written leaf has no room for its count");
  // Key order is not checked here: a page read from a damaged file may hold
  // its keys out of order, and rewriting it keeps them so; that is the file's
  // fault, reported when the tree is read, not the builder's.
  for (std::size_t k = 0; k < leaf->count(); ++k) {
    if (!leaf->entry(k) || !leaf->entry_offsets(k)) broken(fmt::format("written leaf entry {} lies outside its page", k));
  }
  auto total = leaf->total_length();
  if (!total || *total > page.size()) broken("written leaf ends past its page");
}

void check_written_branch(ByteView page, PageNumber number, const TreeParams& params) {
  auto branch = BranchView::make(page, number, params);
  if (!branch) broken("written branch does not parse: " + branch.error().message());
  if (branch->key_count() == 0 || branch->key_count() > kMaxPageEntries) broken("written branch has no keys");
  for (std::size_t k = 0; k < branch->key_count(); ++k) {
    if (!branch->key(k)) broken(fmt::format("written branch key {} lies outside its page", k));
  }
}

void check_allocators(const Allocators& allocators) {
  for (std::size_t region = 0; region < allocators.region_allocators.size(); ++region) {
    const BuddyAllocator& a = allocators.region_allocators[region];
    if (auto decoded = BuddyAllocator::from_bytes(a.to_bytes()); !decoded) {
      broken(fmt::format("allocator of region {} is inconsistent: {}", region, decoded.error().message()));
    }
  }
}

}  // namespace vask
