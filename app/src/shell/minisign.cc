/*
 * Parses minisign key and signature texts and checks a package against them with libsodium. Both
 * verify entry points first pass the signature text through read_signature, which settles layout,
 * algorithm and key id before the package is used; they then prepare the message, raw data or
 * digest, and hand it to finish for the two Ed25519 checks. Failures travel back as text in
 * std::expected. The parsed lines are views into the caller's signature text, which has to stay
 * alive until the check returns.
 */
#include "qiro/base/bytes.h"
#include "shell/minisign.h"

#include <sodium.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include <fmt/format.h>

namespace qiro::app::shell {

namespace {

constexpr std::string_view kUntrusted = "untrusted comment:";
// Unlike kUntrusted, this prefix includes the blank after the colon: read_signature cuts off
// exactly this many characters, and the rest must be byte for byte the signed comment.
constexpr std::string_view kTrusted = "trusted comment: ";

std::expected<std::vector<uint8_t>, std::string> base64_bytes(std::string_view text) {
  std::vector<uint8_t> out(text.size());
  size_t size = 0;
  // Blanks and line ends are skipped; since no end pointer is passed, libsodium fails on other
  // leftover characters instead of stopping at them. Empty text succeeds with zero bytes, so
  // callers that need a length check it themselves.
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), " \r\n", &size, nullptr,
                        sodium_base64_VARIANT_ORIGINAL) != 0) {
    return std::unexpected(std::string("not Base64 text"));
  }
  out.resize(size);
  return out;
}

// The lines of `text` without their line ends.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  // A final line end adds no empty line, but blank lines in between are kept: "a\n\nb\n" gives
  // "a", "" and "b".
  while (!text.empty()) {
    size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

std::string key_id_text(ByteView id) {
  std::string out;
  // minisign prints the id as a little-endian number.
  for (size_t i = id.size(); i-- > 0;) out += fmt::format("{:02X}", id[i]);
  return out;
}

bool ensure_sodium() { return sodium_init() >= 0; }

}  // namespace

std::expected<MinisignKey, std::string> read_minisign_key(std::string_view text) {
  auto lines = lines_of(text);
  std::string_view key_line;
  for (auto line : lines) {
    if (line.empty() || line.starts_with(kUntrusted)) continue;
    key_line = line;
    break;
  }
  // With no usable line, key_line is still empty, decodes to zero bytes and fails the length test
  // below.
  auto bytes = base64_bytes(key_line);
  // The 42 bytes are 2 of algorithm, 8 of key id and 32 of public key. The length is tested first,
  // so the indexing after it stays in range.
  if (!bytes || bytes->size() != 42 || (*bytes)[0] != 'E' || (*bytes)[1] != 'd') {
    return std::unexpected(std::string("not a minisign Ed25519 public key"));
  }
  MinisignKey key;
  std::memcpy(key.key_id.data(), bytes->data() + 2, 8);
  std::memcpy(key.public_key.data(), bytes->data() + 10, 32);
  return key;
}

std::expected<MinisignKey, std::string> read_minisign_key_base64(std::string_view base64) {
  auto file = base64_bytes(base64);
  if (!file) return std::unexpected("the update key is " + file.error());
  return read_minisign_key(std::string_view(reinterpret_cast<const char*>(file->data()), file->size()));
}

