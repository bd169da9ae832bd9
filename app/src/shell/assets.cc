#include "shell/assets.h"

#include <brotli/decode.h>

#include <algorithm>

namespace qiro::app::shell {

const EmbeddedAsset* find_asset(std::string_view path) {
  if (path == "/" || path.empty()) path = "/index.html";
  auto assets = embedded_assets();
  auto it = std::lower_bound(assets.begin(), assets.end(), path,
                             [](const EmbeddedAsset& a, std::string_view p) { return std::string_view(a.path) < p; });
  if (it == assets.end() || std::string_view(it->path) != path) return nullptr;
  return &*it;
}

std::expected<std::string, std::string> brotli_decompress(std::span<const unsigned char> data, size_t raw_size) {
  std::string out(raw_size, '\0');
  size_t size = raw_size;
  // One extra byte of room would show an over-long stream; the decoder
  // reports it as needing more output, which counts as damage here.
  const BrotliDecoderResult result =
      BrotliDecoderDecompress(data.size(), data.data(), &size, reinterpret_cast<uint8_t*>(out.data()));
  if (result != BROTLI_DECODER_RESULT_SUCCESS) return std::unexpected(std::string("damaged compressed asset"));
  if (size != raw_size) return std::unexpected(std::string("compressed asset has the wrong size"));
  return out;
}

}  // namespace qiro::app::shell
