// The block types: hand-built blocks pin the byte layouts, random data the
// round-trip error, and the quantised products are checked against the
// dequantise-then-f32 route and the vector kernels against the scalar ones.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>

#include "qiro/tensor/device.h"
#include "qiro/tensor/half.h"
#include "qiro/tensor/ops.h"
#include "qiro/tensor/parallel.h"
#include "qiro/tensor/quant.h"
#include "qiro/tensor/row_kernels.h"
#include "qiro/testing/stats.h"

namespace qiro::tensor {
namespace {

const DType kAll[] = {DType::kQ4_0, DType::kQ4_1, DType::kQ5_0, DType::kQ5_1, DType::kQ8_0, DType::kQ8_1,
                      DType::kQ2_K, DType::kQ3_K, DType::kQ4_K, DType::kQ5_K, DType::kQ6_K, DType::kQ8_K};

using qiro::test::normal_floats;

template <class Block>
std::vector<float> dequant(DType t, const Block& b) {
  std::vector<float> out(static_cast<size_t>(block_elements(t)));
  dequantize_row(t, reinterpret_cast<const std::byte*>(&b), out.data(), block_elements(t));
  return out;
}

TEST(QuantLayout, Q4_0AndQ4_1) {
  // d = 0.5 (f16 0x3800); byte j holds value j in its low nibble and
  // value j + 16 in its high nibble.
  uint8_t raw[18] = {0x00, 0x38};
  for (int j = 0; j < 16; ++j) raw[2 + j] = uint8_t(j | (15 - j) << 4);
  BlockQ4_0 b;
  std::memcpy(&b, raw, 18);
  auto y = dequant(DType::kQ4_0, b);
  for (int j = 0; j < 16; ++j) {
    EXPECT_EQ(y[size_t(j)], (j - 8) * 0.5f);
    EXPECT_EQ(y[size_t(j + 16)], (7 - j) * 0.5f);
  }
  // Q4_1: d = 2 (0x4000), m = -1 (0xbc00), no offset of 8.
  uint8_t raw1[20] = {0x00, 0x40, 0x00, 0xbc};
  for (int j = 0; j < 16; ++j) raw1[4 + j] = uint8_t(j | (15 - j) << 4);
  BlockQ4_1 b1;
  std::memcpy(&b1, raw1, 20);
  auto y1 = dequant(DType::kQ4_1, b1);
  EXPECT_EQ(y1[3], 3 * 2.0f - 1);
  EXPECT_EQ(y1[16 + 3], 12 * 2.0f - 1);
}

TEST(QuantLayout, Q5_0AndQ5_1HighBits) {
  // qh is a little-endian 32-bit mask: bit j is the fifth bit of value j.
  uint8_t raw[22] = {0x00, 0x3c, 0x01, 0x00, 0x00, 0x80};  // d = 1; bits 0 and 31
  BlockQ5_0 b;
  std::memcpy(&b, raw, 22);
  auto y = dequant(DType::kQ5_0, b);
  EXPECT_EQ(y[0], 16 - 16);    // low nibble 0 | 16
  EXPECT_EQ(y[1], 0 - 16);
  EXPECT_EQ(y[31], 16 - 16);   // high nibble of byte 15 | 16
  EXPECT_EQ(y[30], -16);
  uint8_t raw1[24] = {0x00, 0x3c, 0x00, 0x40, 0x02, 0x00, 0x00, 0x00};  // d 1, m 2, bit 1
  raw1[8 + 1] = 0x30;  // value 1 low nibble 0, value 17 high nibble 3
  BlockQ5_1 b1;
  std::memcpy(&b1, raw1, 24);
  auto y1 = dequant(DType::kQ5_1, b1);
  EXPECT_EQ(y1[1], 16 + 2.0f);
  EXPECT_EQ(y1[17], 3 + 2.0f);
}

TEST(QuantLayout, Q8_0Q8_1Q8_K) {
  uint8_t raw[34] = {0x00, 0x34};  // d = 0.25
  for (int j = 0; j < 32; ++j) raw[2 + j] = uint8_t(int8_t(j - 16));
  BlockQ8_0 b;
  std::memcpy(&b, raw, 34);
  auto y = dequant(DType::kQ8_0, b);
  for (int j = 0; j < 32; ++j) EXPECT_EQ(y[size_t(j)], (j - 16) * 0.25f);
  EXPECT_EQ(offsetof(BlockQ8_1, qs), 4u);
  // Q8_K: f32 scale first, 256 values, then 16 sums of 16.
  EXPECT_EQ(offsetof(BlockQ8_K, qs), 4u);
  EXPECT_EQ(offsetof(BlockQ8_K, bsums), 260u);
  std::vector<float> x(256);
  for (int i = 0; i < 256; ++i) x[size_t(i)] = float(i % 16 == 0 ? 127 : 1);
  BlockQ8_K k;
  quantize_row(DType::kQ8_K, x.data(), reinterpret_cast<std::byte*>(&k), 256);
  EXPECT_EQ(k.d, 1.0f);
  EXPECT_EQ(k.bsums[3], 127 + 15);
}

TEST(QuantLayout, Q4_KScalesAndNibbles) {
  BlockQ4_K b{};
  b.d = 0x3c00;     // 1
  b.dmin = 0x3800;  // 0.5
  // Sub-blocks 0..3: scale in the low 6 bits of bytes 0..3, min in bytes
  // 4..7; sub-blocks 4..7: low nibbles in bytes 8..11, top two bits in the
  // high bits of bytes 0..3 (scale) and 4..7 (min).
  b.scales[0] = 2;          // sub-block 0: scale 2
  b.scales[4] = 4;          // sub-block 0: min 4
  b.scales[8] = 0x21;       // sub-block 4: scale 1 | (top 0), min 2
  b.scales[0] |= 1 << 6;    // sub-block 4 scale gets 16 → 17
  b.qs[0] = 0x53;           // value 0: 3; value 32: 5
  b.qs[64] = 0x07;          // chunk 2 (values 128…): value 128: 7
  auto y = dequant(DType::kQ4_K, b);
  EXPECT_EQ(y[0], 2 * 3 - 0.5f * 4);
  EXPECT_EQ(y[1], -0.5f * 4);
  EXPECT_EQ(y[32], 0.0f);  // sub-block 1: scale 0, min 0
  EXPECT_EQ(y[128], 17 * 7 - 0.5f * 2);
}

TEST(QuantLayout, Q6_KAndQ3_K) {
  BlockQ6_K b{};
  b.d = 0x3c00;
  for (int i = 0; i < 16; ++i) b.scales[i] = int8_t(i + 1);
  // Value 0: low nibble of ql[0], bits 0-1 of qh[0]; value 64: high nibble
  // of ql[0], bits 4-5 of qh[0]; all offset by 32.
  b.ql[0] = 0x2f;
  b.qh[0] = 0x31;
  auto y = dequant(DType::kQ6_K, b);
  EXPECT_EQ(y[0], 1 * float((0xf | 1 << 4) - 32));
  EXPECT_EQ(y[64], 5 * float((0x2 | 3 << 4) - 32));
  EXPECT_EQ(y[200], 13 * float(0 - 32));  // scale index 200 / 16 = 12
  BlockQ3_K q{};
  q.d = 0x3c00;
  // Scale 0: low nibble in byte 0, high bits in byte 8 (bits 0-1); stored
  // with an offset of 32.  Scale 0 = (0x1 | 2 << 4) - 32 = 1.
  q.scales[0] = 0x01;
  q.scales[8] = 0x02;
  q.qs[0] = 0x03;     // value 0: low bits 3
  q.hmask[0] = 0x01;  // value 0: high bit set → no −4
  auto z = dequant(DType::kQ3_K, q);
  EXPECT_EQ(z[0], 3.0f);
  EXPECT_EQ(z[1], 1 * (0 - 4.0f));
  EXPECT_EQ(z[16], -32 * (0 - 4.0f));  // scale 1: nothing stored → −32
}

TEST(QuantLayout, Q2_KAndQ5_K) {
  BlockQ2_K b{};
  b.d = 0x3c00;
  b.dmin = 0x3c00;
  b.scales[0] = 0x12;  // scale 2, min 1 for values 0..15
  b.scales[2] = 0x03;  // values 32..47 (shift 2 of bytes 0..15): scale 3
  b.qs[0] = 0x0b;      // value 0: 3; value 32: 2
  auto y = dequant(DType::kQ2_K, b);
  EXPECT_EQ(y[0], 2 * 3 - 1.0f);
  EXPECT_EQ(y[32], 3 * 2.0f);
  BlockQ5_K k{};
  k.d = 0x3c00;
  k.scales[0] = 1;
  k.scales[1] = 1;
  k.qs[0] = 0x21;   // value 0: 1, value 32: 2
  k.qh[0] = 0x03;   // value 0 and value 32 gain 16
  auto z = dequant(DType::kQ5_K, k);
  EXPECT_EQ(z[0], 17.0f);
  EXPECT_EQ(z[32], 18.0f);
}

// Relative RMS error of a round trip on Gaussian data, per type.
TEST(Quant, RoundTripWithinTheTypesError) {
  struct Bound {
    DType t;
    double rel_rms;
  };
  const Bound bounds[] = {
      {DType::kQ4_0, 0.13}, {DType::kQ4_1, 0.11}, {DType::kQ5_0, 0.065}, {DType::kQ5_1, 0.055},
      {DType::kQ8_0, 0.006}, {DType::kQ8_1, 0.006}, {DType::kQ2_K, 0.45}, {DType::kQ3_K, 0.25},
      {DType::kQ4_K, 0.12}, {DType::kQ5_K, 0.06}, {DType::kQ6_K, 0.035}, {DType::kQ8_K, 0.008},
  };
  auto x = normal_floats(4096, 1);
  for (const Bound& b : bounds) {
    Tensor q = *quantize(*from_vector<float>(std::span<const float>(x), {4, 1024}), b.t);
    EXPECT_EQ(q.nbytes(), 4096 / block_elements(b.t) * block_bytes(b.t));
    auto y = to_dtype(q, DType::kF32)->to_vector<float>();
    double err = 0, ref = 0;
    for (size_t i = 0; i < x.size(); ++i) {
      err += (x[i] - y[i]) * (x[i] - y[i]);
      ref += x[i] * x[i];
    }
    EXPECT_LT(std::sqrt(err / ref), b.rel_rms) << dtype_name(b.t);
    // Constant blocks and zeros survive exactly.
    std::vector<float> zeros(static_cast<size_t>(block_elements(b.t)), 0.0f);
    std::vector<std::byte> blk(static_cast<size_t>(block_bytes(b.t)));
    quantize_row(b.t, zeros.data(), blk.data(), block_elements(b.t));
    std::vector<float> back(zeros.size(), 1.0f);
    dequantize_row(b.t, blk.data(), back.data(), block_elements(b.t));
    EXPECT_EQ(back, zeros) << dtype_name(b.t);
  }
}

TEST(Quant, MatmulEqualsDequantiseThenF32) {
  const int64_t K = 512, N = 24;
  auto wv = normal_floats(size_t(N * K), 2);
  Tensor wf = *from_vector<float>(std::span<const float>(wv), {N, K});
  for (DType t : kAll) {
    Tensor wq = *quantize(wf, t);
    Tensor wd = *to_dtype(wq, DType::kF32);
    for (int64_t M : {1, 3, 40}) {
      auto xv = normal_floats(size_t(M * K), uint32_t(3 + M));
      Tensor x = *from_vector<float>(std::span<const float>(xv), {M, K});
      auto got = linear(x, wq)->to_vector<float>();
      auto want = linear(x, wd)->to_vector<float>();
      // 8-bit activations (Q4_0, Q5_0, Q8_0, Q4_K, Q6_K, one row at a
      // time or in a batch) add their own rounding: about 1/254 of |x| per
      // term.
      bool int_path = t == DType::kQ4_0 || t == DType::kQ5_0 || t == DType::kQ8_0 ||
                      t == DType::kQ4_K || t == DType::kQ6_K;
      auto wdv = wd.to_vector<float>();
      for (int64_t m = 0; m < M; ++m) {
        for (int64_t n = 0; n < N; ++n) {
          double mag = 0;
          for (int64_t k = 0; k < K; ++k) mag += std::fabs(wdv[size_t(n * K + k)] * xv[size_t(m * K + k)]);
          double tol = (int_path ? 8e-3 : 1e-5) * mag;
          ASSERT_NEAR(got[size_t(m * N + n)], want[size_t(m * N + n)], tol)
              << dtype_name(t) << " M=" << M << " n=" << n;
        }
      }
    }
  }
}

// The vector kernels against the scalar references on rows of every
// length class the kernels split: groups of eight or four blocks, pairs
// left over, a lone last block. Both take the same 8-bit activations and exact integer
// block sums, so only the order of the float sums differs.
TEST(Quant, VectorDotMatchesScalarReference) {
  struct Case {
    DType t;
    int64_t n;
  };
  std::vector<Case> cases;
  for (DType t : kAll) cases.push_back({t, 1024});
  for (int64_t blocks : {1, 2, 3, 4, 5, 7, 8, 9, 10, 11, 15, 17}) {
    cases.push_back({DType::kQ4_0, blocks * 32});
    cases.push_back({DType::kQ5_0, blocks * 32});
    cases.push_back({DType::kQ8_0, blocks * 32});
  }
  for (int64_t blocks : {1, 2, 3}) {
    cases.push_back({DType::kQ4_K, blocks * 256});
    cases.push_back({DType::kQ6_K, blocks * 256});
  }
  uint32_t seed = 5;
  for (const Case& c : cases) {
    auto wv = normal_floats(size_t(c.n), seed++), xv = normal_floats(size_t(c.n), seed++);
    xv[size_t(c.n / 2)] = 40.0f;  // an outlier, as activations have
    std::vector<std::byte> w(static_cast<size_t>(storage_bytes(c.t, c.n)));
    quantize_row(c.t, wv.data(), w.data(), c.n);
    std::vector<float> wd(size_t(c.n));
    dequantize_row(c.t, w.data(), wd.data(), c.n);
    double mag = 0;
    for (int64_t i = 0; i < c.n; ++i) mag += std::fabs(wd[size_t(i)] * xv[size_t(i)]);
    float fast = quantized_dot(c.t, w.data(), xv.data(), c.n);
    float ref = quantized_dot_reference(c.t, w.data(), xv.data(), c.n);
    EXPECT_NEAR(fast, ref, 1e-5 * mag) << dtype_name(c.t) << " n=" << c.n;
  }
}

// Blocks at the ends of their ranges: Q8_0 weights of −128 (which no
// quantiser writes but a file may hold) and 127, Q4_0 nibbles 0 and 15,
// Q4_K scales and mins of 63, Q6_K values 0 and 63 under scales −128 and
// 127, against activations at ±amax.
TEST(Quant, VectorDotAtTheExtremes) {
  std::vector<float> x(512);
  for (size_t i = 0; i < x.size(); ++i) x[i] = i % 3 == 0 ? -2.0f : 2.0f;
  std::vector<BlockQ8_0> q8(16);
  for (auto& b : q8) {
    b.d = 0x3c00;
    for (int j = 0; j < 32; ++j) b.qs[j] = int8_t(j % 2 ? -128 : 127);
  }
  std::vector<BlockQ4_0> q4(16);
  for (auto& b : q4) {
    b.d = 0xbc00;  // −1
    for (int j = 0; j < 16; ++j) b.qs[j] = uint8_t(j % 2 ? 0xf0 : 0x0f);
  }
  std::vector<BlockQ4_K> qk(2);
  for (auto& b : qk) {
    b.d = 0x3c00;
    b.dmin = 0x3c00;
    std::memset(b.scales, 0xff, 12);  // every scale and min 63
    for (int j = 0; j < 128; ++j) b.qs[j] = uint8_t(j % 3 ? 0xf0 : 0x0f);
  }
  std::vector<BlockQ6_K> q6(2);
  for (auto& b : q6) {
    b.d = 0x3c00;
    for (int i = 0; i < 16; ++i) b.scales[i] = int8_t(i % 2 ? -128 : 127);
    for (int j = 0; j < 128; ++j) b.ql[j] = uint8_t(j % 3 ? 0xf0 : 0x0f);
    for (int j = 0; j < 64; ++j) b.qh[j] = uint8_t(j % 2 ? 0xff : 0x00);  // 6-bit values 0 and 63
  }
  const std::pair<DType, const void*> rows[] = {{DType::kQ8_0, q8.data()},
                                                {DType::kQ4_0, q4.data()},
                                                {DType::kQ4_K, qk.data()},
                                                {DType::kQ6_K, q6.data()}};
  for (auto [t, data] : rows) {
    const auto* w = static_cast<const std::byte*>(data);
    std::vector<float> wd(x.size());
    dequantize_row(t, w, wd.data(), int64_t(x.size()));
    double exact = 0, mag = 0;
    for (size_t i = 0; i < x.size(); ++i) {
      exact += double(wd[i]) * x[i];
      mag += std::fabs(double(wd[i]) * x[i]);
    }
    // ±2 is exactly ±127 steps of 2/127, so only float sums round.
    EXPECT_NEAR(quantized_dot(t, w, x.data(), int64_t(x.size())), exact, 1e-6 * mag) << dtype_name(t);
    EXPECT_NEAR(quantized_dot_reference(t, w, x.data(), int64_t(x.size())), exact, 1e-6 * mag)
        << dtype_name(t);
  }
}

// Enough rows for the product to be cut into several chunks: the same bits
// on any number of threads, with the vector kernels and without.
TEST(Quant, MatVecIndependentOfThreadCount) {
  const int64_t K = 512, N = 2000;
  Tensor wf = *from_vector<float>(std::span<const float>(normal_floats(size_t(N * K), 7)), {N, K});
  auto xv = normal_floats(size_t(3 * K), 8);
  Tensor x = *from_vector<float>(std::span<const float>(xv), {3, K});
  int before = num_threads();
  for (DType t : {DType::kQ4_0, DType::kQ5_0, DType::kQ8_0, DType::kQ4_K, DType::kQ6_K}) {
    Tensor w = *quantize(wf, t);
    for (bool vec : {true, false}) {
      set_vector_kernels_enabled(vec);
      std::vector<float> one;
      for (int threads : {1, 2, 8}) {
        set_num_threads(threads);
        auto y = linear(x, w)->to_vector<float>();
        if (threads == 1) one = y;
        ASSERT_EQ(0, std::memcmp(one.data(), y.data(), y.size() * 4))
            << dtype_name(t) << " on " << threads << " threads, vector " << vec;
      }
    }
  }
  set_vector_kernels_enabled(true);
  set_num_threads(before);
}

// Several products on shared activations in one job give what linear gives
// for each, bit for bit: with mixed weight types and biases (the activations
// quantised once per type), with few rows (one job) and many (one by one),
// with plain f32 weights. A weight that does not fit writes nothing.
TEST(Quant, LinearBatchEqualsLinear) {
  const int64_t K = 512;
  auto weight = [&](DType t, int64_t n, uint64_t seed) {
    Tensor f = *from_vector<float>(std::span<const float>(normal_floats(size_t(n * K), seed)), {n, K});
    return t == DType::kF32 ? f : *quantize(f, t);
  };
  struct Case {
    const char* name;
    std::vector<DType> types;
    int64_t rows;
  };
  const Case cases[] = {
      {"one type, one row", {DType::kQ8_0, DType::kQ8_0, DType::kQ8_0}, 1},
      {"Q4_K_M mix", {DType::kQ4_K, DType::kQ4_K, DType::kQ6_K}, 1},
      {"Q4_K_M mix, a short prompt", {DType::kQ4_K, DType::kQ6_K, DType::kQ4_K}, 5},
      {"many rows", {DType::kQ8_0, DType::kQ4_K}, 40},
      {"plain and quantised", {DType::kF32, DType::kQ8_0}, 3},
  };
  int before = num_threads();
  set_num_threads(8);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto xv = normal_floats(size_t(c.rows * K), 90);
    Tensor x = *from_vector<float>(std::span<const float>(xv), {c.rows, K});
    std::vector<Tensor> ws, bs;
    std::vector<std::vector<float>> ys;
    std::vector<LinearInto> outs;
    for (size_t j = 0; j < c.types.size(); ++j) {
      const int64_t n = 300 + 700 * int64_t(j);
      ws.push_back(weight(c.types[j], n, 91 + j));
      bs.push_back(*from_vector<float>(std::span<const float>(normal_floats(size_t(n), 95 + j)), {n}));
      ys.emplace_back(size_t(c.rows * n), -1.0f);
    }
    for (size_t j = 0; j < ws.size(); ++j) {
      outs.push_back({&ws[j], j == 1 ? nullptr : bs[j].data<float>(), ys[j].data()});
    }
    ASSERT_TRUE(linear_batch(xv.data(), c.rows, K, outs).has_value());
    for (size_t j = 0; j < ws.size(); ++j) {
      auto want = linear(x, ws[j], j == 1 ? nullptr : &bs[j])->to_vector<float>();
      ASSERT_EQ(want.size(), ys[j].size());
      EXPECT_EQ(0, std::memcmp(want.data(), ys[j].data(), want.size() * 4)) << "product " << j;
    }
  }
  set_num_threads(before);

