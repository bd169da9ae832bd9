/*
 * Computes 128-bit checksums, converts them and tree roots to and from fixed little-endian bytes,
 * and stops the process on an internal fault.
 */
#include "checksum.h"

#include <xxhash.h>

#include <cstdio>
#include <cstdlib>

#include "util/bytes.h"

namespace vask {

Checksum128 xxh3_128(ByteView bytes, std::uint64_t seed) {
  XXH128_hash_t h = XXH3_128bits_withSeed(bytes.data(), bytes.size(), seed);
  return (static_cast<Checksum128>(h.high64) << 64) | h.low64;
}

// The cast keeps the low 64 bits: for the value 2^64 + 5 the first half stores 5 and the second
// half stores 1.
void checksum_to_le_bytes(Checksum128 value, std::span<std::uint8_t, 16> out) {
  put_u64(out.data(), static_cast<std::uint64_t>(value));
  put_u64(out.data() + 8, static_cast<std::uint64_t>(value >> 64));
}

Checksum128 checksum_from_le_bytes(std::span<const std::uint8_t, 16> bytes) {
  return (static_cast<Checksum128>(get_u64(bytes.data() + 8)) << 64) | get_u64(bytes.data());
}

// Bytes 0 to 7 hold the page number, 8 to 23 the checksum and 24 to 31 the length.
void tree_root_to_le_bytes(const TreeRoot& root, std::span<std::uint8_t, 32> out) {
  page_number_to_le_bytes(root.root, out.subspan<0, 8>());
  checksum_to_le_bytes(root.checksum, out.subspan<8, 16>());
  put_u64(out.data() + 24, root.length);
}

TreeRoot tree_root_from_le_bytes(std::span<const std::uint8_t, 32> bytes) {
  TreeRoot root;
  root.root = page_number_from_le_bytes(bytes.subspan<0, 8>());
  root.checksum = checksum_from_le_bytes(bytes.subspan<8, 16>());
  root.length = get_u64(bytes.data() + 24);
  return root;
}

void internal_fault(const char* message) {
  std::fprintf(stderr, "vask internal fault: %s\n", message);
  // abort() need not flush open streams, so the message is pushed out first.
  std::fflush(stderr);
  std::abort();
}

}  // namespace vask
