// f32 GEMM under the library's own thread pool: our packed AVX-512 kernel
// where the processor has it, our AVX2 kernel where it has that instead,
// OpenBLAS elsewhere (and with the vector kernels off).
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
// Floats a packed k × n B ([32-column panel][k][32]) and a packed m × k A
// ([12-row panel][k][12]) take, short panels padded.
int64_t packed_b_floats(int64_t k, int64_t n);
int64_t packed_a_floats(int64_t m, int64_t k);
// Building blocks for kernels that keep packed operands of their own
// (attention keeps each head's keys and values packed): on the calling
// thread only, f32 operands. pack_b_f32 packs op(B) (k × n; B(k, j) =
// b[j·ldb + k] when trans) into packed_b_floats(k, n) floats of whole-k
// panels; pack_a_f32 packs alpha·A (m × k, row-major) into
// packed_a_floats(m, k) floats; pack_b_f32 runs on every processor, the
// AVX-512 form only where it may. sgemm_avx512_panels computes C (m × n) =
// A[:, 0 … k-1] · B[kb0 … kb0+k-1, :], plus C itself with accumulate, for
// A packed with whole length ka and B packed with whole length kb (each
// element one chain in k order, continuing from C with accumulate).
void pack_b_f32(const float* b, bool trans, int64_t ldb, int64_t k, int64_t n, float* dst);
void pack_a_f32(const float* a, int64_t lda, float alpha, int64_t m, int64_t k, float* dst);
void sgemm_avx512_panels(int64_t m, int64_t n, int64_t k, const float* packed_a, int64_t ka,
                         const float* packed_b, int64_t kb, int64_t kb0, bool accumulate, float* c,
                         int64_t ldc);
// The same product on processors without AVX-512 (AVX2, FMA), over the
// same packed layouts and with the same chains, so the two agree bit for
// bit.
void sgemm_avx2_panels(int64_t m, int64_t n, int64_t k, const float* packed_a, int64_t ka,
                       const float* packed_b, int64_t kb, int64_t kb0, bool accumulate, float* c,
                       int64_t ldc);
// Our own f32 GEMM on processors with AVX2 and FMA but no AVX-512 (and the
// vector kernels on): the pool's threads share each k block's packed
// operands. Each element of C is one fused multiply-add chain over k in
// order, as the AVX-512 kernel's, so the bits do not depend on how the
// product is cut nor on the thread count. Runs on the pool (serially when
// called from inside a chunk).
bool gemm_avx2_enabled();
void sgemm_avx2(bool trans_a, bool trans_b, int64_t m, int64_t n, int64_t k, float alpha,
                const float* a, int64_t lda, const float* b, int64_t ldb, float beta, float* c,
                int64_t ldc);
// The same with B of f16 (or bf16) bits, widened as its panels are packed:
// the bits of sgemm_avx2 over B widened to f32 first.
void sgemm_avx2_half(bool trans_a, bool trans_b, int64_t m, int64_t n, int64_t k, float alpha,
                     const float* a, int64_t lda, const uint16_t* b, bool bf16, int64_t ldb, float beta,
                     float* c, int64_t ldc);
// Scalar references: the same chains, one element at a time.
void sgemm_chain_reference(bool trans_a, bool trans_b, int64_t m, int64_t n, int64_t k,
                           float alpha, const float* a, int64_t lda, const float* b, int64_t ldb,
                           float beta, float* c, int64_t ldc);
void sgemm_chain_reference_half(bool trans_a, bool trans_b, int64_t m, int64_t n, int64_t k,
                                float alpha, const float* a, int64_t lda, const uint16_t* b,
                                bool bf16, int64_t ldb, float beta, float* c, int64_t ldc);

// The same on the pool: C is cut into a tile grid that depends only on the
// shapes and fixes every bit of the result; the pool takes each tile in
// pieces (as many as balance the threads), cut only where the BLAS gives
// every element the bits of the whole tile (rows at multiples of 12,
// columns at multiples of 8 in products of at most 7 rows), so the result
// is the same at every thread count.
void sgemm(bool trans_a, bool trans_b, int64_t m, int64_t n, int64_t k, float alpha,
           const float* a, int64_t lda, const float* b, int64_t ldb, float beta, float* c,
           int64_t ldc);
// Whether sgemm cuts its tiles into pieces: true where the kernels keep
// every bit under those cuts (our AVX-512 kernel; the BLAS loaded when a
// check of a few small products cut and whole finds them equal, made once).
bool sgemm_cuts_keep_bits();

// Filters of a convolution as stored: f32, or f16/bf16 bits widened as
// they are read (exactly).
struct FilterSource {
  const float* f32 = nullptr;
  const uint16_t* half = nullptr;
  bool bf16 = false;
  float at(int64_t i) const;
};

// y (N×O×OH×OW) = x (N×C×H×W) convolved with 3×3 filters w (O×C×3×3) at
// stride 1 with zero padding pad, plus bias (O values, may be null).
// Computed by Winograd F(4×4, 3×3); every buffer is contiguous.
void conv3x3_winograd(const float* x, int64_t N, int64_t C, int64_t H, int64_t W,
                      FilterSource w, int64_t O, const float* bias, int64_t pad, float* y);

}  // namespace qiro::tensor::detail
