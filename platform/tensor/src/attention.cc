// Fused attention: for each block of queries, key blocks stream through an
// online softmax (running max and sum per query), so only a tile of scores
// exists at a time.
// GCC 12 takes the undefined lanes of its own AVX-512 intrinsics for
// uninitialised variables (fixed in GCC 13).
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <algorithm>
#include <cstring>
#include <new>
#include <limits>
#include <vector>

#include "qiro/base/try.h"

#include "gemm.h"
#include "internal.h"
#include "packed_linear.h"
#include "thread_buffer.h"
#include "vec_math.h"

namespace qiro::tensor {
namespace {

using detail::pack_b_f32;
using detail::sgemm_avx512_panels;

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

// One of q, k, v (or the output) as the kernels read or write it: rows of
// D elements of one float type, the last axis contiguous, any strides for
// the other three.
struct Rows {
  std::byte* base = nullptr;
  DType dtype = DType::kF32;
  int64_t sb = 0, sh = 0, sl = 0;  // element strides of batch, head and row

  static Rows of(const Tensor& t) {
    return {t.raw(), t.dtype(), t.strides()[0], t.strides()[1], t.strides()[2]};
  }
  std::byte* row(int64_t b, int64_t h, int64_t i) const {
    return base + (b * sb + h * sh + i * sl) * block_bytes(dtype);
  }
};

// The tensor itself when its last axis is contiguous (or of length 1), so
// the kernels read its rows in place; otherwise a contiguous copy.
Tensor rows_in_place(const Tensor& t) {
  if (t.dim(3) == 1 || t.strides()[3] == 1) return t;
  return contiguous(t);
}

// n elements at src, widened to f32 and multiplied by scale (skipped at 1,
// so f32 rows are copied bit for bit).
void widen_row(const std::byte* src, DType dtype, int64_t n, float scale, float* dst) {
  if (dtype == DType::kF32) {
    std::memcpy(dst, src, size_t(n) * sizeof(float));
  } else if (dtype == DType::kF16) {
    detail::f16_to_f32_run(reinterpret_cast<const detail::F16*>(src), dst, n);
  } else {
    const auto* h = reinterpret_cast<const uint16_t*>(src);
    for (int64_t i = 0; i < n; ++i) dst[i] = bf16_to_f32(h[i]);
  }
  if (scale != 1.0f) {
    for (int64_t i = 0; i < n; ++i) dst[i] *= scale;
  }
}

// n f32 values into a row of the output's type.
void store_row(const float* src, int64_t n, DType dtype, std::byte* dst) {
  if (dtype == DType::kF32) {
    std::memcpy(dst, src, size_t(n) * sizeof(float));
  } else if (dtype == DType::kF16) {
    detail::f32_to_f16_run(src, reinterpret_cast<detail::F16*>(dst), n);
  } else {
    auto* h = reinterpret_cast<uint16_t*>(dst);
    for (int64_t i = 0; i < n; ++i) h[i] = f32_to_bf16(src[i]);
  }
}


// The packed AVX-512 form. Scores are computed transposed, keys by
// queries: Sᵀ = K·(scale·Q)ᵀ comes out of the GEMM kernel in exactly the
// layout its B operand takes (panels of 32 queries), so the online softmax
// runs down the columns with a vector of queries per instruction (no
// horizontal reductions, no repacking of the probabilities) and Oᵀ = Vᵀ·Pᵀ
// takes them as they are. Each head's K (as 12-key panels) and Vᵀ (as
// 12-dimension panels) are packed once; each task packs its queries once.
// Every score is one FMA chain over D and every output element one chain
// over the keys in order, so the bits do not depend on the thread count.
constexpr int64_t kPr = 12;  // rows of an A panel of the GEMM kernel
constexpr int64_t kPc = 32;  // columns of a B panel
constexpr int64_t kQb = 64;  // queries per task: two B panels
constexpr int64_t kKb = 96;  // keys per step: eight A panels

// Each head's packed keys and values: head bh at base + bh·head_floats,
// K's panels first, Vᵀ's k_floats further on.
struct PackedHeads {
  const float* base;
  int64_t k_floats, head_floats;
};

// One task of the packed form: a block of up to kQb queries of one head,
// the head's packed keys and values, and the keys the block can see (keys
// past the last visible one are never needed).
struct Task {
  int64_t b, h, i0, br, nq;  // batch, head, first query, queries, 32-query panels
  const float* kp;           // packed keys
  const float* vt;           // packed Vᵀ
  int64_t kbegin, kend;      // keys visited, in whole key blocks from kbegin
};

Task task_at(const Shapes& s, const PackedHeads& heads, const AttentionParams& p, int64_t t) {
  const int64_t qblocks = (s.Lq + kQb - 1) / kQb, bh = t / qblocks, qb = t % qblocks, shift = s.Lk - s.Lq;
  Task task{};
  task.b = bh / s.Hq;
  task.h = bh % s.Hq;
  task.i0 = qb * kQb;
  task.br = std::min(kQb, s.Lq - task.i0);
  task.nq = (task.br + kPc - 1) / kPc;
  task.kp = heads.base + (task.b * s.Hkv + task.h / (s.Hq / s.Hkv)) * heads.head_floats;
  task.vt = task.kp + heads.k_floats;
  task.kend = p.causal ? std::min(s.Lk, task.i0 + task.br + shift) : s.Lk;
  if (p.causal && p.sliding_window > 0) {
    task.kbegin = std::max<int64_t>(0, task.i0 + shift - p.sliding_window + 1) / kKb * kKb;
  }
  return task;
}

// A task's buffers, from the calling thread's own (a task is a few
// microseconds of work, too short to pay for fresh ones): the queries widened
// (and, at the end, the output rows), the packed queries, the scores and
// Oᵀ, each on whole cache lines.
struct TaskBuffers {
  float *qrows, *qt, *st, *ot;
};

TaskBuffers task_buffers(int64_t D) {
  const int64_t d_panels = (D + kPr - 1) / kPr;
  const int64_t rows_floats = (kQb * D + 15) / 16 * 16, qt_floats = (D * kQb + 15) / 16 * 16;
  TaskBuffers t{};
  t.qrows = detail::thread_buffer<float>(detail::ThreadBuffer::kAttention,
                                         rows_floats + qt_floats + kKb * kQb + d_panels * kPr * kQb);
  t.qt = t.qrows + rows_floats;
  t.st = t.qt + qt_floats;
  t.ot = t.st + kKb * kQb;
  return t;
}

void attention_tasks(const Shapes& s, const Rows& Q, const PackedHeads& heads, const Rows& out,
                     const AttentionParams& p, float scale, int64_t t0, int64_t t1);
void attention_tasks_avx2(const Shapes& s, const Rows& Q, const PackedHeads& heads, const Rows& out,
                          const AttentionParams& p, float scale, int64_t t0, int64_t t1);

// With `avx512` the tasks run on 16 queries per instruction, else on 8
// (AVX2); the packed layouts and every chain are the same.
void attention_packed(const Shapes& s, const Rows& Q, const Rows& K, const Rows& V, const Rows& out,
                      const AttentionParams& p, float scale, bool avx512) {
  const int64_t D = s.D;
  const int64_t key_panels = (s.Lk + kPr - 1) / kPr, d_panels = (D + kPr - 1) / kPr;
  const int64_t k_floats = key_panels * kPr * D;
  const int64_t head_floats = (k_floats + d_panels * kPr * s.Lk + 15) / 16 * 16;
  Tensor packed = empty({s.B * s.Hkv * head_floats}, DType::kF32);
  float* packed_base = packed.data<float>();
  // K[j][d] at Kp[(j / 12)·D·12 + d·12 + j % 12]; Vᵀ[d][j] at
  // Vt[(d / 12)·Lk·12 + j·12 + d % 12]; padding rows are zero.
  parallel_for(s.B * s.Hkv, 1, [&](int64_t h0, int64_t h1) {
    std::vector<float> row(size_t(d_panels * kPr), 0.0f);
    for (int64_t bh = h0; bh < h1; ++bh) {
      const int64_t b = bh / s.Hkv, h = bh % s.Hkv;
      float* kp = packed_base + bh * head_floats;
      float* vt = kp + k_floats;
      std::fill(kp + s.Lk / kPr * kPr * D, kp + k_floats, 0.0f);
      for (int64_t j = 0; j < s.Lk; ++j) {
        widen_row(K.row(b, h, j), K.dtype, D, 1.0f, row.data());
        float* panel = kp + (j / kPr) * kPr * D + j % kPr;
        for (int64_t d = 0; d < D; ++d) panel[d * kPr] = row[size_t(d)];
        widen_row(V.row(b, h, j), V.dtype, D, 1.0f, row.data());
        for (int64_t dp = 0; dp < d_panels; ++dp) {
          std::memcpy(vt + dp * s.Lk * kPr + j * kPr, row.data() + dp * kPr, kPr * sizeof(float));
        }
      }
    }
  });

  const int64_t qblocks = (s.Lq + kQb - 1) / kQb;
  const PackedHeads heads{packed_base, k_floats, head_floats};
  parallel_for(s.B * s.Hq * qblocks, 1, [&](int64_t t0, int64_t t1) {
    if (avx512) {
      attention_tasks(s, Q, heads, out, p, scale, t0, t1);
    } else {
      attention_tasks_avx2(s, Q, heads, out, p, scale, t0, t1);
    }
  });
}

__attribute__((target("avx512f"))) void attention_tasks(const Shapes& s, const Rows& Q, const PackedHeads& heads,
                                                        const Rows& out, const AttentionParams& p, float scale,
                                                        int64_t t0, int64_t t1) {
  const int64_t shift = s.Lk - s.Lq, D = s.D;
  {
    const auto [qrows, qt, st, ot] = task_buffers(D);
    alignas(64) float m[kQb], l[kQb], alpha[kQb], inv[kQb];
    const __m512 neg_inf = _mm512_set1_ps(-std::numeric_limits<float>::infinity());
    for (int64_t t = t0; t < t1; ++t) {
      const auto [b, h, i0, br, nq, kp, vt, kbegin, kend] = task_at(s, heads, p, t);
      for (int64_t i = 0; i < br; ++i) widen_row(Q.row(b, h, i0 + i), Q.dtype, D, scale, qrows + i * D);
      pack_b_f32(qrows, true, D, D, br, qt);
      for (int64_t i = 0; i < kQb; ++i) m[i] = -std::numeric_limits<float>::infinity(), l[i] = 0.0f;
      bool first = true;
      for (int64_t j0 = kbegin; j0 < kend; j0 += kKb) {
        const int64_t bc = std::min(kKb, kend - j0);
        for (int64_t c = 0; c < nq; ++c) {
          sgemm_avx512_panels(bc, kPc, D, kp + j0 / kPr * kPr * D, D, qt + c * D * kPc, D, 0, false,
                              st + c * bc * kPc, kPc);
        }
        // Column by column of queries (sixteen at a time): mask, running
        // maximum, exponentials and their sums. NaN in a score makes the
        // maximum NaN, so the query's whole row turns NaN as in the plain
        // softmax; a query that has seen only -inf so far gains nothing
        // from these keys and keeps its state.
        bool rescale = false;
        for (int64_t c = 0; c < nq; ++c) {
          for (int64_t half = 0; half < kPc; half += 16) {
            const int64_t q0 = c * kPc + half;
            float* col = st + c * bc * kPc + half;
            if (p.causal) {
              // Visible: j ≤ i + shift, and with a window j > i + shift − window.
              const __m512i last = _mm512_add_epi32(
                  _mm512_set1_epi32(int32_t(i0 + q0 + shift)),
                  _mm512_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15));
              for (int64_t jj = 0; jj < bc; ++jj) {
                const __m512i j = _mm512_set1_epi32(int32_t(j0 + jj));
                __mmask16 hidden = _mm512_cmpgt_epi32_mask(j, last);
                if (p.sliding_window > 0) {
                  hidden |= _mm512_cmple_epi32_mask(
                      j, _mm512_sub_epi32(last, _mm512_set1_epi32(int32_t(p.sliding_window))));
                }
                _mm512_mask_storeu_ps(col + jj * kPc, hidden, neg_inf);
              }
            }
            const __m512 m_old = _mm512_load_ps(m + q0);
            __m512 mx = m_old;
            for (int64_t jj = 0; jj < bc; ++jj) mx = detail::v_max_nan16(_mm512_loadu_ps(col + jj * kPc), mx);
            const __mmask16 dead = _mm512_cmp_ps_mask(mx, neg_inf, _CMP_EQ_OQ);
            const __m512 a = _mm512_mask_mov_ps(detail::v_exp16(_mm512_sub_ps(m_old, mx)), dead,
                                                _mm512_set1_ps(1.0f));
            __m512 sum = _mm512_setzero_ps();
            for (int64_t jj = 0; jj < bc; ++jj) {
              float* at = col + jj * kPc;
              const __m512 e = _mm512_maskz_mov_ps(__mmask16(~dead),
                                                   detail::v_exp16(_mm512_sub_ps(_mm512_loadu_ps(at), mx)));
              _mm512_storeu_ps(at, e);
              sum = _mm512_add_ps(sum, e);
            }
            _mm512_store_ps(l + q0, _mm512_add_ps(_mm512_mul_ps(_mm512_load_ps(l + q0), a), sum));
            _mm512_store_ps(m + q0, _mm512_mask_mov_ps(mx, dead, m_old));
            _mm512_store_ps(alpha + q0, a);
            rescale |= _mm512_cmp_ps_mask(a, _mm512_set1_ps(1.0f), _CMP_NEQ_UQ) != 0;
          }
        }
        if (!first && rescale) {
          for (int64_t d = 0; d < D; ++d) {
            float* o = ot + d * kQb;
            for (int64_t c = 0; c < nq * kPc; c += 16) {
              _mm512_storeu_ps(o + c, _mm512_mul_ps(_mm512_loadu_ps(o + c), _mm512_load_ps(alpha + c)));
            }
          }
        }
        sgemm_avx512_panels(D, nq * kPc, bc, vt + j0 * kPr, s.Lk, st, bc, 0, !first, ot, kQb);
        first = false;
      }
      if (first) std::fill(ot, ot + D * kQb, 0.0f);
      // Only a row the mask hides entirely gives zeros. A row whose
      // visible scores were all -inf has l = 0 and gives 0/0 = NaN, as
      // the plain softmax does; a NaN sum stays NaN.
      for (int64_t i = 0; i < br; ++i) inv[i] = masked_row(p, i0 + i, shift) ? 0.0f : 1.0f / l[i];
      // Oᵀ back to rows of queries, in the widened queries' room: sixteen
      // dimensions of a query at a time, gathered down a column.
      float* rows = qrows;
      const __m512i down = _mm512_mullo_epi32(_mm512_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15),
                                              _mm512_set1_epi32(int32_t(kQb)));
      for (int64_t i = 0; i < br; ++i) {
        const __m512 iv = _mm512_set1_ps(inv[i]);
        int64_t d = 0;
        for (; d + 16 <= D; d += 16) {
          _mm512_storeu_ps(rows + i * D + d, _mm512_mul_ps(_mm512_i32gather_ps(down, ot + d * kQb + i, 4), iv));
        }
        for (; d < D; ++d) rows[i * D + d] = ot[d * kQb + i] * inv[i];
        store_row(rows + i * D, D, out.dtype, out.row(b, h, i0 + i));
      }
    }
  }
}

