// Matrix products on OpenBLAS. OpenBLAS runs single-threaded inside each of
// our tiles; the tile grid depends only on the shapes.
#include <cblas.h>

#include <mutex>

#include "qiro/base/try.h"

#include "gemm.h"
#include "internal.h"
#include "packed_linear.h"
#include "quant_internal.h"

namespace qiro::tensor {
namespace detail {
namespace {

void pin_openblas() {
  static std::once_flag once;
  std::call_once(once, [] { openblas_set_num_threads(1); });
}

// The tile grid of C: columns cut into equal widths of at most 1024, rows
// into equal heights of 128 to 1024, with at least 16 tiles and, where the
// row limits allow, a multiple of 8 of them, so that 2, 4 or 8 threads
// finish together. Depends only on the shape.
struct TileGrid {
  int64_t rows, cols;  // tile height and width
  int64_t tm, tn;      // tiles down and across
};

int64_t div_up(int64_t a, int64_t b) { return (a + b - 1) / b; }

TileGrid tile_grid(int64_t m, int64_t n) {
  int64_t tn = div_up(n, 1024);
  int64_t lo = div_up(m, 1024), hi = std::max(lo, div_up(m, 128));
  int64_t tm = lo;
  while (tm < hi && tm * tn < 16) ++tm;
  for (int64_t c = tm; c <= std::min(hi, tm + 7); ++c) {
    if (c * tn % 8 == 0) {
      tm = c;
      break;
    }
  }
  int64_t rows = div_up(div_up(m, tm), 8) * 8, cols = div_up(div_up(n, tn), 16) * 16;
  return {rows, cols, div_up(m, rows), div_up(n, cols)};
}

}  // namespace

void sgemm_serial(bool ta, bool tb, int64_t m, int64_t n, int64_t k, float alpha, const float* a,
                  int64_t lda, const float* b, int64_t ldb, float beta, float* c, int64_t ldc) {
  if (gemm_avx512_enabled()) {
    sgemm_avx512(ta, tb, m, n, k, alpha, a, lda, b, ldb, beta, c, ldc);
    return;
  }
  pin_openblas();
  if (m == 0 || n == 0) return;
  cblas_sgemm(CblasRowMajor, ta ? CblasTrans : CblasNoTrans, tb ? CblasTrans : CblasNoTrans,
              blasint(m), blasint(n), blasint(k), alpha, a, blasint(lda), b, blasint(ldb), beta, c,
              blasint(ldc));
}

void dgemm_serial(bool ta, bool tb, int64_t m, int64_t n, int64_t k, double alpha,
                  const double* a, int64_t lda, const double* b, int64_t ldb, double beta,
                  double* c, int64_t ldc) {
  pin_openblas();
  if (m == 0 || n == 0) return;
  cblas_dgemm(CblasRowMajor, ta ? CblasTrans : CblasNoTrans, tb ? CblasTrans : CblasNoTrans,
              blasint(m), blasint(n), blasint(k), alpha, a, blasint(lda), b, blasint(ldb), beta, c,
              blasint(ldc));
}

void sgemm(bool ta, bool tb, int64_t m, int64_t n, int64_t k, float alpha, const float* a,
           int64_t lda, const float* b, int64_t ldb, float beta, float* c, int64_t ldc) {
  pin_openblas();
  if (m == 0 || n == 0) return;
  TileGrid g = tile_grid(m, n);
  parallel_for(g.tm * g.tn, 1, [&](int64_t t0, int64_t t1) {
    for (int64_t t = t0; t < t1; ++t) {
      int64_t i = (t / g.tn) * g.rows, j = (t % g.tn) * g.cols;
      int64_t mm = std::min(g.rows, m - i), nn = std::min(g.cols, n - j);
      const float* ap = ta ? a + i : a + i * lda;
      const float* bp = tb ? b + j * ldb : b + j;
      sgemm_serial(ta, tb, mm, nn, k, alpha, ap, lda, bp, ldb, beta, c + i * ldc + j, ldc);
    }
  });
}

}  // namespace detail

namespace {

// How a matrix (the last two axes) can be handed to BLAS without a copy.
struct MatView {
  bool trans = false;
  int64_t ld = 0;
  bool ok = false;
};

MatView mat_view(const Tensor& t) {
  int r = t.rank();
  int64_t rows = t.shape()[r - 2], cols = t.shape()[r - 1];
  int64_t sr = t.strides()[r - 2], sc = t.strides()[r - 1];
  if ((sc == 1 || cols == 1) && sr >= std::max<int64_t>(cols, 1)) return {false, sr, true};
  if ((sr == 1 || rows == 1) && sc >= std::max<int64_t>(rows, 1)) return {true, sc, true};
  return {};
}

template <class T>
Tensor matmul_typed(const Tensor& a0, const Tensor& b0, const Dims& batch, int64_t m, int64_t n,
                    int64_t k) {
  Dims ashape = batch, bshape = batch;
  ashape.push_back(m); ashape.push_back(k);
  bshape.push_back(k); bshape.push_back(n);
  Tensor a = *broadcast_to(a0, ashape);
  Tensor b = *broadcast_to(b0, bshape);
  MatView av = mat_view(a), bv = mat_view(b);
  if (!av.ok) { a = contiguous(a); av = mat_view(a); }
  if (!bv.ok) { b = contiguous(b); bv = mat_view(b); }
  Dims oshape = batch;
  oshape.push_back(m); oshape.push_back(n);
  Tensor out = empty(oshape, a.dtype(), a.device());
  int64_t nb = element_count(batch);
  int nbatch = int(batch.size());
  const T* ap = a.data<T>();
  const T* bp = b.data<T>();
  T* op = out.data<T>();
  auto batch_offset = [&](const Tensor& t, int64_t idx) {
    int64_t off = 0;
    for (int d = nbatch - 1; d >= 0; --d) {
      off += (idx % batch[d]) * t.strides()[d];
      idx /= batch[d];
    }
    return off;
  };
  if (k == 0) {
    std::memset(out.raw(), 0, size_t(out.nbytes()));
    return out;
  }
  if constexpr (std::is_same_v<T, float>) {
    if (nb == 1) {
      detail::sgemm(av.trans, bv.trans, m, n, k, 1.0f, ap, av.ld, bp, bv.ld, 0.0f, op, n);
      return out;
    }
  }
  parallel_for(nb, 1, [&](int64_t b0i, int64_t b1i) {
    for (int64_t i = b0i; i < b1i; ++i) {
      if constexpr (std::is_same_v<T, float>) {
        detail::sgemm_serial(av.trans, bv.trans, m, n, k, 1.0f, ap + batch_offset(a, i), av.ld,
                             bp + batch_offset(b, i), bv.ld, 0.0f, op + i * m * n, n);
      } else {
        detail::dgemm_serial(av.trans, bv.trans, m, n, k, 1.0, ap + batch_offset(a, i), av.ld,
                             bp + batch_offset(b, i), bv.ld, 0.0, op + i * m * n, n);
      }
    }
  });
  return out;
}

}  // namespace

Result<Tensor> matmul(const Tensor& a, const Tensor& b) {
  detail::OpTimer timer("matmul");
  if (!a.defined() || !b.defined()) return make_error("matmul: undefined tensor");
  if (a.rank() < 2 || b.rank() < 2) {
    return make_error(fmt::format("matmul: operands need two axes, got {} and {}",
                                  dims_text(a.shape()), dims_text(b.shape())));
  }
  if (a.dtype() != b.dtype()) {
    return make_error(fmt::format("matmul: types differ ({} and {})", dtype_name(a.dtype()),
                                  dtype_name(b.dtype())));
  }
  if (!is_float(a.dtype())) return detail::type_error("matmul", a.dtype());
  int64_t m = a.dim(-2), k = a.dim(-1), k2 = b.dim(-2), n = b.dim(-1);
  if (k != k2) {
    return make_error(fmt::format("matmul: inner lengths differ in {} × {}", dims_text(a.shape()),
                                  dims_text(b.shape())));
  }
  auto batch = broadcast_shape(std::span(a.shape()).first(size_t(a.rank() - 2)),
                               std::span(b.shape()).first(size_t(b.rank() - 2)));
  if (!batch) return make_error(fmt::format("matmul: batch {}", batch.error().message));
  timer.add_flops(2.0 * double(element_count(*batch)) * double(m) * double(n) * double(k));
  if (a.dtype() == DType::kF64) return matmul_typed<double>(a, b, *batch, m, n, k);
  if (a.dtype() == DType::kF32) return matmul_typed<float>(a, b, *batch, m, n, k);
  Tensor af = *to_dtype(a, DType::kF32), bf = *to_dtype(b, DType::kF32);
  return to_dtype(matmul_typed<float>(af, bf, *batch, m, n, k), a.dtype());
}

Result<Tensor> linear_geglu(const Tensor& x, const Tensor& w, const Tensor* bias) {
  if (!x.defined() || !w.defined()) return make_error("linear_geglu: undefined tensor");
  if (w.rank() != 2 || w.dim(0) % 2 != 0) {
    return make_error(fmt::format("linear_geglu: weight {} must have two axes and an even number of rows",
                                  dims_text(w.shape())));
  }
  const int64_t n = w.dim(0) / 2;
  const bool fused = x.dtype() == DType::kF32 && (w.dtype() == DType::kF16 || w.dtype() == DType::kBF16) &&
                     n % detail::kPanelCols == 0 &&
                     x.rank() >= 1 && x.dim(-1) == w.dim(1) &&
                     (!bias || (bias->rank() == 1 && bias->dim(0) == w.dim(0)));
  if (!fused) {
    QIRO_TRY(h, linear(x, w, bias));
    QIRO_TRY(halves, chunk(h, 2, -1));
    QIRO_TRY(gate, gelu_tanh(halves[1]));
    return mul(halves[0], gate);
  }
  detail::OpTimer timer("linear");
  timer.add_flops(2.0 * double(x.numel()) * double(w.dim(0)));
  Dims out_shape = x.shape();
  out_shape.back() = n;
  QIRO_TRY(x2, reshape(x, {-1, x.dim(-1)}));
  Tensor bias_f32;
  if (bias) {
    QIRO_TRY(bf, to_dtype(*bias, DType::kF32));
    bias_f32 = contiguous(bf);
  }
  Tensor y = detail::linear_geglu_half(contiguous(x2), w, bias ? bias_f32.data<float>() : nullptr);
  return reshape(y, out_shape);
}

Result<Tensor> linear(const Tensor& x, const Tensor& w, const Tensor* bias) {
  detail::OpTimer timer("linear");
  if (!x.defined() || !w.defined()) return make_error("linear: undefined tensor");
  if (w.rank() != 2 || x.rank() < 1 || x.dim(-1) != w.dim(1)) {
    return make_error(fmt::format("linear: input {} does not fit weight {}", dims_text(x.shape()),
                                  dims_text(w.shape())));
  }
  if (bias && (bias->rank() != 1 || bias->dim(0) != w.dim(0))) {
    return make_error(fmt::format("linear: bias {} does not fit weight {}",
                                  dims_text(bias->shape()), dims_text(w.shape())));
  }
  Dims out_shape = x.shape();
  out_shape.back() = w.dim(0);
  timer.add_flops(2.0 * double(x.numel()) * double(w.dim(0)));
  Result<Tensor> y;
  if (is_quantized(w.dtype())) {
    auto xf = to_dtype(x, DType::kF32);
    if (!xf) return xf;
    auto x2 = reshape(*xf, {-1, x.dim(-1)});
    if (!x2) return x2;
    y = detail::quantized_matmul(contiguous(*x2), w);
    if (!y) return y;
    y = to_dtype(*y, x.dtype() == DType::kF32 || !is_float(x.dtype()) ? DType::kF32 : x.dtype());
  } else if (x.dtype() == DType::kF32 && (w.dtype() == DType::kF16 || w.dtype() == DType::kBF16)) {
    auto x2 = reshape(x, {-1, x.dim(-1)});
    if (!x2) return x2;
    Tensor bias_f32;
    if (bias) {
      auto bf = to_dtype(*bias, DType::kF32);
      if (!bf) return bf;
      bias_f32 = contiguous(*bf);
    }
    y = detail::linear_half(contiguous(*x2), w, bias ? bias_f32.data<float>() : nullptr);
    if (!y) return y;
    return reshape(*y, out_shape);
  } else {
    if (x.dtype() != w.dtype()) {
      return make_error(fmt::format("linear: types differ ({} and {})", dtype_name(x.dtype()),
                                    dtype_name(w.dtype())));
    }
    auto x2 = reshape(x, {-1, x.dim(-1)});
    if (!x2) return x2;
    y = matmul(*x2, *transpose(w, 0, 1));
  }
  if (!y) return y;
  if (bias) {
    auto bb = to_dtype(*bias, y->dtype());
    if (!bb) return bb;
    y = add(*y, *bb);
    if (!y) return y;
  }
  return reshape(*y, out_shape);
}

}  // namespace qiro::tensor
