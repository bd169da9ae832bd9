// The packed AVX-512 GEMM against its scalar reference: both compute every
// element as one fused multiply-add chain over k in order, so they must
// agree bit for bit, on shapes that cut across register panels (12 rows,
// 32 columns), k blocks (256) and column blocks, in every transposition,
// with alpha and beta, and with 16-bit B widened while packing.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <random>
#include <vector>

#include <fmt/format.h>

#include "gemm.h"
#include "packed_linear.h"
#include "qiro/tensor/device.h"
#include "qiro/tensor/half.h"
#include "qiro/tensor/ops.h"
#include "qiro/tensor/packed_weight.h"
#include "qiro/tensor/parallel.h"
#include "qiro/tensor/safetensors.h"
#include "qiro/tensor/weights.h"
#include "qiro/testing/stats.h"
#include "qiro/testing/temp_dir.h"

namespace qiro::tensor::detail {
namespace {

using qiro::test::normal_floats;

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
        auto a = normal_floats(size_t((ta ? s.k : s.m) * lda + 1), seed++);
        auto b = normal_floats(size_t((tb ? s.n : s.k) * ldb + 1), seed++);
        auto c0 = normal_floats(size_t(s.m * ldc), seed++);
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

// Our own AVX2 GEMM on the pool: at every thread count, over shapes that
// cut across its register tiles (6 rows, 16 columns), k blocks (256), the
// rows and columns packed per k block (2048, 3072) and the groups the
// threads take, in every transposition, with alpha and beta, it gives every
// element the bits of the scalar chain, so the thread count never shows in
// a result.
TEST(PoolGemm, GivesTheReferenceChainsAtEveryThreadCount) {
  if (!gemm_avx2_enabled()) GTEST_SKIP() << "not the AVX2 kernel's processor";
  constexpr Shape shapes[] = {
      {1, 1, 1},      {6, 16, 8},     {7, 17, 9},      {77, 768, 300}, {154, 200, 513},
      {2, 1280, 64},  {2100, 40, 70}, {13, 3100, 40},  {40, 7, 600},   {3, 5, 0},
      {200, 70, 257}, {64, 900, 33},  {300, 2100, 100}, {260, 50, 520},
  };
  const int before = num_threads();
  uint32_t seed = 500;
  for (Shape s : shapes) {
    for (int trans = 0; trans < 4; ++trans) {
      const bool ta = trans & 1, tb = trans & 2;
      for (auto [alpha, beta] : {std::pair{1.0f, 0.0f}, {-1.5f, 0.75f}}) {
        SCOPED_TRACE(fmt::format("{}x{}x{} ta={} tb={} alpha={} beta={}", s.m, s.n, s.k, ta, tb, alpha, beta));
        const int64_t lda = (ta ? s.m : s.k) + 3, ldb = (tb ? s.k : s.n) + 5, ldc = s.n + 2;
        const auto a = normal_floats(size_t((ta ? s.k : s.m) * lda + 1), seed++);
        const auto b = normal_floats(size_t((tb ? s.n : s.k) * ldb + 1), seed++);
        // C's gaps between rows hold NaN: a product that wrote past its
        // row, or read C with beta 0, shows.
        auto c0 = normal_floats(size_t(s.m * ldc), seed++);
        for (int64_t i = 0; i < s.m; ++i) {
          for (int64_t j = s.n; j < ldc; ++j) c0[size_t(i * ldc + j)] = std::nanf("");
        }
        if (beta == 0.0f) {
          for (int64_t i = 0; i < s.m; ++i) std::fill_n(c0.begin() + i * ldc, s.n, std::nanf(""));
        }
        auto want = c0;
        sgemm_chain_reference(ta, tb, s.m, s.n, s.k, alpha, a.data(), lda, b.data(), ldb, beta, want.data(), ldc);
        for (int threads : {1, 3, 8}) {
          set_num_threads(threads);
          auto got = c0;
          sgemm(ta, tb, s.m, s.n, s.k, alpha, a.data(), lda, b.data(), ldb, beta, got.data(), ldc);
          std::string where;
          EXPECT_TRUE(same_bits(got, want, &where)) << threads << " threads: " << where;
        }
      }
    }
  }
  set_num_threads(before);
}

// The products over operands packed beforehand (attention keeps its keys,
// values and queries packed): A as 12-row panels of whole length ka, B as
// 32-column panels of whole length kb, read from row kb0 on, from zero or
// continuing from C. Both vector forms give each element the chain of the
// reference, on shapes off the panels and across k blocks (256).
TEST(PackedGemm, PanelProductsGiveTheReferenceChains) {
  struct Case {
    int64_t m, n, k, ka, kb, kb0;
    bool accumulate;
  };
  const Case cases[] = {
      {12, 32, 16, 16, 16, 0, false}, {13, 33, 17, 20, 40, 5, true}, {96, 64, 64, 64, 64, 0, false},
      {64, 64, 96, 300, 96, 0, true}, {5, 70, 300, 300, 310, 7, false}, {1, 1, 1, 1, 1, 0, true},
  };
  uint32_t seed = 500;
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{}x{}x{} ka={} kb={} kb0={} acc={}", c.m, c.n, c.k, c.ka, c.kb, c.kb0,
                             c.accumulate));
    const int64_t ap = (c.m + 11) / 12, bp = (c.n + 31) / 32, ldc = c.n + 3;
    auto a = normal_floats(size_t(c.m * c.ka), seed++);
    auto b = normal_floats(size_t(c.kb * c.n), seed++);
    auto c0 = normal_floats(size_t(c.m * ldc), seed++);
    std::vector<float> pa(size_t(ap * 12 * c.ka), 0.0f), pb(size_t(bp * 32 * c.kb), 0.0f);
    for (int64_t i = 0; i < c.m; ++i) {
      for (int64_t kk = 0; kk < c.ka; ++kk) pa[size_t((i / 12) * c.ka * 12 + kk * 12 + i % 12)] = a[size_t(i * c.ka + kk)];
    }
    for (int64_t kk = 0; kk < c.kb; ++kk) {
      for (int64_t j = 0; j < c.n; ++j) pb[size_t((j / 32) * c.kb * 32 + kk * 32 + j % 32)] = b[size_t(kk * c.n + j)];
    }
    auto want = c0;
    for (int64_t i = 0; i < c.m; ++i) {
      for (int64_t j = 0; j < c.n; ++j) {
        float acc = c.accumulate ? c0[size_t(i * ldc + j)] : 0.0f;
        for (int64_t kk = 0; kk < c.k; ++kk) acc = std::fma(a[size_t(i * c.ka + kk)], b[size_t((c.kb0 + kk) * c.n + j)], acc);
        want[size_t(i * ldc + j)] = acc;
      }
    }
    std::string where;
    if (gemm_isa_supported(GemmIsa::kAvx2)) {
      auto got = c0;
      sgemm_avx2_panels(c.m, c.n, c.k, pa.data(), c.ka, pb.data(), c.kb, c.kb0, c.accumulate, got.data(), ldc);
      EXPECT_TRUE(same_bits(got, want, &where)) << "avx2: " << where;
    }
    if (gemm_avx512_enabled()) {
      auto got = c0;
      sgemm_avx512_panels(c.m, c.n, c.k, pa.data(), c.ka, pb.data(), c.kb, c.kb0, c.accumulate, got.data(), ldc);
      EXPECT_TRUE(same_bits(got, want, &where)) << "avx512: " << where;
    }
  }
}

