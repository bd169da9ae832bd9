// Row operations that models chain after a norm, fused into one pass.
// Built with -ffp-contract=off: each product and sum is rounded on its own,
// as the separate operations round them, so the fused pass gives their
// bits.
#include <vector>

#include "qiro/base/try.h"

#include "internal.h"

namespace qiro::tensor {
namespace {

// D values of an operand applied to every row, as f32, or null when the
// operand is absent.
struct RowOperand {
  std::vector<float> values;
  const float* data() const { return values.empty() ? nullptr : values.data(); }
};

// Whether `t` is D values that broadcast to `shape` without widening it.
bool row_operand_fits(const Tensor& t, const Dims& shape) {
  if (t.dtype() != DType::kF32 || t.numel() != shape.back() || t.rank() > int(shape.size())) return false;
  auto b = broadcast_shape(t.shape(), shape);
  return b && *b == shape;
}

template <bool kNorm, bool kWeight, bool kScale, bool kShift, bool kResidual>
void rows_kernel(const float* x, int64_t rows, int64_t D, bool remove_mean, double eps, const float* w,
                 const float* sc, const float* sh, const float* res, float* out) {
  parallel_for(rows, detail::row_grain(D), [&](int64_t r0, int64_t r1) {
    for (int64_t r = r0; r < r1; ++r) {
      const float* a = x + r * D;
      float* o = out + r * D;
      const float* rr = kResidual ? res + r * D : nullptr;
      detail::RowNormTerms t{0, 0, 1};
      if constexpr (kNorm) t = detail::row_norm_terms(a, D, remove_mean, eps);
      for (int64_t i = 0; i < D; ++i) {
        float y = a[i];
        if constexpr (kNorm) {
          y = ((y - t.mf) - t.mres) * t.inv;
          if constexpr (kWeight) y *= w[i];
        }
        if constexpr (kScale) y = y * sc[i];
        if constexpr (kShift) y = y + sh[i];
        if constexpr (kResidual) y = rr[i] + y;
        o[i] = y;
      }
    }
  });
}

using RowsKernel = void (*)(const float*, int64_t, int64_t, bool, double, const float*, const float*, const float*,
                            const float*, float*);

template <int kBits>
constexpr RowsKernel rows_kernel_for() {
  return rows_kernel<(kBits & 1) != 0, (kBits & 2) != 0, (kBits & 4) != 0, (kBits & 8) != 0, (kBits & 16) != 0>;
}

template <int... kBits>
constexpr auto kernel_table(std::integer_sequence<int, kBits...>) {
  return std::array<RowsKernel, sizeof...(kBits)>{rows_kernel_for<kBits>()...};
}

// The operations one by one, for the types and shapes the pass does not take.
Result<Tensor> one_by_one(const Tensor& x, const NormModulate& p) {
  Tensor y = x;
  if (p.normalize) {
    QIRO_TRY(n, detail::row_norm_op(x, p.weight, p.remove_mean, p.eps));
    y = n;
  }
  if (p.scale) {
    QIRO_TRY(m, mul(y, *p.scale));
    y = m;
  }
  if (p.shift) {
    QIRO_TRY(a, add(y, *p.shift));
    y = a;
  }
  if (p.residual) {
    QIRO_TRY(a, add(*p.residual, y));
    y = a;
  }
  return y;
}

}  // namespace

Result<Tensor> norm_modulate(const Tensor& x, const NormModulate& p) {
  if (!x.defined() || x.rank() < 1) return make_error("norm_modulate: undefined tensor or no axes");
  const Dims& shape = x.shape();
  const int64_t D = shape.back();
  bool fused = x.dtype() == DType::kF32 && D > 0;
  if (p.normalize && p.weight) fused = fused && p.weight->dtype() == DType::kF32 && p.weight->numel() == D;
  if (p.scale) fused = fused && row_operand_fits(*p.scale, shape);
  if (p.shift) fused = fused && row_operand_fits(*p.shift, shape);
  if (p.residual) fused = fused && p.residual->dtype() == DType::kF32 && p.residual->shape() == shape;
  if (!fused) return one_by_one(x, p);
  detail::OpTimer timer(p.normalize ? "layer_norm" : "add, mul, …");
  const Tensor xc = contiguous(x);
  const Tensor rc = p.residual ? contiguous(*p.residual) : Tensor();
  auto row = [](const Tensor* t) { return t ? RowOperand{t->to_vector<float>()} : RowOperand{}; };
  const RowOperand w = p.normalize ? row(p.weight) : RowOperand{}, sc = row(p.scale), sh = row(p.shift);
  Tensor out = empty(shape, DType::kF32);
  static constexpr auto kernels = kernel_table(std::make_integer_sequence<int, 32>());
  const int bits = (p.normalize ? 1 : 0) | (w.data() ? 2 : 0) | (sc.data() ? 4 : 0) | (sh.data() ? 8 : 0) |
                   (p.residual ? 16 : 0);
  kernels[size_t(bits)](xc.data<float>(), x.numel() / D, D, p.remove_mean, p.eps, w.data(), sc.data(), sh.data(),
                        p.residual ? rc.data<float>() : nullptr, out.data<float>());
  return out;
}

}  // namespace qiro::tensor
