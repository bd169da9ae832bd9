// Reductions over one axis or the whole tensor, and the last-axis softmax.
// Every output value is reduced by one thread in index order, so the bits do
// not depend on the thread count.
#include <algorithm>
#include <limits>

#include "internal.h"
#include "vec_math.h"

namespace qiro::tensor {
namespace {

using detail::BF16;
using detail::F16;

// Public calls fall into two pipelines. The reductions pass a Red value to reduce, which checks
// the type and axis, makes the data dense, shapes the output and runs reduce_kernel over an
// (outer, len, inner) view; the whole-tensor forms flatten first and take the same route. The
// softmax pair goes through softmax_impl, which hands f32 and 16-bit float rows to softmax_row and
// computes f64 rows itself. Threads share only the read-only input and an output in which each
// index is written once, so no locking is needed.
enum class Red { kSum, kMean, kMax, kMin, kArgMax };

// Row-major view around one axis: element (i, r, j) sits at (i·len + r)·inner + j, which holds
// only for contiguous data.
struct Split {
  int64_t outer, len, inner;
};

// d must already be in 0..rank-1. Shape (2, 3, 4) with d = 1 gives outer 2, len 3, inner 4; with d
// = 0 the empty product leaves outer at 1.
Split split_at(const Tensor& t, int d) {
  Split s{1, t.shape()[d], 1};
  for (int i = 0; i < d; ++i) s.outer *= t.shape()[i];
  for (int i = d + 1; i < t.rank(); ++i) s.inner *= t.shape()[i];
  return s;
}

// Reduces x viewed as (outer, len, inner) over len. Sums accumulate in f64
// (integers in int64); max, min and argmax keep the first of equal values
// and let NaN win.
template <class T>
void reduce_kernel(const T* x, Split s, Red red, std::byte* out_raw, DType out_type) {
  auto load = [](T v) {
    if constexpr (std::is_integral_v<T>) return int64_t(v);
    else return detail::to_f64(v);
  };
  using A = decltype(load(T{}));
  int64_t n_out = s.outer * s.inner;
  parallel_for(n_out, detail::row_grain(s.len, 32768), [&](int64_t o0, int64_t o1) {
    for (int64_t o = o0; o < o1; ++o) {
      int64_t i = o / s.inner, j = o % s.inner;
      // The reduced elements lie inner apart from p. With outer 2, len 3, inner 4, output o = 5
      // has i = 1, j = 1, so p is x + 13 and the values read are 13, 17 and 21.
      const T* p = x + i * s.len * s.inner + j;
      A acc{};
      int64_t best = 0;
      if (red == Red::kSum || red == Red::kMean) {
        for (int64_t r = 0; r < s.len; ++r) acc += load(p[r * s.inner]);
      } else {
        // Reads an element before any length test, so len must be at least 1; reduce turns empty
        // axes away for these reductions.
        acc = load(p[0]);
        for (int64_t r = 1; r < s.len; ++r) {
          A v = load(p[r * s.inner]);
          bool take;
          if constexpr (std::is_integral_v<A>) {
            take = red == Red::kMin ? v < acc : v > acc;
          } else {
            // The strict comparisons keep the earliest of equal values. Once acc is NaN nothing
            // replaces it, so 1, NaN, 3 yields NaN and best = 1, the first NaN's index.
            take = !(acc != acc) && (v != v || (red == Red::kMin ? v < acc : v > acc));
          }
          if (take) {
            acc = v;
            best = r;
          }
        }
      }
      if (red == Red::kArgMax) {
        // Argmax writes its index as u32, matching the kU32 output reduce allocates, and skips the
        // value conversion below.
        reinterpret_cast<uint32_t*>(out_raw)[o] = uint32_t(best);
        continue;
      }
      double value = double(acc);
      // An empty axis leaves acc at zero, so a float sum gives 0 while the mean becomes NaN here.
      if (red == Red::kMean) value = s.len ? value / double(s.len) : std::numeric_limits<double>::quiet_NaN();
      detail::visit_plain(out_type, [&](auto tag) {
        using O = decltype(tag);
        if constexpr (std::is_integral_v<O>) {
          if (red == Red::kSum) {
            // Taken from the int64 total, not from value, because a double cannot hold every int64
            // exactly. In an unsigned 8-bit type, 200 + 100 = 300 is stored as 44.
            reinterpret_cast<O*>(out_raw)[o] = O(acc);  // wraps like the type
            return;
          }
        }
        reinterpret_cast<O*>(out_raw)[o] = detail::from_value<O>(value);
      });
    }
  });
}

Result<Tensor> reduce(const char* name, const Tensor& t, int dim, bool keepdim, Red red) {
  if (!t.defined() || is_quantized(t.dtype())) return detail::type_error(name, t.dtype());
  Tensor x = t;
  // A scalar is reduced as a one-element axis, so the axis check accepts dim 0; the result has
  // shape {1} with keepdim and rank 0 without.
  if (x.rank() == 0) x = *reshape(x, {1});
  auto d = detail::axis(name, dim, x.rank());
  if (!d) return std::unexpected(d.error());
  // Sum and mean have a result for zero elements; max, min and argmax have none.
  if (x.shape()[*d] == 0 && red != Red::kSum && red != Red::kMean) {
    return make_error(fmt::format("{}: empty axis", name));
  }
  // The kernel's index arithmetic assumes dense row-major storage, which a strided view would not
  // satisfy.
  x = contiguous(x);
  Split s = split_at(x, *d);
  Dims shape = x.shape();
  if (keepdim) shape[*d] = 1;
  else shape.erase(shape.begin() + *d);
  DType out_type = red == Red::kArgMax ? DType::kU32 : x.dtype();
  Tensor out = empty(shape, out_type, x.device());
  // Some other axis may have length zero. Returning here also keeps a zero inner away from the
  // division in reduce_kernel.
  if (out.numel() == 0) return out;
  detail::visit_plain(x.dtype(), [&](auto tag) {
    using T = decltype(tag);
    reduce_kernel<T>(x.data<T>(), s, red, out.raw(), out_type);
  });
  return out;
}

// Flattening to one axis makes the result rank 0 and makes argmax_all's index count elements in
// row-major order.
Result<Tensor> reduce_all(const char* name, const Tensor& t, Red red) {
  auto flat = reshape(t, {t.numel()});
  if (!flat) return flat;
  return reduce(name, *flat, 0, false, red);
}

// Softmax of one row of n floats into y (x and y may alias).
void softmax_row(const float* x, float* y, int64_t n, bool vec, bool log) {
  float m = -std::numeric_limits<float>::infinity();
  int64_t i = 0;
  // A NaN anywhere makes the maximum NaN, and so every value of the row,
  // as it does in the scalar loop below (through exp(NaN) in the sum).
  if (vec) {
    __m256 vm = _mm256_set1_ps(m);
    for (; i + 8 <= n; i += 8) vm = detail::v_max_nan(_mm256_loadu_ps(x + i), vm);
    m = detail::hmax(vm);
  }
  // Handles the tail after the last full group of 8, or the whole row without vectors. A NaN
  // already in m stays, since no comparison with it is true.
  for (; i < n; ++i) m = x[i] > m || x[i] != x[i] ? x[i] : m;
  // Works from the logarithm of the sum instead of taking the log of a finished softmax: for 0 and
  // -200 the second value stays about -200, where exp(-200) in f32 would underflow to 0 and give
  // -inf.
  if (log) {
    double s = 0;
    for (int64_t j = 0; j < n; ++j) s += std::exp(double(x[j] - m));
    float ls = float(std::log(s));
    for (int64_t j = 0; j < n; ++j) y[j] = x[j] - m - ls;
    return;
  }
  // Subtracting the maximum keeps the exponents at or below 0, so large inputs do not overflow:
  // 1000, 1000 becomes 1, 1 with sum 2, then 0.5 each. For a finite maximum its own term is 1, so
  // the sum cannot vanish.
  float sum = 0;
  i = 0;
  if (vec) {
    __m256 vm = _mm256_set1_ps(m);
    __m256 acc = _mm256_setzero_ps();
    for (; i + 8 <= n; i += 8) {
      __m256 e = detail::v_exp(_mm256_sub_ps(_mm256_loadu_ps(x + i), vm));
      // Stores only to the 8 positions just loaded, which is what lets x and y be the same buffer.
      _mm256_storeu_ps(y + i, e);
      acc = _mm256_add_ps(acc, e);
    }
    sum = detail::hsum(acc);
  }
  for (; i < n; ++i) {
    y[i] = std::exp(x[i] - m);
    sum += y[i];
  }
  float inv = 1.0f / sum;
  for (int64_t j = 0; j < n; ++j) y[j] *= inv;
}

Result<Tensor> softmax_impl(const char* name, const Tensor& t, bool log) {
  if (!t.defined() || !is_float(t.dtype())) return detail::type_error(name, t.dtype());
  if (t.rank() == 0) return make_error(fmt::format("{}: needs at least one axis", name));
  Tensor x = contiguous(t);
  int64_t n = x.dim(-1);
  // Avoids dividing by zero when the last axis is empty; such a tensor returns before any row is
  // processed.
  int64_t rows = n ? x.numel() / n : 0;
  Tensor out = empty(x.shape(), x.dtype(), x.device());
  if (x.numel() == 0) return out;
  bool vec = vector_kernels_enabled();
  // f64 has its own loop because softmax_row would round the values to f32. A NaN in the row
  // reaches s through exp, and so every output of that row.
  if (x.dtype() == DType::kF64) {
    const double* xp = x.data<double>();
    double* yp = out.data<double>();
    parallel_for(rows, detail::row_grain(n), [&](int64_t r0, int64_t r1) {
      for (int64_t r = r0; r < r1; ++r) {
        const double* a = xp + r * n;
        double* b = yp + r * n;
        double m = *std::max_element(a, a + n);
        double s = 0;
        for (int64_t i = 0; i < n; ++i) s += std::exp(a[i] - m);
        for (int64_t i = 0; i < n; ++i) b[i] = log ? a[i] - m - std::log(s) : std::exp(a[i] - m) / s;
      }
    });
    return out;
  }
  detail::visit_plain(x.dtype(), [&](auto tag) {
    using T = decltype(tag);
    if constexpr (std::is_same_v<T, float>) {
      const float* xp = x.data<float>();
      float* yp = out.data<float>();
      parallel_for(rows, detail::row_grain(n), [&](int64_t r0, int64_t r1) {
        for (int64_t r = r0; r < r1; ++r) softmax_row(xp + r * n, yp + r * n, n, vec, log);
      });
    } else if constexpr (std::is_same_v<T, F16> || std::is_same_v<T, BF16>) {
      const T* xp = x.data<T>();
      T* yp = out.data<T>();
      parallel_for(rows, detail::row_grain(n), [&](int64_t r0, int64_t r1) {
        // One scratch row per range of rows, private to the call that processes it. Softmax runs
        // in place on it in f32, and rounding to the 16-bit type happens once, at the end.
        std::vector<float> buf(static_cast<size_t>(n));
        for (int64_t r = r0; r < r1; ++r) {
          for (int64_t i = 0; i < n; ++i) buf[size_t(i)] = detail::to_f32(xp[r * n + i]);
          softmax_row(buf.data(), buf.data(), n, vec, log);
          for (int64_t i = 0; i < n; ++i) yp[r * n + i] = detail::from_value<T>(buf[size_t(i)]);
        }
      });
    }
  });
  return out;
}

}  // namespace

Result<Tensor> sum(const Tensor& t, int dim, bool keepdim) { return reduce("sum", t, dim, keepdim, Red::kSum); }
Result<Tensor> mean(const Tensor& t, int dim, bool keepdim) { return reduce("mean", t, dim, keepdim, Red::kMean); }
Result<Tensor> max(const Tensor& t, int dim, bool keepdim) { return reduce("max", t, dim, keepdim, Red::kMax); }
Result<Tensor> min(const Tensor& t, int dim, bool keepdim) { return reduce("min", t, dim, keepdim, Red::kMin); }
Result<Tensor> argmax(const Tensor& t, int dim, bool keepdim) {
  return reduce("argmax", t, dim, keepdim, Red::kArgMax);
}
Result<Tensor> sum_all(const Tensor& t) { return reduce_all("sum_all", t, Red::kSum); }
Result<Tensor> mean_all(const Tensor& t) { return reduce_all("mean_all", t, Red::kMean); }
Result<Tensor> max_all(const Tensor& t) { return reduce_all("max_all", t, Red::kMax); }
Result<Tensor> min_all(const Tensor& t) { return reduce_all("min_all", t, Red::kMin); }
Result<Tensor> argmax_all(const Tensor& t) { return reduce_all("argmax_all", t, Red::kArgMax); }
Result<Tensor> softmax_last_dim(const Tensor& t) {
  detail::OpTimer timer("softmax");
  return softmax_impl("softmax_last_dim", t, false);
}
Result<Tensor> log_softmax_last_dim(const Tensor& t) {
  return softmax_impl("log_softmax_last_dim", t, true);
}

}  // namespace qiro::tensor