// The instruction sets the 16-bit-weight kernels can be forced to here.
std::vector<GemmIsa> runnable_isas() {
  std::vector<GemmIsa> out;
  for (GemmIsa isa : {GemmIsa::kScalar, GemmIsa::kAvx2, GemmIsa::kAvx512}) {
    if (gemm_isa_supported(isa)) out.push_back(isa);
  }
  return out;
}

const char* isa_name(GemmIsa isa) {
  switch (isa) {
    case GemmIsa::kScalar: return "scalar";
    case GemmIsa::kAvx2: return "avx2";
    case GemmIsa::kAvx512: return "avx512";
  }
  return "?";
}

// Forces one instruction set for the scope of a test.
struct ForcedIsa {
  explicit ForcedIsa(GemmIsa isa) { force_packed_gemm_isa(isa); }
  ~ForcedIsa() { force_packed_gemm_isa(std::nullopt); }
};

// Fused attention on each instruction set this processor runs: the packed
// forms (AVX2 and AVX-512) share their layouts, chains and exponential, so
// they agree bit for bit; every form stays within rounding of the textbook
// route, across query blocks (64), key blocks (96), key panels (12), a
// causal window and 16-bit inputs.
TEST(PackedGemm, AttentionAgreesOnEveryInstructionSet) {
  struct Case {
    int64_t hq, hkv, lq, lk, d;
    AttentionParams p;
    DType dtype;
  };
  const Case cases[] = {
      {3, 3, 100, 250, 64, {}, DType::kF32},
      {4, 2, 33, 97, 20, {.scale = {}, .causal = true}, DType::kF32},
      {2, 2, 130, 130, 12, {.scale = {}, .causal = true, .sliding_window = 50}, DType::kF16},
      {1, 1, 70, 1, 8, {.scale = 0.3}, DType::kF32},
  };
  uint32_t seed = 600;
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("heads {}/{}, {}x{}, d {}", c.hq, c.hkv, c.lq, c.lk, c.d));
    auto make = [&](int64_t h, int64_t l) {
      auto v = normal_floats(size_t(2 * h * l * c.d), seed++);
      return *to_dtype(*from_vector<float>(std::span<const float>(v), {2, h, l, c.d}), c.dtype);
    };
    const Tensor q = make(c.hq, c.lq), k = make(c.hkv, c.lk), v = make(c.hkv, c.lk);
    const auto ref = (*to_dtype(*attention_reference(*to_dtype(q, DType::kF32), *to_dtype(k, DType::kF32),
                                                     *to_dtype(v, DType::kF32), c.p),
                                DType::kF32))
                         .to_vector<float>();
    const float tol = c.dtype == DType::kF32 ? 2e-5f : 2e-3f;
    std::vector<float> packed;
    for (GemmIsa isa : runnable_isas()) {
      SCOPED_TRACE(isa_name(isa));
      ForcedIsa forced(isa);
      auto out = attention(q, k, v, c.p);
      ASSERT_TRUE(out) << out.error().message;
      const auto got = (*to_dtype(contiguous(*out), DType::kF32)).to_vector<float>();
      ASSERT_EQ(got.size(), ref.size());
      for (size_t i = 0; i < got.size(); ++i) {
        ASSERT_NEAR(got[i], ref[i], tol * (1 + std::fabs(ref[i]))) << "element " << i;
      }
      if (isa == GemmIsa::kScalar) continue;
      std::string where;
      if (packed.empty()) {
        packed = got;
      } else {
        EXPECT_TRUE(same_bits(got, packed, &where)) << where;
      }
    }
  }
}

