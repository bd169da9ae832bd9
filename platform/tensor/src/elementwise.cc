// The generic drivers of the element-wise operations: one walks a strided
// tensor row by row and applies a unary kernel, one broadcasts two operands.
#include <algorithm>

#include "internal.h"
#include "unary_ops.h"

namespace qiro::tensor {
namespace {

using detail::F16;
using detail::BF16;

// Elements widened to float on the stack at a time; 1024 floats take 4 KiB.
constexpr int64_t kBuf = 1024;

// The scalar form of each operation, used for f64 and, through double, for the integer types; the
// f32, f16 and bf16 types go through detail::unary_kernel instead.
double unary_f64(UnaryOp op, double x) {
  switch (op) {
    case UnaryOp::kNeg: return -x;
    case UnaryOp::kAbs: return std::fabs(x);
    case UnaryOp::kSqr: return x * x;
    case UnaryOp::kSqrt: return std::sqrt(x);
    case UnaryOp::kRecip: return 1.0 / x;
    case UnaryOp::kExp: return std::exp(x);
    case UnaryOp::kLog: return std::log(x);
    case UnaryOp::kSin: return std::sin(x);
    case UnaryOp::kCos: return std::cos(x);
    case UnaryOp::kTanh: return std::tanh(x);
    case UnaryOp::kSigmoid: return 1.0 / (1.0 + std::exp(-x));
    // Dividing by 1 + exp(-x) keeps far negative inputs finite: at x = -1000 the exponential
    // overflows to infinity and the quotient is -0.
    case UnaryOp::kSilu: return x / (1.0 + std::exp(-x));
    // erfc(-x/√2) equals 1 + erf(x/√2), but the sum would cancel to 0 for large negative x, where
    // erfc still holds the small tail.
    case UnaryOp::kGeluErf: return 0.5 * x * std::erfc(-x * 0.70710678118654752440);
    case UnaryOp::kGeluTanh:
      return 0.5 * x * (1.0 + std::tanh(0.79788456080286535588 * (x + 0.044715 * x * x * x)));
    case UnaryOp::kQuickGelu: return x / (1.0 + std::exp(-1.702 * x));
    // The test is written so that NaN, for which x < 0 is false, passes through instead of
    // becoming 0.
    case UnaryOp::kRelu: return x < 0 ? 0 : x;
    case UnaryOp::kFloor: return std::floor(x);
    case UnaryOp::kCeil: return std::ceil(x);
    // nearbyint follows the current rounding mode; in the default one ties go to the even
    // neighbour, so 2.5 gives 2 and 3.5 gives 4.
    case UnaryOp::kRound: return std::nearbyint(x);
  }
  return x;
}

// Walks `in` (any strides) and the contiguous `out` of the same shape row by
// row; fn(src_row, src_stride, dst_row, length) handles one row.
template <class S, class D, class Fn>
void for_rows(const Tensor& in, Tensor& out, Fn fn) {
  Dims shape = in.shape();
  Dims ss = in.strides();
  // The output's strides are derived from the shape, not read from `out`, so a caller must pass a
  // freshly made contiguous tensor. They go through coalesce together with the input's, so that
  // one shape and one row index address both.
  Dims ds = contiguous_strides(shape);
  detail::coalesce(shape, {&ss, &ds});
  int64_t inner = shape.back();
  int64_t is = ss.back();
  const S* sp = in.data<S>();
  D* dp = out.data<D>();
  detail::for_row_pieces(detail::rows_of(shape), inner, [&](int64_t r, int64_t b, int64_t e) {
    // A piece covers elements b to e of row r. With is = 3 and the piece [4, 10), the source
    // starts 12 elements into its row, the destination 4 into its own, and the length is 6.
    fn(sp + detail::row_offset(shape, ss, r) + b * is, is, dp + detail::row_offset(shape, ds, r) + b,
       e - b);
  });
}

template <class T>
void unary_float_rows(const Tensor& in, Tensor& out, detail::UnaryKernel k, bool vec) {
  for_rows<T, T>(in, out, [&](const T* s, int64_t is, T* d, int64_t n) {
    if constexpr (std::is_same_v<T, float>) {
      // Only f32 rows with unit stride can be handed to the kernel as they lie; strided f32 and
      // the 16-bit types are gathered into the buffer first.
      if (is == 1) {
        detail::apply_unary(k, vec, s, d, n);
        return;
      }
    }
    float buf[kBuf];
    for (int64_t b = 0; b < n; b += kBuf) {
      // The last block may be short: 2500 elements go as 1024, 1024 and 452.
      int64_t m = std::min(kBuf, n - b);
      for (int64_t i = 0; i < m; ++i) buf[i] = detail::to_f32(s[(b + i) * is]);
      // The kernel runs in place here, source and destination being the same buffer, so a unary
      // kernel must accept that.
      detail::apply_unary(k, vec, buf, buf, m);
      for (int64_t i = 0; i < m; ++i) d[b + i] = detail::from_value<T>(buf[i]);
    }
  });
}

// out = f(in) element by element in f64 for f64 and the integer types.
template <class T, class F>
void map_f64(const Tensor& in, Tensor& out, F f) {
  for_rows<T, T>(in, out, [&](const T* s, int64_t is, T* d, int64_t n) {
    for (int64_t i = 0; i < n; ++i) d[i] = detail::from_value<T>(f(detail::to_f64(s[i * is])));
  });
}

// out = f(in) with f over float for the f16/bf16/f32 types.
template <class T, class F>
void map_f32(const Tensor& in, Tensor& out, F f) {
  for_rows<T, T>(in, out, [&](const T* s, int64_t is, T* d, int64_t n) {
    for (int64_t i = 0; i < n; ++i) d[i] = detail::from_value<T>(f(detail::to_f32(s[i * is])));
  });
}

// Shared path of the scalar operations. Callers give the same formula twice: the f32 form serves
// f32, f16 and bf16, the f64 form serves f64 and the integers. The result keeps the operand's
// type.
template <class F32Fn, class F64Fn>
Result<Tensor> map_values(const char* name, const Tensor& t, F32Fn f32, F64Fn f64) {
  detail::OpTimer timer("scalar arithmetic");
  if (!t.defined() || is_quantized(t.dtype())) return detail::type_error(name, t.dtype());
  Tensor out = empty(t.shape(), t.dtype(), t.device());
  if (t.numel() == 0) return out;
  detail::visit_plain(t.dtype(), [&](auto tag) {
    using T = decltype(tag);
    if constexpr (std::is_same_v<T, float> || std::is_same_v<T, F16> || std::is_same_v<T, BF16>) {
      map_f32<T>(t, out, f32);
    } else {
      map_f64<T>(t, out, f64);
    }
  });
  return out;
}

enum class BinOp { kAdd, kSub, kMul, kDiv, kMax, kMin };

// Types narrower than int are promoted for the arithmetic and cut back on return: u8 200 + 100
// makes 300 and comes back as 44.
template <class C>
inline C bin_apply(BinOp op, C a, C b) {
  switch (op) {
    case BinOp::kAdd: return a + b;
    case BinOp::kSub: return a - b;
    case BinOp::kMul: return a * b;
    case BinOp::kDiv:
      // Integer division by zero would be undefined behaviour, so it is defined as 0 here;
      // floating-point division keeps its infinities and NaN.
      if constexpr (std::is_integral_v<C>) return b == 0 ? C(0) : C(a / b);
      else return a / b;
    // NaN wins from either side: a NaN in a is caught by a != a, and a NaN in b makes a > b false,
    // which selects b. kMin works the same way.
    case BinOp::kMax: return a > b || a != a ? a : b;
    case BinOp::kMin: return a < b || a != a ? a : b;
  }
  return a;
}

// One row of a binary op for a fixed op, so the compiler vectorises the
// common unit-stride and scalar-operand cases.
template <BinOp op, class T>
void bin_row(const T* a, int64_t sa, const T* b, int64_t sb, T* d, int64_t n) {
  if constexpr (std::is_same_v<T, F16> || std::is_same_v<T, BF16>) {
    for (int64_t i = 0; i < n; ++i) {
      d[i] = detail::from_value<T>(bin_apply<float>(op, detail::to_f32(a[i * sa]), detail::to_f32(b[i * sb])));
    }
  } else {
    if (sa == 1 && sb == 1) {
      for (int64_t i = 0; i < n; ++i) d[i] = bin_apply<T>(op, a[i], b[i]);
    } else if (sa == 1 && sb == 0) {
      // Read once into a local: d could alias b as far as the compiler knows, and a load per
      // element would stand in the way of vectorising.
      T bv = b[0];
      for (int64_t i = 0; i < n; ++i) d[i] = bin_apply<T>(op, a[i], bv);
    } else if (sa == 0 && sb == 1) {
      T av = a[0];
      for (int64_t i = 0; i < n; ++i) d[i] = bin_apply<T>(op, av, b[i]);
    } else {
      // Handles the remaining strides, including both being 0, where each element of the row gets
      // the same value.
      for (int64_t i = 0; i < n; ++i) d[i] = bin_apply<T>(op, a[i * sa], b[i * sb]);
    }
  }
}

template <BinOp op, class T>
void binary_kernel(const Tensor& a, const Tensor& b, Tensor& out) {
  Dims shape = out.shape();
  Dims as = a.strides(), bs = b.strides(), ds = out.strides();
  // The three stride lists are coalesced against one shape, so an axis can be merged only in step
  // with the others and row r means the same row in each.
  detail::coalesce(shape, {&as, &bs, &ds});
  int64_t inner = shape.back();
  const T* ap = a.data<T>();
  const T* bp = b.data<T>();
  T* dp = out.data<T>();
  int64_t sa = as.back(), sb = bs.back();
  // Inside the lambda b is the first element of the piece and hides the tensor b, which is why its
  // pointer and stride are taken beforehand. The destination advances by b alone, so the innermost
  // stride of `out` has to be 1.
  detail::for_row_pieces(detail::rows_of(shape), inner, [&](int64_t r, int64_t b, int64_t e) {
    bin_row<op, T>(ap + detail::row_offset(shape, as, r) + b * sa, sa,
                   bp + detail::row_offset(shape, bs, r) + b * sb, sb,
                   dp + detail::row_offset(shape, ds, r) + b, e - b);
  });
}

template <BinOp op>
Result<Tensor> binary(const char* name, const Tensor& a, const Tensor& b) {
  detail::OpTimer timer("add, mul, …");
  if (!a.defined() || !b.defined()) return make_error(fmt::format("{}: undefined tensor", name));
  // There is no type promotion: operands of different types are refused, and the caller converts
  // first.
  if (a.dtype() != b.dtype()) {
    return make_error(fmt::format("{}: types differ ({} and {})", name, dtype_name(a.dtype()),
                                  dtype_name(b.dtype())));
  }
  if (is_quantized(a.dtype())) return detail::type_error(name, a.dtype());
  // Shapes [4, 1] and [3] give [4, 3], for instance; both operands are then viewed at that shape,
  // and an axis repeated with stride 0 ends in the scalar cases of bin_row.
  auto shape = broadcast_shape(a.shape(), b.shape());
  if (!shape) return make_error(fmt::format("{}: {}", name, shape.error().message));
  // Dereferenced without a check because broadcast_shape has already accepted both shapes for this
  // target.
  Tensor ab = *broadcast_to(a, *shape);
  Tensor bb = *broadcast_to(b, *shape);
  Tensor out = empty(*shape, a.dtype(), a.device());
  if (out.numel() == 0) return out;
  detail::visit_plain(a.dtype(), [&](auto tag) { binary_kernel<op, decltype(tag)>(ab, bb, out); });
  return out;
}

}  // namespace

Result<Tensor> unary(const Tensor& t, UnaryOp op) {
  detail::OpTimer timer("unary (silu, gelu, …)");
  if (!t.defined() || is_quantized(t.dtype())) return detail::type_error("unary", t.dtype());
  // Integers take just these four operations; even floor, ceil and round, which would leave whole
  // numbers unchanged, are refused.
  if (is_integer(t.dtype()) && op != UnaryOp::kNeg && op != UnaryOp::kAbs &&
      op != UnaryOp::kSqr && op != UnaryOp::kRelu) {
    return detail::type_error("unary", t.dtype());
  }
  Tensor out = empty(t.shape(), t.dtype(), t.device());
  if (t.numel() == 0) return out;
  auto k = detail::unary_kernel(op);
  // Read once per call, so a switch made by another thread midway cannot mix two kinds of kernel
  // within one result.
  bool vec = vector_kernels_enabled();
  switch (t.dtype()) {
    case DType::kF32: unary_float_rows<float>(t, out, k, vec); break;
    case DType::kF16: unary_float_rows<F16>(t, out, k, vec); break;
    case DType::kBF16: unary_float_rows<BF16>(t, out, k, vec); break;
    default:
      detail::visit_plain(t.dtype(), [&](auto tag) {
        using T = decltype(tag);
        // The lambda is instantiated for the 16-bit and f32 types too, although the cases above
        // have taken them; the condition leaves those instances empty.
        if constexpr (std::is_same_v<T, double> || std::is_integral_v<T>) {
          map_f64<T>(t, out, [op](double x) { return unary_f64(op, x); });
        }
      });
  }
  return out;
}

Result<Tensor> add(const Tensor& a, const Tensor& b) { return binary<BinOp::kAdd>("add", a, b); }
Result<Tensor> sub(const Tensor& a, const Tensor& b) { return binary<BinOp::kSub>("sub", a, b); }
Result<Tensor> mul(const Tensor& a, const Tensor& b) { return binary<BinOp::kMul>("mul", a, b); }
Result<Tensor> div(const Tensor& a, const Tensor& b) { return binary<BinOp::kDiv>("div", a, b); }
Result<Tensor> maximum(const Tensor& a, const Tensor& b) {
  return binary<BinOp::kMax>("maximum", a, b);
}
Result<Tensor> minimum(const Tensor& a, const Tensor& b) {
  return binary<BinOp::kMin>("minimum", a, b);
}

Result<Tensor> affine(const Tensor& t, double m, double a) {
  // Rounded to float once, so the f32 form computes wholly in float while the f64 form keeps the
  // full constants.
  float mf = float(m), af = float(a);
  return map_values(
      "affine", t, [=](float x) { return x * mf + af; }, [=](double x) { return x * m + a; });
}
Result<Tensor> add_scalar(const Tensor& t, double v) {
  float vf = float(v);
  return map_values(
      "add_scalar", t, [=](float x) { return x + vf; }, [=](double x) { return x + v; });
}
Result<Tensor> mul_scalar(const Tensor& t, double v) {
  float vf = float(v);
  return map_values(
      "mul_scalar", t, [=](float x) { return x * vf; }, [=](double x) { return x * v; });
}
Result<Tensor> pow_scalar(const Tensor& t, double e) {
  float ef = float(e);
  // As std::pow defines, an exponent of 0 gives 1 even for NaN, and a negative base with a
  // fractional exponent gives NaN.
  return map_values(
      "pow_scalar", t, [=](float x) { return std::pow(x, ef); },
      [=](double x) { return std::pow(x, e); });
}
Result<Tensor> clamp(const Tensor& t, double lo, double hi) {
  // Equal bounds are accepted. A NaN bound passes as well, since the comparison is false, and then
  // limits nothing because the comparisons below are false too; a NaN element is returned
  // unchanged for the same reason.
  if (lo > hi) return make_error("clamp: lower bound above upper bound");
  float lf = float(lo), hf = float(hi);
  return map_values(
      "clamp", t, [=](float x) { return x < lf ? lf : (x > hf ? hf : x); },
      [=](double x) { return x < lo ? lo : (x > hi ? hi : x); });
}

}  // namespace qiro::tensor
