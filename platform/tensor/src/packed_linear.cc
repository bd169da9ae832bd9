// Linear layers over 16-bit weight panels: the packing, the instruction-set
// choice, the scalar tile kernel and the tile drivers of linear and GeGLU.
#include "packed_linear.h"

#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <new>
#include <vector>

#include "qiro/base/try.h"
#include "qiro/tensor/packed_weight.h"

#include "gemm.h"
#include "internal.h"
#include "thread_buffer.h"
#include "unary_ops.h"

namespace qiro::tensor {
namespace detail {
namespace {

int64_t div_up(int64_t a, int64_t b) { return (a + b - 1) / b; }

std::atomic<int> forced_isa{-1};

float widen(uint16_t h, bool bf16) { return bf16 ? bf16_to_f32(h) : f16_to_f32(h); }

// Asks the kernel to reclaim the pages wholly inside [p, p + bytes): clean
// pages of a file mapping leave the process (and are read again from the
// file if touched); nothing is lost for any kind of memory, so a failure
// (an older kernel) is ignored.
void reclaim_pages(const std::byte* p, size_t bytes) {
  const auto page = uintptr_t(sysconf(_SC_PAGESIZE));
  const uintptr_t begin = (uintptr_t(p) + page - 1) / page * page, end = (uintptr_t(p) + bytes) / page * page;
  if (end > begin) madvise(reinterpret_cast<void*>(begin), end - begin, MADV_PAGEOUT);
}

// The same chains as the vector kernels, one element at a time.
void half_panel_tile_scalar(int64_t mm, int64_t nn, const float* x, int64_t ldx, const HalfPanels& w,
                            int64_t j0, const float* bias, float* c, int64_t ldc) {
  const int64_t k = w.k;
  for (int64_t r = 0; r < mm; ++r) {
    const float* a = x + r * ldx;
    for (int64_t col = 0; col < nn; ++col) {
      const int64_t j = j0 + col;
      const uint16_t* b = w.data + (j / kPanelCols) * k * kPanelCols + j % kPanelCols;
      float acc = 0.0f;
      for (int64_t p = 0; p < k; ++p) acc = std::fma(a[p], widen(b[p * kPanelCols], w.bf16), acc);
      c[r * ldc + col] = bias ? acc + bias[col] : acc;
    }
  }
}

// Tiles for products whose operands are both packed beforehand: no tile
// packs anything, so tiles can be small enough to give every thread
// several, and a thread the machine takes away holds up little. Whole
// 12-row and 32-column panels, at most 192 × 256, cut until there are at
// least four per thread and the last round of tiles keeps nine threads in
// ten busy. The thread count only balances the work: every element is the
// same chain whatever the tiling.
struct TileGrid {
  int64_t rows, cols;  // tile height and width
  int64_t tm, tn;      // tiles down and across
};

TileGrid tile_grid(int64_t m, int64_t n, int threads) {
  const int64_t mp = div_up(m, kPanelRows), np = div_up(n, kPanelCols), t = std::max(threads, 1);
  int64_t th = std::min<int64_t>(mp, 16), tw = std::min<int64_t>(np, 8);
  auto good = [&] {
    const int64_t count = div_up(mp, th) * div_up(np, tw);
    return count >= 4 * t && count * 10 >= div_up(count, t) * t * 9;
  };
  while (!good()) {
    if (tw > 2 && (tw * kPanelCols >= th * kPanelRows || th <= 4)) {
      tw = div_up(tw, 2);
    } else if (th > 4) {
      th = div_up(th, 2);
    } else {
      break;
    }
  }
  return {th * kPanelRows, tw * kPanelCols, div_up(m, th * kPanelRows), div_up(n, tw * kPanelCols)};
}

// Calls tile(i, j, mm, nn) for each tile of an m × n output on the pool,
// for a product whose tiles read activation_bytes of rows and weight_bytes
// of panels in all. The threads at work at one time take neighbouring
// tiles, so they share one operand while each reads its own part of the
// other: the shared one comes from memory once per call, the other once
// per pass over it. The passes run over the smaller of the two, which then
// stays in the shared cache: row tiles vary fastest where the activations
// are the smaller (the threads share weight panels), column tiles where
// the weights are (the threads share rows of the activations).
template <class TileFn>
void for_each_tile(int64_t m, int64_t n, int64_t activation_bytes, int64_t weight_bytes, TileFn&& tile) {
  const TileGrid g = tile_grid(m, n, num_threads());
  const bool rows_fastest = activation_bytes <= weight_bytes;
  parallel_for(g.tm * g.tn, 1, [&](int64_t t0, int64_t t1) {
    for (int64_t t = t0; t < t1; ++t) {
      const int64_t ti = rows_fastest ? t % g.tm : t / g.tn, tj = rows_fastest ? t / g.tm : t % g.tn;
      const int64_t i = ti * g.rows, j = tj * g.cols;
      tile(i, j, std::min(g.rows, m - i), std::min(g.cols, n - j));
    }
  });
}

// y (m × n) = x · wᵀ + bias, plus the contiguous residual (m × n) when not
// null, added to each tile while it is still in cache.
Tensor linear_on_panels(const Tensor& x, const HalfPanels& w, const float* bias,
                        const float* residual = nullptr) {
  const int64_t m = x.dim(0), k = w.k, n = w.n;
  Tensor y = empty({m, n}, DType::kF32);
  if (m == 0 || n == 0) return y;
  if (k == 0) {
    float* yp = y.data<float>();
    for (int64_t i = 0; i < m; ++i) {
      for (int64_t j = 0; j < n; ++j) {
        const float v = bias ? 0.0f + bias[j] : 0.0f;
        yp[i * n + j] = residual ? v + residual[i * n + j] : v;
      }
    }
    return y;
  }
  const GemmIsa isa = packed_gemm_isa();
  const float* xp = x.data<float>();
  float* yp = y.data<float>();
  for_each_tile(m, n, m * k * 4, n * k * 2, [&](int64_t i, int64_t j, int64_t mm, int64_t nn) {
    float* c = yp + i * n + j;
    half_panel_tile(isa, mm, nn, xp + i * k, k, w, j, bias ? bias + j : nullptr, c, n);
    if (residual) {
      for (int64_t r = 0; r < mm; ++r) {
        const float* add = residual + (i + r) * n + j;
        float* row = c + r * n;
        for (int64_t col = 0; col < nn; ++col) row[col] += add[col];
      }
    }
  });
  return y;
}

// GeGLU over x · wᵀ + bias with w of 2n rows, n whole panels: each tile
// computes its columns of both halves into buffers of its own and writes
// value · gelu_tanh(gate), so the (m × 2n) product never reaches memory.
Tensor geglu_on_panels(const Tensor& x, const HalfPanels& w, const float* bias) {
  const int64_t m = x.dim(0), k = w.k, n = w.n / 2;
  Tensor y = empty({m, n}, DType::kF32);
  if (m == 0 || n == 0) return y;
  const GemmIsa isa = packed_gemm_isa();
  // The activation follows the switch gelu_tanh itself follows.
  const bool vec = vector_kernels_enabled();
  const UnaryKernel gelu = unary_kernel(UnaryOp::kGeluTanh);
  const float* xp = x.data<float>();
  float* yp = y.data<float>();
  for_each_tile(m, n, m * k * 4, 2 * n * k * 2, [&](int64_t i, int64_t j, int64_t mm, int64_t nn) {
    float* value = thread_buffer<float>(ThreadBuffer::kGegluValue, mm * nn);
    float* gate = thread_buffer<float>(ThreadBuffer::kGegluGate, mm * nn);
    const float* xi = xp + i * k;
    half_panel_tile(isa, mm, nn, xi, k, w, j, bias ? bias + j : nullptr, value, nn);
    half_panel_tile(isa, mm, nn, xi, k, w, n + j, bias ? bias + n + j : nullptr, gate, nn);
    for (int64_t r = 0; r < mm; ++r) {
      float* g = gate + r * nn;
      const float* v = value + r * nn;
      float* out = yp + (i + r) * n + j;
      apply_unary(gelu, vec, g, g, nn);
      for (int64_t c = 0; c < nn; ++c) out[c] = v[c] * g[c];
    }
  });
  return y;
}

// A plain 16-bit weight tensor packed for one call, into a buffer of the
// calling thread.
HalfPanels panels_for_call(const Tensor& w) {
  const Tensor wc = contiguous(w);
  const int64_t n = wc.dim(0), k = wc.dim(1);
  uint16_t* dst = thread_buffer<uint16_t>(ThreadBuffer::kCallPanels, half_panel_elements(n, k));
  pack_half_panels(wc.data<uint16_t>(), k, n, k, dst);
  return {dst, n, k, w.dtype() == DType::kBF16};
}

HalfPanels panels_of(const PackedWeight& w) {
  return {w.panels(), w.out_features(), w.in_features(), w.dtype() == DType::kBF16};
}

Result<Tensor> bias_as_f32(const Tensor* bias, Tensor& holder) {
  if (!bias) return Tensor();
  if (bias->dtype() == DType::kF16 || bias->dtype() == DType::kBF16) {
    // A bias is a few thousand values: widened on this thread, where
    // waking the pool for them took longer than the widening.
    const Tensor bc = contiguous(*bias);
    const int64_t n = bc.numel();
    holder = empty({n}, DType::kF32);
    const uint16_t* src = bc.data<uint16_t>();
    float* dst = holder.data<float>();
    if (bc.dtype() == DType::kF16) {
      f16_to_f32_run(reinterpret_cast<const F16*>(src), dst, n);
    } else {
      for (int64_t i = 0; i < n; ++i) dst[i] = bf16_to_f32(src[i]);
    }
    return holder;
  }
  QIRO_TRY(bf, to_dtype(*bias, DType::kF32));
  holder = contiguous(bf);
  return holder;
}

}  // namespace

int64_t half_panel_elements(int64_t n, int64_t k) { return div_up(n, kPanelCols) * kPanelCols * k; }

void pack_half_panels(const uint16_t* w, int64_t ldw, int64_t n, int64_t k, uint16_t* dst) {
  const int64_t panels = div_up(n, kPanelCols);
  parallel_for(panels, grain_for(panels, 64, 1), [&](int64_t p0, int64_t p1) {
    for (int64_t p = p0; p < p1; ++p) {
      uint16_t* d = dst + p * k * kPanelCols;
      // Row by row of w, so the reads run along memory; the writes of one
      // panel (k × 64 bytes) stay within a few pages.
      for (int64_t e = 0; e < kPanelCols; ++e) {
        const int64_t j = p * kPanelCols + e;
        if (j < n) {
          const uint16_t* src = w + j * ldw;
          for (int64_t kk = 0; kk < k; ++kk) d[kk * kPanelCols + e] = src[kk];
        } else {
          for (int64_t kk = 0; kk < k; ++kk) d[kk * kPanelCols + e] = 0;
        }
      }
    }
  });
}

void unpack_half_panels(const HalfPanels& p, uint16_t* w) {
  for (int64_t j = 0; j < p.n; ++j) {
    const uint16_t* src = p.data + (j / kPanelCols) * p.k * kPanelCols + j % kPanelCols;
    for (int64_t kk = 0; kk < p.k; ++kk) w[j * p.k + kk] = src[kk * kPanelCols];
  }
}

bool gemm_isa_supported(GemmIsa isa) {
  switch (isa) {
    case GemmIsa::kScalar: return true;
    case GemmIsa::kAvx2: return cpu_features().avx2 && cpu_features().fma && cpu_features().f16c;
    case GemmIsa::kAvx512:
#if defined(__x86_64__)
      __builtin_cpu_init();
      return __builtin_cpu_supports("avx512f") != 0;
#else
      return false;
#endif
  }
  return false;
}

GemmIsa packed_gemm_isa() {
  const int forced = forced_isa.load(std::memory_order_relaxed);
  if (forced >= 0) return GemmIsa(forced);
  if (!vector_kernels_enabled()) return GemmIsa::kScalar;
  if (gemm_avx512_enabled()) return GemmIsa::kAvx512;
  return gemm_isa_supported(GemmIsa::kAvx2) ? GemmIsa::kAvx2 : GemmIsa::kScalar;
}

void force_packed_gemm_isa(std::optional<GemmIsa> isa) {
  forced_isa.store(isa ? int(*isa) : -1, std::memory_order_relaxed);
}

void half_panel_tile(GemmIsa isa, int64_t mm, int64_t nn, const float* x, int64_t ldx,
                     const HalfPanels& w, int64_t j0, const float* bias, float* c, int64_t ldc) {
  if (mm <= 0 || nn <= 0) return;
  switch (isa) {
    case GemmIsa::kAvx512: half_panel_tile_avx512(mm, nn, x, ldx, w, j0, bias, c, ldc); return;
    case GemmIsa::kAvx2: half_panel_tile_avx2(mm, nn, x, ldx, w, j0, bias, c, ldc); return;
    case GemmIsa::kScalar: half_panel_tile_scalar(mm, nn, x, ldx, w, j0, bias, c, ldc); return;
  }
}

// x (m × k) f32 times a 16-bit w (n × k), both contiguous.
Tensor linear_half(const Tensor& x, const Tensor& w, const float* bias) {
  if (packed_gemm_isa() != GemmIsa::kAvx2) return linear_on_panels(x, panels_for_call(w), bias);
  // The f32 product widens w while it packs its panels, which it does
  // anyway, once for every 1024 rows of x and shared by the threads: no
  // copy of the whole weight per call (a weight read in place from its
  // file). Each element is the same chain as on the panels, the bias
  // added once it is done.
  const Tensor wc = contiguous(w);
  const int64_t m = x.dim(0), k = x.dim(1), n = wc.dim(0);
  Tensor y = empty({m, n}, DType::kF32);
  if (m == 0 || n == 0) return y;
  float* yp = y.data<float>();
  sgemm_avx2_half(false, true, m, n, k, 1.0f, x.data<float>(), k, wc.data<uint16_t>(), w.dtype() == DType::kBF16,
                  k, 0.0f, yp, n);
  if (bias) {
    parallel_for(m, grain_for(m), [&](int64_t r0, int64_t r1) {
      for (int64_t r = r0; r < r1; ++r) {
        float* row = yp + r * n;
        for (int64_t j = 0; j < n; ++j) row[j] += bias[j];
      }
    });
  }
  return y;
}

Tensor linear_geglu_half(const Tensor& x, const Tensor& w, const float* bias) {
  return geglu_on_panels(x, panels_for_call(w), bias);
}

}  // namespace detail

Result<PackedWeight> PackedWeight::pack(const Tensor& w) {
  if (!w.defined()) return make_error("pack weight: undefined tensor");
  if (w.rank() != 2 || (w.dtype() != DType::kF16 && w.dtype() != DType::kBF16)) {
    return make_error(fmt::format("pack weight: {} {} is not a 16-bit matrix", dtype_name(w.dtype()),
                                  dims_text(w.shape())));
  }
  const Tensor wc = contiguous(w);
  const int64_t n = wc.dim(0), k = wc.dim(1);
  PackedWeight p;
  p.storage_ = Storage::allocate(size_t(std::max<int64_t>(detail::half_panel_elements(n, k), 1)) * 2);
  p.dtype_ = w.dtype();
  p.out_ = n;
  p.in_ = k;
  detail::pack_half_panels(wc.data<uint16_t>(), k, n, k, reinterpret_cast<uint16_t*>(p.storage_->data()));
  if (!wc.storage()->owned()) detail::reclaim_pages(wc.raw(), size_t(wc.nbytes()));
  return p;
}

Tensor PackedWeight::unpack() const {
  Tensor w = empty({out_, in_}, dtype_);
  if (defined()) detail::unpack_half_panels(detail::panels_of(*this), w.data<uint16_t>());
  return w;
}

namespace {

// The output shape of x · wᵀ (+ bias), or why they do not fit.
Result<Dims> linear_shape(const Tensor& x, const PackedWeight& w, const Tensor* bias) {
  if (!x.defined() || !w.defined()) return make_error("linear: undefined tensor");
  if (x.rank() < 1 || x.dim(-1) != w.in_features()) {
    return make_error(fmt::format("linear: input {} does not fit weight [{}, {}]", dims_text(x.shape()),
                                  w.out_features(), w.in_features()));
  }
  if (bias && (bias->rank() != 1 || bias->dim(0) != w.out_features())) {
    return make_error(fmt::format("linear: bias {} does not fit weight [{}, {}]",
                                  dims_text(bias->shape()), w.out_features(), w.in_features()));
  }
  Dims out_shape = x.shape();
  out_shape.back() = w.out_features();
  return out_shape;
}

Result<Tensor> linear_f32(const Tensor& x, const PackedWeight& w, const Tensor* bias, const Tensor* residual,
                          const Dims& out_shape) {
  detail::OpTimer timer("linear");
  timer.add_flops(2.0 * double(x.numel()) * double(w.out_features()));
  QIRO_TRY(x2, reshape(x, {-1, x.dim(-1)}));
  Tensor holder;
  QIRO_TRY(b, detail::bias_as_f32(bias, holder));
  const Tensor r = residual ? contiguous(*residual) : Tensor();
  Tensor y = detail::linear_on_panels(contiguous(x2), detail::panels_of(w),
                                      b.defined() ? b.data<float>() : nullptr,
                                      residual ? r.data<float>() : nullptr);
  return reshape(y, out_shape);
}

}  // namespace

Result<Tensor> linear(const Tensor& x, const PackedWeight& w, const Tensor* bias) {
  QIRO_TRY(out_shape, linear_shape(x, w, bias));
  if (x.dtype() != DType::kF32) return linear(x, w.unpack(), bias);
  return linear_f32(x, w, bias, nullptr, out_shape);
}

Result<Tensor> linear_residual(const Tensor& x, const PackedWeight& w, const Tensor* bias,
                               const Tensor& residual) {
  QIRO_TRY(out_shape, linear_shape(x, w, bias));
  if (!residual.defined() || residual.shape() != out_shape) {
    return make_error(fmt::format("linear: residual {} does not fit the output {}",
                                  residual.defined() ? dims_text(residual.shape()) : "(undefined)",
                                  dims_text(out_shape)));
  }
  if (x.dtype() != DType::kF32 || residual.dtype() != DType::kF32) {
    QIRO_TRY(y, linear(x, w, bias));
    return add(y, residual);
  }
  return linear_f32(x, w, bias, &residual, out_shape);
}

Result<Tensor> linear_geglu(const Tensor& x, const PackedWeight& w, const Tensor* bias) {
  if (!x.defined() || !w.defined()) return make_error("linear_geglu: undefined tensor");
  if (w.out_features() % 2 != 0) {
    return make_error(fmt::format("linear_geglu: weight [{}, {}] must have an even number of rows",
                                  w.out_features(), w.in_features()));
  }
  const int64_t n = w.out_features() / 2;
  const bool fused = x.dtype() == DType::kF32 && n % detail::kPanelCols == 0 && x.rank() >= 1 &&
                     x.dim(-1) == w.in_features() &&
                     (!bias || (bias->rank() == 1 && bias->dim(0) == w.out_features()));
  if (!fused) {
    if (x.dtype() != DType::kF32) return linear_geglu(x, w.unpack(), bias);
    QIRO_TRY(h, linear(x, w, bias));
    QIRO_TRY(halves, chunk(h, 2, -1));
    QIRO_TRY(gate, gelu_tanh(halves[1]));
    return mul(halves[0], gate);
  }
  detail::OpTimer timer("linear");
  timer.add_flops(2.0 * double(x.numel()) * double(w.out_features()));
  Dims out_shape = x.shape();
  out_shape.back() = n;
  QIRO_TRY(x2, reshape(x, {-1, x.dim(-1)}));
  Tensor holder;
  QIRO_TRY(b, detail::bias_as_f32(bias, holder));
  Tensor y = detail::geglu_on_panels(contiguous(x2), detail::panels_of(w),
                                     b.defined() ? b.data<float>() : nullptr);
  return reshape(y, out_shape);
}

}  // namespace qiro::tensor