std::vector<uint16_t> to_half(const std::vector<float>& v, bool bf16) {
  std::vector<uint16_t> h(v.size());
  for (size_t i = 0; i < v.size(); ++i) h[i] = bf16 ? f32_to_bf16(v[i]) : f32_to_f16(v[i]);
  return h;
}

// x (m × k, row stride lda) times wᵀ (w n × k, 16-bit), then bias added to
// each finished chain as a separate addition.
std::vector<float> reference_linear(const std::vector<float>& x, int64_t lda, const std::vector<uint16_t>& h,
                                    bool bf16, const float* bias, int64_t m, int64_t n, int64_t k) {
  std::vector<float> want(size_t(m * n), 0.0f);
  sgemm_chain_reference_half(false, true, m, n, k, 1.0f, x.data(), lda, h.data(), bf16, k, 0.0f,
                             want.data(), n);
  if (bias) {
    for (int64_t i = 0; i < m; ++i) {
      for (int64_t j = 0; j < n; ++j) want[size_t(i * n + j)] += bias[j];
    }
  }
  return want;
}

// 16-bit weight panels packed once for all tiles, activations read where
// they lie (row stride wider than k): on every instruction set, any tile
// of rows and whole 32-column panels gives the chains of the reference,
// with a bias added to each finished chain as a separate addition would.
TEST(PackedGemm, PrepackedOperandsGiveTheSameChains) {
  const int64_t m = 30, n = 77, k = 300, lda = k + 3;
  auto x = normal_floats(size_t(m * lda), 21), w = normal_floats(size_t(n * k), 22);
  const auto bias = normal_floats(size_t(n), 23);
  for (GemmIsa isa : runnable_isas()) {
    for (bool bf16 : {false, true}) {
      for (bool with_bias : {false, true}) {
        SCOPED_TRACE(fmt::format("{} bf16={} bias={}", isa_name(isa), bf16, with_bias));
        const auto h = to_half(w, bf16);
        const auto want = reference_linear(x, lda, h, bf16, with_bias ? bias.data() : nullptr, m, n, k);
        std::vector<float> got(size_t(m * n), -1.0f);
        std::vector<uint16_t> panels(size_t(half_panel_elements(n, k)));
        pack_half_panels(h.data(), k, n, k, panels.data());
        const HalfPanels hp{panels.data(), n, k, bf16};
        // Row tiles of 17 rows and the ragged rest (neither whole 12- or
        // 6-row tiles), column tiles of 64 and the ragged rest.
        for (int64_t i : {int64_t(0), int64_t(17)}) {
          const int64_t mm = i == 0 ? 17 : m - 17;
          for (int64_t j : {int64_t(0), int64_t(64)}) {
            const int64_t nn = j == 0 ? 64 : n - 64;
            half_panel_tile(isa, mm, nn, x.data() + i * lda, lda, hp, j,
                            with_bias ? bias.data() + j : nullptr, got.data() + i * n + j, n);
          }
        }
        std::string where;
        EXPECT_TRUE(same_bits(got, want, &where)) << where;
      }
    }
  }
}

