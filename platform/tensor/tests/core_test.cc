// Tensor type, views, conversion, kernels against plain loops, vector
// kernels against their scalar references, and thread-count independence.
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "qiro/tensor/half.h"
#include "qiro/tensor/ops.h"
#include "qiro/tensor/parallel.h"

namespace qiro::tensor {
namespace {

Tensor randn(Dims shape, uint32_t seed, DType dtype = DType::F32) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> dist;
  std::vector<float> v(static_cast<size_t>(element_count(shape)));
  for (float& x : v) x = dist(rng);
  return *to_dtype(*from_vector<float>(std::span<const float>(v), shape), dtype);
}

std::vector<float> vals(const Result<Tensor>& t) {
  EXPECT_TRUE(t.has_value()) << (t ? "" : t.error().message);
  return t ? t->to_vector<float>() : std::vector<float>();
}

void expect_near_all(const std::vector<float>& a, const std::vector<float>& b, float atol,
                     float rtol = 0) {
  ASSERT_EQ(a.size(), b.size());
  for (size_t i = 0; i < a.size(); ++i) {
    ASSERT_NEAR(a[i], b[i], atol + rtol * std::fabs(b[i])) << "at " << i;
  }
}

TEST(Half, RoundTripsAndRoundsToNearestEven) {
  struct Case {
    float in;
    uint16_t f16;
    uint16_t bf16;
  };
  const Case cases[] = {
      {0.0f, 0x0000, 0x0000},         {-0.0f, 0x8000, 0x8000},
      {1.0f, 0x3c00, 0x3f80},         {-2.5f, 0xc100, 0xc020},
      {65504.0f, 0x7bff, 0x4780},     {65520.0f, 0x7c00, 0x4780},
      {5.9604645e-8f, 0x0001, 0x3380}, {1.0009765625f, 0x3c01, 0x3f80},
      {1.00048828125f, 0x3c00, 0x3f80},  // halfway: stays even
      {INFINITY, 0x7c00, 0x7f80},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(f32_to_f16(c.in), c.f16) << c.in;
    EXPECT_EQ(f32_to_bf16(c.in), c.bf16) << c.in;
  }
  for (uint32_t h = 0; h < 0x7c00; ++h) {
    ASSERT_EQ(f32_to_f16(f16_to_f32(uint16_t(h))), h);
  }
  EXPECT_TRUE(std::isnan(f16_to_f32(f32_to_f16(NAN))));
  EXPECT_TRUE(std::isnan(bf16_to_f32(f32_to_bf16(NAN))));
}

TEST(Tensor, ViewsShareStorageAndCopiesDoNot) {
  Tensor t = *arange(0, 24, 1, DType::F32);
  Tensor r = *reshape(t, {2, 3, 4});
  EXPECT_EQ(r.storage(), t.storage());
  Tensor tr = *transpose(r, 1, 2);
  EXPECT_FALSE(tr.is_contiguous());
  EXPECT_EQ(tr.shape(), (Dims{2, 4, 3}));
  EXPECT_EQ(vals(select(tr, 1, 1)), (std::vector<float>{1, 5, 9, 13, 17, 21}));
  Tensor n = *narrow(r, 2, 1, 2);
  EXPECT_EQ(vals(n), (std::vector<float>{1, 2, 5, 6, 9, 10, 13, 14, 17, 18, 21, 22}));
  EXPECT_EQ(vals(permute(r, {2, 0, 1})).at(1), 4.0f);
  Tensor c = copy(tr);
  EXPECT_NE(c.storage(), t.storage());
  EXPECT_TRUE(c.is_contiguous());
  auto reshaped = reshape(tr, {-1});
  EXPECT_EQ(vals(reshaped), vals(c.shape() == Dims{2, 4, 3} ? reshape(c, {24}) : reshaped));
}

TEST(Tensor, ShapeErrorsNameTheOperation) {
  Tensor t = zeros({2, 3}, DType::F32);
  struct Case {
    Result<Tensor> r;
    const char* op;
  };
  Case cases[] = {
      {reshape(t, {4, 2}), "reshape"},
      {narrow(t, 1, 2, 2), "narrow"},
      {transpose(t, 0, 2), "transpose"},
      {add(t, zeros({3, 2}, DType::F32)), "add"},
      {add(t, zeros({2, 3}, DType::F16)), "add"},
      {matmul(t, zeros({2, 3}, DType::F32)), "matmul"},
      {squeeze(t, 0), "squeeze"},
      {index_select(t, *from_vector<int64_t>({0, 5}, {2}), 1), "index_select"},
      {embedding(*from_vector<uint32_t>({7}, {1}), t), "embedding"},
  };
  for (auto& c : cases) {
    ASSERT_FALSE(c.r.has_value()) << c.op;
    EXPECT_NE(c.r.error().message.find(c.op), std::string::npos) << c.r.error().message;
  }
}

TEST(Tensor, ShapeOperations) {
  Tensor a = *reshape(*arange(0, 6, 1, DType::F32), {2, 3});
  Tensor b = *reshape(*arange(6, 12, 1, DType::F32), {2, 3});
  EXPECT_EQ(vals(cat({a, b}, 1)), (std::vector<float>{0, 1, 2, 6, 7, 8, 3, 4, 5, 9, 10, 11}));
  Tensor s = *stack({a, b}, 1);
  EXPECT_EQ(s.shape(), (Dims{2, 2, 3}));
  EXPECT_EQ(vals(s), (std::vector<float>{0, 1, 2, 6, 7, 8, 3, 4, 5, 9, 10, 11}));
  auto chunks = *chunk(*arange(0, 7, 1, DType::F32), 3, 0);
  ASSERT_EQ(chunks.size(), 3u);
  EXPECT_EQ(vals(chunks[2]), (std::vector<float>{6}));
  const int64_t reps[] = {2, 1, 2};
  Tensor r = *repeat(a, reps);
  EXPECT_EQ(r.shape(), (Dims{2, 2, 6}));
  EXPECT_EQ(vals(narrow(r, 0, 1, 1)),
            (std::vector<float>{0, 1, 2, 0, 1, 2, 3, 4, 5, 3, 4, 5}));
  EXPECT_EQ(vals(pad(a, 1, 1, 2, -1)),
            (std::vector<float>{-1, 0, 1, 2, -1, -1, -1, 3, 4, 5, -1, -1}));
  EXPECT_EQ(vals(pad_replicate(a, 1, 1, 1)),
            (std::vector<float>{0, 0, 1, 2, 2, 3, 3, 4, 5, 5}));
  Tensor img = *reshape(*arange(0, 4, 1, DType::F32), {1, 1, 2, 2});
  EXPECT_EQ(vals(upsample_nearest2d(img, 4, 4)),
            (std::vector<float>{0, 0, 1, 1, 0, 0, 1, 1, 2, 2, 3, 3, 2, 2, 3, 3}));
  Tensor idx = *from_vector<uint32_t>({2, 0, 2}, {3});
  EXPECT_EQ(vals(index_select(a, idx, 1)), (std::vector<float>{2, 0, 2, 5, 3, 5}));
  const int64_t bshape[] = {3, 2, 3};
  EXPECT_EQ(vals(broadcast_to(a, bshape)).size(), 18u);
}

TEST(Tensor, ConversionsRoundAndSaturate) {
  Tensor f = *from_vector<float>({-1.7f, 0.5f, 2.5f, 300.0f, 1e10f, NAN}, {6});
  EXPECT_EQ(to_dtype(f, DType::U8)->to_vector<uint8_t>(),
            (std::vector<uint8_t>{0, 0, 2, 255, 255, 0}));
  EXPECT_EQ(to_dtype(f, DType::I64)->to_vector<int64_t>(),
            (std::vector<int64_t>{-1, 0, 2, 300, 10000000000, 0}));
  Tensor h = *to_dtype(f, DType::F16);
  auto back = h.to_vector<float>();
  EXPECT_EQ(back[0], f16_to_f32(f32_to_f16(-1.7f)));
  EXPECT_TRUE(std::isinf(back[4]));
  Tensor bf = *to_dtype(*from_vector<double>({1.0 / 3.0}, {1}), DType::BF16);
  EXPECT_EQ(bf.to_vector<float>()[0], bf16_to_f32(f32_to_bf16(float(1.0 / 3.0))));
  // Strided source converts in row-major order.
  Tensor m = *transpose(*reshape(*arange(0, 6, 1, DType::I64), {2, 3}), 0, 1);
  EXPECT_EQ(to_dtype(m, DType::F64)->to_vector<double>(), (std::vector<double>{0, 3, 1, 4, 2, 5}));
}

TEST(Elementwise, BroadcastingMatchesLoops) {
  Tensor a = randn({2, 1, 5}, 1);
  Tensor b = randn({3, 1}, 2);
  auto av = a.to_vector<float>(), bv = b.to_vector<float>();
  auto sumv = vals(add(a, b));
  auto divv = vals(div(a, b));
  auto maxv = vals(maximum(a, b));
  ASSERT_EQ(sumv.size(), 30u);
  for (int i = 0; i < 2; ++i) {
    for (int j = 0; j < 3; ++j) {
      for (int k = 0; k < 5; ++k) {
        float x = av[size_t(i * 5 + k)], y = bv[size_t(j)];
        size_t o = size_t((i * 3 + j) * 5 + k);
        EXPECT_EQ(sumv[o], x + y);
        EXPECT_EQ(divv[o], x / y);
        EXPECT_EQ(maxv[o], std::max(x, y));
      }
    }
  }
  Tensor ia = *from_vector<int64_t>({7, -7, 9}, {3});
  Tensor ib = *from_vector<int64_t>({2, 2, 0}, {3});
  EXPECT_EQ(div(ia, ib)->to_vector<int64_t>(), (std::vector<int64_t>{3, -3, 0}));
  EXPECT_EQ(vals(affine(*from_vector<float>({1, 2}, {2}), 3, 1)), (std::vector<float>{4, 7}));
}

// Every vector kernel against its scalar reference, over a range that
// covers the tails of exp, tanh and erf, and a length with a ragged tail.
TEST(Elementwise, VectorKernelsMatchScalarReference) {
  if (!vector_kernels_enabled()) GTEST_SKIP() << "no AVX2/FMA";
  std::vector<float> xs;
  for (int i = -4000; i <= 4000; ++i) xs.push_back(float(i) * 0.01f);
  xs.insert(xs.end(), {-100.0f, -88.0f, -87.0f, 87.0f, 88.5f, 100.0f, 1e-6f, -1e-6f});
  Tensor x = *from_vector<float>(std::span<const float>(xs), {int64_t(xs.size())});
  for (UnaryOp op : {UnaryOp::Exp, UnaryOp::Tanh, UnaryOp::Sigmoid, UnaryOp::Silu,
                     UnaryOp::GeluErf, UnaryOp::GeluTanh, UnaryOp::QuickGelu}) {
    auto fast = vals(unary(x, op));
    set_vector_kernels_enabled(false);
    auto ref = vals(unary(x, op));
    set_vector_kernels_enabled(true);
    for (size_t i = 0; i < xs.size(); ++i) {
      if (std::isinf(ref[i])) {
        EXPECT_EQ(fast[i], ref[i]);
        continue;
      }
      ASSERT_NEAR(fast[i], ref[i], 2e-6f * std::max(1.0f, std::fabs(ref[i])) + 1e-7f * std::fabs(xs[i]))
          << "op " << int(op) << " x " << xs[i];
    }
  }
}

TEST(Reduce, AxesAndWhole) {
  Tensor t = *reshape(*from_vector<float>({3, 1, 4, 1, 5, 9, 2, 6, 5, 3, 5, 8}, {12}), {2, 2, 3});
  EXPECT_EQ(vals(sum(t, 1)), (std::vector<float>{4, 6, 13, 5, 11, 13}));
  EXPECT_EQ(vals(max(t, -1)), (std::vector<float>{4, 9, 6, 8}));
  EXPECT_EQ(vals(min(t, 0, true)), (std::vector<float>{2, 1, 4, 1, 5, 8}));
  EXPECT_EQ(argmax(t, 2)->to_vector<uint32_t>(), (std::vector<uint32_t>{2, 2, 1, 2}));
  EXPECT_EQ(argmax(*from_vector<float>({1, 5, 5}, {3}), 0)->to_vector<uint32_t>()[0], 1u);
  EXPECT_FLOAT_EQ(*mean_all(t)->item(), 52.0f / 12);
  EXPECT_EQ(*argmax_all(t)->item(), 5);
  EXPECT_EQ(sum(t, 1, true)->shape(), (Dims{2, 1, 3}));
  EXPECT_FALSE(max(zeros({0, 2}, DType::F32), 0).has_value());
}

TEST(Reduce, SoftmaxRowsSumToOne) {
  Tensor x = randn({5, 37}, 3);
  auto p = vals(softmax_last_dim(x));
  auto xv = x.to_vector<float>();
  for (int r = 0; r < 5; ++r) {
    double m = -1e30, s = 0;
    for (int i = 0; i < 37; ++i) m = std::max<double>(m, xv[size_t(r * 37 + i)]);
    for (int i = 0; i < 37; ++i) s += std::exp(xv[size_t(r * 37 + i)] - m);
    for (int i = 0; i < 37; ++i) {
      ASSERT_NEAR(p[size_t(r * 37 + i)], std::exp(xv[size_t(r * 37 + i)] - m) / s, 1e-6);
    }
  }
}

std::vector<float> naive_matmul(const std::vector<float>& a, const std::vector<float>& b, int m,
                                int k, int n) {
  std::vector<float> c(static_cast<size_t>(m * n));
  for (int i = 0; i < m; ++i)
    for (int j = 0; j < n; ++j) {
      double s = 0;
      for (int p = 0; p < k; ++p) s += double(a[size_t(i * k + p)]) * b[size_t(p * n + j)];
      c[size_t(i * n + j)] = float(s);
    }
  return c;
}

TEST(Matmul, BatchedBroadcastAndTransposedOperands) {
  Tensor a = randn({2, 1, 7, 5}, 4);
  Tensor b = randn({3, 5, 6}, 5);
  Tensor c = *matmul(a, b);
  EXPECT_EQ(c.shape(), (Dims{2, 3, 7, 6}));
  auto cv = c.to_vector<float>();
  auto av = a.to_vector<float>(), bv = b.to_vector<float>();
  for (int i = 0; i < 2; ++i) {
    for (int j = 0; j < 3; ++j) {
      std::vector<float> am(av.begin() + i * 35, av.begin() + (i + 1) * 35);
      std::vector<float> bm(bv.begin() + j * 30, bv.begin() + (j + 1) * 30);
      auto ref = naive_matmul(am, bm, 7, 5, 6);
      std::vector<float> got(cv.begin() + (i * 3 + j) * 42, cv.begin() + (i * 3 + j + 1) * 42);
      expect_near_all(got, ref, 1e-5f);
    }
  }
  // A transposed view goes to BLAS without a copy and gives the same.
  Tensor bt = copy(*transpose(b, 1, 2));
  expect_near_all(vals(matmul(a, *transpose(bt, 1, 2))), cv, 0);
  // f16 is widened and rounded back.
  auto h = matmul(*to_dtype(a, DType::F16), *to_dtype(b, DType::F16));
  ASSERT_TRUE(h);
  EXPECT_EQ(h->dtype(), DType::F16);
  expect_near_all(h->to_vector<float>(), cv, 2e-2f, 2e-2f);
}

TEST(Linear, DenseWithBias) {
  Tensor x = randn({2, 3, 8}, 6);
  Tensor w = randn({4, 8}, 7);
  Tensor b = randn({4}, 8);
  Tensor y = *linear(x, w, &b);
  EXPECT_EQ(y.shape(), (Dims{2, 3, 4}));
  auto ref = vals(add(*matmul(*reshape(x, {6, 8}), copy(*transpose(w, 0, 1))), b));
  expect_near_all(y.to_vector<float>(), ref, 1e-5f);
}

std::vector<float> naive_conv(const Tensor& x, const Tensor& w, const Tensor& b, int stride,
                              int pad) {
  auto xv = x.to_vector<float>(), wv = w.to_vector<float>(), bv = b.to_vector<float>();
  int64_t N = x.dim(0), C = x.dim(1), H = x.dim(2), W = x.dim(3), O = w.dim(0), kh = w.dim(2),
          kw = w.dim(3);
  int64_t OH = (H + 2 * pad - kh) / stride + 1, OW = (W + 2 * pad - kw) / stride + 1;
  std::vector<float> out(static_cast<size_t>(N * O * OH * OW));
  for (int64_t n = 0; n < N; ++n)
    for (int64_t o = 0; o < O; ++o)
      for (int64_t y = 0; y < OH; ++y)
        for (int64_t xx = 0; xx < OW; ++xx) {
          double s = bv[size_t(o)];
          for (int64_t c = 0; c < C; ++c)
            for (int64_t i = 0; i < kh; ++i)
              for (int64_t j = 0; j < kw; ++j) {
                int64_t iy = y * stride - pad + i, ix = xx * stride - pad + j;
                if (iy < 0 || iy >= H || ix < 0 || ix >= W) continue;
                s += double(xv[size_t(((n * C + c) * H + iy) * W + ix)]) *
                     wv[size_t(((o * C + c) * kh + i) * kw + j)];
              }
          out[size_t(((n * O + o) * OH + y) * OW + xx)] = float(s);
        }
  return out;
}

TEST(Conv2d, KernelShapesOfTheModels) {
  struct Case {
    int64_t c, o, h, w, k, stride, pad;
  };
  const Case cases[] = {
      {3, 4, 9, 7, 3, 1, 1},   // 3x3 same
      {4, 5, 9, 8, 3, 2, 1},   // 3x3 stride 2
      {6, 3, 5, 5, 1, 1, 0},   // 1x1
      {3, 8, 8, 12, 2, 2, 0},  // patchify 2x2
      {2, 3, 30, 30, 3, 1, 1}, // more pixels than one task
  };
  uint32_t seed = 10;
  for (const Case& c : cases) {
    Tensor x = randn({2, c.c, c.h, c.w}, seed++);
    Tensor w = randn({c.o, c.c, c.k, c.k}, seed++);
    Tensor b = randn({c.o}, seed++);
    auto y = conv2d(x, w, &b, {.stride = c.stride, .padding = c.pad});
    ASSERT_TRUE(y) << y.error().message;
    expect_near_all(y->to_vector<float>(), naive_conv(x, w, b, int(c.stride), int(c.pad)), 1e-4f);
  }
}

// 3x3 stride-1 convolutions of 32 or more tiles of 4x4 outputs take the
// Winograd path: ragged tiles at the right and bottom edges, paddings 0 to
// 2, enough channels that the transforms' rounding adds up, and the scalar
// transforms as well as the vector ones. The tolerance scales with the size of the sum (1e-5
// of sum |x·w|; F(4x4, 3x3) in f32 stays within a few 1e-6 of it).
TEST(Conv2d, WinogradAgainstPlainSum) {
  struct Case {
    int64_t c, o, h, w, pad;
  };
  const Case cases[] = {
      {48, 20, 13, 18, 1},
      {16, 136, 10, 31, 0},  // products in two row parts
      {24, 8, 21, 9, 2},
      {8, 8, 70, 70, 1},  // several blocks of tiles
  };
  uint32_t seed = 60;
  for (bool vec : {true, false}) {
    set_vector_kernels_enabled(vec);
    for (const Case& c : cases) {
      Tensor x = randn({2, c.c, c.h, c.w}, seed++);
      Tensor w = randn({c.o, c.c, 3, 3}, seed++);
      Tensor b = randn({c.o}, seed++);
      auto y = conv2d(x, w, &b, {.stride = 1, .padding = c.pad});
      ASSERT_TRUE(y) << y.error().message;
      // E|x·w| = 2/pi for standard normals.
      float scale = float(c.c * 9) * 0.64f;
      expect_near_all(y->to_vector<float>(), naive_conv(x, w, b, 1, int(c.pad)), 1e-5f * scale);
    }
  }
  set_vector_kernels_enabled(true);
}

TEST(Norm, GroupLayerRms) {
  Tensor x = randn({2, 4, 3, 3}, 20);
  Tensor w = randn({4}, 21), b = randn({4}, 22);
  auto g = vals(group_norm(x, 2, w, b, 1e-5));
  auto xv = x.to_vector<float>(), wv = w.to_vector<float>(), bv = b.to_vector<float>();
  for (int n = 0; n < 2; ++n)
    for (int gi = 0; gi < 2; ++gi) {
      double s = 0, ss = 0;
      for (int i = 0; i < 18; ++i) s += xv[size_t(n * 36 + gi * 18 + i)];
      double mu = s / 18;
      for (int i = 0; i < 18; ++i) ss += std::pow(xv[size_t(n * 36 + gi * 18 + i)] - mu, 2);
      double inv = 1 / std::sqrt(ss / 18 + 1e-5);
      for (int i = 0; i < 18; ++i) {
        int ch = gi * 2 + i / 9;
        size_t o = size_t(n * 36 + gi * 18 + i);
        ASSERT_NEAR(g[o], (xv[o] - mu) * inv * wv[size_t(ch)] + bv[size_t(ch)], 1e-5);
      }
    }
  Tensor r = randn({3, 8}, 23), rw = randn({8}, 24);
  auto rv = r.to_vector<float>(), rwv = rw.to_vector<float>();
  auto rn = vals(rms_norm(r, rw, 1e-6));
  auto ln = vals(layer_norm(r, &rw, nullptr, 1e-6));
  for (int i = 0; i < 3; ++i) {
    double ms = 0, s = 0, vs = 0;
    for (int j = 0; j < 8; ++j) ms += rv[size_t(i * 8 + j)] * rv[size_t(i * 8 + j)], s += rv[size_t(i * 8 + j)];
    double mu = s / 8;
    for (int j = 0; j < 8; ++j) vs += std::pow(rv[size_t(i * 8 + j)] - mu, 2);
    for (int j = 0; j < 8; ++j) {
      size_t o = size_t(i * 8 + j);
      ASSERT_NEAR(rn[o], rv[o] / std::sqrt(ms / 8 + 1e-6) * rwv[size_t(j)], 1e-5);
      ASSERT_NEAR(ln[o], (rv[o] - mu) / std::sqrt(vs / 8 + 1e-6) * rwv[size_t(j)], 1e-5);
    }
  }
}

TEST(Rope, InterleavedAndHalves) {
  Tensor x = *reshape(*from_vector<float>({1, 2, 3, 4}, {4}), {1, 1, 1, 4});
  Tensor c = *from_vector<float>({0.5f, 0.25f}, {1, 2});
  Tensor s = *from_vector<float>({2.0f, 3.0f}, {1, 2});
  // pairs (1,2),(3,4): (1·.5 − 2·2, 1·2 + 2·.5), (3·.25 − 4·3, 3·3 + 4·.25)
  EXPECT_EQ(vals(rope_interleaved(x, c, s)), (std::vector<float>{-3.5f, 3.0f, -11.25f, 10.0f}));
  // pairs (1,3),(2,4)
  EXPECT_EQ(vals(rope_halves(x, c, s)), (std::vector<float>{-5.5f, -11.5f, 3.5f, 7.0f}));
}

TEST(Attention, FusedMatchesReference) {
  struct Case {
    int64_t hq, hkv, lq, lk, d;
    AttentionParams p;
  };
  const Case cases[] = {
      {2, 2, 70, 200, 16, {}},
      {4, 2, 65, 65, 8, {.scale = {}, .causal = true}},
      {2, 1, 3, 140, 8, {.scale = {}, .causal = true}},  // decoding with a cache
      {2, 2, 150, 150, 8, {.scale = {}, .causal = true, .sliding_window = 40}},
      {1, 1, 5, 9, 40, {.scale = 0.3}},
  };
  uint32_t seed = 30;
  for (const Case& c : cases) {
    Tensor q = randn({2, c.hq, c.lq, c.d}, seed++);
    Tensor k = randn({2, c.hkv, c.lk, c.d}, seed++);
    Tensor v = randn({2, c.hkv, c.lk, c.d}, seed++);
    auto fused = attention(q, k, v, c.p);
    ASSERT_TRUE(fused) << fused.error().message;
    expect_near_all(fused->to_vector<float>(), vals(attention_reference(q, k, v, c.p)), 2e-5f);
  }
}

// Kernels with a reduction inside give identical bits on 1, 2 and 8 threads.
TEST(Parallel, ResultsIndependentOfThreadCount) {
  Tensor a = randn({300, 700}, 40), b = randn({700, 1100}, 41);
  Tensor x = randn({2, 16, 20, 20}, 42), w = randn({32, 16, 3, 3}, 43);
  Tensor gw = randn({16}, 44), gb = randn({16}, 45);
  Tensor q = randn({1, 2, 130, 16}, 46), k = randn({1, 2, 300, 16}, 47);
  Tensor wq = *to_dtype(randn({300, 768}, 48), DType::Q4_K), xq = randn({40, 768}, 49);

  auto run = [&] {
    std::vector<std::vector<float>> out;
    out.push_back(vals(matmul(a, b)));
    out.push_back(vals(conv2d(x, w, nullptr, {.stride = 1, .padding = 1})));
    out.push_back(vals(group_norm(x, 4, gw, gb, 1e-5)));
    out.push_back(vals(softmax_last_dim(a)));
    out.push_back(vals(sum(a, 0)));
    out.push_back(vals(attention(q, k, k, {})));
    out.push_back(vals(gelu_erf(b)));
    out.push_back(vals(linear(*narrow(xq, 0, 0, 1), wq)));  // vector-times-quantised path
    out.push_back(vals(linear(xq, wq)));                    // dequantised-tile GEMM path
    return out;
  };
  int before = num_threads();
  set_num_threads(1);
  auto one = run();
  for (int n : {2, 8}) {
    set_num_threads(n);
    auto many = run();
    for (size_t i = 0; i < one.size(); ++i) {
      ASSERT_EQ(0, std::memcmp(one[i].data(), many[i].data(), one[i].size() * 4))
          << "kernel " << i << " on " << n << " threads";
    }
  }
  set_num_threads(before);
}

TEST(Parallel, NestedCallsRunSerially) {
  std::vector<int> hits(64);
  parallel_for(8, 1, [&](int64_t b, int64_t e) {
    for (int64_t i = b; i < e; ++i) {
      parallel_for(8, 1, [&](int64_t b2, int64_t e2) {
        for (int64_t j = b2; j < e2; ++j) hits[size_t(i * 8 + j)]++;
      });
    }
  });
  for (int h : hits) EXPECT_EQ(h, 1);
}

TEST(Device, CpuOnlyBuildFallsBack) {
  EXPECT_FALSE(cuda_is_available());
  auto d = cuda_device(0);
  ASSERT_FALSE(d);
  EXPECT_NE(d.error().message.find("CUDA device 0"), std::string::npos);
  EXPECT_EQ(cuda_if_available(0), cpu_device());
  EXPECT_EQ(device_name(cpu_device()), "cpu");
}

}  // namespace
}  // namespace qiro::tensor
