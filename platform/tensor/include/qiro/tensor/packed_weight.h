// A linear layer's 16-bit weight rearranged once for the product kernels,
// so that no call widens or reorders it again.
#pragma once

#include <cstdint>
#include <memory>

#include "qiro/tensor/tensor.h"

namespace qiro::tensor {

// The weight w (out × in) of x · wᵀ, f16 or bf16, held in the kernels'
// panel order in memory of its own (the same size as w, rounded up to 32
// output rows). Cheap to copy (copies share the panels); immutable, so
// thread-safe. A default-constructed one is undefined.
class PackedWeight {
 public:
  PackedWeight() = default;
  // Packs w (two axes, f16 or bf16, any strides) on the tensor pool. Other
  // types and ranks are refused. w is only read: the caller drops it to
  // keep one copy. Where w borrows its bytes (a mapped weight file), the
  // kernel is asked to reclaim the pages that lie wholly inside them, so
  // the file's copy stops counting as resident; the bytes stay readable.
  static Result<PackedWeight> pack(const Tensor& w);

  bool defined() const { return storage_ != nullptr; }
  DType dtype() const { return dtype_; }
  int64_t out_features() const { return out_; }
  int64_t in_features() const { return in_; }
  // w again as a contiguous (out × in) tensor of its type: a new copy, for
  // the paths the packed kernels do not take.
  Tensor unpack() const;

  const uint16_t* panels() const { return reinterpret_cast<const uint16_t*>(storage_->data()); }

 private:
  std::shared_ptr<Storage> storage_;
  DType dtype_ = DType::kF16;
  int64_t out_ = 0, in_ = 0;
};

// x (…, in) f32 · wᵀ plus bias (out) when given → (…, out) f32, the same
// bits as linear() with w unpacked. Any other x type is converted to f32
// and the result back to it.
Result<Tensor> linear(const Tensor& x, const PackedWeight& w, const Tensor* bias = nullptr);
// linear(x, w, bias) + residual (the output's shape, any strides) in one
// pass over the output: the same bits as the two steps. Takes the two
// steps for an x or residual that is not f32.
Result<Tensor> linear_residual(const Tensor& x, const PackedWeight& w, const Tensor* bias,
                               const Tensor& residual);
// linear_geglu() over a packed w of 2n rows: the same bits as with w
// unpacked.
Result<Tensor> linear_geglu(const Tensor& x, const PackedWeight& w, const Tensor* bias = nullptr);

}  // namespace qiro::tensor