// Linear layers over a packed weight, through the public call, on every
// instruction set: the reference chains bit for bit, on shapes that cut
// across row panels (12), weight panels (32), k blocks (256), the small
// row counts of the time embedding and of 77-token contexts, and a
// GeGLU's two halves.
TEST(PackedGemm, PackedLinearGivesTheReferenceChainsOnEveryInstructionSet) {
  struct Case {
    int64_t m, k, n;
  };
  const Case cases[] = {{1, 1, 1},   {12, 256, 32}, {13, 257, 33}, {2, 640, 96},
                        {154, 96, 64}, {61, 513, 200}, {5, 3, 70}};
  uint32_t seed = 100;
  for (GemmIsa isa : runnable_isas()) {
    ForcedIsa forced(isa);
    for (Case c : cases) {
      for (DType half : {DType::kF16, DType::kBF16}) {
        SCOPED_TRACE(fmt::format("{} {} {}x{}x{}", isa_name(isa), dtype_name(half), c.m, c.k, c.n));
        const bool bf16 = half == DType::kBF16;
        const auto xv = normal_floats(size_t(c.m * c.k), seed++);
        const auto wv = normal_floats(size_t(c.n * c.k), seed++);
        const auto bv = normal_floats(size_t(c.n), seed++);
        const auto h = to_half(wv, bf16);
        Tensor x = *from_vector<float>(std::span<const float>(xv), {c.m, c.k});
        Tensor w = *from_bytes(std::as_bytes(std::span(h)), half, {c.n, c.k});
        Tensor b = *from_vector<float>(std::span<const float>(bv), {c.n});
        auto packed = PackedWeight::pack(w);
        ASSERT_TRUE(packed) << packed.error().message;
        std::string where;
        for (bool with_bias : {false, true}) {
          const auto want = reference_linear(xv, c.k, h, bf16, with_bias ? bv.data() : nullptr, c.m, c.n, c.k);
          auto got = linear(x, *packed, with_bias ? &b : nullptr);
          ASSERT_TRUE(got) << got.error().message;
          EXPECT_TRUE(same_bits(got->to_vector<float>(), want, &where)) << "packed, bias " << with_bias << ": " << where;
          auto plain = linear(x, w, with_bias ? &b : nullptr);
          ASSERT_TRUE(plain) << plain.error().message;
          EXPECT_TRUE(same_bits(plain->to_vector<float>(), want, &where)) << "plain, bias " << with_bias << ": " << where;
        }
        {
          // A bias in the weight's 16-bit type: the bits of it widened first.
          const Tensor b16 = *to_dtype(b, half), widened = *to_dtype(b16, DType::kF32);
          auto got = linear(x, *packed, &b16);
          ASSERT_TRUE(got) << got.error().message;
          const auto want = linear(x, *packed, &widened)->to_vector<float>();
          EXPECT_TRUE(same_bits(got->to_vector<float>(), want, &where)) << "16-bit bias: " << where;
        }
        {
          // A residual added as the output is written: the bits of the
          // addition after the product.
          const Tensor r = *from_vector<float>(std::span<const float>(normal_floats(size_t(c.m * c.n), seed++)),
                                               {c.m, c.n});
          const auto want = add(*linear(x, *packed, &b), r)->to_vector<float>();
          auto got = linear_residual(x, *packed, &b, r);
          ASSERT_TRUE(got) << got.error().message;
          EXPECT_TRUE(same_bits(got->to_vector<float>(), want, &where)) << "residual: " << where;
        }
        if (c.n % 64 == 0) {
          // GeGLU: value columns [0, n/2), gate columns [n/2, n).
          auto h2 = linear(x, *packed, &b);
          auto halves = *chunk(*h2, 2, -1);
          const auto want = mul(halves[0], *gelu_tanh(halves[1]))->to_vector<float>();
          auto got = linear_geglu(x, *packed, &b);
          ASSERT_TRUE(got) << got.error().message;
          EXPECT_TRUE(same_bits(got->to_vector<float>(), want, &where)) << "geglu: " << where;
        }
      }
    }
  }
}