  Tensor narrow_w = weight(DType::kQ8_0, 64, 99);
  std::vector<float> x(2 * 256, 1.0f), y(64, -1.0f);
  const LinearInto bad[] = {{&narrow_w, nullptr, y.data()}};
  auto r = linear_batch(x.data(), 2, 256, bad);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "linear: input [2, 256] does not fit weight [64, 512]");
  EXPECT_EQ(y, std::vector<float>(64, -1.0f));
}

// The gated pair of a feed-forward layer in one job gives, bit for bit, the
// pair through linear_batch followed by gate_rows over each row, on 1 and
// 8 threads: rows a multiple of eight and not (the scalar tail of the
// gate), mixed weight types, plain weights and many rows (the fallback).
TEST(Quant, LinearGatedEqualsBatchThenGate) {
  const int64_t K = 512;
  struct Case {
    const char* name;
    DType gate, up;
    int64_t rows, n;
    GateActivation act;
  };
  const Case cases[] = {
      {"one row", DType::kQ8_0, DType::kQ8_0, 1, 2000, GateActivation::kGeluTanh},
      {"rows not a multiple of eight", DType::kQ8_0, DType::kQ8_0, 1, 1003, GateActivation::kSilu},
      {"mixed types, a short prompt", DType::kQ4_K, DType::kQ6_K, 3, 1003, GateActivation::kGeluTanh},
      {"plain weights", DType::kF32, DType::kF32, 2, 600, GateActivation::kSilu},
      {"many rows", DType::kQ8_0, DType::kQ8_0, 40, 600, GateActivation::kGeluTanh},
  };
  const int before = num_threads();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto weight = [&](DType t, uint64_t seed) {
      Tensor f = *from_vector<float>(std::span<const float>(normal_floats(size_t(c.n * K), uint32_t(seed))), {c.n, K});
      return t == DType::kF32 ? f : *quantize(f, t);
    };
    const Tensor gate = weight(c.gate, 31), up = weight(c.up, 32);
    auto xv = normal_floats(size_t(c.rows * K), 33);
    const size_t size = size_t(c.rows * c.n);
    std::vector<float> want_g(size), want_u(size);
    const LinearInto pair[] = {{&gate, nullptr, want_g.data()}, {&up, nullptr, want_u.data()}};
    ASSERT_TRUE(linear_batch(xv.data(), c.rows, K, pair).has_value());
    for (int64_t m = 0; m < c.rows; ++m) gate_rows(c.act, want_g.data() + m * c.n, want_u.data() + m * c.n, c.n);
    for (int threads : {1, 8}) {
      set_num_threads(threads);
      std::vector<float> g(size, -1.0f), u(size, -1.0f);
      ASSERT_TRUE(linear_gated(xv.data(), c.rows, K, gate, up, c.act, g.data(), u.data()).has_value());
      EXPECT_EQ(0, std::memcmp(want_g.data(), g.data(), size * 4)) << threads << " threads";
      EXPECT_EQ(0, std::memcmp(want_u.data(), u.data(), size * 4)) << threads << " threads";
    }
  }
  set_num_threads(before);

  const Tensor gate = *quantize(*from_vector<float>(std::span<const float>(normal_floats(64 * 256, 34)), {64, 256}), DType::kQ8_0);
  const Tensor up = *quantize(*from_vector<float>(std::span<const float>(normal_floats(72 * 256, 35)), {72, 256}), DType::kQ8_0);
  std::vector<float> x(256, 1.0f), g(72, -1.0f), u(72, -1.0f);
  auto r = linear_gated(x.data(), 1, 256, gate, up, GateActivation::kSilu, g.data(), u.data());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "linear: gate [64, 256] and up [72, 256] differ in rows");
  EXPECT_EQ(g, std::vector<float>(72, -1.0f));
}

