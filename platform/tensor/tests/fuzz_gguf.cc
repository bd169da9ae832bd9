// Feeds arbitrary bytes to the GGUF parser and dequantises every tensor it
// accepts; each accepted tensor is found by its name.
#include <cstddef>
#include <cstdint>

#include "qiro/tensor/gguf.h"
#include "qiro/tensor/ops.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const std::byte> bytes(reinterpret_cast<const std::byte*>(data), size);
  auto c = qiro::tensor::parse_gguf(bytes);
  if (!c) return 0;
  for (const auto& info : c->tensors) {
    if (c->tensor_info(info.name) != &info) __builtin_trap();
    if (info.element_count() > (1 << 20)) continue;
    auto t = qiro::tensor::from_bytes(
        bytes.subspan(size_t(c->data_offset + info.offset), size_t(info.byte_size())), info.dtype,
        info.shape);
    if (!t) __builtin_trap();
    (void)qiro::tensor::to_dtype(*t, qiro::tensor::DType::kF32);
  }
  return 0;
}