// A 16-bit weight read where it lies (in its mapped weight file, packed by
// no one beforehand) gives the bits of the same weight packed in memory, on
// every instruction set and at 1, 3 and 8 threads: on few rows (a time
// embedding, a caption), across the 1024 rows and 2048 columns the product
// packs at once, and on widths off its 6-row, 16-column and 256-deep
// blocks, with and without a bias.
TEST(PackedGemm, WeightsReadInPlaceGiveThePackedBitsAtEveryThreadCount) {
  struct Case {
    int64_t m, k, n;
  };
  const Case cases[] = {{1, 300, 70}, {7, 257, 33}, {256, 40, 2100}, {257, 520, 50}, {1100, 33, 2100}, {300, 3, 17}};
  qiro::test::TempDir dir;
  const int before = num_threads();
  uint32_t seed = 900;
  for (Case c : cases) {
    for (DType half : {DType::kF16, DType::kBF16}) {
      const auto path = dir.path() / fmt::format("w{}.safetensors", seed);
      const std::pair<std::string, Tensor> entry{
          "w", *to_dtype(*from_vector<float>(std::span<const float>(normal_floats(size_t(c.n * c.k), seed++)),
                                             {c.n, c.k}),
                         half)};
      ASSERT_TRUE(write_safetensors(path, std::span(&entry, 1)));
      const std::filesystem::path paths[] = {path};
      auto vs = WeightBuilder::from_safetensors(paths, half);
      ASSERT_TRUE(vs) << vs.error().message;
      auto w = vs->get({c.n, c.k}, "w");
      ASSERT_TRUE(w) << w.error().message;
      ASSERT_FALSE(w->storage()->owned()) << "the weight is read in its mapped file";
      const PackedWeight packed = *PackedWeight::pack(copy(*w));
      const Tensor x = *from_vector<float>(std::span<const float>(normal_floats(size_t(c.m * c.k), seed++)),
                                           {c.m, c.k});
      const Tensor b = *from_vector<float>(std::span<const float>(normal_floats(size_t(c.n), seed++)), {c.n});
      for (GemmIsa isa : runnable_isas()) {
        ForcedIsa forced(isa);
        for (bool with_bias : {false, true}) {
          set_num_threads(8);
          const auto want = linear(x, packed, with_bias ? &b : nullptr)->to_vector<float>();
          for (int threads : {1, 3, 8}) {
            SCOPED_TRACE(fmt::format("{} {} {}x{}x{} bias={} threads={}", isa_name(isa), dtype_name(half), c.m,
                                     c.k, c.n, with_bias, threads));
            set_num_threads(threads);
            auto got = linear(x, *w, with_bias ? &b : nullptr);
            ASSERT_TRUE(got) << got.error().message;
            std::string where;
            EXPECT_TRUE(same_bits(got->to_vector<float>(), want, &where)) << where;
          }
        }
      }
    }
  }
  set_num_threads(before);
}

