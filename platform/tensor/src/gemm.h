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

}  // namespace qiro::tensor::detail
