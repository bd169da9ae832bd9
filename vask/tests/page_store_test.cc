// The page store over real files and over an in-memory file that can fail
// any operation or lose its unsynced writes.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <random>
#include <thread>

#include "page_store/page_manager.h"
#include "qiro/testing/temp_dir.h"
#include "support/fault_backend.h"

namespace vask {
namespace {

using testing::FaultBackend;
using testing::MemoryFile;
using testing::memory_file;
using qiro::test::TempDir;

std::shared_ptr<PageManager> open_store(std::shared_ptr<MemoryFile> file,
                                        PageStoreOptions options = {}) {
  auto store = PageManager::open(std::make_unique<FaultBackend>(file), options);
  EXPECT_TRUE(store) << (store ? "" : store.error().debug());
  return store ? *store : nullptr;
}

DatabaseHeader disk_header(MemoryFile& file) {
  auto parsed = parse_database_header(std::span<const std::uint8_t, 320>(file.durable.data(), 320));
  EXPECT_TRUE(parsed);
  return parsed->first;
}

TEST(PageStore, CreatesAFreshFile) {
  auto file = memory_file();
  {
    auto store = open_store(file);
    ASSERT_TRUE(store);
    EXPECT_FALSE(store->needs_recovery());
    EXPECT_EQ(store->format_version(), 2);
  }
  EXPECT_EQ(file->durable.size(), 1589248u);
  DatabaseHeader h = disk_header(*file);
  EXPECT_EQ(h.region_tracker, (PageNumber{0, 256, 0}));
  EXPECT_EQ(h.trailing_partial_region_pages, 257u);
  EXPECT_EQ(h.region_header_pages, 130u);
  EXPECT_TRUE(h.two_phase_commit);
  EXPECT_FALSE(h.recovery_required);
  EXPECT_EQ(h.primary_slot, 0);
  EXPECT_EQ(h.slots[0].version, 2);
  EXPECT_EQ(h.slots[1].transaction_id, 0u);
  EXPECT_EQ(std::memcmp(file->durable.data(), "vask", 4), 0);
  // Region header 0: version byte 1 and the allocator-state length.
  EXPECT_EQ(file->durable[4096], 1);
  auto v3file = memory_file();
  PageStoreOptions v3;
  v3.create_with_version_3 = true;
  auto store3 = open_store(v3file, v3);
  EXPECT_EQ(store3->format_version(), 3);
}

TEST(PageStore, RefusesFilesThatAreNotDatabases) {
  struct Case {
    std::vector<std::uint8_t> bytes;
    bool create;
    std::string expected;
  };
  std::vector<std::uint8_t> wrong_magic(4096, 0);
  std::memcpy(wrong_magic.data(), "sqlite", 6);
  const std::vector<Case> cases = {
      {{}, false, "I/O error: invalid data"},
      {{1, 2, 3, 4, 5}, true, "I/O error: invalid data"},
      {wrong_magic, true, "I/O error: invalid data"},
  };
  for (const auto& c : cases) {
    PageStoreOptions options;
    options.create_if_empty = c.create;
    auto file = memory_file(c.bytes);
    auto store = PageManager::open(std::make_unique<FaultBackend>(file), options);
    ASSERT_FALSE(store);
    EXPECT_EQ(store.error().storage().message(), c.expected);
    EXPECT_EQ(file->current, c.bytes);
  }
  // A crash during creation (the magic is still zero) is refused too.
  auto file = memory_file();
  file->fail_at = 6;  // the write of the header with its magic
  file->fail_writes_only = true;
  EXPECT_FALSE(PageManager::open(std::make_unique<FaultBackend>(file), {}));
  auto cut = file->after_power_cut([](std::size_t) { return false; });
  if (!cut.empty()) {
    auto reopened = PageManager::open(std::make_unique<FaultBackend>(memory_file(cut)), {});
    ASSERT_FALSE(reopened);
  }
  // Page size mismatch and a truncated file are Corrupted.
  auto good = memory_file();
  open_store(good).reset();
  PageStoreOptions big;
  big.page_size = 8192;
  auto mismatch = PageManager::open(std::make_unique<FaultBackend>(memory_file(good->durable)), big);
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error().storage().kind(), StorageError::Kind::kCorrupted);
  auto shorter = good->durable;
  shorter.resize(shorter.size() - 4096);
  auto truncated = PageManager::open(std::make_unique<FaultBackend>(memory_file(shorter)), {});
  ASSERT_FALSE(truncated);
  EXPECT_EQ(truncated.error().storage().kind(), StorageError::Kind::kCorrupted);
}

TEST(PageStore, AllocationOrdersAndZeroedPages) {
  auto store = open_store(memory_file());
  struct Case {
    std::size_t bytes;
    std::uint8_t order;
  };
  for (auto c : {Case{0, 0}, Case{1, 0}, Case{4096, 0}, Case{4097, 1}, Case{3 * 4096, 2}}) {
    auto page = store->allocate_pages(c.bytes, true);
    ASSERT_TRUE(page);
    EXPECT_EQ(page->number().order, c.order);
    for (auto b : page->data()) ASSERT_EQ(b, 0);
    page->data_mut()[0] = 0xAB;
  }
  store->roll_back_uncommitted_pages();
}

// Commit one page, reopen, see it; roll back another and see it freed.
TEST(PageStore, CommitRollbackAndReopen) {
  auto file = memory_file();
  PageNumber kept;
  {
    auto store = open_store(file);
    {
      auto page = store->allocate_pages(100, true);
      ASSERT_TRUE(page);
      kept = page->number();
      std::memset(page->data_mut().data(), 0x5A, 100);
    }
    TreeRoot root{kept, 42, 1};
    ASSERT_TRUE(store->durable_commit(root, std::nullopt, std::nullopt, 7, false, false));
    DatabaseHeader h = disk_header(*file);
    EXPECT_EQ(h.primary_slot, 1);
    EXPECT_FALSE(h.two_phase_commit);
    EXPECT_EQ(h.primary().transaction_id, 7u);
    EXPECT_EQ(h.primary().data_root, root);
    EXPECT_FALSE(h.primary().system_root);
    EXPECT_EQ(h.secondary().transaction_id, 0u);
    EXPECT_FALSE(store->is_uncommitted(kept));
    std::vector<PageNumber> rolled;
    for (int i = 0; i < 3; ++i) {
      auto page = store->allocate_pages(10, true);
      rolled.push_back(page->number());
    }
    std::uint64_t before = store->count_allocated_pages();
    store->roll_back_uncommitted_pages();
    EXPECT_EQ(store->count_allocated_pages(), before - 3);
    for (auto p : rolled) EXPECT_FALSE(store->is_allocated(p));
    EXPECT_TRUE(store->is_allocated(kept));
    // Two-phase commit leaves the flag set.
    ASSERT_TRUE(store->durable_commit(root, std::nullopt, std::nullopt, 8, false, true));
    EXPECT_TRUE(disk_header(*file).two_phase_commit);
  }
  EXPECT_FALSE(disk_header(*file).recovery_required);
  auto store = open_store(file);
  EXPECT_FALSE(store->needs_recovery());
  EXPECT_EQ(store->last_committed_transaction_id(), 8u);
  EXPECT_TRUE(store->is_allocated(kept));
  auto page = store->get_page(kept);
  ASSERT_TRUE(page);
  EXPECT_EQ(page->data()[99], 0x5A);
  // A page outside the file is Corrupted and does not poison the store.
  auto outside = store->get_page({0, 100000, 0});
  ASSERT_FALSE(outside);
  EXPECT_EQ(outside.error().kind(), StorageError::Kind::kCorrupted);
  EXPECT_FALSE(store->io_failed());
  // Freeing a page twice is Corrupted and changes nothing.
  ASSERT_TRUE(store->free_page(kept, nullptr));
  std::uint64_t count = store->count_allocated_pages();
  EXPECT_EQ(store->free_page(kept, nullptr).error().kind(), StorageError::Kind::kCorrupted);
  EXPECT_EQ(store->count_allocated_pages(), count);
}

TEST(PageStore, GrowsAndShrinks) {
  auto file = memory_file();
  auto store = open_store(file);
  std::vector<PageNumber> pages;
  for (int i = 0; i < 300; ++i) {
    auto page = store->allocate_pages(4096, true);
    ASSERT_TRUE(page);
    pages.push_back(page->number());
  }
  // 257 pages did not hold 300 (plus the tracker page): doubled to 514.
  EXPECT_EQ(store->header_copy().trailing_partial_region_pages, 514u);
  ASSERT_TRUE(store->durable_commit(std::nullopt, std::nullopt, std::nullopt, 1, false, false));
  EXPECT_EQ(file->durable.size(), 4096u + 130 * 4096u + 514 * 4096u);
  for (auto p : pages) ASSERT_TRUE(store->free_page(p, nullptr));
  // 513 free pages at the end of 514: half of them are given up.
  ASSERT_TRUE(store->durable_commit(std::nullopt, std::nullopt, std::nullopt, 2, false, false));
  // The tracker page (256) stays: 257 free pages end the region, and half
  // of them (128) are given up.
  EXPECT_EQ(store->header_copy().trailing_partial_region_pages, 514u - 128);
  EXPECT_EQ(file->current.size(), 4096u + 130 * 4096u + 386 * 4096u);
}

// The read cache outlives file growth, and a freed page's cached bytes never
// leak into a page of another size that later starts at the same place.
TEST(PageStore, ReadCacheKeepsPagesAcrossGrowthAndFreedPlacesTakeNewSizes) {
  auto file = memory_file();
  auto store = open_store(file);
  PageNumber kept;
  {
    auto page = store->allocate_pages(4096, true);
    ASSERT_TRUE(page);
    kept = page->number();
    std::memset(page->data_mut().data(), 0x11, 4096);
  }
  ASSERT_TRUE(store->durable_commit(std::nullopt, std::nullopt, std::nullopt, 1, false, false));
  ASSERT_TRUE(store->get_page(kept));
  std::uint64_t size_before = store->header_copy().trailing_partial_region_pages;
  std::vector<PageNumber> grown;
  for (int i = 0; i < 300; ++i) grown.push_back(store->allocate_pages(4096, true)->number());
  ASSERT_GT(store->header_copy().trailing_partial_region_pages, size_before);
  ASSERT_TRUE(store->durable_commit(std::nullopt, std::nullopt, std::nullopt, 2, false, false));
  std::uint64_t ops = file->op_count;
  auto cached = store->get_page(kept);
  ASSERT_TRUE(cached);
  EXPECT_EQ(file->op_count, ops) << "the page was read from the file again after the file grew";
  EXPECT_EQ(cached->data()[4095], 0x11);
  cached = ReadOnlyPage();
  for (auto p : grown) ASSERT_TRUE(store->free_page(p, nullptr));
  ASSERT_TRUE(store->durable_commit(std::nullopt, std::nullopt, std::nullopt, 3, false, false));

  // Each case: a page of order `from` is written, committed, read into the
  // cache and freed; then pages of order `to` are allocated until one starts
  // where it did (zeroed), and that one is written and read back, from the
  // cache and after reopening.
  struct Case {
    std::uint8_t from, to;
  };
  std::uint64_t id = 4;
  std::uint8_t fill = 0x20;
  for (Case c : {Case{1, 0}, Case{0, 1}, Case{2, 0}, Case{0, 2}, Case{1, 1}}) {
    SCOPED_TRACE(::testing::Message() << "order " << int(c.from) << " -> " << int(c.to));
    ++fill;
    // Old pages up to one that starts on a boundary of the larger size, so
    // that a page of either size fits there once they are all freed.
    const std::uint8_t larger = std::max(c.from, c.to);
    std::vector<PageNumber> old_pages;
    while (old_pages.empty() || ((static_cast<std::uint64_t>(old_pages.back().index) << c.from) %
                                 (1u << larger)) != 0) {
      ASSERT_LT(old_pages.size(), 64u);
      auto page = store->allocate_pages(4096u << c.from, true);
      ASSERT_TRUE(page);
      old_pages.push_back(page->number());
      std::memset(page->data_mut().data(), 0xEE, 4096u << c.from);
    }
    const PageNumber first = old_pages.back();
    ASSERT_TRUE(store->durable_commit(std::nullopt, std::nullopt, std::nullopt, id++, false, false));
    for (auto p : old_pages) {
      ASSERT_TRUE(store->get_page(p));
      ASSERT_TRUE(store->free_page(p, nullptr));
    }
    ASSERT_TRUE(store->durable_commit(std::nullopt, std::nullopt, std::nullopt, id++, false, false));
    const std::uint64_t start = static_cast<std::uint64_t>(first.index) << first.order;
    std::optional<PageNumber> same_place;
    std::vector<PageNumber> others;
    for (int i = 0; i < 512 && !same_place; ++i) {
      auto page = store->allocate_pages(4096u << c.to, true);
      ASSERT_TRUE(page);
      ASSERT_EQ(page->number().order, c.to);
      for (auto b : page->data()) ASSERT_EQ(b, 0);
      std::memset(page->data_mut().data(), fill, 4096u << c.to);
      if (page->number().region == first.region &&
          (static_cast<std::uint64_t>(page->number().index) << c.to) == start) {
        same_place = page->number();
      } else {
        others.push_back(page->number());
      }
    }
    ASSERT_TRUE(same_place) << "no page of the new size started at the freed place";
    ASSERT_TRUE(store->durable_commit(std::nullopt, std::nullopt, std::nullopt, id++, false, false));
    auto back = store->get_page(*same_place);
    ASSERT_TRUE(back);
    ASSERT_EQ(back->data().size(), 4096u << c.to);
    for (auto b : back->data()) ASSERT_EQ(b, fill);
    back = ReadOnlyPage();
    store.reset();
    store = open_store(file);
    auto reread = store->get_page(*same_place);
    ASSERT_TRUE(reread);
    for (auto b : reread->data()) ASSERT_EQ(b, fill);
    reread = ReadOnlyPage();
    for (auto p : others) ASSERT_TRUE(store->free_page(p, nullptr));
    ASSERT_TRUE(store->free_page(*same_place, nullptr));
    ASSERT_TRUE(store->durable_commit(std::nullopt, std::nullopt, std::nullopt, id++, false, false));
  }
}

TEST(PageStore, AReaderNeverGetsOldBytesOfAPlaceThatWasWrittenAgain) {
  // Every page is kept in the reading thread's table of recent pages. Each
  // case gives a page's place new bytes in another way; a clean read of
  // the place afterwards must return them, from the cache and from the
  // file, on this thread and on another.
  struct Case {
    const char* name;
    bool clear_cache;   // the read cache is emptied before the new bytes
    bool larger_first;  // the place is part of a larger page in between
  };
  for (Case c : {Case{"freed and taken again", false, false}, Case{"after a cleared cache", true, false},
                 Case{"a larger page in between", false, true}}) {
    SCOPED_TRACE(c.name);
    auto file = memory_file();
    auto store = open_store(file);
    store->keep_recent_pages([](ByteView) { return true; });
    std::vector<PageNumber> pages;
    for (int i = 0; i < 4; ++i) {
      auto page = store->allocate_pages(4096, true);
      ASSERT_TRUE(page);
      std::memset(page->data_mut().data(), 0x31, 4096);
      pages.push_back(page->number());
    }
    std::uint64_t id = 1;
    ASSERT_TRUE(store->durable_commit(std::nullopt, std::nullopt, std::nullopt, id++, false, false));
    for (auto p : pages) {
      auto read = store->get_page_with_hint(p, ReadHint::kClean);
      ASSERT_TRUE(read);
      ASSERT_EQ(read->data()[0], 0x31);
    }
    if (c.clear_cache) store->read_cache_clear();
    for (auto p : pages) ASSERT_TRUE(store->free_page(p, nullptr));
    ASSERT_TRUE(store->durable_commit(std::nullopt, std::nullopt, std::nullopt, id++, false, false));
    if (c.larger_first) {
      std::vector<PageNumber> larger;
      for (int i = 0; i < 2; ++i) {
        auto page = store->allocate_pages(8192, true);
        ASSERT_TRUE(page);
        std::memset(page->data_mut().data(), 0x55, 8192);
        larger.push_back(page->number());
      }
      ASSERT_TRUE(store->durable_commit(std::nullopt, std::nullopt, std::nullopt, id++, false, false));
      for (auto p : larger) ASSERT_TRUE(store->get_page_with_hint(p, ReadHint::kClean));
      for (auto p : larger) ASSERT_TRUE(store->free_page(p, nullptr));
      ASSERT_TRUE(store->durable_commit(std::nullopt, std::nullopt, std::nullopt, id++, false, false));
    }
    std::vector<PageNumber> again;
    for (int i = 0; i < 4; ++i) {
      auto page = store->allocate_pages(4096, true);
      ASSERT_TRUE(page);
      std::memset(page->data_mut().data(), 0x77, 4096);
      again.push_back(page->number());
    }
    ASSERT_TRUE(store->durable_commit(std::nullopt, std::nullopt, std::nullopt, id++, false, false));
    std::sort(pages.begin(), pages.end());
    std::sort(again.begin(), again.end());
    ASSERT_EQ(again, pages) << "the places did not come back";
    auto check = [&] {
      for (auto p : again) {
        auto read = store->get_page_with_hint(p, ReadHint::kClean);
        ASSERT_TRUE(read);
        ASSERT_EQ(read->data()[0], 0x77);
        ASSERT_EQ(read->data()[4095], 0x77);
        PageBuffer keep;
        auto lent = store->get_page_lent(p, ReadHint::kClean, keep);
        ASSERT_TRUE(lent);
        ASSERT_EQ((**lent)[0], 0x77);
        ASSERT_EQ((**lent)[4095], 0x77);
      }
    };
    check();
    std::thread other(check);
    other.join();
    store->read_cache_clear();
    check();
  }
}

TEST(PageStore, ALentReadGivesThePageAndTakesAReferenceOnlyOutsideTheRecentPages) {
  auto file = memory_file();
  auto store = open_store(file);
  store->keep_recent_pages([](ByteView page) { return page[0] == 0x42; });
  std::vector<PageNumber> pages;
  for (std::uint8_t fill : {0x42, 0x24}) {
    auto page = store->allocate_pages(4096, true);
    ASSERT_TRUE(page);
    std::memset(page->data_mut().data(), fill, 4096);
    pages.push_back(page->number());
  }
  ASSERT_TRUE(store->durable_commit(std::nullopt, std::nullopt, std::nullopt, 1, false, false));
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    for (std::size_t i = 0; i < pages.size(); ++i) {
      PageBuffer keep;
      auto lent = store->get_page_lent(pages[i], ReadHint::kClean, keep);
      ASSERT_TRUE(lent);
      EXPECT_EQ((*lent)->size(), 4096u);
      EXPECT_EQ((**lent)[100], i == 0 ? 0x42 : 0x24);
      // The kept page is lent from the table once it was read there; the
      // other one always comes with its own reference.
      bool kept_in_table = i == 0 && round == 1;
      EXPECT_EQ(keep == nullptr, kept_in_table);
      if (keep) EXPECT_EQ(keep.get(), *lent);
    }
  }
  // A page number beyond the file is refused as on every other read, and
  // the store goes on.
  PageBuffer keep;
  auto outside = store->get_page_lent({0, 100000, 0}, ReadHint::kClean, keep);
  ASSERT_FALSE(outside);
  EXPECT_EQ(outside.error().kind(), StorageError::Kind::kCorrupted);
  EXPECT_TRUE(store->get_page_lent(pages[1], ReadHint::kClean, keep));
}

