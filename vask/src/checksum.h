// The engine's checksum and the root record of a tree.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "page_number.h"
#include "vask/types.h"

namespace vask {

// A 128-bit checksum; stored as 16 little-endian bytes, low half first.
using Checksum128 = unsigned __int128;

// Checksum written in place of a page's real checksum until the commit
// finalises it.
inline constexpr Checksum128 kPendingChecksum = 999;

// XXH3 128-bit (default secret); the low 64 bits of the result are the
// algorithm's low half. The engine always passes seed 0.
Checksum128 xxh3_128(ByteView bytes, std::uint64_t seed = 0);

void checksum_to_le_bytes(Checksum128 value, std::span<std::uint8_t, 16> out);
Checksum128 checksum_from_le_bytes(std::span<const std::uint8_t, 16> bytes);

// The root record of a tree: root page, checksum of the root page and the
// number of entries. 32 bytes when stored: page number, checksum (low half
// first), length, all little-endian.
struct TreeRoot {
  PageNumber root;
  Checksum128 checksum = 0;
  std::uint64_t length = 0;

  friend bool operator==(const TreeRoot&, const TreeRoot&) = default;
};

inline constexpr std::size_t kTreeRootSize = 32;

void tree_root_to_le_bytes(const TreeRoot& root, std::span<std::uint8_t, 32> out);
TreeRoot tree_root_from_le_bytes(std::span<const std::uint8_t, 32> bytes);

// Stops the process with `message` on standard error. Used for broken
// invariants between the engine's own layers, never for stored data.
[[noreturn]] void internal_fault(const char* message);

}  // namespace vask
