// Matrix products. f32 products on the pool run our own AVX2 kernel where
// the processor has AVX2 but not AVX-512 (gemm_f32_avx2.cc); elsewhere they
// run on OpenBLAS, single-threaded inside each piece of our tiles; the tile
// grid depends only on the shapes, and the pieces are cut where they keep
// every bit the whole tile gives.
#include <cblas.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <utility>
#include <vector>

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
// row limits allow, a multiple of 8 of them. Products of too few rows for
// 16 tiles (the text encoders' 77 and 256) cut their columns finer, down
// to widths of 64, so every thread has whole calls of all their rows
// rather than a few rows each. Depends only on the shape, and
// fixes every bit of the result: OpenBLAS does not give an element the same
// bits wherever the call it falls in starts and ends (see below).
struct TileGrid {
  int64_t rows, cols;  // tile height and width
  int64_t tm, tn;      // tiles down and across
};

int64_t div_up(int64_t a, int64_t b) { return (a + b - 1) / b; }

constexpr int64_t kMinCols = 64;  // narrowest column tile a few-row product is cut into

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
  if (tm * tn < 16) tn = std::max(tn, std::min(div_up(16, tm), n / kMinCols));
  int64_t rows = div_up(div_up(m, tm), 8) * 8, cols = div_up(div_up(n, tn), 16) * 16;
  return {rows, cols, div_up(m, rows), div_up(n, cols)};
}

// OpenBLAS's AVX2 kernels (0.3.21, Haswell and Zen) sum the first and the
// last 8 columns of a call, in every other group of 6 rows, in another
// order than the columns between (two sums over alternate k, added at the
// end), and take rows in groups of 12. Measured
// over every transposition and thousands of shapes, two cuts of a call
// leave every element's bits as they were: rows at multiples of 12 from its
// first row, and, in a call of at most 7 rows, columns at multiples of 8
// from its first column. Any other cut changes some (rows at multiples of
// 4, 6 or 8; columns at any multiple once the call has 8 rows). The pool
// takes each tile in such pieces, as many as balance the threads, so a slow
// core holds up a small piece rather than a large tile, and products of few
// rows reach every thread.
constexpr int64_t kRowCut = 12, kColCut = 8, kColCutRows = 7;

// A check of those cuts against the library actually loaded (a kernel of
// another build could sum in other orders): a few small products, whole and
// cut, in every transposition. Without it each tile stays one call.
bool library_cuts_keep_bits() {
  constexpr int64_t m = 3 * kRowCut, n = 5 * kColCut, k = 64, few = 5;
  std::vector<float> a(size_t(m * k)), b(size_t(k * n)), whole(size_t(m * n)), cut(size_t(m * n));
  uint32_t x = 12345;
  auto next = [&x] {
    x = x * 1664525u + 1013904223u;
    return float(int32_t(x >> 8) - (1 << 23)) / float(1 << 22);
  };
  for (float& v : a) v = next();
  for (float& v : b) v = next();
  auto call = [&](bool ta, bool tb, int64_t i, int64_t mm, int64_t j, int64_t nn, float* c) {
    const int64_t lda = ta ? m : k, ldb = tb ? k : n;
    cblas_sgemm(CblasRowMajor, ta ? CblasTrans : CblasNoTrans, tb ? CblasTrans : CblasNoTrans, blasint(mm),
                blasint(nn), blasint(k), 1.0f, ta ? a.data() + i : a.data() + i * lda, blasint(lda),
                tb ? b.data() + j * ldb : b.data() + j, blasint(ldb), 0.0f, c + i * n + j, blasint(n));
  };
  for (int t = 0; t < 4; ++t) {
    const bool ta = t & 1, tb = t & 2;
    call(ta, tb, 0, m, 0, n, whole.data());
    call(ta, tb, 0, kRowCut, 0, n, cut.data());
    call(ta, tb, kRowCut, m - kRowCut, 0, n, cut.data());
    if (std::memcmp(whole.data(), cut.data(), whole.size() * sizeof(float)) != 0) return false;
    call(ta, tb, 0, few, 0, n, whole.data());
    call(ta, tb, 0, few, 0, kColCut, cut.data());
    call(ta, tb, 0, few, kColCut, 2 * kColCut, cut.data());
    call(ta, tb, 0, few, 3 * kColCut, n - 3 * kColCut, cut.data());
    if (std::memcmp(whole.data(), cut.data(), size_t(few * n) * sizeof(float)) != 0) return false;
  }
  return true;
}