TEST(PageStore, FailedWriteKeepsTheOldRootAndPoisons) {
  auto file = memory_file();
  auto store = open_store(file);
  TreeRoot first{{0, 1, 0}, 1, 1};
  ASSERT_TRUE(store->durable_commit(first, std::nullopt, std::nullopt, 1, false, false));
  file->fail_at = file->op_count + 1;
  file->fail_after_first = true;
  TreeRoot second{{0, 2, 0}, 2, 2};
  auto r = store->durable_commit(second, std::nullopt, std::nullopt, 2, false, false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), StorageError::Kind::kIo);
  EXPECT_EQ(store->get_data_root(), first);
  EXPECT_TRUE(store->needs_recovery());
  auto again = store->durable_commit(second, std::nullopt, std::nullopt, 2, false, false);
  EXPECT_EQ(again.error().kind(), StorageError::Kind::kPreviousIo);
  EXPECT_EQ(store->get_page({0, 3, 0}).error().kind(), StorageError::Kind::kPreviousIo);
  store.reset();
  // Nothing was written at close: the durable file still names the first root.
  file->fail_at.reset();
  auto reopened = open_store(memory_file(file->durable));
  EXPECT_EQ(reopened->get_data_root(), first);
}

// Cut the power after every prefix and random subsets of the unsynced
// writes of a commit: the file opens to the old or the new commit.
TEST(PageStore, PowerCutOpensToALastDurableCommit) {
  std::mt19937_64 rng(3);
  for (bool two_phase : {false, true}) {
    for (int round = 0; round < 15; ++round) {
      auto file = memory_file();
      auto store = open_store(file);
      TreeRoot old_root{{0, 1, 0}, 11, 1};
      ASSERT_TRUE(store->durable_commit(old_root, std::nullopt, std::nullopt, 1, false, two_phase));
      std::uint64_t synced = file->syncs;
      // Stop the world at a random operation of the next commit.
      file->fail_at = file->op_count + 1 + rng() % 4;
      file->fail_after_first = true;
      TreeRoot new_root{{0, 2, 0}, 22, 2};
      for (int i = 0; i < 3; ++i) (void)store->allocate_pages(4096, true);
      auto committed = store->durable_commit(new_root, std::nullopt, std::nullopt, 2, false, two_phase);
      auto image = file->after_random_power_cut(rng);
      store.reset();
      auto reopened = PageManager::open(std::make_unique<FaultBackend>(memory_file(image)), {});
      ASSERT_TRUE(reopened) << reopened.error().debug();
      auto root = (*reopened)->get_data_root();
      if (committed) {
        EXPECT_EQ(root, new_root);
      } else {
        EXPECT_TRUE(root == old_root || root == new_root)
            << round << " " << (root ? page_number_text(root->root) : "none") << " " << synced;
      }
      EXPECT_TRUE((*reopened)->needs_recovery() || !disk_header(*file).recovery_required);
    }
  }
}

TEST(PageStore, SecondOpenIsRefusedInThisProcessAndAChild) {
  TempDir dir;
  std::string path = dir.file("db");
  auto first = FileBackend::open(path);
  ASSERT_TRUE(first);
  auto second = FileBackend::open(path);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().first, OpenFileError::kAlreadyOpen);
  pid_t child = ::fork();
  if (child == 0) {
    auto in_child = FileBackend::open(path);
    ::_exit(!in_child && in_child.error().first == OpenFileError::kAlreadyOpen ? 0 : 1);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  first->reset();
  EXPECT_TRUE(FileBackend::open(path));
  EXPECT_EQ(std::filesystem::status(path).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

}  // namespace
}  // namespace vask
