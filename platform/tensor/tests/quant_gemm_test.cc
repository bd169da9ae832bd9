// The kernels of the quantised products that the processor chooses among
// at run time. Batch products (a prompt's many rows at once): the AVX-512
// and AVX2 kernels against their scalar reference, bit for bit, on shapes
// that cut across their tiles; the three against the one-row reference
// products (an independent route through the stored blocks); blocks at the
// ends of their ranges against exact sums; the same bits on any number of
// threads. One-row products: every kernel against the scalar reference.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include <fmt/format.h>

#include "qiro/tensor/device.h"
#include "qiro/tensor/ops.h"
#include "qiro/tensor/parallel.h"
#include "qiro/tensor/quant.h"
#include "qiro/testing/stats.h"
#include "quant_internal.h"

namespace qiro::tensor::detail {
namespace {

constexpr DType kTypes[] = {DType::kQ4_0, DType::kQ5_0, DType::kQ8_0, DType::kQ4_K, DType::kQ6_K};

using qiro::test::normal_floats;

// The kernels this processor runs, the scalar reference first.
std::vector<QuantKernel> kernels() {
  std::vector<QuantKernel> k = {QuantKernel::kScalar, QuantKernel::kAvx2};
  if (best_quant_kernel() == QuantKernel::kAvx512) k.push_back(QuantKernel::kAvx512);
  return k;
}

const char* kernel_name(QuantKernel k) {
  switch (k) {
    case QuantKernel::kScalar: return "scalar";
    case QuantKernel::kAvx2: return "AVX2";
    case QuantKernel::kAvx512: return "AVX-512";
  }
  return "?";
}

std::vector<float> product(const std::vector<float>& x, int64_t M, int64_t K, DType t,
                           const std::vector<std::byte>& w, int64_t N, QuantKernel k) {
  // A wider row stride than N, as the outputs of a batch of products have.
  std::vector<float> y(size_t(M * (N + 3)), -7.0f);
  quantized_gemm(x.data(), M, K, t, w.data(), N, y.data(), N + 3, k);
  return y;
}

std::vector<std::byte> quantized_rows(DType t, const std::vector<float>& v, int64_t N, int64_t K) {
  const int64_t row_bytes = storage_bytes(t, K);
  std::vector<std::byte> w(size_t(N * row_bytes));
  for (int64_t n = 0; n < N; ++n) quantize_row(t, v.data() + n * K, w.data() + n * row_bytes, K);
  return w;
}

// Rows of every length class the one-row kernels split (groups of four or
// eight blocks, pairs, a lone last block), on each kernel against the
// scalar reference: the same 8-bit activations and integer block sums,
// only the order of the float sums differs.
TEST(QuantRowDot, KernelsMatchTheScalarReference) {
  struct Case {
    DType t;
    int64_t n;
  };
  std::vector<Case> cases;
  for (int64_t blocks : {1, 2, 3, 4, 5, 7, 8, 9, 11, 17, 28}) {
    for (DType t : {DType::kQ4_0, DType::kQ5_0, DType::kQ8_0}) cases.push_back({t, blocks * 32});
  }
  for (int64_t blocks : {1, 2, 3, 7}) {
    for (DType t : {DType::kQ4_K, DType::kQ6_K}) cases.push_back({t, blocks * 256});
  }
  uint32_t seed = 3;
  for (const Case& c : cases) {
    auto wv = normal_floats(size_t(c.n), seed++), xv = normal_floats(size_t(c.n), seed++);
    xv[size_t(c.n / 3)] = 40.0f;
    const auto w = quantized_rows(c.t, wv, 1, c.n);
    const QuantizedActivations xq = prepare_activations(c.t, xv.data(), c.n);
    std::vector<float> wd(size_t(c.n));
    tensor::dequantize_row(c.t, w.data(), wd.data(), c.n);
    double mag = 0;
    for (int64_t i = 0; i < c.n; ++i) mag += std::fabs(wd[size_t(i)] * xv[size_t(i)]);
    float ref = 0;
    quantized_rows_dot(w.data(), int64_t(w.size()), 1, xq, &ref, QuantKernel::kScalar);
    for (QuantKernel kern : kernels()) {
      float got = 0;
      quantized_rows_dot(w.data(), int64_t(w.size()), 1, xq, &got, kern);
      EXPECT_NEAR(got, ref, 1e-5 * mag) << dtype_name(c.t) << " n=" << c.n << " " << kernel_name(kern);
    }
  }
}

// Activations to bytes against the rounding written out: the largest
// magnitude maps to ±127 and each value to the nearest step, ties to even
// (a block whose maximum is 127 puts k + ½ on a tie); lengths with and
// without a tail past the last eight values.
TEST(QuantRowDot, ActivationsRoundToTheNearestStep) {
  for (int64_t n : {int64_t(32), int64_t(256), int64_t(37)}) {
    auto x = normal_floats(size_t(n), uint32_t(n));
    for (size_t i = 0; i < x.size(); i += 3) x[i] = float(int(i % 50) - 25) + 0.5f;
    x[1] = -127.0f;
    std::vector<int8_t> q(static_cast<size_t>(n));
    const float d = quantize_activation_block(x.data(), n, q.data());
    ASSERT_EQ(d, 1.0f);
    for (int64_t i = 0; i < n; ++i) {
      const float v = x[size_t(i)];
      float r = std::floor(v);
      if (v - r > 0.5f || (v - r == 0.5f && std::fmod(r, 2.0f) != 0)) r += 1;
      EXPECT_EQ(int(q[size_t(i)]), int(r)) << n << " at " << i << " of " << v;
    }
  }
}

// Rows 1, 3, 5 and 67 (the remainders of 4-row tiles and a second 64-row
// tile); 16 columns (one panel), 37 (two and a partial third) and 70; K of
// one block and of several. An activation outlier per row, as real
// activations have.
TEST(QuantGemm, KernelsAgreeBitForBitAndWithTheRowProducts) {
  struct Shape {
    int64_t m, n, k;
  };
  const Shape shapes[] = {{1, 16, 256}, {3, 37, 512}, {5, 70, 256}, {67, 37, 768}};
  uint32_t seed = 11;
  for (DType t : kTypes) {
    for (Shape s : shapes) {
      for (int64_t k : {s.k, int64_t(96)}) {
        if (k % block_elements(t) != 0) continue;
        SCOPED_TRACE(fmt::format("{} {}x{}x{}", dtype_name(t), s.m, s.n, k));
        auto wv = normal_floats(size_t(s.n * k), seed++), xv = normal_floats(size_t(s.m * k), seed++);
        for (int64_t m = 0; m < s.m; ++m) xv[size_t(m * k + (m * 13) % k)] = 30.0f;
        const auto w = quantized_rows(t, wv, s.n, k);
        const int64_t ld = s.n + 3;
        const auto ref = product(xv, s.m, k, t, w, s.n, QuantKernel::kScalar);
        for (QuantKernel kern : kernels()) {
          const auto got = product(xv, s.m, k, t, w, s.n, kern);
          ASSERT_EQ(0, std::memcmp(ref.data(), got.data(), ref.size() * sizeof(float))) << kernel_name(kern);
        }
        // Padding beyond N stays as it was.
        for (int64_t m = 0; m < s.m; ++m) EXPECT_EQ(ref[size_t(m * ld + s.n)], -7.0f);
        // The one-row products take the same 8-bit activations and integer
        // block sums; only the order of the float sums differs.
        const int64_t row_bytes = storage_bytes(t, k);
        std::vector<float> wd(static_cast<size_t>(k));
        for (int64_t n = 0; n < s.n; ++n) {
          tensor::dequantize_row(t, w.data() + n * row_bytes, wd.data(), k);
          for (int64_t m = 0; m < s.m; ++m) {
            double mag = 0;
            for (int64_t i = 0; i < k; ++i) mag += std::fabs(wd[size_t(i)] * xv[size_t(m * k + i)]);
            const float one = quantized_dot_reference(t, w.data() + n * row_bytes, xv.data() + m * k, k);
            ASSERT_NEAR(ref[size_t(m * ld + n)], one, 1e-5 * mag) << "row " << m << " column " << n;
          }
        }
      }
    }
  }
}

// Blocks at the ends of their ranges, 16 rows of them (a whole panel), in
// batch and one-row products:
// Q8_0 weights of −128 (which no quantiser writes but a file may hold) and
// 127, whose products overflow 16-bit pair sums unless handled; Q4_0 and
// Q5_0 at 0 and their top; Q4_K with every scale and min 63; Q6_K values 0
// and 63 under scales −128 and 127. Activations of ±2 are exactly ±127
// steps, so against the exact sum only the float sums round.
TEST(QuantGemm, ExtremeBlocksGiveExactSums) {
  const int64_t K = 512, N = 16, M = 5;
  std::vector<float> x(size_t(M * K));
  for (int64_t m = 0; m < M; ++m) {
    for (int64_t i = 0; i < K; ++i) x[size_t(m * K + i)] = (i + m) % 3 == 0 ? -2.0f : 2.0f;
  }
  auto rows_of = [&](auto block, int64_t per_row) {
    std::vector<decltype(block)> blocks(size_t(N * per_row), block);
    std::vector<std::byte> w(blocks.size() * sizeof(block));
    std::memcpy(w.data(), blocks.data(), w.size());
    return w;
  };
  BlockQ8_0 q8{};
  q8.d = 0x3c00;
  for (int j = 0; j < 32; ++j) q8.qs[j] = int8_t(j % 2 ? -128 : 127);
  BlockQ4_0 q4{};
  q4.d = 0xbc00;  // −1
  for (int j = 0; j < 16; ++j) q4.qs[j] = uint8_t(j % 2 ? 0xf0 : 0x0f);
  BlockQ5_0 q5{};
  q5.d = 0x3c00;
  for (int j = 0; j < 16; ++j) q5.qs[j] = uint8_t(j % 2 ? 0xf0 : 0x0f);
  std::memset(q5.qh, 0x5a, 4);
  BlockQ4_K qk{};
  qk.d = 0x3c00;
  qk.dmin = 0x3c00;
  std::memset(qk.scales, 0xff, 12);
  for (int j = 0; j < 128; ++j) qk.qs[j] = uint8_t(j % 3 ? 0xf0 : 0x0f);
  BlockQ6_K q6{};
  q6.d = 0x3c00;
  for (int i = 0; i < 16; ++i) q6.scales[i] = int8_t(i % 2 ? -128 : 127);
  for (int j = 0; j < 128; ++j) q6.ql[j] = uint8_t(j % 3 ? 0xf0 : 0x0f);
  for (int j = 0; j < 64; ++j) q6.qh[j] = uint8_t(j % 2 ? 0xff : 0x00);
  const std::pair<DType, std::vector<std::byte>> cases[] = {
      {DType::kQ8_0, rows_of(q8, K / 32)}, {DType::kQ4_0, rows_of(q4, K / 32)},
      {DType::kQ5_0, rows_of(q5, K / 32)}, {DType::kQ4_K, rows_of(qk, K / 256)},
      {DType::kQ6_K, rows_of(q6, K / 256)}};
  for (const auto& [t, w] : cases) {
    std::vector<float> wd(static_cast<size_t>(K));
    tensor::dequantize_row(t, w.data(), wd.data(), K);
    for (QuantKernel kern : kernels()) {
      const auto y = product(x, M, K, t, w, N, kern);
      for (int64_t m = 0; m < M; ++m) {
        double exact = 0, mag = 0;
        for (int64_t i = 0; i < K; ++i) {
          exact += double(wd[size_t(i)]) * x[size_t(m * K + i)];
          mag += std::fabs(double(wd[size_t(i)]) * x[size_t(m * K + i)]);
        }
        for (int64_t n = 0; n < N; ++n) {
          ASSERT_NEAR(y[size_t(m * (N + 3) + n)], exact, 1e-6 * mag)
              << dtype_name(t) << " " << kernel_name(kern) << " row " << m << " column " << n;
        }
        // The one-row kernels on the same blocks.
        float one = 0;
        quantized_rows_dot(w.data(), storage_bytes(t, K), 1, prepare_activations(t, x.data() + m * K, K), &one, kern);
        EXPECT_NEAR(one, exact, 1e-6 * mag) << dtype_name(t) << " " << kernel_name(kern) << " one row " << m;
      }
    }
  }
}

// Q8_0 with unit scales and integer activations whose blocks each reach
// ±127 (so each activation scale is exactly 1): every output is an integer
// below 2^24, so each kernel must give the exact sum of products, counted
// here in 64-bit integers straight from the stored bytes. Weights cover the
// whole signed byte range, −128 included; 9 rows and 37 columns leave
// partial tiles and panels on both sides.
TEST(QuantGemm, Q8IntegerProductsAreExact) {
  const int64_t M = 9, N = 37, K = 512;
  std::mt19937 rng(5);
  std::uniform_int_distribution<int> byte(-128, 127), act(-127, 127);
  std::vector<BlockQ8_0> blocks(size_t(N * K / 32));
  for (BlockQ8_0& b : blocks) {
    b.d = 0x3c00;  // 1.0
    for (int8_t& q : b.qs) q = int8_t(byte(rng));
  }
  blocks[0].qs[0] = -128;
  blocks[1].qs[31] = 127;
  std::vector<std::byte> w(blocks.size() * sizeof(BlockQ8_0));
  std::memcpy(w.data(), blocks.data(), w.size());
  std::vector<float> x(size_t(M * K));
  for (int64_t m = 0; m < M; ++m) {
    for (int64_t i = 0; i < K; ++i) x[size_t(m * K + i)] = float(act(rng));
    for (int64_t b = 0; b < K / 32; ++b) x[size_t(m * K + b * 32 + (m + b) % 32)] = (m + b) % 2 ? 127.0f : -127.0f;
  }
  for (QuantKernel kern : kernels()) {
    const auto y = product(x, M, K, DType::kQ8_0, w, N, kern);
    for (int64_t m = 0; m < M; ++m) {
      for (int64_t n = 0; n < N; ++n) {
        int64_t exact = 0;
        for (int64_t i = 0; i < K; ++i) {
          exact += int64_t(blocks[size_t(n * K / 32 + i / 32)].qs[i % 32]) * int64_t(x[size_t(m * K + i)]);
        }
        ASSERT_EQ(y[size_t(m * (N + 3) + n)], float(exact)) << kernel_name(kern) << " row " << m << " column " << n;
      }
    }
  }
}

// Through `linear`, a prompt-sized product: the same bits on 1, 2 and 8
// threads, and the one-row products' values (row by row) within their
// float rounding.
TEST(QuantGemm, LinearOnManyRowsIndependentOfThreadCount) {
  const int64_t K = 512, N = 300, M = 70;
  Tensor wf = *from_vector<float>(std::span<const float>(normal_floats(size_t(N * K), 21)), {N, K});
  auto xv = normal_floats(size_t(M * K), 22);
  Tensor x = *from_vector<float>(std::span<const float>(xv), {M, K});
  const int before = num_threads();
  for (DType t : kTypes) {
    Tensor w = *quantize(wf, t);
    std::vector<float> one;
    for (int threads : {1, 2, 8}) {
      set_num_threads(threads);
      auto y = linear(x, w)->to_vector<float>();
      if (threads == 1) one = y;
      ASSERT_EQ(0, std::memcmp(one.data(), y.data(), y.size() * 4)) << dtype_name(t) << " on " << threads << " threads";
    }
    Tensor x3 = *from_vector<float>(std::span<const float>(xv.data(), size_t(3 * K)), {3, K});
    auto few = linear(x3, w)->to_vector<float>();
    for (size_t i = 0; i < few.size(); ++i) EXPECT_NEAR(one[i], few[i], 1e-4 * (1 + std::fabs(few[i]))) << dtype_name(t);
  }
  set_num_threads(before);
}

}  // namespace
}  // namespace qiro::tensor::detail
