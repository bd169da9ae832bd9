// Arbitrary bytes as B-tree pages: lookup, range iteration, page walks,
// checksum verification, and insert and remove over them (copy-on-write:
// every page read counts as committed) must report damage as errors, never
// crash, read or write outside a page or loop for ever.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "btree/btree.h"
#include "btree/page_number_walk.h"

namespace {

using namespace vask;

// Every page number maps onto one 512-byte slice of the input.
class FuzzStore final : public PageStore {
 public:
  FuzzStore(const std::uint8_t* data, std::size_t size) {
    // The `pages_.empty()` test adds one page even for empty input; without it the modulo in
    // get_page_with_hint would divide by zero. 700 bytes give two pages, the second filled for 188
    // bytes.
    for (std::size_t off = 0; off < size || pages_.empty(); off += 512) {
      auto page = make_page_buffer(512);
      if (off < size) std::memcpy(page->data(), data + off, std::min<std::size_t>(512, size - off));
      pages_.push_back(page);
    }
  }
  std::uint32_t page_size() const override { return 512; }
  std::expected<ReadOnlyPage, StorageError> get_page_with_hint(PageNumber page, ReadHint) override {
    if (page.order > 0) return std::unexpected(StorageError::corrupted("order"));
    // Wrapping makes any page number readable: with 3 pages, region 1 index 4 gives page 5 % 3 =
    // 2. Child pointers can therefore easily form cycles.
    return ReadOnlyPage(page, pages_[(page.index + page.region) % pages_.size()]);
  }
  std::expected<MutablePage, StorageError> get_page_mut(PageNumber) override {
    return std::unexpected(StorageError::corrupted("read-only"));
  }
  // New pages live apart from the input and are never read back.
  std::expected<MutablePage, StorageError> allocate_tracked_page(std::size_t bytes, PageTracker*) override {
    const std::uint8_t order = required_order(bytes, 512);
    // Caps a new page at 512 << 4 = 8192 bytes, so damaged lengths can't demand huge buffers.
    if (order > 4) return std::unexpected(StorageError::corrupted("too large"));
    return MutablePage(PageNumber{1, next_++, order}, 0, make_page_buffer(std::size_t{512} << order), nullptr);
  }
  // Must agree with get_page_mut, which refuses: reporting pages as committed makes insert and
  // remove copy them and not write in place.
  bool is_uncommitted(PageNumber) const override { return false; }
  std::expected<bool, StorageError> free_if_uncommitted(PageNumber, PageTracker*) override { return false; }
  std::expected<void, StorageError> free_page(PageNumber, PageTracker*) override { return {}; }
  std::expected<void, StorageError> mark_page_allocated(PageNumber) override { return {}; }

 private:
  std::vector<PageBuffer> pages_;
  std::uint32_t next_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  FuzzStore store(data + 1, size - 1);
  const TreeParams params[3] = {{std::nullopt, std::nullopt, bytes_compare},
                                {8, 8, u64_compare},
                                {16, std::nullopt, pagination_compare}};
  // The first byte picks the key and value widths and the comparison; the remaining bytes are the
  // pages.
  const TreeParams& p = params[data[0] % 3];
  std::optional<TreeRoot> root = TreeRoot{PageNumber{0, 0, 0}, 0, 0};
  std::uint8_t key[16] = {};
  std::size_t key_len = p.key_width ? *p.key_width : 3;
  // The key is taken from the start of the first page, which makes a match more likely. Short
  // input leaves the rest zero.
  std::memcpy(key, data + 1, std::min<std::size_t>(key_len, size - 1));
  (void)btree_get(store, p, root, ByteView(key, key_len));
  auto it = RangeIter::open(store, p, root, Bound::unbounded(), Bound::unbounded());
  if (it) {
    // The limit ends iteration over pages that point back to each other. The two walks below stop
    // in the same way, by returning an error from the callback.
    for (int i = 0; i < 10000; ++i) {
      auto item = it->next();
      if (!item || !*item) break;
    }
  }
  int visited = 0;
  (void)visit_tree_pages(store, p, root, [&](const ReadOnlyPage&) -> std::expected<void, StorageError> {
    if (++visited > 10000) return std::unexpected(StorageError::corrupted("too many pages"));
    return {};
  });
  int walked = 0;
  (void)walk_page_numbers(store, p, root, [&](PageNumber) -> std::expected<void, StorageError> {
    if (++walked > 10000) return std::unexpected(StorageError::corrupted("too many pages"));
    return {};
  });
  (void)verify_checksum(store, p, root);
  std::uint8_t value[8] = {};
  std::size_t value_len = p.value_width ? *p.value_width : 5;
  // The value comes from the end of the input, and `taken` keeps the copy inside it when the input
  // is shorter than the value.
  const std::size_t taken = std::min(value_len, size);
  std::memcpy(value, data + size - taken, taken);
  std::vector<PageNumber> freed;
  {
    MutationContext ctx{store, p, nullptr, freed, true};
    std::optional<TreeRoot> changed = root;
    (void)btree_insert(ctx, changed, ByteView(key, key_len), ByteView(value, value_len));
  }
  {
    MutationContext ctx{store, p, nullptr, freed, true};
    // Starts again from the original root. The tree left by the insert has pages this store can't
    // read back.
    std::optional<TreeRoot> changed = root;
    (void)btree_remove(ctx, changed, ByteView(key, key_len));
  }
  return 0;
}
