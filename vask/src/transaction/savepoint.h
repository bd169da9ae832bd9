// A persistent savepoint: the stored record that keeps an old snapshot's
// pages from being reused, and its decoded form.
//
// Record (little-endian): version u8 (2 or 3), id u64, transaction id u64,
// then the data root as a presence byte and 32 root bytes. Version 3 ends
// there (50 bytes); version 2 goes on with the system root and the freed
// root in the same form, a u32 region count, a u32 state length and the
// region states, each exactly that long.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <vector>

#include "checksum.h"
#include "vask/error.h"

namespace vask {

inline constexpr std::size_t kSavepointV3Size = 50;
inline constexpr std::size_t kSavepointV2HeaderSize = 124;

struct Savepoint {
  std::uint8_t version = 2;
  std::uint64_t id = 0;
  std::uint64_t transaction_id = 0;
  std::optional<TreeRoot> data_root;
  std::optional<TreeRoot> system_root;
  std::optional<TreeRoot> freed_root;
  std::vector<std::vector<std::uint8_t>> region_states;

  friend bool operator==(const Savepoint&, const Savepoint&) = default;
};

// Corrupted for every record that breaks the layout: an unknown version, a
// presence byte other than 0 or 1, a field or state running past the end,
// bytes left after the last field, or more region states than a file can
// have regions.
std::expected<Savepoint, StorageError> savepoint_from_bytes(ByteView bytes);
// The record of `savepoint` in its version's layout. Version-3 records
// carry no system root, freed root or region states; every region state of
// a version-2 record must have the same length.
std::vector<std::uint8_t> savepoint_to_bytes(const Savepoint& savepoint);

}  // namespace vask