// The tasks of the packed form with AVX2: the same steps as above, eight
// queries per instruction.
void attention_tasks_avx2(const Shapes& s, const Rows& Q, const PackedHeads& heads, const Rows& out,
                          const AttentionParams& p, float scale, int64_t t0, int64_t t1) {
  const int64_t shift = s.Lk - s.Lq, D = s.D;
  const auto [qrows, qt, st, ot] = task_buffers(D);
  alignas(32) float m[kQb], l[kQb], alpha[kQb], inv[kQb];
  const __m256 neg_inf = _mm256_set1_ps(-std::numeric_limits<float>::infinity()), one = _mm256_set1_ps(1.0f);
  const __m256i lanes = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
  for (int64_t t = t0; t < t1; ++t) {
    const auto [b, h, i0, br, nq, kp, vt, kbegin, kend] = task_at(s, heads, p, t);
    for (int64_t i = 0; i < br; ++i) widen_row(Q.row(b, h, i0 + i), Q.dtype, D, scale, qrows + i * D);
    pack_b_f32(qrows, true, D, D, br, qt);
    for (int64_t i = 0; i < kQb; ++i) m[i] = -std::numeric_limits<float>::infinity(), l[i] = 0.0f;
    bool first = true;
    for (int64_t j0 = kbegin; j0 < kend; j0 += kKb) {
      const int64_t bc = std::min(kKb, kend - j0);
      for (int64_t c = 0; c < nq; ++c) {
        detail::sgemm_avx2_panels(bc, kPc, D, kp + j0 / kPr * kPr * D, D, qt + c * D * kPc, D, 0, false,
                                  st + c * bc * kPc, kPc);
      }
      bool rescale = false;
      for (int64_t c = 0; c < nq; ++c) {
        for (int64_t part = 0; part < kPc; part += 8) {
          const int64_t q0 = c * kPc + part;
          float* col = st + c * bc * kPc + part;
          if (p.causal) {
            // Visible: j ≤ i + shift, and with a window j > i + shift − window.
            const __m256i last = _mm256_add_epi32(_mm256_set1_epi32(int32_t(i0 + q0 + shift)), lanes);
            const __m256i first_seen = _mm256_sub_epi32(last, _mm256_set1_epi32(int32_t(p.sliding_window - 1)));
            for (int64_t jj = 0; jj < bc; ++jj) {
              const __m256i j = _mm256_set1_epi32(int32_t(j0 + jj));
              __m256i hidden = _mm256_cmpgt_epi32(j, last);
              if (p.sliding_window > 0) hidden = _mm256_or_si256(hidden, _mm256_cmpgt_epi32(first_seen, j));
              float* at = col + jj * kPc;
              _mm256_storeu_ps(at, _mm256_blendv_ps(_mm256_loadu_ps(at), neg_inf, _mm256_castsi256_ps(hidden)));
            }
          }
          const __m256 m_old = _mm256_load_ps(m + q0);
          __m256 mx = m_old;
          for (int64_t jj = 0; jj < bc; ++jj) mx = detail::v_max_nan(_mm256_loadu_ps(col + jj * kPc), mx);
          const __m256 dead = _mm256_cmp_ps(mx, neg_inf, _CMP_EQ_OQ);
          const __m256 a = _mm256_blendv_ps(detail::v_exp(_mm256_sub_ps(m_old, mx)), one, dead);
          __m256 sum = _mm256_setzero_ps();
          for (int64_t jj = 0; jj < bc; ++jj) {
            float* at = col + jj * kPc;
            const __m256 e = _mm256_andnot_ps(dead, detail::v_exp(_mm256_sub_ps(_mm256_loadu_ps(at), mx)));
            _mm256_storeu_ps(at, e);
            sum = _mm256_add_ps(sum, e);
          }
          _mm256_store_ps(l + q0, _mm256_add_ps(_mm256_mul_ps(_mm256_load_ps(l + q0), a), sum));
          _mm256_store_ps(m + q0, _mm256_blendv_ps(mx, m_old, dead));
          _mm256_store_ps(alpha + q0, a);
          rescale |= _mm256_movemask_ps(_mm256_cmp_ps(a, one, _CMP_NEQ_UQ)) != 0;
        }
      }
      if (!first && rescale) {
        for (int64_t d = 0; d < D; ++d) {
          float* o = ot + d * kQb;
          for (int64_t c = 0; c < nq * kPc; c += 8) {
            _mm256_storeu_ps(o + c, _mm256_mul_ps(_mm256_loadu_ps(o + c), _mm256_load_ps(alpha + c)));
          }
        }
      }
      detail::sgemm_avx2_panels(D, nq * kPc, bc, vt + j0 * kPr, s.Lk, st, bc, 0, !first, ot, kQb);
      first = false;
    }
    if (first) std::fill(ot, ot + D * kQb, 0.0f);
    for (int64_t i = 0; i < br; ++i) inv[i] = masked_row(p, i0 + i, shift) ? 0.0f : 1.0f / l[i];
    // Oᵀ back to rows of queries, eight dimensions at a time.
    float* rows = qrows;
    const __m256i down = _mm256_mullo_epi32(lanes, _mm256_set1_epi32(int32_t(kQb)));
    for (int64_t i = 0; i < br; ++i) {
      const __m256 iv = _mm256_set1_ps(inv[i]);
      int64_t d = 0;
      for (; d + 8 <= D; d += 8) {
        _mm256_storeu_ps(rows + i * D + d, _mm256_mul_ps(_mm256_i32gather_ps(ot + d * kQb + i, down, 4), iv));
      }
      for (; d < D; ++d) rows[i * D + d] = ot[d * kQb + i] * inv[i];
      store_row(rows + i * D, D, out.dtype, out.row(b, h, i0 + i));
    }
  }
}