// The panels hold exactly the weight: unpacking gives its bits back, for a
// width that is not whole panels and for a strided (transposed) view; a
// packed weight refuses what does not fit it.
TEST(PackedGemm, PackedWeightKeepsTheWeightAndChecksItsInputs) {
  const auto v = normal_floats(70 * 45, 31);
  Tensor w32 = *from_vector<float>(std::span<const float>(v), {70, 45});
  for (DType half : {DType::kF16, DType::kBF16}) {
    Tensor w = *to_dtype(w32, half);
    // The same values through a strided view.
    Tensor strided = *transpose(*to_dtype(*transpose(w32, 0, 1), half), 0, 1);
    ASSERT_FALSE(strided.is_contiguous());
    for (const Tensor& src : {w, strided}) {
      auto p = PackedWeight::pack(src);
      ASSERT_TRUE(p) << p.error().message;
      EXPECT_EQ(p->out_features(), 70);
      EXPECT_EQ(p->in_features(), 45);
      EXPECT_EQ(p->dtype(), half);
      Tensor back = p->unpack();
      ASSERT_EQ(back.shape(), (Dims{70, 45}));
      EXPECT_EQ(std::memcmp(back.raw(), w.raw(), size_t(w.nbytes())), 0) << dtype_name(half);
    }
  }
  EXPECT_FALSE(PackedWeight::pack(w32));                                  // f32
  EXPECT_FALSE(PackedWeight::pack(zeros({2, 3, 4}, DType::kF16)));  // three axes
  EXPECT_FALSE(PackedWeight::pack(Tensor()));
  auto p = *PackedWeight::pack(*to_dtype(w32, DType::kF16));
  Tensor bad_x = zeros({3, 44}, DType::kF32), bad_bias = zeros({69}, DType::kF32);
  Tensor x = zeros({3, 45}, DType::kF32);
  EXPECT_FALSE(linear(bad_x, p));
  EXPECT_FALSE(linear(x, p, &bad_bias));
  EXPECT_FALSE(linear_residual(x, p, nullptr, zeros({3, 69}, DType::kF32)));  // residual of another shape
  EXPECT_FALSE(linear_residual(x, p, nullptr, Tensor()));
  EXPECT_FALSE(linear_geglu(x, *PackedWeight::pack(*to_dtype(zeros({5, 45}, DType::kF32), DType::kF16))));  // odd rows
  // An f16 input takes the plain path: the same result as the unpacked weight.
  Tensor x16 = *to_dtype(*from_vector<float>(std::span<const float>(v).first(3 * 45), {3, 45}), DType::kF16);
  auto a = linear(x16, p), b = linear(x16, p.unpack());
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->dtype(), DType::kF16);
  EXPECT_EQ(std::memcmp(a->raw(), b->raw(), size_t(a->nbytes())), 0);
}

// Resident bytes of file mappings in this process, from /proc.
long rss_file_kib() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("RssFile:", 0) == 0) return std::stol(line.substr(8));
  }
  return -1;
}

// Packing a weight that lies in a mapped weight file leaves one copy
// resident: the file's pages leave the process, and the file still reads
// the same where it is touched again.
TEST(PackedGemm, PackingAMappedWeightLetsItsFilePagesGo) {
  qiro::test::TempDir dir;
  const int64_t n = 1024, k = 2048;  // 4 MiB of f16
  const auto path = dir.path() / "w.safetensors";
  const std::pair<std::string, Tensor> entry{"w", *to_dtype(*arange(0, double(n * k), 1, DType::kF32), DType::kF16)};
  ASSERT_TRUE(write_safetensors(path, std::span(&entry, 1)));
  const std::filesystem::path paths[] = {path};
  auto vs = WeightBuilder::from_safetensors(paths, DType::kF16);
  ASSERT_TRUE(vs) << vs.error().message;
  auto mapped = vs->get({n * k}, "w");
  ASSERT_TRUE(mapped) << mapped.error().message;
  ASSERT_FALSE(mapped->storage()->owned());
  Tensor w = *reshape(*mapped, {n, k});
  const auto* bytes = reinterpret_cast<const volatile uint8_t*>(w.raw());
  unsigned sum = 0;
  for (int64_t i = 0; i < w.nbytes(); i += 4096) sum += bytes[i];  // every page read in
  const long before = rss_file_kib();
  if (before < 0) GTEST_SKIP() << "no RssFile in /proc/self/status";
  auto packed = PackedWeight::pack(w);
  ASSERT_TRUE(packed) << packed.error().message;
  const long after = rss_file_kib();
  EXPECT_LT(after, before - 3 * 1024) << "resident file pages " << before << " KiB before packing, "
                                      << after << " KiB after (touched sum " << sum << ")";
  Tensor back = packed->unpack();
  EXPECT_EQ(std::memcmp(back.raw(), w.raw(), size_t(w.nbytes())), 0);
}

