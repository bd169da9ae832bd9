/*
 * Seals short texts with XChaCha20-Poly1305 under one key per user, kept in a file. protect_text
 * loads the key, creating the file when it does not exist, and yields the marker followed by
 * base64 text; unprotect_text reverses this and does not create a key. The sealed bytes are nonce,
 * ciphertext and tag in that order, so both functions must agree on the layout. The caller's
 * purpose is authenticated but not stored, so the same one has to be given again to open the text.
 */
#include "qiro/os/data_protection.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <vector>

#include "qiro/base/try.h"
#include "qiro/os/fd_io.h"
#include "qiro/os/known_folders.h"

namespace qiro::os {

namespace {

constexpr std::string_view kKeyFolder = ".qiro-keys";
constexpr std::string_view kKeyFileName = "user-secret.key";
constexpr size_t kKeyBytes = crypto_aead_xchacha20poly1305_ietf_KEYBYTES;
constexpr size_t kNonceBytes = crypto_aead_xchacha20poly1305_ietf_NPUBBYTES;
constexpr size_t kTagBytes = crypto_aead_xchacha20poly1305_ietf_ABYTES;

// The key in memory; wiped when it goes out of scope.
struct Key {
  // The size must stay that of the cipher's key: load_key refuses a file of another length, and
  // create_key writes exactly this many bytes.
  std::array<unsigned char, kKeyBytes> bytes{};
  ~Key() { sodium_memzero(bytes.data(), bytes.size()); }
};

std::unexpected<ProtectionError> fail(ProtectionError::Kind kind, std::string message) {
  return std::unexpected(ProtectionError{kind, std::move(message)});
}

std::string errno_text(int e) { return std::strerror(e); }

// Runs before the other libsodium calls in protect_text and unprotect_text. A repeated sodium_init
// returns 1, so only a negative result counts as failure.
Protected<void> ensure_sodium() {
  // sodium_init is itself safe to call from several threads and again.
  if (sodium_init() < 0) return fail(ProtectionError::Kind::kIo, "the cryptography library could not start");
  return {};
}

// The folder part of a path: "/a/b" gives "/a", "/b" gives "/" (the slash is kept), and a bare "b"
// gives ".".
std::string folder_of(const std::string& path) {
  auto slash = path.rfind('/');
  return slash == std::string::npos ? std::string(".") : path.substr(0, slash == 0 ? 1 : slash);
}

// Reads exactly n bytes, continuing after short reads and interruptions. An end of file before n
// bytes is a failure, so a truncated key is not accepted.
bool read_all(int fd, unsigned char* out, size_t n) {
  size_t done = 0;
  while (done < n) {
    ssize_t r = ::read(fd, out + done, n - done);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    done += static_cast<size_t>(r);
  }
  return true;
}

Protected<void> load_key(const std::string& key_file, Key& key) {
  // O_NOFOLLOW makes the open fail when the last part of the path is a symbolic link; that is
  // reported as a bad key file, not a missing one.
  int fd = ::open(key_file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    // Only these two errors mean that no key exists, which is what lets protect_text create one.
    // Any other failure, such as denied access, must stay kBadKeyFile so that the caller does not
    // go on to make a new key.
    if (errno == ENOENT || errno == ENOTDIR) {
      return fail(ProtectionError::Kind::kNoKeyFile, "the key file " + key_file + " does not exist");
    }
    return fail(ProtectionError::Kind::kBadKeyFile, "the key file " + key_file + ": " + errno_text(errno));
  }
  // The checks use the open descriptor, so they describe the very file that is read, even if the
  // name is changed meanwhile.
  struct stat st {};
  bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size == static_cast<off_t>(kKeyBytes) &&
            read_all(fd, key.bytes.data(), key.bytes.size());
  ::close(fd);
  if (!ok) return fail(ProtectionError::Kind::kBadKeyFile, "the key file " + key_file + " does not hold a key");
  return {};
}

// Writes a fresh key to a private temporary file and links it in place; the
// link fails when another process won the race, and then its key is used.
Protected<void> create_key(const std::string& key_file) {
  const std::string folder = folder_of(key_file);
  // Only the last folder is created, so its parent must exist. A folder that is already there is
  // fine and keeps its mode.
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
    return fail(ProtectionError::Kind::kIo, "the key folder " + folder + ": " + errno_text(errno));
  }
  std::array<unsigned char, 16> tag{};
  randombytes_buf(tag.data(), tag.size());
  std::string temp = key_file + ".new-";
  // One hex digit per random byte, from its low four bits: 16 bytes give a 16-character suffix,
  // and 0x3f adds "f".
  for (unsigned char c : tag) temp += "0123456789abcdef"[c & 15];
  // O_EXCL refuses a name that already exists, and mode 0600 keeps the key private from the moment
  // the file appears.
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return fail(ProtectionError::Kind::kIo, "the key file " + key_file + ": " + errno_text(errno));
  Key fresh;
  randombytes_buf(fresh.bytes.data(), fresh.bytes.size());
  // The key is flushed to disk before the file gets its final name, so a crash should not leave
  // that name on a partly written key.
  bool written =
      write_all(fd, std::string_view(reinterpret_cast<const char*>(fresh.bytes.data()), fresh.bytes.size())) &&
      ::fsync(fd) == 0;
  // Saved at once, because close and unlink may change errno before the message is built.
  int e = errno;
  ::close(fd);
  if (!written) {
    ::unlink(temp.c_str());
    return fail(ProtectionError::Kind::kIo, "the key file " + key_file + ": " + errno_text(e));
  }
  // Unlike rename, link does not replace an existing file, so a key already used by another
  // process survives. The temporary name is removed whether or not the link succeeds.
  int linked = ::link(temp.c_str(), key_file.c_str());
  e = errno;
  ::unlink(temp.c_str());
  if (linked != 0 && e != EEXIST) {
    return fail(ProtectionError::Kind::kIo, "the key file " + key_file + ": " + errno_text(e));
  }
  // Flushes the folder so that the new name lasts through a crash too. This is best effort: a
  // failure here does not undo the key.
  if (int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return {};
}

}  // namespace

// Both home_dir errors, no home folder and a path that is not UTF-8, are reported as kNoKeyFile.
Protected<std::string> user_key_file() {
  auto home = home_dir();
  if (!home) return fail(ProtectionError::Kind::kNoKeyFile, "there is no home folder for the key file");
  return *home + "/" + std::string(kKeyFolder) + "/" + std::string(kKeyFileName);
}

bool is_protected_text(std::string_view stored) { return stored.starts_with(kProtectedMarker); }

Protected<std::string> protect_text(const std::string& key_file, std::string_view clear, std::string_view purpose) {
  // Empty text stays empty, without a marker and without touching the key file; unprotect_text
  // mirrors this.
  if (clear.empty()) return std::string();
  QIRO_TRY_VOID(ensure_sodium());
  Key key;
  auto loaded = load_key(key_file, key);
  if (!loaded && loaded.error().kind == ProtectionError::Kind::kNoKeyFile) {
    QIRO_TRY_VOID(create_key(key_file));
    // Loaded again from the file instead of taken from create_key, because another process may
    // have linked its own key first and that is the one to use.
    loaded = load_key(key_file, key);
  }
  if (!loaded) return std::unexpected(loaded.error());

  // Sized for nonce, text and tag: 5 bytes of text need 24 + 5 + 16 = 45 bytes.
  std::vector<unsigned char> sealed(kNonceBytes + clear.size() + kTagBytes);
  // A fresh random nonce for each text; it is long enough to be picked at random without keeping a
  // counter. It is stored in front because decryption needs it.
  randombytes_buf(sealed.data(), kNonceBytes);
  unsigned long long sealed_len = 0;
  crypto_aead_xchacha20poly1305_ietf_encrypt(
      sealed.data() + kNonceBytes, &sealed_len, reinterpret_cast<const unsigned char*>(clear.data()), clear.size(),
      reinterpret_cast<const unsigned char*>(purpose.data()), purpose.size(), nullptr, sealed.data(),
      key.bytes.data());
  sealed.resize(kNonceBytes + sealed_len);

  const int variant = sodium_base64_VARIANT_ORIGINAL;
  // The encoded length counts a terminating NUL, which the resize below drops: 45 sealed bytes
  // give 61 here and 60 characters of text.
  std::string text(sodium_base64_encoded_len(sealed.size(), variant), '\0');
  sodium_bin2base64(text.data(), text.size(), sealed.data(), sealed.size(), variant);
  text.resize(std::strlen(text.c_str()));
  return std::string(kProtectedMarker) + text;
}

Protected<std::string> unprotect_text(const std::string& key_file, std::string_view stored,
                                      std::string_view purpose) {
  if (stored.empty()) return std::string();
  if (!is_protected_text(stored)) return fail(ProtectionError::Kind::kMalformed, "the text is not protected");
  QIRO_TRY_VOID(ensure_sodium());
  std::string_view b64 = stored.substr(kProtectedMarker.size());
  // Upper bound for the decoded size: 60 characters give 60 / 4 * 3 + 3 = 48 bytes of room for the
  // 45 that come out.
  std::vector<unsigned char> sealed(b64.size() / 4 * 3 + 3);
  size_t sealed_len = 0;
  // With no characters to ignore and no end pointer, decoding fails on anything left over. The
  // length check keeps the subtraction that sizes the clear text from wrapping below zero.
  if (sodium_base642bin(sealed.data(), sealed.size(), b64.data(), b64.size(), nullptr, &sealed_len, nullptr,
                        sodium_base64_VARIANT_ORIGINAL) != 0 ||
      sealed_len < kNonceBytes + kTagBytes) {
    return fail(ProtectionError::Kind::kMalformed, "the protected text is damaged");
  }
  Key key;
  QIRO_TRY_VOID(load_key(key_file, key));
  std::string clear(sealed_len - kNonceBytes - kTagBytes, '\0');
  unsigned long long clear_len = 0;
  // The tag check covers ciphertext, nonce and purpose, so a text sealed for another purpose also
  // ends up as kWrongKey.
  if (crypto_aead_xchacha20poly1305_ietf_decrypt(
          reinterpret_cast<unsigned char*>(clear.data()), &clear_len, nullptr, sealed.data() + kNonceBytes,
          sealed_len - kNonceBytes, reinterpret_cast<const unsigned char*>(purpose.data()), purpose.size(),
          sealed.data(), key.bytes.data()) != 0) {
    return fail(ProtectionError::Kind::kWrongKey,
                "it was protected with another key than the one in " + key_file + ", or altered");
  }
  return clear;
}

}  // namespace qiro::os