// The form with the vector kernels off: for each block of queries, key
// blocks stream through the online softmax on f32 copies of q, k and v.
constexpr int64_t kBr = 64;   // queries per task
constexpr int64_t kBc = 128;  // keys per step

void attention_blocked(const Shapes& s, const Tensor& q0, const Tensor& k0, const Tensor& v0, const Rows& dst,
                       const AttentionParams& p, float scale) {
  Tensor q = contiguous(*to_dtype(q0, DType::kF32));
  Tensor k = contiguous(*to_dtype(k0, DType::kF32));
  Tensor v = contiguous(*to_dtype(v0, DType::kF32));
  int64_t group = s.Hq / s.Hkv;
  int64_t shift = s.Lk - s.Lq;
  int64_t qblocks = (s.Lq + kBr - 1) / kBr;
  const float* qp = q.data<float>();
  const float* kp = k.data<float>();
  const float* vp = v.data<float>();
  bool vec = vector_kernels_enabled();
  parallel_for(s.B * s.Hq * qblocks, 1, [&](int64_t t0, int64_t t1) {
    std::vector<float> S(size_t(kBr * kBc)), O(size_t(kBr * s.D)), m(kBr), l(kBr), row(size_t(s.D));
    for (int64_t t = t0; t < t1; ++t) {
      int64_t bh = t / qblocks, qb = t % qblocks;
      int64_t b = bh / s.Hq, h = bh % s.Hq, hk = h / group;
      int64_t i0 = qb * kBr, br = std::min(kBr, s.Lq - i0);
      const float* Q = qp + (bh * s.Lq + i0) * s.D;
      const float* K = kp + (b * s.Hkv + hk) * s.Lk * s.D;
      const float* V = vp + (b * s.Hkv + hk) * s.Lk * s.D;
      std::fill(O.begin(), O.end(), 0.0f);
      std::fill(m.begin(), m.end(), -std::numeric_limits<float>::infinity());
      std::fill(l.begin(), l.end(), 0.0f);
      int64_t kend = p.causal ? std::min(s.Lk, i0 + br + shift) : s.Lk;
      int64_t kbegin = 0;
      if (p.causal && p.sliding_window > 0) {
        kbegin = std::max<int64_t>(0, i0 + shift - p.sliding_window + 1) / kBc * kBc;
      }
      for (int64_t j0 = kbegin; j0 < kend; j0 += kBc) {
        int64_t bc = std::min(kBc, kend - j0);
        detail::sgemm_serial(false, true, br, bc, s.D, scale, Q, s.D, K + j0 * s.D, s.D, 0.0f, S.data(), bc);
        for (int64_t i = 0; i < br; ++i) {
          float* srow = S.data() + i * bc;
          if (p.causal) {
            for (int64_t j = 0; j < bc; ++j) {
              if (!visible(p, i0 + i, j0 + j, shift)) srow[j] = -std::numeric_limits<float>::infinity();
            }
          }
          float mx = m[size_t(i)];
          int64_t j = 0;
          if (vec) {
            __m256 vm = _mm256_set1_ps(mx);
            for (; j + 8 <= bc; j += 8) vm = detail::v_max_nan(_mm256_loadu_ps(srow + j), vm);
            mx = detail::hmax(vm);
          }
          for (; j < bc; ++j) mx = srow[j] > mx || srow[j] != srow[j] ? srow[j] : mx;
          if (mx == -std::numeric_limits<float>::infinity()) {
            std::fill(srow, srow + bc, 0.0f);
            continue;
          }
          float sum = 0;
          j = 0;
          if (vec) {
            __m256 vm = _mm256_set1_ps(mx), acc = _mm256_setzero_ps();
            for (; j + 8 <= bc; j += 8) {
              __m256 e = detail::v_exp(_mm256_sub_ps(_mm256_loadu_ps(srow + j), vm));
              _mm256_storeu_ps(srow + j, e);
              acc = _mm256_add_ps(acc, e);
            }
            sum = detail::hsum(acc);
          }
          for (; j < bc; ++j) {
            srow[j] = std::exp(srow[j] - mx);
            sum += srow[j];
          }
          float alpha = std::exp(m[size_t(i)] - mx);
          l[size_t(i)] = l[size_t(i)] * alpha + sum;
          m[size_t(i)] = mx;
          if (alpha != 1.0f) {
            float* o = O.data() + i * s.D;
            for (int64_t d = 0; d < s.D; ++d) o[d] *= alpha;
          }
        }
        detail::sgemm_serial(false, false, br, s.D, bc, 1.0f, S.data(), bc, V + j0 * s.D, s.D, 1.0f, O.data(), s.D);
      }
      for (int64_t i = 0; i < br; ++i) {
        float inv = masked_row(p, i0 + i, shift) ? 0.0f : 1.0f / l[size_t(i)];
        for (int64_t d = 0; d < s.D; ++d) row[size_t(d)] = O[size_t(i * s.D + d)] * inv;
        store_row(row.data(), s.D, dst.dtype, dst.row(b, h, i0 + i));
      }
    }
  });
}

}  // namespace

