// The 320-byte file header and its two checksummed commit slots.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>

#include "page_store/layout.h"
#include "checksum.h"
#include "vask/database_error.h"

namespace vask {

inline constexpr std::size_t kDbHeaderSize = 320;
inline constexpr std::uint8_t kFileFormatVersion2 = 2;
inline constexpr std::uint8_t kFileFormatVersion3 = 3;
// Fills bytes 0 to 8 of the header; the flag byte follows at 9.
inline constexpr std::array<std::uint8_t, 9> kMagicNumber = {'v', 'a', 's', 'k', 0x1A,
                                                             0x0A, 0xA9, 0x0D, 0x0A};
// Where the two commit slots lie in the header, their length, and where a
// slot keeps its transaction id and its checksum (over the bytes before it).
inline constexpr std::size_t kSlot0Offset = 64;
// The slots lie back to back: 64 + 128 = 192, and 192 + 128 = 320 ends the header.
inline constexpr std::size_t kSlot1Offset = 192;
inline constexpr std::size_t kCommitSlotSize = 128;
// Follows the three 32-byte roots that start at byte 8 of the slot: 8 + 3 * 32 = 104.
inline constexpr std::size_t kSlotTransactionIdOffset = 104;
inline constexpr std::size_t kSlotChecksumOffset = 112;

// One commit: the roots it made current and its id. An absent root is stored as a zero presence
// byte.
struct CommitSlot {
  std::uint8_t version = kFileFormatVersion2;
  std::optional<TreeRoot> data_root;
  std::optional<TreeRoot> system_root;
  std::optional<TreeRoot> freed_root;
  std::uint64_t transaction_id = 0;

  friend bool operator==(const CommitSlot&, const CommitSlot&) = default;
};

// What parsing noticed but did not refuse. The primary and secondary flags go by the roles at
// parse time and do not follow a later swap_primary.
struct HeaderCheck {
  bool invalid_magic_number = false;
  bool primary_corrupted = false;
  bool secondary_corrupted = false;
};

// The decoded header. Both slots are kept, since a commit fills the secondary and then swaps the
// roles, leaving the previous commit intact.
struct DatabaseHeader {
  // Must be 0 or 1, as it indexes slots and is flipped with an exclusive or.
  std::uint8_t primary_slot = 0;
  bool recovery_required = false;
  bool two_phase_commit = false;
  std::uint32_t page_size = 0;
  std::uint32_t region_header_pages = 0;
  std::uint32_t region_max_data_pages = 0;
  std::uint32_t full_region_count = 0;
  // Zero means that the file ends with a full region.
  std::uint32_t trailing_partial_region_pages = 0;
  // The page that holds the region tracker in version-2 files.
  PageNumber region_tracker;
  std::array<CommitSlot, 2> slots;

  CommitSlot& primary() { return slots[primary_slot]; }
  const CommitSlot& primary() const { return slots[primary_slot]; }
  CommitSlot& secondary() { return slots[primary_slot ^ 1]; }
  const CommitSlot& secondary() const { return slots[primary_slot ^ 1]; }
  void swap_primary() { primary_slot ^= 1; }

  FileLayout layout() const;
  void set_layout(const FileLayout& layout);
  std::array<std::uint8_t, kDbHeaderSize> to_bytes(bool include_magic) const;
};

std::array<std::uint8_t, 128> commit_slot_to_bytes(const CommitSlot& slot);
std::expected<std::pair<CommitSlot, bool>, DatabaseError> parse_commit_slot(
    std::span<const std::uint8_t, 128> bytes);
std::expected<std::pair<DatabaseHeader, HeaderCheck>, DatabaseError> parse_database_header(
    std::span<const std::uint8_t, kDbHeaderSize> bytes);
// Chooses the slot to trust during recovery.
std::expected<void, StorageError> pick_commit_slot(DatabaseHeader& header,
                                                   const HeaderCheck& check);

}  // namespace vask
