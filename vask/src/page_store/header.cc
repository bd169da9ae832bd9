/*
 * Turns the database header into its fixed 320-byte image and back, and settles which of the two
 * commit slots counts after an unclean stop. Each slot is encoded with a checksum over its own
 * bytes, so one half-written slot does not spoil the other. Parsing reports a checksum mismatch as
 * a flag beside the parsed values instead of failing, and pick_commit_slot later weighs those
 * flags against the transaction ids. The geometry numbers are passed on as read, so the caller has
 * to check them before it builds a layout from them.
 */
#include "page_store/header.h"

#include <cstring>

#include <fmt/format.h>

#include "qiro/base/try.h"
#include "util/bytes.h"

namespace vask {

// A stored count of zero trailing pages becomes an absent trailing region, the reverse of what
// set_layout writes.
FileLayout DatabaseHeader::layout() const {
  FileLayout l;
  l.full_region = {region_max_data_pages, region_header_pages, page_size};
  l.full_regions = full_region_count;
  if (trailing_partial_region_pages != 0) {
    l.trailing = RegionLayout{trailing_partial_region_pages, region_header_pages, page_size};
  }
  return l;
}

void DatabaseHeader::set_layout(const FileLayout& l) {
  // The header stores one geometry for all its regions plus two counts, so a layout with another
  // capacity, header size or page size could not be read back from it.
  if (l.full_region != RegionLayout{region_max_data_pages, region_header_pages, page_size}) {
    internal_fault("layout with a different region geometry");
  }
  full_region_count = l.full_regions;
  trailing_partial_region_pages = l.trailing ? l.trailing->num_pages : 0;
}

// Byte 0 is the version and bytes 1 to 3 say which roots are present. The roots take 32 bytes each
// at 8, 40 and 72, ending at 104 where the transaction id begins; the checksum fills 112 to 127.
std::array<std::uint8_t, 128> commit_slot_to_bytes(const CommitSlot& slot) {
  if (slot.version != 2 && slot.version != 3) internal_fault("commit slot version");
  std::array<std::uint8_t, 128> b{};
  b[0] = slot.version;
  const std::optional<TreeRoot>* roots[3] = {&slot.data_root, &slot.system_root, &slot.freed_root};
  for (int i = 0; i < 3; ++i) {
    b[1 + i] = roots[i]->has_value() ? 1 : 0;
    if (roots[i]->has_value()) {
      tree_root_to_le_bytes(**roots[i], std::span<std::uint8_t, 32>(b.data() + 8 + 32 * i, 32));
    }
  }
  put_u64(b.data() + kSlotTransactionIdOffset, slot.transaction_id);
  // Has to come last: it covers bytes 0 to 111, including the zeroes left in place of absent
  // roots.
  checksum_to_le_bytes(xxh3_128(std::span(b.data(), kSlotChecksumOffset)),
                       std::span<std::uint8_t, 16>(b.data() + kSlotChecksumOffset, 16));
  return b;
}

// The returned flag is true when the checksum does not match. The version is judged first, so an
// unsupported version in either slot fails the whole header parse, whatever its checksum says.
std::expected<std::pair<CommitSlot, bool>, DatabaseError> parse_commit_slot(
    std::span<const std::uint8_t, 128> b) {
  CommitSlot slot;
  slot.version = b[0];
  if (slot.version == 1) return std::unexpected(DatabaseError::upgrade_required(1));
  if (slot.version != 2 && slot.version != 3) {
    return std::unexpected(DatabaseError(StorageError::corrupted(
        fmt::format("Expected file format version <= {}, found {}", 3, slot.version))));
  }
  bool mismatch = xxh3_128(b.first(kSlotChecksumOffset)) != checksum_from_le_bytes(b.subspan<kSlotChecksumOffset, 16>());
  std::optional<TreeRoot>* roots[3] = {&slot.data_root, &slot.system_root, &slot.freed_root};
  for (int i = 0; i < 3; ++i) {
    if (b[1 + i] != 0) {
      *roots[i] = tree_root_from_le_bytes(std::span<const std::uint8_t, 32>(b.data() + 8 + 32 * i, 32));
    }
  }
  slot.transaction_id = get_u64(b.data() + kSlotTransactionIdOffset);
  return std::pair{slot, mismatch};
}

std::array<std::uint8_t, kDbHeaderSize> DatabaseHeader::to_bytes(bool include_magic) const {
  std::array<std::uint8_t, kDbHeaderSize> b{};
  if (include_magic) std::memcpy(b.data(), kMagicNumber.data(), 9);
  // Bit 0 is the primary slot, bit 1 the recovery mark and bit 2 the two-phase flag: slot 1, no
  // recovery, two-phase gives 1 | 0 | 4 = 5.
  b[9] = static_cast<std::uint8_t>(primary_slot | (recovery_required << 1) | (two_phase_commit << 2));
  put_u32(b.data() + 12, page_size);
  put_u32(b.data() + 16, region_header_pages);
  put_u32(b.data() + 20, region_max_data_pages);
  put_u32(b.data() + 24, full_region_count);
  put_u32(b.data() + 28, trailing_partial_region_pages);
  put_u64(b.data() + 32, page_number_to_u64(region_tracker));
  auto s0 = commit_slot_to_bytes(slots[0]);
  auto s1 = commit_slot_to_bytes(slots[1]);
  std::memcpy(b.data() + kSlot0Offset, s0.data(), kCommitSlotSize);
  std::memcpy(b.data() + kSlot1Offset, s1.data(), kCommitSlotSize);
  return b;
}

std::expected<std::pair<DatabaseHeader, HeaderCheck>, DatabaseError> parse_database_header(
    std::span<const std::uint8_t, kDbHeaderSize> b) {
  DatabaseHeader h;
  HeaderCheck check;
  check.invalid_magic_number = std::memcmp(b.data(), kMagicNumber.data(), 9) != 0;
  h.primary_slot = b[9] & 1;
  h.recovery_required = (b[9] >> 1) & 1;
  h.two_phase_commit = (b[9] >> 2) & 1;
  h.page_size = get_u32(b.data() + 12);
  h.region_header_pages = get_u32(b.data() + 16);
  h.region_max_data_pages = get_u32(b.data() + 20);
  h.full_region_count = get_u32(b.data() + 24);
  h.trailing_partial_region_pages = get_u32(b.data() + 28);
  h.region_tracker = page_number_from_u64(get_u64(b.data() + 32));
  QIRO_TRY(s0, parse_commit_slot(b.subspan<kSlot0Offset, kCommitSlotSize>()));
  QIRO_TRY(s1, parse_commit_slot(b.subspan<kSlot1Offset, kCommitSlotSize>()));
  h.slots = {s0.first, s1.first};
  bool mismatch[2] = {s0.second, s1.second};
  // Mismatches are found by position in the file but reported by role: with primary_slot 1,
  // mismatch[1] describes the primary and mismatch[0] the secondary.
  check.primary_corrupted = mismatch[h.primary_slot];
  check.secondary_corrupted = mismatch[h.primary_slot ^ 1];
  return std::pair{h, check};
}

std::expected<void, StorageError> pick_commit_slot(DatabaseHeader& h, const HeaderCheck& check) {
  // A two-phase commit syncs the new slot before the header names it primary, so a bad primary
  // here is damage and not an interrupted commit; the secondary is not tried.
  if (h.two_phase_commit) {
    if (check.primary_corrupted) {
      return std::unexpected(StorageError::corrupted("Primary is corrupted despite 2-phase commit"));
    }
    return {};
  }
  if (check.primary_corrupted) {
    if (check.secondary_corrupted) {
      return std::unexpected(StorageError::corrupted("Both commit slots are corrupted"));
    }
    h.swap_primary();
    return {};
  }
  // Without two phases the newer slot may be complete while the primary flag is still the old one:
  // primary 7 and an intact secondary 8 swap. Equal ids keep the primary.
  if (!check.secondary_corrupted && h.secondary().transaction_id > h.primary().transaction_id) {
    h.swap_primary();
  }
  return {};
}

}  // namespace vask
