// The packed AVX-512 GEMM against its scalar reference: both compute every
// element as one fused multiply-add chain over k in order, so they must
// agree bit for bit, on shapes that cut across register panels (12 rows,
// 32 columns), k blocks (256) and column blocks, in every transposition,
// with alpha and beta, and with 16-bit B widened while packing.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include <fmt/format.h>

#include "gemm.h"
#include "qiro/tensor/half.h"

namespace qiro::tensor::detail {
namespace {

std::vector<float> random_floats(size_t n, uint32_t seed) {
  std::mt19937 gen(seed);
  std::normal_distribution<float> d(0.0f, 1.0f);
  std::vector<float> v(n);
  for (float& x : v) x = d(gen);
  return v;
}

struct Shape {
  int64_t m, n, k;
};

constexpr Shape kShapes[] = {
    {1, 1, 1},     {12, 32, 16},  {13, 33, 17},  {11, 31, 255}, {25, 65, 257},
    {193, 70, 40}, {5, 2100, 33}, {40, 7, 600},  {3, 5, 0},
};

bool same_bits(const std::vector<float>& a, const std::vector<float>& b, std::string* where) {
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::memcmp(&a[i], &b[i], sizeof(float)) != 0) {
      *where = fmt::format("element {}: {} against {}", i, a[i], b[i]);
      return false;
    }
  }
  return true;
}

TEST(PackedGemm, AgreesBitForBitWithItsScalarChain) {
  if (!gemm_avx512_enabled()) GTEST_SKIP() << "no AVX-512 on this processor";
  uint32_t seed = 1;
  for (Shape s : kShapes) {
    for (int trans = 0; trans < 4; ++trans) {
      const bool ta = trans & 1, tb = trans & 2;
      for (auto [alpha, beta] : {std::pair{1.0f, 0.0f}, {0.125f, 1.0f}, {-1.5f, 0.75f}}) {
        SCOPED_TRACE(fmt::format("{}x{}x{} ta={} tb={} alpha={} beta={}", s.m, s.n, s.k, ta, tb,
                                 alpha, beta));
        // Leading dimensions wider than the matrices, as views give them.
        const int64_t lda = (ta ? s.m : s.k) + 3, ldb = (tb ? s.k : s.n) + 5, ldc = s.n + 2;
        auto a = random_floats(size_t((ta ? s.k : s.m) * lda + 1), seed++);
        auto b = random_floats(size_t((tb ? s.n : s.k) * ldb + 1), seed++);
        auto c0 = random_floats(size_t(s.m * ldc), seed++);
        std::vector<uint16_t> h16(b.size()), hbf(b.size());
        for (size_t i = 0; i < b.size(); ++i) {
          h16[i] = f32_to_f16(b[i]);
          hbf[i] = f32_to_bf16(b[i]);
        }
        std::string where;
        auto got = c0, want = c0;
        sgemm_avx512(ta, tb, s.m, s.n, s.k, alpha, a.data(), lda, b.data(), ldb, beta, got.data(), ldc);
        sgemm_chain_reference(ta, tb, s.m, s.n, s.k, alpha, a.data(), lda, b.data(), ldb, beta,
                              want.data(), ldc);
        EXPECT_TRUE(same_bits(got, want, &where)) << "f32: " << where;
        for (bool bf16 : {false, true}) {
          const uint16_t* hb = bf16 ? hbf.data() : h16.data();
          got = c0, want = c0;
          sgemm_avx512_half(ta, tb, s.m, s.n, s.k, alpha, a.data(), lda, hb, bf16, ldb, beta,
                            got.data(), ldc);
          sgemm_chain_reference_half(ta, tb, s.m, s.n, s.k, alpha, a.data(), lda, hb, bf16, ldb,
                                     beta, want.data(), ldc);
          EXPECT_TRUE(same_bits(got, want, &where)) << (bf16 ? "bf16: " : "f16: ") << where;
        }
      }
    }
  }
}