Result<Tensor> attention(const Tensor& q0, const Tensor& k0, const Tensor& v0, AttentionParams p) {
  detail::OpTimer timer("attention");
  auto sh = check("attention", q0, k0, v0);
  if (!sh) return std::unexpected(sh.error());
  Shapes s = *sh;
  // Both products over every pair (the causal mask's skipped blocks included).
  timer.add_flops(4.0 * double(s.B * s.Hq) * double(s.Lq) * double(s.Lk) * double(s.D));
  // The output follows q's layout when q holds all heads of a token in one
  // row (B, L, H, D), as a projection of every head at once writes them:
  // the caller then merges the heads back without a copy.
  const Dims& qs = q0.strides();
  const bool heads_inside = s.Hq > 1 && s.Lq > 1 && qs[3] == 1 && qs[2] == s.Hq * s.D && qs[1] == s.D;
  Tensor out = heads_inside ? *transpose(empty({s.B, s.Lq, s.Hq, s.D}, q0.dtype()), 1, 2)
                            : empty({s.B, s.Hq, s.Lq, s.D}, q0.dtype());
  if (out.numel() == 0) return out;
  if (s.Lk == 0) {
    std::memset(out.raw(), 0, size_t(out.nbytes()));
    return out;
  }
  const float scale = float(p.scale.value_or(1.0 / std::sqrt(double(s.D))));
  if (q0.dtype() != DType::kF32 && q0.dtype() != DType::kF16 && q0.dtype() != DType::kBF16) {
    // f64 runs in f32, as every kernel here computes.
    QIRO_TRY(q, to_dtype(q0, DType::kF32));
    QIRO_TRY(k, to_dtype(k0, DType::kF32));
    QIRO_TRY(v, to_dtype(v0, DType::kF32));
    QIRO_TRY(o, attention(q, k, v, p));
    return to_dtype(o, q0.dtype());
  }
  const detail::GemmIsa isa = detail::packed_gemm_isa();
  if (isa != detail::GemmIsa::kScalar) {
    const Tensor q = rows_in_place(q0), k = rows_in_place(k0), v = rows_in_place(v0);
    attention_packed(s, Rows::of(q), Rows::of(k), Rows::of(v), Rows::of(out), p, scale,
                     isa == detail::GemmIsa::kAvx512);
  } else {
    attention_blocked(s, q0, k0, v0, Rows::of(out), p, scale);
  }
  return out;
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
