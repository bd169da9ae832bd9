/*
 * Turns 16 random bytes into the 36-character lowercase text of a version 4 UUID.
 */
#include "qiro/net/uuid.h"

#include <array>
#include <cstdint>
#include <cstdlib>

#include <openssl/rand.h>

namespace qiro::net {

std::string uuid_v4() {
  std::array<std::uint8_t, 16> bytes{};
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
    // The system random source is gone: nothing sound can be returned.
    std::abort();
  }
  // The high digit becomes the version: 0xAB turns into 0x4B.
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);
  // The top two bits become the variant, binary 10: 0xFF turns into 0xBF.
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // Two digits a byte, so these dashes group them 8-4-4-4-12.
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kHex[bytes[i] >> 4];
    out += kHex[bytes[i] & 15];
  }
  return out;
}

}  // namespace qiro::net