// The pieces each tile is taken in: `count` of them, cut along rows, or
// along columns where the tiles have at most kColCutRows rows.
struct Pieces {
  int64_t count = 1;
  bool along_columns = false;
};

// Piece `q` of `count` of [0, len), its ends at multiples of `unit`
// (possibly empty).
std::pair<int64_t, int64_t> piece_range(int64_t len, int64_t count, int64_t q, int64_t unit) {
  auto at = [&](int64_t p) { return p == count ? len : (p * len / count) / unit * unit; };
  return {at(q), at(q + 1)};
}

// As many row pieces per tile as finish soonest on `threads` threads: a call
// costs about as much as 10 more rows (the packing of its B panel; 12-row
// pieces run at 55% of a whole tile's speed, 96-row ones at 90%), and the
// last piece may land on a core that runs at half speed. Products of at
// most 7 rows (products with a vector, bound by reading B) are cut along
// columns into pieces of at least 64, about four per thread.
Pieces pieces_for(const TileGrid& g, int64_t m, int threads) {
  const int64_t tiles = g.tm * g.tn, t = std::max(threads, 1);
  if (t == 1 || !sgemm_cuts_keep_bits()) return {};
  if (m <= kColCutRows) {
    const int64_t most = std::max<int64_t>(g.cols / 64, 1);
    return {std::clamp<int64_t>(div_up(4 * t, tiles), 1, most), true};
  }
  const int64_t most = div_up(g.rows, kRowCut);
  int64_t best = 1;
  double best_time = 0;
  for (int64_t p = 1; p <= most; ++p) {
    double work = 0, longest = 0;
    for (int64_t q = 0; q < p; ++q) {
      auto [r0, r1] = piece_range(g.rows, p, q, kRowCut);
      if (r1 == r0) continue;
      const double cost = double(r1 - r0) + 10.0;
      work += cost;
      longest = std::max(longest, cost);
    }
    const double time = std::max(work * double(tiles) / double(t), longest) + longest / 2;
    if (p == 1 || time < best_time) {
      best = p;
      best_time = time;
    }
  }
  return {best, false};
}

}  // namespace

bool sgemm_cuts_keep_bits() {
  if (gemm_avx512_enabled()) return true;  // one chain per element: cut anywhere
  static const bool keep = [] {
    pin_openblas();
    return library_cuts_keep_bits();
  }();
  return keep;
}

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
  if (gemm_avx2_enabled()) {
    sgemm_avx2(ta, tb, m, n, k, alpha, a, lda, b, ldb, beta, c, ldc);
    return;
  }
  pin_openblas();
  if (m == 0 || n == 0) return;
  const TileGrid g = tile_grid(m, n);
  const Pieces cut = pieces_for(g, m, num_threads());
  // Pieces of all column tiles of one row piece are neighbours, as whole
  // tiles were: the threads at work share its rows of A.
  parallel_for(g.tm * cut.count * g.tn, 1, [&](int64_t t0, int64_t t1) {
    for (int64_t t = t0; t < t1; ++t) {
      const int64_t tj = t % g.tn, q = t / g.tn % cut.count, ti = t / g.tn / cut.count;
      int64_t i = ti * g.rows, j = tj * g.cols;
      int64_t mm = std::min(g.rows, m - i), nn = std::min(g.cols, n - j);
      if (cut.along_columns) {
        auto [c0, c1] = piece_range(nn, cut.count, q, kColCut);
        j += c0;
        nn = c1 - c0;
      } else {
        auto [r0, r1] = piece_range(mm, cut.count, q, kRowCut);
        i += r0;
        mm = r1 - r0;
      }
      if (mm == 0 || nn == 0) continue;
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