// NaN or inf among the activations reaches the output of the quantised
// products (a few rows: the one-row kernels; many rows: the batch kernels),
// vector kernels and scalar alike, instead of vanishing into an integer.
TEST(Quant, NonFiniteActivationsReachTheOutput) {
  const int64_t K = 512, N = 40;
  Tensor wf = *from_vector<float>(std::span<const float>(normal_floats(size_t(N * K), 9)), {N, K});
  for (DType t : {DType::kQ4_0, DType::kQ5_0, DType::kQ8_0, DType::kQ4_K, DType::kQ6_K}) {
    Tensor w = *quantize(wf, t);
    for (int64_t rows : {int64_t(3), int64_t(40)}) {
      auto xv = normal_floats(size_t(rows * K), 10);
      xv[size_t(1 * K + 300)] = NAN;       // row 1
      xv[size_t(2 * K + 7)] = INFINITY;    // row 2
      Tensor x = *from_vector<float>(std::span<const float>(xv), {rows, K});
      for (bool vec : {true, false}) {
        set_vector_kernels_enabled(vec);
        auto y = linear(x, w)->to_vector<float>();
        for (int64_t n = 0; n < N; ++n) {
          std::string what = std::string(dtype_name(t)) + " rows " + std::to_string(rows) +
                             " vector " + std::to_string(vec) + " output " + std::to_string(n);
          ASSERT_TRUE(std::isfinite(y[size_t(n)])) << what;
          ASSERT_TRUE(std::isnan(y[size_t(N + n)])) << what;
          ASSERT_FALSE(std::isfinite(y[size_t(2 * N + n)])) << what;
        }
      }
    }
  }
  set_vector_kernels_enabled(true);
}

TEST(Quant, QuantisedTensorsRejectWhatTheyCannotDo) {
  Tensor q = *quantize(zeros({2, 64}, DType::kF32), DType::kQ8_0);
  EXPECT_FALSE(transpose(q, 0, 1));
  EXPECT_FALSE(narrow(q, 1, 0, 32));
  Tensor row = *narrow(q, 0, 1, 1);
  EXPECT_EQ(row.to_vector<float>().size(), 64u);
  EXPECT_FALSE(quantize(zeros({2, 40}, DType::kF32), DType::kQ4_0));
  // Blocks hold finite values only: NaN or inf is refused, naming the element.
  for (float bad : {NAN, INFINITY, -INFINITY}) {
    Tensor f = zeros({2, 256}, DType::kF32);
    f.data<float>()[300] = bad;
    for (DType t : kAll) {
      auto r = quantize(f, t);
      ASSERT_FALSE(r) << dtype_name(t) << " " << bad;
      EXPECT_NE(r.error().message.find("element 300"), std::string::npos) << r.error().message;
    }
  }
  auto e = embedding(*from_vector<uint32_t>({1, 0}, {2}), q);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->shape(), (Dims{2, 64}));
}

}  // namespace
}  // namespace qiro::tensor
