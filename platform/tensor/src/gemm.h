// f32 GEMM under the library's own thread pool: our packed AVX-512 kernel
// where the processor has it, OpenBLAS elsewhere.
#pragma once

#include <cstdint>

namespace qiro::tensor::detail {

// C (M×N, row stride ldc) = alpha·op(A)·op(B) + beta·C, row-major, on the
// calling thread only (OpenBLAS is pinned to one thread, so the result does
// not depend on how many threads the process has). f32 runs on the packed
// AVX-512 kernel below where the processor has it, else on OpenBLAS.
void sgemm_serial(bool trans_a, bool trans_b, int64_t m, int64_t n, int64_t k, float alpha,
                  const float* a, int64_t lda, const float* b, int64_t ldb, float beta, float* c,
                  int64_t ldc);
void dgemm_serial(bool trans_a, bool trans_b, int64_t m, int64_t n, int64_t k, double alpha,
                  const double* a, int64_t lda, const double* b, int64_t ldb, double beta,
                  double* c, int64_t ldc);

// The packed AVX-512 GEMM behind sgemm_serial where the processor has
// AVX-512F and the vector kernels are on (gemm_avx512_enabled). Each element
// of C is one fused multiply-add chain over k in order, started from beta·C
// (0 when beta is 0, C then not read), with A's values scaled by alpha.
bool gemm_avx512_enabled();
void sgemm_avx512(bool trans_a, bool trans_b, int64_t m, int64_t n, int64_t k, float alpha,
                  const float* a, int64_t lda, const float* b, int64_t ldb, float beta, float* c,
                  int64_t ldc);
// The same with B of f16 (or bf16) bits, widened while packing.
void sgemm_avx512_half(bool trans_a, bool trans_b, int64_t m, int64_t n, int64_t k, float alpha,
                       const float* a, int64_t lda, const uint16_t* b, bool bf16, int64_t ldb,
                       float beta, float* c, int64_t ldc);
// Scalar references of the two: the same chains, one element at a time.
void sgemm_chain_reference(bool trans_a, bool trans_b, int64_t m, int64_t n, int64_t k,
                           float alpha, const float* a, int64_t lda, const float* b, int64_t ldb,
                           float beta, float* c, int64_t ldc);
void sgemm_chain_reference_half(bool trans_a, bool trans_b, int64_t m, int64_t n, int64_t k,
                                float alpha, const float* a, int64_t lda, const uint16_t* b,
                                bool bf16, int64_t ldb, float beta, float* c, int64_t ldc);

// The same, cut into fixed tiles of C that the pool computes in parallel.
void sgemm(bool trans_a, bool trans_b, int64_t m, int64_t n, int64_t k, float alpha,
           const float* a, int64_t lda, const float* b, int64_t ldb, float beta, float* c,
           int64_t ldc);

// y (N×O×OH×OW) = x (N×C×H×W) convolved with 3×3 filters w (O×C×3×3) at
// stride 1 with zero padding pad, plus bias (O values, may be null).
// Computed by Winograd F(4×4, 3×3); every buffer is contiguous.
void conv3x3_winograd(const float* x, int64_t N, int64_t C, int64_t H, int64_t W, const float* w,
                      int64_t O, const float* bias, int64_t pad, float* y);

}  // namespace qiro::tensor::detail