// The scalar chain itself against plain double sums, and C outside the
// m × n block (between rows, where ldc > n) left untouched.
TEST(PackedGemm, ReferenceMatchesDoubleSumsAndKeepsTheGaps) {
  const int64_t m = 9, n = 37, k = 300, ldc = n + 4;
  auto a = normal_floats(size_t(m * k), 7), b = normal_floats(size_t(k * n), 8);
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

// The f32 products take their tiles in pieces the pool hands out, cut
// where OpenBLAS's kernels keep every bit (gemm.h): at every thread count
// they must give what the whole tiles of the grid have always given, here
// computed tile by tile on one thread. The grid (tile height and width) is
// recorded with each shape: a change of it changes bits, so it fails here.
// The shapes are the pipelines' own: text encoders of 77 rows a prompt, T5's
// 256, the UNet's and the transformers' blocks, pooled vectors of one or two
// rows, and ragged edges.
// Values in [-2, 2) with 22 bits below the point, so sums round: fast
// enough for the operands of the largest products.
std::vector<float> quick_floats(size_t n, uint32_t seed) {
  std::vector<float> v(n);
  for (float& x : v) {
    seed = seed * 1664525u + 1013904223u;
    x = float(int32_t(seed >> 8) - (1 << 23)) / float(1 << 22);
  }
  return v;
}

// The tiles are those of the path on OpenBLAS, which our own kernels
// replace where they run: they are switched off while a test covers it.
struct OnOpenBlas {
  bool was = vector_kernels_enabled();
  OnOpenBlas() { set_vector_kernels_enabled(false); }
  ~OnOpenBlas() { set_vector_kernels_enabled(was); }
};

TEST(TiledGemm, PiecesGiveTheBitsOfWholeTiles) {
  const OnOpenBlas blas;
  struct Case {
    const char* what;
    int64_t m, k, n;
    bool ta, tb;
    int64_t rows, cols;  // the tile grid
  };
  const Case cases[] = {
      {"CLIP-L q, k, v, out", 77, 768, 768, false, true, 80, 64},
      {"CLIP-L fc1", 77, 768, 3072, false, true, 80, 192},
      {"CLIP-L fc2", 77, 3072, 768, false, true, 80, 64},
      {"bigG q, k, v, out", 77, 1280, 1280, false, true, 80, 80},
      {"bigG fc1, two prompts", 154, 1280, 5120, false, true, 80, 640},
      {"bigG fc2", 77, 5120, 1280, false, true, 80, 80},
      {"bigG projection of the pooled rows", 2, 1280, 1280, false, true, 8, 80},
      {"CLIP attention scores", 77, 64, 77, false, true, 80, 80},
      {"CLIP attention values", 77, 77, 64, false, false, 80, 64},
      {"T5 q, k, v, o", 256, 4096, 4096, false, true, 128, 512},
      {"T5 wo", 256, 10240, 4096, false, true, 128, 512},
      {"SDXL 640-wide attention projection", 8192, 640, 640, false, true, 512, 640},
      {"SDXL 1280-wide attention projection", 2048, 1280, 1280, false, true, 256, 640},
      {"SDXL cross-attention keys of two prompts", 154, 2048, 640, false, true, 80, 80},
      {"SDXL time embedding", 2, 320, 1280, false, true, 8, 80},
      {"SD3 context stream", 333, 1536, 1536, false, true, 112, 256},
      {"SD3 image output projection", 4096, 1536, 1536, false, true, 512, 768},
      {"Flux text stream output", 512, 3072, 3072, false, true, 128, 768},
      {"Flux modulation of one vector", 1, 3072, 18432, false, true, 8, 1024},
      {"ragged columns, A transposed", 1000, 300, 1000, true, false, 128, 512},
      {"ragged rows, both transposed", 1100, 200, 17, true, true, 128, 32},
      {"seven rows", 7, 500, 1000, false, false, 8, 80},
      {"thirteen rows", 13, 100, 100, true, false, 16, 112},
  };
  if (!sgemm_cuts_keep_bits()) GTEST_SKIP() << "the BLAS loaded sums cut calls in other orders: tiles stay whole";
  const int before = num_threads();
  uint32_t seed = 300;
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{} ({}x{}x{})", c.what, c.m, c.k, c.n));
    const auto a = quick_floats(size_t(c.m * c.k), seed++), b = quick_floats(size_t(c.k * c.n), seed++);
    const int64_t lda = c.ta ? c.m : c.k, ldb = c.tb ? c.k : c.n;
    std::vector<float> want(size_t(c.m * c.n));
    for (int64_t i = 0; i < c.m; i += c.rows) {
      for (int64_t j = 0; j < c.n; j += c.cols) {
        const float* ap = c.ta ? a.data() + i : a.data() + i * lda;
        const float* bp = c.tb ? b.data() + j * ldb : b.data() + j;
        sgemm_serial(c.ta, c.tb, std::min(c.rows, c.m - i), std::min(c.cols, c.n - j), c.k, 1.0f, ap, lda, bp,
                     ldb, 0.0f, want.data() + i * c.n + j, c.n);
      }
    }
    // Each thread count cuts the tiles differently; the large products
    // once, at the machine's usual count.
    const bool large = 2.0 * double(c.m) * double(c.n) * double(c.k) > 2e9;
    for (int threads : large ? std::vector<int>{8} : std::vector<int>{1, 2, 5, 8, 15}) {
      set_num_threads(threads);
      std::vector<float> got(want.size(), std::nanf(""));
      sgemm(c.ta, c.tb, c.m, c.n, c.k, 1.0f, a.data(), lda, b.data(), ldb, 0.0f, got.data(), c.n);
      std::string where;
      EXPECT_TRUE(same_bits(got, want, &where)) << threads << " threads: " << where;
    }
  }
  set_num_threads(before);
}

