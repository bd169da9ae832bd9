// Fused attention: for each block of queries, key blocks stream through an
// online softmax (running max and sum per row), so only a Br × Bc tile of
// scores exists at a time.
#include <algorithm>
#include <limits>
#include <vector>

#include "gemm.h"
#include "internal.h"
#include "vec_math.h"

namespace qiro::tensor {
namespace {

constexpr int64_t kBr = 64;   // queries per task
constexpr int64_t kBc = 128;  // keys per step

struct Shapes {
  int64_t B, Hq, Hkv, Lq, Lk, D;
};

Result<Shapes> check(const char* name, const Tensor& q, const Tensor& k, const Tensor& v) {
  if (q.rank() != 4 || k.rank() != 4 || v.rank() != 4) {
    return make_error(fmt::format("{}: q, k and v must have four axes (B, H, L, D)", name));
  }
  if (!is_float(q.dtype()) || q.dtype() != k.dtype() || q.dtype() != v.dtype()) {
    return make_error(fmt::format("{}: q, k and v must share one float type", name));
  }
  Shapes s{q.dim(0), q.dim(1), k.dim(1), q.dim(2), k.dim(2), q.dim(3)};
  if (k.shape() != v.shape() || k.dim(0) != s.B || k.dim(3) != s.D || s.Hkv == 0 ||
      s.Hq % s.Hkv != 0) {
    return make_error(fmt::format("{}: shapes q {}, k {}, v {} do not fit", name,
                                  dims_text(q.shape()), dims_text(k.shape()), dims_text(v.shape())));
  }
  return s;
}

// Whether query row i (of Lq) may see key j.
inline bool visible(const AttentionParams& p, int64_t i, int64_t j, int64_t shift) {
  if (!p.causal) return true;
  int64_t last = i + shift;
  if (j > last) return false;
  if (p.sliding_window > 0 && j <= last - p.sliding_window) return false;
  return true;
}

// Whether the mask hides every key from query row i: with the causal mask
// key i + shift is visible whenever it exists (the window always keeps it).
inline bool masked_row(const AttentionParams& p, int64_t i, int64_t shift) {
  return p.causal && i + shift < 0;
}

}  // namespace

Result<Tensor> attention(const Tensor& q0, const Tensor& k0, const Tensor& v0, AttentionParams p) {
  detail::OpTimer timer("attention");
  auto sh = check("attention", q0, k0, v0);
  if (!sh) return std::unexpected(sh.error());
  Shapes s = *sh;
  // Both products over every pair (the causal mask's skipped blocks included).
  timer.add_flops(4.0 * double(s.B * s.Hq) * double(s.Lq) * double(s.Lk) * double(s.D));
  Tensor q = contiguous(*to_dtype(q0, DType::kF32));
  Tensor k = contiguous(*to_dtype(k0, DType::kF32));
  Tensor v = contiguous(*to_dtype(v0, DType::kF32));
  Tensor out = zeros({s.B, s.Hq, s.Lq, s.D}, DType::kF32);
  if (out.numel() == 0 || s.Lk == 0) return to_dtype(out, q0.dtype());
  float scale = float(p.scale.value_or(1.0 / std::sqrt(double(s.D))));
  int64_t group = s.Hq / s.Hkv;
  int64_t shift = s.Lk - s.Lq;
  int64_t qblocks = (s.Lq + kBr - 1) / kBr;
  const float* qp = q.data<float>();
  const float* kp = k.data<float>();
  const float* vp = v.data<float>();
  float* op = out.data<float>();
  bool vec = vector_kernels_enabled();
  // With the packed AVX-512 kernel every head's keys (as Kᵀ) and values are
  // packed once here, and each task packs its queries once, so the tiles
  // of a task only multiply; the chains are those of sgemm_serial.
  const bool packed = detail::gemm_avx512_enabled();
  const int64_t kt_floats = detail::packed_b_floats(s.D, s.Lk);
  const int64_t head_floats = kt_floats + detail::packed_b_floats(s.Lk, s.D);
  Tensor kv_packed;
  if (packed) {
    kv_packed = empty({s.B * s.Hkv * head_floats}, DType::kF32);
    float* base = kv_packed.data<float>();
    parallel_for(s.B * s.Hkv, 1, [&](int64_t h0, int64_t h1) {
      for (int64_t h = h0; h < h1; ++h) {
        float* dst = base + h * head_floats;
        detail::pack_b_f32(kp + h * s.Lk * s.D, true, s.D, s.D, s.Lk, dst);
        detail::pack_b_f32(vp + h * s.Lk * s.D, false, s.D, s.Lk, s.D, dst + kt_floats);
      }
    });
  }
  const float* kv_base = packed ? kv_packed.data<float>() : nullptr;
  parallel_for(s.B * s.Hq * qblocks, 1, [&](int64_t t0, int64_t t1) {
    std::vector<float> S(size_t(kBr * kBc)), O(size_t(kBr * s.D)), m(kBr), l(kBr);
    std::vector<float> pq, pp;
    if (packed) {
      pq.resize(size_t(detail::packed_a_floats(kBr, s.D)));
      pp.resize(size_t(detail::packed_a_floats(kBr, kBc)));
    }
    for (int64_t t = t0; t < t1; ++t) {
      int64_t bh = t / qblocks, qb = t % qblocks;
      int64_t b = bh / s.Hq, h = bh % s.Hq, hk = h / group;
      int64_t i0 = qb * kBr, br = std::min(kBr, s.Lq - i0);
      const float* Q = qp + (bh * s.Lq + i0) * s.D;
      const float* K = kp + (b * s.Hkv + hk) * s.Lk * s.D;
      const float* V = vp + (b * s.Hkv + hk) * s.Lk * s.D;
      const float* KV = packed ? kv_base + (b * s.Hkv + hk) * head_floats : nullptr;
      if (packed) detail::pack_a_f32(Q, s.D, scale, br, s.D, pq.data());
      std::fill(O.begin(), O.end(), 0.0f);
      std::fill(m.begin(), m.end(), -std::numeric_limits<float>::infinity());
      std::fill(l.begin(), l.end(), 0.0f);
      // Keys past the last visible one of this block are never needed.
      int64_t kend = p.causal ? std::min(s.Lk, i0 + br + shift) : s.Lk;
      int64_t kbegin = 0;
      if (p.causal && p.sliding_window > 0) {
        kbegin = std::max<int64_t>(0, i0 + shift - p.sliding_window + 1) / kBc * kBc;
      }
      for (int64_t j0 = kbegin; j0 < kend; j0 += kBc) {
        int64_t bc = std::min(kBc, kend - j0);
        if (packed) {
          detail::sgemm_avx512_panels(br, bc, s.D, pq.data(), s.D, KV + detail::packed_b_floats(s.D, j0),
                                      s.D, 0, false, S.data(), bc);
        } else {
          detail::sgemm_serial(false, true, br, bc, s.D, scale, Q, s.D, K + j0 * s.D, s.D, 0.0f,
                               S.data(), bc);
        }
        for (int64_t i = 0; i < br; ++i) {
          float* row = S.data() + i * bc;
          if (p.causal) {
            for (int64_t j = 0; j < bc; ++j) {
              if (!visible(p, i0 + i, j0 + j, shift)) row[j] = -std::numeric_limits<float>::infinity();
            }
          }
          // NaN in a score (from q or k) makes the maximum NaN, so the
          // whole row turns NaN as in the plain softmax.
          float mx = m[size_t(i)];
          int64_t j = 0;
          if (vec) {
            __m256 vm = _mm256_set1_ps(mx);
            for (; j + 8 <= bc; j += 8) vm = detail::v_max_nan(_mm256_loadu_ps(row + j), vm);
            mx = detail::hmax(vm);
          }
          for (; j < bc; ++j) mx = row[j] > mx || row[j] != row[j] ? row[j] : mx;
          if (mx == -std::numeric_limits<float>::infinity()) {
            // Nothing seen so far but -inf: these keys add nothing.
            std::fill(row, row + bc, 0.0f);
            continue;
          }
          float sum = 0;
          j = 0;
          if (vec) {
            __m256 vm = _mm256_set1_ps(mx), acc = _mm256_setzero_ps();
            for (; j + 8 <= bc; j += 8) {
              __m256 e = detail::v_exp(_mm256_sub_ps(_mm256_loadu_ps(row + j), vm));
              _mm256_storeu_ps(row + j, e);
              acc = _mm256_add_ps(acc, e);
            }
            sum = detail::hsum(acc);
          }
          for (; j < bc; ++j) {
            row[j] = std::exp(row[j] - mx);
            sum += row[j];
          }
          float alpha = std::exp(m[size_t(i)] - mx);
          l[size_t(i)] = l[size_t(i)] * alpha + sum;
          m[size_t(i)] = mx;
          if (alpha != 1.0f) {
            float* o = O.data() + i * s.D;
            for (int64_t d = 0; d < s.D; ++d) o[d] *= alpha;
          }
        }
        if (packed) {
          detail::pack_a_f32(S.data(), bc, 1.0f, br, bc, pp.data());
          detail::sgemm_avx512_panels(br, s.D, bc, pp.data(), bc, KV + kt_floats, s.Lk, j0, true,
                                      O.data(), s.D);
        } else {
          detail::sgemm_serial(false, false, br, s.D, bc, 1.0f, S.data(), bc, V + j0 * s.D, s.D,
                               1.0f, O.data(), s.D);
        }
      }
      float* dst = op + (bh * s.Lq + i0) * s.D;
      for (int64_t i = 0; i < br; ++i) {
        // Only a row the mask hides entirely gives zeros. A row whose
        // visible scores were all -inf has l = 0 and gives 0/0 = NaN, as
        // the plain softmax does; a NaN sum stays NaN.
        float inv = masked_row(p, i0 + i, shift) ? 0.0f : 1.0f / l[size_t(i)];
        for (int64_t d = 0; d < s.D; ++d) dst[i * s.D + d] = O[size_t(i * s.D + d)] * inv;
      }
    }
  });
  return to_dtype(out, q0.dtype());
}

Result<Tensor> attention_reference(const Tensor& q0, const Tensor& k0, const Tensor& v0,
                                   AttentionParams p) {
  auto sh = check("attention_reference", q0, k0, v0);
  if (!sh) return std::unexpected(sh.error());
  Shapes s = *sh;
  Tensor q = *to_dtype(q0, DType::kF32), k = *to_dtype(k0, DType::kF32), v = *to_dtype(v0, DType::kF32);
  int64_t group = s.Hq / s.Hkv;
  if (group > 1) {
    std::vector<int64_t> heads;
    for (int64_t h = 0; h < s.Hq; ++h) heads.push_back(h / group);
    Tensor idx = *from_vector<int64_t>(std::span<const int64_t>(heads), {s.Hq});
    k = *index_select(k, idx, 1);
    v = *index_select(v, idx, 1);
  }
  double scale = p.scale.value_or(1.0 / std::sqrt(double(s.D)));
  Tensor w = *mul_scalar(*matmul(q, *transpose(k, 2, 3)), scale);
  if (p.causal) {
    // Hidden scores are replaced (not added to), so a NaN there stays
    // hidden, as in the fused kernel.
    auto wv = w.to_vector<float>();
    for (size_t r = 0; r < wv.size() / size_t(std::max<int64_t>(s.Lk, 1)); ++r) {
      int64_t i = int64_t(r) % s.Lq;
      for (int64_t j = 0; j < s.Lk; ++j) {
        if (!visible(p, i, j, s.Lk - s.Lq)) {
          wv[r * size_t(s.Lk) + size_t(j)] = -std::numeric_limits<float>::infinity();
        }
      }
    }
    w = *from_vector<float>(std::span<const float>(wv), w.shape());
  }
  Tensor pr = *softmax_last_dim(w);
  // Rows with no visible key give zeros, as the fused kernel does; NaN in
  // any other row stays.
  auto pv = pr.to_vector<float>();
  for (int64_t r = 0; r < int64_t(pv.size()) / std::max<int64_t>(s.Lk, 1); ++r) {
    if (masked_row(p, r % s.Lq, s.Lk - s.Lq)) {
      std::fill(pv.begin() + r * s.Lk, pv.begin() + (r + 1) * s.Lk, 0.0f);
    }
  }
  pr = *from_vector<float>(std::span<const float>(pv), pr.shape());
  return to_dtype(*matmul(pr, v), q0.dtype());
}

}  // namespace qiro::tensor
