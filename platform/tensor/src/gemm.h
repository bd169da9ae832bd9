// f32 GEMM on OpenBLAS under the library's own thread pool.
#pragma once

#include <cstdint>

namespace qiro::tensor::detail {

// C (M×N, row stride ldc) = alpha·op(A)·op(B) + beta·C, row-major, on the
// calling thread only (OpenBLAS is pinned to one thread, so the result does
// not depend on how many threads the process has).
void sgemm_serial(bool trans_a, bool trans_b, int64_t m, int64_t n, int64_t k, float alpha,
                  const float* a, int64_t lda, const float* b, int64_t ldb, float beta, float* c,
                  int64_t ldc);
void dgemm_serial(bool trans_a, bool trans_b, int64_t m, int64_t n, int64_t k, double alpha,
                  const double* a, int64_t lda, const double* b, int64_t ldb, double beta,
                  double* c, int64_t ldc);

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
