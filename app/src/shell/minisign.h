#pragma once
// Signatures in the minisign format (Ed25519), as update packages carry
// them. A public-key file is an "untrusted comment:" line and a key line;
// a signature file adds a "trusted comment:" line and the global signature
// that binds the comment to the signature. Both "Ed" (over the data) and
// "ED" (over the BLAKE2b-512 digest of the data) signatures are verified.

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "qiro/base/bytes.h"

namespace qiro::app::shell {

struct MinisignKey {
  std::array<uint8_t, 8> key_id{};
  std::array<uint8_t, 32> public_key{};
};

// Reads a public-key file's text, or its key line alone.
std::expected<MinisignKey, std::string> read_minisign_key(std::string_view text);

// Reads the configured form: the Base64 text of a whole public-key file.
std::expected<MinisignKey, std::string> read_minisign_key_base64(std::string_view base64);

// Checks `signature_file` (the text of a signature file) against `data`:
// the key id must be `key`'s, the signature must verify over the data (or
// its digest), and the global signature over the signature and the trusted
// comment. Returns the trusted comment; the error says what failed.
std::expected<std::string, std::string> verify_minisign(const MinisignKey& key, ByteView data,
                                                        std::string_view signature_file);

// The same check over the whole file open at `fd`, read from its start:
// piece by piece for a signature over the digest, mapped into memory for
// one over the data itself.
std::expected<std::string, std::string> verify_minisign_file(const MinisignKey& key, int fd,
                                                             std::string_view signature_file);

// The bytes of standard Base64 text (RFC 4648); blanks and line ends are
// skipped.
std::expected<std::string, std::string> decode_base64(std::string_view text);

}  // namespace qiro::app::shell
