#pragma once
// The front end's files, carried in the executable Brotli-compressed.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace qiro::app::shell {

struct EmbeddedAsset {
  // The path under the page's origin, beginning with "/".
  const char* path;
  const char* mime;
  const unsigned char* data;
  size_t size;
  // The size once decompressed.
  size_t raw_size;
};

// Every embedded file, sorted by path. Generated at build time.
std::span<const EmbeddedAsset> embedded_assets();

// The sources the security policy adds to "script-src" for the embedded
// script files: "'sha256-<Base64 of the file's SHA-256>'" each. Generated at
// build time.
std::span<const std::string_view> script_hash_sources();

// The asset at `path` ("/" stands for "/index.html"), or nullptr.
const EmbeddedAsset* find_asset(std::string_view path);

// Decompresses Brotli data whose decompressed size is `raw_size`; refuses
// data that is damaged or decodes to a different size.
std::expected<std::string, std::string> brotli_decompress(std::span<const unsigned char> data, size_t raw_size);

}  // namespace qiro::app::shell