namespace {

// A signature file read and matched to the key, before the data is looked
// at.
struct SignatureLines {
  // "ED": the signature is over the BLAKE2b-512 digest of the data.
  bool hashed = false;
  std::array<uint8_t, crypto_sign_BYTES> signature{};
  std::string_view trusted;
  std::string_view global;
};

std::expected<SignatureLines, std::string> read_signature(const MinisignKey& key, std::string_view signature_file) {
  if (!ensure_sodium()) return std::unexpected(std::string("the signature library cannot start"));
  auto lines = lines_of(signature_file);
  // Positions are fixed here: comment, signature, trusted comment, global signature. A blank line
  // at the top shifts them and is refused, while lines after the fourth are ignored.
  if (lines.size() < 4 || !lines[0].starts_with(kUntrusted) || !lines[2].starts_with(kTrusted)) {
    return std::unexpected(std::string("the signature is not in the minisign format"));
  }
  auto signature = base64_bytes(lines[1]);
  // The 74 bytes are 2 of algorithm, 8 of key id and 64 of signature, hence the offsets 2 and 10
  // below.
  if (!signature || signature->size() != 74) {
    return std::unexpected(std::string("the signature is not in the minisign format"));
  }
  const std::string_view algorithm(reinterpret_cast<const char*>(signature->data()), 2);
  if (algorithm != "Ed" && algorithm != "ED") {
    return std::unexpected(std::string("the signature's algorithm is not supported"));
  }
  // The id merely picks out a wrong key early, with an error naming both; the proof is the
  // signature check in finish.
  if (std::memcmp(signature->data() + 2, key.key_id.data(), 8) != 0) {
    return std::unexpected(fmt::format("the signature was made with key {}, not with the update key {}",
                                       key_id_text({signature->data() + 2, 8}), key_id_text(key.key_id)));
  }
  SignatureLines read{.hashed = algorithm == "ED", .trusted = lines[2].substr(kTrusted.size()), .global = lines[3]};
  std::memcpy(read.signature.data(), signature->data() + 10, crypto_sign_BYTES);
  return read;
}

// Checks the signature over `message` (the data, or its digest), then the
// global signature that binds the trusted comment to it; the comment.
std::expected<std::string, std::string> finish(const MinisignKey& key, const SignatureLines& read, ByteView message) {
  if (crypto_sign_verify_detached(read.signature.data(), message.data(), message.size(), key.public_key.data()) != 0) {
    return std::unexpected(std::string("the signature does not match the package"));
  }
  auto global = base64_bytes(read.global);
  if (!global || global->size() != crypto_sign_BYTES) {
    return std::unexpected(std::string("the signature's trusted comment is not signed"));
  }
  // The global signature covers the 64 signature bytes followed directly by the comment text, so
  // this order, without a separator, is part of the format.
  std::vector<uint8_t> bound(read.signature.begin(), read.signature.end());
  bound.insert(bound.end(), read.trusted.begin(), read.trusted.end());
  if (crypto_sign_verify_detached(global->data(), bound.data(), bound.size(), key.public_key.data()) != 0) {
    return std::unexpected(std::string("the signature's trusted comment does not match"));
  }
  return std::string(read.trusted);
}

}  // namespace

std::expected<std::string, std::string> verify_minisign(const MinisignKey& key, ByteView data,
                                                        std::string_view signature_file) {
  auto read = read_signature(key, signature_file);
  if (!read) return std::unexpected(read.error());
  if (!read->hashed) return finish(key, *read, data);
  std::array<uint8_t, crypto_generichash_BYTES_MAX> digest{};
  // The digest is 64 bytes long and unkeyed (null key, length 0); another length or a key would
  // give a digest the signature was not made over.
  crypto_generichash(digest.data(), digest.size(), data.data(), data.size(), nullptr, 0);
  return finish(key, *read, digest);
}

std::expected<std::string, std::string> verify_minisign_file(const MinisignKey& key, int fd,
                                                             std::string_view signature_file) {
  auto read = read_signature(key, signature_file);
  if (!read) return std::unexpected(read.error());
  struct stat info {};
  if (::fstat(fd, &info) != 0) return std::unexpected(fmt::format("the package cannot be read: {}", std::strerror(errno)));
  const auto size = static_cast<uint64_t>(info.st_size);
  if (!read->hashed) {
    // The signature covers the bytes themselves: the file is mapped, so the
    // pages stay the page cache's rather than a copy of ours.
    if (size == 0) return finish(key, *read, {});
    // An empty file has returned already, because mmap refuses a length of zero.
    void* mapped = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
    if (mapped == MAP_FAILED) return std::unexpected(fmt::format("the package cannot be read: {}", std::strerror(errno)));
    auto verified = finish(key, *read, {static_cast<const uint8_t*>(mapped), size});
    ::munmap(mapped, size);
    return verified;
  }
  crypto_generichash_state state;
  crypto_generichash_init(&state, nullptr, 0, crypto_generichash_BYTES_MAX);
  std::vector<uint8_t> buffer(1 << 20);
  for (uint64_t at = 0; at < size;) {
    // pread takes its own offset, so reading begins at byte 0 wherever the descriptor stands and
    // leaves that position alone. A short read is fine: the offset advances by what arrived.
    const ssize_t n = ::pread(fd, buffer.data(), buffer.size(), static_cast<off_t>(at));
    if (n < 0 && errno == EINTR) continue;
    // Zero bytes before the size is reached means the file shrank since fstat; without this exit
    // the loop would never end.
    if (n <= 0) {
      return std::unexpected(fmt::format("the package cannot be read: {}", n < 0 ? std::strerror(errno) : "it is shorter than it was"));
    }
    crypto_generichash_update(&state, buffer.data(), static_cast<size_t>(n));
    at += static_cast<uint64_t>(n);
  }
  std::array<uint8_t, crypto_generichash_BYTES_MAX> digest{};
  crypto_generichash_final(&state, digest.data(), digest.size());
  return finish(key, *read, digest);
}

std::expected<std::string, std::string> decode_base64(std::string_view text) {
  auto bytes = base64_bytes(text);
  if (!bytes) return std::unexpected(bytes.error());
  return std::string(bytes->begin(), bytes->end());
}

}  // namespace qiro::app::shell
