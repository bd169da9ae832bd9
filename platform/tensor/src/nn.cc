// Convolution, normalisations, embedding and rotary embeddings.
#include <algorithm>
#include <vector>

#include "gemm.h"
#include "internal.h"
#include "quant_internal.h"
#include "unary_ops.h"
#include "vec_math.h"

namespace qiro::tensor {
namespace {

using detail::BF16;
using detail::F16;

// The float form of a tensor for kernels that compute in f32: contiguous f32.
Tensor as_f32(const Tensor& t) { return contiguous(*to_dtype(t, DType::kF32)); }

// Output pixels per convolution task: as many as leave at least 16 tasks,
// from 2048 down to 256 (larger tiles repack the weights less often).
// Depends only on the shape.
int64_t conv_tile(int64_t pixels, int64_t images_and_groups) {
  int64_t t = 2048;
  while (t > 256 && (pixels + t - 1) / t * images_and_groups < 16) t /= 2;
  return t;
}

// Floats of im2col columns a convolution of one group fills at a time.
constexpr int64_t kIm2colFloats = int64_t(8) << 20;

// Fills cols (C·kh·kw × count) with the input patches of output pixels
// p0 … p0+count-1 of one image (channels c0 … c0+C-1).
void im2col(const float* x, int64_t C, int64_t H, int64_t W, int64_t kh, int64_t kw,
            const Conv2dParams& p, int64_t OW, int64_t p0, int64_t count, float* cols) {
  for (int64_t c = 0; c < C; ++c) {
    const float* xc = x + c * H * W;
    for (int64_t ki = 0; ki < kh; ++ki) {
      for (int64_t kj = 0; kj < kw; ++kj) {
        float* row = cols + ((c * kh + ki) * kw + kj) * count;
        int64_t oy = p0 / OW, ox = p0 % OW;
        for (int64_t q = 0; q < count; ++q) {
          int64_t iy = oy * p.stride - p.padding + ki * p.dilation;
          int64_t ix = ox * p.stride - p.padding + kj * p.dilation;
          row[q] = (iy >= 0 && iy < H && ix >= 0 && ix < W) ? xc[iy * W + ix] : 0.0f;
          if (++ox == OW) {
            ox = 0;
            ++oy;
          }
        }
      }
    }
  }
}

// Sums of d = x[i] − shift and of d² over n floats. Eight float lanes
// accumulate blocks of 1024 values and each block's totals are added in
// f64, in index order: fast, accurate, and the same on any thread count.
struct Sums {
  double d = 0;
  double d2 = 0;
};

Sums block_sums(const float* x, int64_t n, float shift, bool squares) {
  Sums total;
  const bool vec = vector_kernels_enabled();
  for (int64_t b = 0; b < n; b += 1024) {
    int64_t e = std::min(n, b + 1024);
    int64_t i = b;
    float part = 0, part2 = 0;
    if (vec) {
      __m256 acc = _mm256_setzero_ps(), acc2 = _mm256_setzero_ps(), sh = _mm256_set1_ps(shift);
      for (; i + 8 <= e; i += 8) {
        __m256 d = _mm256_sub_ps(_mm256_loadu_ps(x + i), sh);
        acc = _mm256_add_ps(acc, d);
        if (squares) acc2 = _mm256_fmadd_ps(d, d, acc2);
      }
      part = detail::hsum(acc);
      part2 = detail::hsum(acc2);
    }
    for (; i < e; ++i) {
      float d = x[i] - shift;
      part += d;
      if (squares) part2 += d * d;
    }
    total.d += part;
    total.d2 += part2;
  }
  return total;
}

// Mean and (biased) variance of n floats, in two passes. The first sums
// the values less the first one, so a constant row has a mean of exactly
// its value (summing the raw values in float lanes would round a row of
// 1000.1 away from it). The second sums (x − m) and (x − m)² around the
// mean m rounded to float and removes the remaining offset:
// var = (Σd² − (Σd)²/n) / n, never below 0.
struct Moments {
  double mean;
  double var;
};

Moments moments(const float* x, int64_t n) {
  if (n == 0) return {0, 0};
  double mean = double(x[0]) + block_sums(x, n, x[0], false).d / double(n);
  float mf = float(mean);
  Sums c = block_sums(x, n, mf, true);
  double var = (c.d2 - c.d * c.d / double(n)) / double(n);
  return {double(mf) + c.d / double(n), std::max(var, 0.0)};
}

}  // namespace

Result<Tensor> conv2d(const Tensor& x0, const Tensor& w0, const Tensor* bias, Conv2dParams p) {
  if (x0.rank() != 4 || w0.rank() != 4) {
    return make_error(fmt::format("conv2d: input {} and weight {} must have four axes",
                                  dims_text(x0.shape()), dims_text(w0.shape())));
  }
  const bool half_w = x0.dtype() == DType::kF32 &&
                      (w0.dtype() == DType::kF16 || w0.dtype() == DType::kBF16);
  if (!is_float(x0.dtype()) || (x0.dtype() != w0.dtype() && !half_w)) {
    return make_error("conv2d: input and weight must share one float type");
  }
  if (p.stride < 1 || p.padding < 0 || p.dilation < 1 || p.groups < 1) {
    return make_error("conv2d: bad stride, padding, dilation or groups");
  }
  int64_t N = x0.dim(0), C = x0.dim(1), H = x0.dim(2), W = x0.dim(3);
  int64_t O = w0.dim(0), Cg = w0.dim(1), kh = w0.dim(2), kw = w0.dim(3);
  if (C % p.groups != 0 || O % p.groups != 0 || Cg != C / p.groups) {
    return make_error(fmt::format("conv2d: weight {} does not fit input {} with {} groups",
                                  dims_text(w0.shape()), dims_text(x0.shape()), p.groups));
  }
  if (bias && (bias->rank() != 1 || bias->dim(0) != O)) {
    return make_error(fmt::format("conv2d: bias {} does not fit {} output channels",
                                  dims_text(bias->shape()), O));
  }
  int64_t OH = (H + 2 * p.padding - p.dilation * (kh - 1) - 1) / p.stride + 1;
  int64_t OW = (W + 2 * p.padding - p.dilation * (kw - 1) - 1) / p.stride + 1;
  if (OH < 1 || OW < 1) return make_error("conv2d: kernel larger than padded input");
  // Winograd pays for its transforms once there are a few dozen 4×4 tiles.
  const bool winograd = kh == 3 && kw == 3 && p.stride == 1 && p.dilation == 1 && p.groups == 1 &&
                        N * ((OH + 3) / 4) * ((OW + 3) / 4) >= 32;
  detail::OpTimer timer(winograd ? "conv2d 3x3 (Winograd)"
                        : kh == 1 && kw == 1 ? "conv2d 1x1" : "conv2d other");
  timer.add_flops(2.0 * double(N) * double(O) * double(OH * OW) * double(Cg * kh * kw));
  Tensor x = as_f32(x0);
  Tensor out = empty({N, O, OH, OW}, DType::kF32);
  int64_t P = OH * OW;
  int64_t G = p.groups, Og = O / G, Kd = Cg * kh * kw;
  bool direct = kh == 1 && kw == 1 && p.stride == 1 && p.padding == 0;
  const int64_t tile_px = conv_tile(P, N * G);
  int64_t tiles = (P + tile_px - 1) / tile_px;
  const float* xp = x.data<float>();
  float* op = out.data<float>();
  Tensor bias_f32 = bias ? as_f32(*bias) : Tensor();
  const float* bias_values = bias ? bias_f32.data<float>() : nullptr;
  // Winograd reads 16-bit filters as they are stored.
  if (winograd) {
    Tensor wc = contiguous(w0);
    detail::FilterSource src;
    if (wc.dtype() == DType::kF16 || wc.dtype() == DType::kBF16) {
      src.half = wc.data<uint16_t>();
      src.bf16 = wc.dtype() == DType::kBF16;
    } else {
      wc = as_f32(wc);
      src.f32 = wc.data<float>();
    }
    detail::conv3x3_winograd(xp, N, C, H, W, src, O, bias_values, p.padding, op);
    return to_dtype(out, x0.dtype());
  }
  Tensor w = as_f32(w0);
  const float* wp = w.data<float>();
  if (G == 1) {
    // One product per image (per piece of im2col columns) on the pool: the
    // threads share the packed weight, where tasks of their own would each
    // read all of it, and a small map (the UNet's 16×16 level) would keep
    // only two threads busy. The product's cut depends on the shape only.
    const int64_t piece = direct ? P : std::clamp<int64_t>(kIm2colFloats / Kd, 256, P);
    std::vector<float> cols(direct ? 0 : size_t(Kd * piece));
    for (int64_t n = 0; n < N; ++n) {
      const float* xin = xp + n * C * H * W;
      float* dst = op + n * O * P;
      for (int64_t p0 = 0; p0 < P; p0 += piece) {
        const int64_t cnt = std::min(piece, P - p0);
        if (direct) {
          detail::sgemm(false, false, O, cnt, C, 1.0f, wp, Kd, xin + p0, H * W, 0.0f, dst + p0, P);
          continue;
        }
        parallel_for(C, grain_for(C, 1), [&](int64_t c0, int64_t c1) {
          im2col(xin + c0 * H * W, c1 - c0, H, W, kh, kw, p, OW, p0, cnt, cols.data() + c0 * kh * kw * cnt);
        });
        detail::sgemm(false, false, O, cnt, Kd, 1.0f, wp, Kd, cols.data(), cnt, 0.0f, dst + p0, P);
      }
    }
    if (bias_values) {
      parallel_for(N * O, grain_for(N * O, P), [&](int64_t r0, int64_t r1) {
        for (int64_t r = r0; r < r1; ++r) {
          const float bo = bias_values[r % O];
          float* row = op + r * P;
          for (int64_t q = 0; q < P; ++q) row[q] += bo;
        }
      });
    }
    return to_dtype(out, x0.dtype());
  }
  parallel_for(N * G * tiles, 1, [&](int64_t t0, int64_t t1) {
    std::vector<float> cols;
    for (int64_t t = t0; t < t1; ++t) {
      int64_t n = t / (G * tiles), g = (t / tiles) % G, tile = t % tiles;
      int64_t p0 = tile * tile_px, cnt = std::min(tile_px, P - p0);
      const float* xin = xp + (n * C + g * Cg) * H * W;
      float* dst = op + (n * O + g * Og) * P + p0;
      const float* wg = wp + g * Og * Kd;
      if (direct) {
        detail::sgemm_serial(false, false, Og, cnt, Cg, 1.0f, wg, Kd, xin + p0, H * W, 0.0f, dst, P);
      } else {
        cols.resize(size_t(Kd * cnt));
        im2col(xin, Cg, H, W, kh, kw, p, OW, p0, cnt, cols.data());
        detail::sgemm_serial(false, false, Og, cnt, Kd, 1.0f, wg, Kd, cols.data(), cnt, 0.0f, dst, P);
      }
      if (bias_values) {
        for (int64_t o = 0; o < Og; ++o) {
          float bo = bias_values[g * Og + o];
          float* row = dst + o * P;
          for (int64_t q = 0; q < cnt; ++q) row[q] += bo;
        }
      }
    }
  });
  return to_dtype(out, x0.dtype());
}

namespace {

// Values normalised (and activated) at a time: a channel of a large map
// is megabytes, so the activation reads what the normalisation just wrote
// from L1 instead of memory.
constexpr int64_t kNormPiece = 2048;

Result<Tensor> group_norm_impl(const char* name, const Tensor& x0, int64_t groups, const Tensor& weight,
                               const Tensor& bias, double eps, bool silu) {
  detail::OpTimer timer(name);
  if (x0.rank() < 2 || !is_float(x0.dtype())) {
    return make_error(fmt::format("{}: input must be (N, C, …) of a float type", name));
  }
  int64_t N = x0.dim(0), C = x0.dim(1);
  if (groups < 1 || C % groups != 0) {
    return make_error(fmt::format("{}: {} channels do not split into {} groups", name, C, groups));
  }
  if (weight.numel() != C || bias.numel() != C) {
    return make_error(fmt::format("{}: weight and bias must have {} values", name, C));
  }
  Tensor x = as_f32(x0);
  std::vector<float> wv = weight.to_vector<float>(), bv = bias.to_vector<float>();
  int64_t S = x.numel() / std::max<int64_t>(N * C, 1);
  int64_t cg = C / groups;
  Tensor out = empty(x.shape(), DType::kF32);
  const float* xp = x.data<float>();
  float* op = out.data<float>();
  const detail::UnaryKernel act = detail::unary_kernel(UnaryOp::kSilu);
  const bool vec = vector_kernels_enabled();
  parallel_for(N * groups, 1, [&](int64_t t0, int64_t t1) {
    for (int64_t t = t0; t < t1; ++t) {
      int64_t n = t / groups, g = t % groups;
      const float* a = xp + (n * C + g * cg) * S;
      float* o = op + (n * C + g * cg) * S;
      Moments mo = moments(a, cg * S);
      float inv = float(1.0 / std::sqrt(mo.var + eps));
      float mf = float(mo.mean), mres = float(mo.mean - double(mf));
      for (int64_t c = 0; c < cg; ++c) {
        float scale = inv * wv[size_t(g * cg + c)];
        float shift = bv[size_t(g * cg + c)];
        const float* ac = a + c * S;
        float* oc = o + c * S;
        for (int64_t i0 = 0; i0 < S; i0 += kNormPiece) {
          const int64_t i1 = std::min(S, i0 + kNormPiece);
          // Centred before scaling: x·scale + (b − mean·scale) would cancel
          // two large products when the values sit far from 0.
          for (int64_t i = i0; i < i1; ++i) oc[i] = ((ac[i] - mf) - mres) * scale + shift;
          if (silu) detail::apply_unary(act, vec, oc + i0, oc + i0, i1 - i0);
        }
      }
    }
  });
  return to_dtype(out, x0.dtype());
}

}  // namespace

Result<Tensor> group_norm(const Tensor& x, int64_t groups, const Tensor& weight, const Tensor& bias,
                          double eps) {
  return group_norm_impl("group_norm", x, groups, weight, bias, eps, false);
}

Result<Tensor> group_norm_silu(const Tensor& x, int64_t groups, const Tensor& weight,
                               const Tensor& bias, double eps) {
  return group_norm_impl("group_norm_silu", x, groups, weight, bias, eps, true);
}

namespace {

// Normalises each row of the last axis: layer norm (with the mean removed)
// or RMS norm.
Result<Tensor> row_norm(const char* name, const Tensor& x0, const Tensor* weight,
                        const Tensor* bias, double eps, bool remove_mean) {
  detail::OpTimer timer("layer_norm");
  if (x0.rank() < 1 || !is_float(x0.dtype())) return detail::type_error(name, x0.dtype());
  int64_t D = x0.dim(-1);
  if ((weight && weight->numel() != D) || (bias && bias->numel() != D)) {
    return make_error(fmt::format("{}: weight and bias must have {} values", name, D));
  }
  Tensor x = as_f32(x0);
  std::vector<float> wv = weight ? weight->to_vector<float>() : std::vector<float>();
  std::vector<float> bv = bias ? bias->to_vector<float>() : std::vector<float>();
  Tensor out = empty(x.shape(), DType::kF32);
  int64_t rows = D ? x.numel() / D : 0;
  const float* xp = x.data<float>();
  float* op = out.data<float>();
  parallel_for(rows, detail::row_grain(D), [&](int64_t r0, int64_t r1) {
    for (int64_t r = r0; r < r1; ++r) {
      const float* a = xp + r * D;
      float* o = op + r * D;
      const auto [mf, mres, inv] = detail::row_norm_terms(a, D, remove_mean, eps);
      for (int64_t i = 0; i < D; ++i) {
        float y = ((a[i] - mf) - mres) * inv;
        if (!wv.empty()) y *= wv[size_t(i)];
        if (!bv.empty()) y += bv[size_t(i)];
        o[i] = y;
      }
    }
  });
  return to_dtype(out, x0.dtype());
}

}  // namespace

namespace detail {

RowNormTerms row_norm_terms(const float* a, int64_t D, bool remove_mean, double eps) {
  Moments mo = remove_mean ? moments(a, D) : Moments{0.0, block_sums(a, D, 0.0f, true).d2 / double(D)};
  float inv = float(1.0 / std::sqrt(mo.var + eps));
  // The mean as a float and the rest of it: far from 0 the float alone
  // would be off by up to half a unit of the values, a visible shift
  // of every output when the row's spread is small.
  float mf = float(mo.mean), mres = float(mo.mean - double(mf));
  return {mf, mres, inv};
}

Result<Tensor> row_norm_op(const Tensor& x, const Tensor* weight, bool remove_mean, double eps) {
  return row_norm(remove_mean ? "layer_norm" : "rms_norm", x, weight, nullptr, eps, remove_mean);
}

}  // namespace detail

Result<Tensor> layer_norm(const Tensor& x, const Tensor* weight, const Tensor* bias, double eps) {
  return row_norm("layer_norm", x, weight, bias, eps, true);
}

Result<Tensor> rms_norm(const Tensor& x, const Tensor& weight, double eps) {
  return row_norm("rms_norm", x, &weight, nullptr, eps, false);
}

Result<Tensor> embedding(const Tensor& ids, const Tensor& table) {
  if (!is_integer(ids.dtype())) return make_error("embedding: ids must be u8, u32 or i64");
  if (table.rank() != 2) {
    return make_error(fmt::format("embedding: table {} must have two axes", dims_text(table.shape())));
  }
  auto idx = ids.to_vector<int64_t>();
  int64_t V = table.dim(0), D = table.dim(1);
  for (int64_t i : idx) {
    if (i < 0 || i >= V) {
      return make_error(fmt::format("embedding: id {} out of range for {} rows", i, V));
    }
  }
  Dims shape = ids.shape();
  shape.push_back(D);
  if (is_quantized(table.dtype())) {
    Tensor out = empty(shape, DType::kF32);
    float* op = out.data<float>();
    int64_t row_bytes = storage_bytes(table.dtype(), D);
    const std::byte* base = table.raw();
    for (size_t r = 0; r < idx.size(); ++r) {
      detail::dequantize_row(table.dtype(), base + idx[r] * row_bytes, op + int64_t(r) * D, D);
    }
    return out;
  }
  auto flat_ids = from_vector<int64_t>(std::span<const int64_t>(idx), {int64_t(idx.size())});
  auto rows = index_select(table, *flat_ids, 0);
  if (!rows) return rows;
  return reshape(*rows, shape);
}

namespace {

Result<Tensor> rope(const char* name, const Tensor& x0, const Tensor& cos0, const Tensor& sin0,
                    bool interleaved) {
  if (x0.rank() != 4 || !is_float(x0.dtype())) {
    return make_error(fmt::format("{}: input {} must be (B, H, T, D) of a float type", name,
                                  dims_text(x0.shape())));
  }
  int64_t B = x0.dim(0), Hh = x0.dim(1), T = x0.dim(2), D = x0.dim(3);
  if (D % 2 != 0) return make_error(fmt::format("{}: head size {} is odd", name, D));
  Dims want = {T, D / 2};
  if (cos0.shape() != want || sin0.shape() != want) {
    return make_error(fmt::format("{}: cos and sin must be {}, got {} and {}", name, dims_text(want),
                                  dims_text(cos0.shape()), dims_text(sin0.shape())));
  }
  Tensor x = as_f32(x0), c = as_f32(cos0), s = as_f32(sin0);
  Tensor out = empty(x.shape(), DType::kF32);
  const float* xp = x.data<float>();
  const float* cp = c.data<float>();
  const float* sp = s.data<float>();
  float* op = out.data<float>();
  int64_t half = D / 2;
  parallel_for(B * Hh * T, detail::row_grain(D), [&](int64_t r0, int64_t r1) {
    for (int64_t r = r0; r < r1; ++r) {
      int64_t t = r % T;
      const float* a = xp + r * D;
      float* o = op + r * D;
      const float* cr = cp + t * half;
      const float* sr = sp + t * half;
      for (int64_t i = 0; i < half; ++i) {
        int64_t i0 = interleaved ? 2 * i : i, i1 = interleaved ? 2 * i + 1 : i + half;
        float x0v = a[i0], x1v = a[i1];
        o[i0] = x0v * cr[i] - x1v * sr[i];
        o[i1] = x0v * sr[i] + x1v * cr[i];
      }
    }
  });
  return to_dtype(out, x0.dtype());
}

}  // namespace

Result<Tensor> rope_interleaved(const Tensor& x, const Tensor& cos, const Tensor& sin) {
  return rope("rope_interleaved", x, cos, sin, true);
}

Result<Tensor> rope_halves(const Tensor& x, const Tensor& cos, const Tensor& sin) {
  return rope("rope_halves", x, cos, sin, false);
}

}  // namespace qiro::tensor
