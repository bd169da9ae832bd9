#include "quant_internal.h"
#include "internal.h"

namespace qiro::tensor::detail {

void dequantize_row(DType, const std::byte*, float* dst, int64_t n) {
  for (int64_t i = 0; i < n; ++i) dst[i] = 0;
}
Result<Tensor> dequantize_to_f32(const Tensor& t) { return type_error("dequantize", t.dtype()); }
Result<Tensor> quantize_from_f32(const Tensor&, DType type) { return type_error("quantize", type); }
Result<Tensor> quantized_matmul(const Tensor&, const Tensor& w) {
  return type_error("quantized_matmul", w.dtype());
}

}  // namespace qiro::tensor::detail
