// Feeds arbitrary bytes to the safetensors header parser and reads every
// tensor it accepts; the ranges of an accepted file cover its data exactly.
#include <cstddef>
#include <cstdint>

#include "qiro/tensor/safetensors.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const std::byte> bytes(reinterpret_cast<const std::byte*>(data), size);
  auto h = qiro::tensor::parse_safetensors(bytes);
  if (!h) return 0;
  uint64_t covered = 0;
  for (const auto& [name, e] : h->entries) covered += e.end - e.begin;
  if (covered != size - h->data_offset) __builtin_trap();
  for (const auto& [name, e] : h->entries) {
    auto t = qiro::tensor::from_bytes(bytes.subspan(size_t(h->data_offset + e.begin),
                                                    size_t(e.end - e.begin)),
                                      e.dtype, e.shape);
    if (!t) __builtin_trap();
  }
  return 0;
}