// What those pieces rely on, over random shapes and cut points beyond the
// pipelines' own: OpenBLAS gives a call cut into rows at multiples of 12
// from its first row, and a call of at most 7 rows cut into columns at
// multiples of 8, every bit of the whole call, in every transposition and
// across its k blocks.
TEST(TiledGemm, TheLibraryKeepsBitsUnderTheCutsTheTilesUse) {
  const OnOpenBlas blas;
  if (!sgemm_cuts_keep_bits()) GTEST_SKIP() << "the BLAS loaded sums cut calls in other orders: tiles stay whole";
  std::mt19937 gen(11);
  auto pick = [&](int64_t lo, int64_t hi) { return std::uniform_int_distribution<int64_t>(lo, hi)(gen); };
  const int64_t ks[] = {1, 7, 64, 255, 256, 257, 384, 385, 640, 769, 1280, 2049};
  for (int round = 0; round < 80; ++round) {
    const bool by_rows = round % 2 == 0, ta = round & 2, tb = round & 4;
    const int64_t k = ks[pick(0, std::size(ks) - 1)];
    const int64_t m = by_rows ? pick(13, 400) : pick(1, 7), n = pick(1, by_rows ? 300 : 2100);
    SCOPED_TRACE(fmt::format("{}x{}x{}, transposed {} {}, cut along {}", m, k, n, ta, tb, by_rows ? "rows" : "columns"));
    const auto a = normal_floats(size_t(m * k), uint32_t(1000 + round)), b = normal_floats(size_t(k * n), uint32_t(2000 + round));
    const int64_t lda = ta ? m : k, ldb = tb ? k : n;
    auto call = [&](int64_t i, int64_t mm, int64_t j, int64_t nn, std::vector<float>& c) {
      sgemm_serial(ta, tb, mm, nn, k, 1.0f, ta ? a.data() + i : a.data() + i * lda,
                   lda, tb ? b.data() + j * ldb : b.data() + j, ldb, 0.0f, c.data() + i * n + j, n);
    };
    std::vector<float> whole(size_t(m * n)), cut(size_t(m * n), std::nanf(""));
    call(0, m, 0, n, whole);
    const int64_t len = by_rows ? m : n, unit = by_rows ? 12 : 8;
    for (int64_t at = 0; at < len;) {
      const int64_t step = std::min(len - at, unit * pick(1, 12));
      by_rows ? call(at, step, 0, n, cut) : call(0, m, at, step, cut);
      at += step;
    }
    std::string where;
    EXPECT_TRUE(same_bits(cut, whole, &where)) << where;
  }
}

}  // namespace
}  // namespace qiro::tensor::detail
