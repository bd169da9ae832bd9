// Per-user protection of small secrets at rest (the stored API key).
//
// A secret is sealed with an authenticated cipher (XChaCha20-Poly1305) under
// a random 32-byte key that belongs to the user, kept in a file only the
// user can read, outside any data folder of the program:
//
//   $HOME/.qiro-keys/user-secret.key   (folder 0700, file 0600)
//
// so a copied database, or a database read by another account, does not
// reveal the secret. The protected form is a text: kProtectedMarker followed
// by the standard base64 of nonce || ciphertext. A text without the marker
// is not protected (for example a secret stored by an older version).
//
// Every function may be called from any thread. Error texts never contain
// the secret.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace qiro::os {

inline constexpr std::string_view kProtectedMarker = "qiro-protected:v1:";

struct ProtectionError {
  enum class Kind {
    kNoKeyFile,   // the key file does not exist (nothing was ever protected here)
    kBadKeyFile,  // the key file cannot be read, or is not a key
    kMalformed,   // the marker is there but the rest is not a sealed value
    kWrongKey,    // sealed under another key, or altered
    kIo,          // the key file could not be created
  };
  Kind kind;
  std::string message;
};

template <typename T>
using Protected = std::expected<T, ProtectionError>;

// The current user's key file ($HOME/.qiro-keys/user-secret.key).
Protected<std::string> user_key_file();

// True when `stored` is in the protected form (starts with the marker).
bool is_protected_text(std::string_view stored);

// Seals `clear` under the key in `key_file`, creating the file (and its
// folder) with a fresh random key when it does not exist; two processes
// creating it at once end up with the same key. `purpose` is bound to the
// sealed value: unprotecting with another purpose fails. The empty text
// stays empty (and needs no key).
Protected<std::string> protect_text(const std::string& key_file, std::string_view clear, std::string_view purpose);

// Opens a protected text made by protect_text with the same key file and
// purpose. Never creates the key file. The empty text gives the empty text;
// a text without the marker is kMalformed.
Protected<std::string> unprotect_text(const std::string& key_file, std::string_view stored, std::string_view purpose);

}  // namespace qiro::os
