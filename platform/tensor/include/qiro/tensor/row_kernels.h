// Kernels on rows of f32 values in the caller's memory, for model code that
// runs its own loops (attention straight from a key/value cache, rotary
// embeddings of a run of tokens). Each has a scalar reference the tests
// compare it with; the vector forms (AVX2/FMA) run while
// vector_kernels_enabled() is on, the references otherwise. All of them
// are thread-safe on disjoint outputs and allocate nothing but the rotary
// embedding's per-thread angle table.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

namespace qiro::tensor {

// Σ a[i]·b[i] over n values. The vector form sums sixteen lanes with fused
// multiply-adds, then adds the values past the last multiple of 16 in
// order; the reference sums in index order, rounding each product.
float dot_f32(const float* a, const float* b, int64_t n);
float dot_f32_reference(const float* a, const float* b, int64_t n);

// y[i] += a·x[i] over n values (x and y do not overlap). The vector form
// fuses the multiply and the add (one rounding), the reference rounds both.
void axpy_f32(float a, const float* x, float* y, int64_t n);
void axpy_f32_reference(float a, const float* x, float* y, int64_t n);

// One query's attention over rows first..last of a key and a value cache
// (d values a row, row j at k + j·d and v + j·d): the scores
// dot_f32(q, k_j)·scale into scores[j - first], their softmax (e^(s - max)
// with std::exp, summed in order), and out = Σ_j e_j·v_j / Σ e, the value
// rows added in order. Gives the bits of that loop written with dot_f32
// and axpy_f32 calls (their vector or their reference forms, as
// vector_kernels_enabled() says); the vector form takes four keys at a
// time and keeps its sums in registers. NaN scores propagate as the loop's
// maximum lets them.
void attend_row_f32(const float* q, const float* k, const float* v, int64_t d, int64_t first, int64_t last,
                    float scale, float* scores, float* out);
void attend_row_f32_reference(const float* q, const float* k, const float* v, int64_t d, int64_t first,
                              int64_t last, float scale, float* scores, float* out);

// The rotary embedding on the halves of each head, in place: x holds `rows`
// rows of `heads` heads of d values (d even, inv_freq d/2 values), and row
// t is at position pos + t. Value i of a head's first half and value i of
// its second half turn by the angle (pos + t)·inv_freq[i], taken in double
// and rounded to f32 for its cosine and sine. The vector form gives the
// reference's bits (the same products and sums, none fused). Rows run on
// the thread pool in chunks of about 16K values.
void rope_halves_rows(float* x, int64_t rows, int64_t heads, int64_t d, int64_t pos,
                      std::span<const float> inv_freq);
void rope_halves_rows_reference(float* x, int64_t rows, int64_t heads, int64_t d, int64_t pos,
                                std::span<const float> inv_freq);

// The gate of a gated feed-forward layer, in place: g[i] = act(g[i])·u[i]
// over n values, act SiLU (a/(1 + e^−a)) or GELU in its tanh form
// (0.5·a·(1 + tanh(√(2/π)·(a + 0.044715·a³)))). The reference computes in
// f32 with std::exp and std::tanh; the vector form with the library's
// vector exponential and tanh, within a few units in the last place of it.
enum class GateActivation { kSilu, kGeluTanh };
void gate_rows(GateActivation act, float* g, const float* u, int64_t n);
void gate_rows_reference(GateActivation act, float* g, const float* u, int64_t n);

// The index of the first largest of the values, NaN never counted;
// nothing when there are no values or all are NaN. Zeros of either sign
// are equal, so the first of them wins. The vector form reads the values
// once (a greedy step's arg-max over a vocabulary of 150K-260K logits).
std::optional<int64_t> argmax_f32(std::span<const float> v);
std::optional<int64_t> argmax_f32_reference(std::span<const float> v);

}  // namespace qiro::tensor
