#pragma once
// Streaming SHA-256 (OpenSSL's implementation, which uses the CPU's SHA or
// AVX2 instructions). Not thread-safe; one instance per stream.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace qiro::hub {

class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(std::string_view bytes);
  // The digest as 64 lower-case hexadecimal digits; the hash then starts over.
  std::string hex_digest();
  void reset();

 private:
  void* ctx_;
};

}  // namespace qiro::hub
