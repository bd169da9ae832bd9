// Whole database files from bytes: the header and its commit slots, the
// region headers and tracker page (allocator state), the allocator-state
// table, table definitions and the repair of a file that was not closed
// cleanly. Opening, reading, writing, closing and opening again must report
// damage as errors, never crash, touch memory outside what they own or
// loop for ever.
//
// The first byte chooses the form of the rest:
//   bit 7 set:   the rest is the file, byte for byte (bit 0: page size 4096
//                instead of 512);
//   bit 7 clear: one of four files written here (bits 0-1: format 2 or 3,
//                closed cleanly or left as a killed process leaves it),
//                changed by patches: [page selector][offset in page, u16 LE]
//                [length][bytes]. The selector picks among the pages that
//                hold any data (the header page first); 0xFF instead sets
//                the file's length to offset x 512.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "support/fault_backend.h"
#include "vask/database.h"

namespace {

using namespace vask;

constexpr std::uint32_t kPageSize = 512;

const TableSpec kText{"text", key_string(), value_bytes()};
const TableSpec kNumbers{"numbers", key_u64(), value_u32()};
const TableSpec kEmpty{"empty", key_str(), value_string()};

EngineSettings settings(std::uint32_t page_size) {
  EngineSettings s;
  s.page_size = page_size;
  s.region_size = 64 * kPageSize;
  s.read_cache_bytes = 64 * 1024;
  s.write_cache_bytes = 16 * 1024;
  return s;
}

struct Base {
  std::vector<std::uint8_t> image;
  // Page indexes (in units of kPageSize) that hold any non-zero byte.
  std::vector<std::size_t> pages;
};

// A small database of three tables and a savepoint; `crashed` keeps the
// bytes of the open file before its handle closes.
Base make_base(bool version3, bool crashed) {
  auto file = testing::memory_file();
  EngineSettings s = settings(kPageSize);
  s.create_with_version_3 = version3;
  Base base;
  {
    auto db = Database::open_backend(std::make_unique<testing::FaultBackend>(file), s);
    if (!db) __builtin_trap();
    for (int round = 0; round < 3; ++round) {
      auto tx = (*db)->begin_write();
      if (!tx) __builtin_trap();
      {
        auto text = (*tx)->open_table(kText);
        auto numbers = (*tx)->open_table(kNumbers);
        auto empty = (*tx)->open_table(kEmpty);
        if (!text || !numbers || !empty) __builtin_trap();
        for (int k = 0; k < 40; ++k) {
          std::string key = "key" + std::to_string(k * 7 % 40);
          (void)text->insert(as_bytes(key), ByteVector(20 + (k * 13 + round) % 90, static_cast<std::uint8_t>(k)));
          (void)numbers->insert(u64_to_bytes(k * 1000 + round), u32_to_bytes(k));
        }
        if (round == 2) {
          (void)text->remove(as_bytes("key3"));
          (void)numbers->remove(u64_to_bytes(5000));
        }
      }
      if (round == 1) (void)(*tx)->persistent_savepoint();
      if (!(*tx)->commit()) __builtin_trap();
    }
    if (crashed) base.image = file->current;
  }
  if (!crashed) base.image = file->current;
  for (std::size_t p = 0; p * kPageSize < base.image.size(); ++p) {
    const std::uint8_t* at = base.image.data() + p * kPageSize;
    const std::size_t len = std::min<std::size_t>(kPageSize, base.image.size() - p * kPageSize);
    for (std::size_t i = 0; i < len; ++i) {
      if (at[i] != 0) {
        base.pages.push_back(p);
        break;
      }
    }
  }
  return base;
}

const std::vector<Base>& bases() {
  static const std::vector<Base> all = {make_base(false, false), make_base(true, false), make_base(false, true),
                                        make_base(true, true)};
  return all;
}

// Reads every table it knows in every way the engine offers, bounded.
void read_all(Database& db) {
  auto rx = db.begin_read();
  if (!rx) return;
  (void)(*rx)->list_tables();
  // Each table with a key of its own type.
  const std::pair<const TableSpec*, ByteVector> probes[] = {
      {&kText, {'k', 'e', 'y', '2'}}, {&kNumbers, u64_to_bytes(7000)}, {&kEmpty, {'x'}}};
  for (const auto& [spec, key] : probes) {
    auto t = (*rx)->open_table(*spec);
    if (!t) continue;
    (void)t->get(key);
    (void)t->len();
    auto range = t->table_range({});
    if (range) {
      for (int i = 0; i < 1000; ++i) {
        auto e = range->next();
        if (!e || !*e) break;
      }
    }
    RangeBounds bounds;
    bounds.start = key;
    (void)t->range(bounds);
  }
}

void write_some(Database& db) {
  auto tx = db.begin_write();
  if (!tx) return;
  (void)(*tx)->list_tables();
  (void)(*tx)->list_persistent_savepoints();
  {
    auto t = (*tx)->open_table(kText);
    if (t) {
      (void)t->insert(as_bytes("key9"), ByteVector(300, 9));
      (void)t->insert(as_bytes("new"), ByteVector(5, 1));
      (void)t->remove(as_bytes("key1"));
      (void)t->range({});
    }
  }
  {
    auto t = (*tx)->open_table(kNumbers);
    if (t) {
      for (std::uint64_t k = 0; k < 8; ++k) (void)t->remove(u64_to_bytes(k * 1000));
    }
  }
  (void)(*tx)->delete_table("empty");
  (void)(*tx)->delete_persistent_savepoint(1);
  (void)(*tx)->commit();
}

void exercise(std::vector<std::uint8_t> image, std::uint32_t page_size) {
  auto file = testing::memory_file(std::move(image));
  for (int open = 0; open < 2; ++open) {
    auto db = Database::open_backend(std::make_unique<testing::FaultBackend>(file), settings(page_size));
    if (!db) return;
    read_all(**db);
    write_some(**db);
    (void)(*db)->reachable_pages();
    (void)(*db)->allocated_pages();
    read_all(**db);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::uint8_t mode = data[0];
  if (mode & 0x80) {
    if (size - 1 > (1u << 20)) return 0;
    exercise(std::vector<std::uint8_t>(data + 1, data + size), mode & 1 ? 4096 : kPageSize);
    return 0;
  }
  const Base& base = bases()[mode & 3];
  std::vector<std::uint8_t> image = base.image;
  std::size_t at = 1;
  while (at + 4 <= size) {
    const std::uint8_t selector = data[at];
    const std::size_t offset = data[at + 1] | (std::size_t{data[at + 2]} << 8);
    const std::size_t length = data[at + 3];
    at += 4;
    if (selector == 0xFF) {
      image.resize(std::min<std::size_t>(offset * kPageSize, 4u << 20));
      continue;
    }
    const std::size_t page = base.pages[selector % base.pages.size()];
    const std::size_t start = page * kPageSize + offset % kPageSize;
    for (std::size_t i = 0; i < length && at < size; ++i, ++at) {
      if (start + i < image.size()) image[start + i] = data[at];
    }
  }
  exercise(std::move(image), kPageSize);
  return 0;
}