// Activations and 16-bit weights each packed once for all tiles: any tile
// of whole 12-row and 32-column panels gives the chains of the reference,
// and a bias is added to each finished chain as a separate addition would.
TEST(PackedGemm, PrepackedOperandsGiveTheSameChains) {
  if (!gemm_avx512_enabled()) GTEST_SKIP() << "no AVX-512 on this processor";
  const int64_t m = 30, n = 77, k = 300, lda = k + 3;
  auto x = random_floats(size_t(m * lda), 21), w = random_floats(size_t(n * k), 22);
  const auto bias = random_floats(size_t(n), 23);
  for (bool bf16 : {false, true}) {
    for (bool with_bias : {false, true}) {
      SCOPED_TRACE(fmt::format("bf16={} bias={}", bf16, with_bias));
      std::vector<uint16_t> h(w.size());
      for (size_t i = 0; i < w.size(); ++i) h[i] = bf16 ? f32_to_bf16(w[i]) : f32_to_f16(w[i]);
      std::vector<float> want(size_t(m * n), 0.0f), got(size_t(m * n), -1.0f);
      sgemm_chain_reference_half(false, true, m, n, k, 1.0f, x.data(), lda, h.data(), bf16, k, 0.0f,
                                 want.data(), n);
      if (with_bias) {
        for (int64_t i = 0; i < m; ++i) {
          for (int64_t j = 0; j < n; ++j) want[size_t(i * n + j)] += bias[size_t(j)];
        }
      }
      float* pb = packed_b_buffer(packed_b_floats(k, n));
      pack_half_b_transposed(h.data(), bf16, k, k, n, pb);
      float* pa = packed_a_buffer(packed_a_floats(m, k));
      pack_a_rows(x.data(), lda, m, k, pa);
      // Row tiles of 24 rows and the ragged rest, column tiles of 64 and
      // the ragged rest.
      for (int64_t i : {int64_t(0), int64_t(24)}) {
        const int64_t mm = i == 0 ? 24 : m - 24;
        for (int64_t j : {int64_t(0), int64_t(64)}) {
          const int64_t nn = j == 0 ? 64 : n - 64;
          sgemm_avx512_packed_tile(mm, nn, k, pa, i, pb, j, with_bias ? bias.data() + j : nullptr,
                                   got.data() + i * n + j, n);
        }
      }
      std::string where;
      EXPECT_TRUE(same_bits(got, want, &where)) << where;
    }
  }
}

// The scalar chain itself against plain double sums, and C outside the
// m × n block (between rows, where ldc > n) left untouched.
TEST(PackedGemm, ReferenceMatchesDoubleSumsAndKeepsTheGaps) {
  const int64_t m = 9, n = 37, k = 300, ldc = n + 4;
  auto a = random_floats(size_t(m * k), 7), b = random_floats(size_t(k * n), 8);
  std::vector<float> c(size_t(m * ldc), 42.0f), r(size_t(m * ldc), 42.0f);
  sgemm_chain_reference(false, false, m, n, k, 1.0f, a.data(), k, b.data(), n, 0.0f, r.data(), ldc);
  if (gemm_avx512_enabled()) {
    sgemm_avx512(false, false, m, n, k, 1.0f, a.data(), k, b.data(), n, 0.0f, c.data(), ldc);
  } else {
    c = r;
  }
  for (int64_t i = 0; i < m; ++i) {
    for (int64_t j = 0; j < ldc; ++j) {
      if (j >= n) {
        EXPECT_EQ(c[size_t(i * ldc + j)], 42.0f);
        continue;
      }
      double want = 0;
      for (int64_t p = 0; p < k; ++p) want += double(a[size_t(i * k + p)]) * b[size_t(p * n + j)];
      EXPECT_NEAR(r[size_t(i * ldc + j)], want, 1e-4 * std::sqrt(double(k)));
    }
  }
}

}  // namespace
}  // namespace qiro::tensor::detail
