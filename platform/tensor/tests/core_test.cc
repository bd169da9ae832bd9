// Tensor type, views, conversion, kernels against plain loops, vector
// kernels against their scalar references, and thread-count independence.
#include <gtest/gtest.h>
#include <sched.h>

#include <atomic>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstring>
#include <functional>
#include <iterator>
#include <map>
#include <mutex>
#include <random>
#include <thread>

#include <fmt/format.h>

#include "qiro/tensor/half.h"
#include "qiro/tensor/op_timing.h"
#include "qiro/tensor/ops.h"
#include "qiro/tensor/parallel.h"
#include "qiro/tensor/quant.h"
#include "qiro/testing/stats.h"

namespace qiro::tensor {
namespace {

Tensor randn(Dims shape, uint32_t seed, DType dtype = DType::kF32) {
  const std::vector<float> v = test::normal_floats(static_cast<size_t>(element_count(shape)), seed);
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
  Tensor t = *arange(0, 24, 1, DType::kF32);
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
  Tensor t = zeros({2, 3}, DType::kF32);
  struct Case {
    Result<Tensor> r;
    const char* op;
  };
  Case cases[] = {
      {reshape(t, {4, 2}), "reshape"},
      {narrow(t, 1, 2, 2), "narrow"},
      {transpose(t, 0, 2), "transpose"},
      {add(t, zeros({3, 2}, DType::kF32)), "add"},
      {add(t, zeros({2, 3}, DType::kF16)), "add"},
      {matmul(t, zeros({2, 3}, DType::kF32)), "matmul"},
      {squeeze(t, 0), "squeeze"},
      {index_select(t, *from_vector<int64_t>({0, 5}, {2}), 1), "index_select"},
      {embedding(*from_vector<uint32_t>({7}, {1}), t), "embedding"},
      // An empty image has no pixel to repeat.
      {upsample_nearest2d(zeros({1, 1, 0, 0}, DType::kF32), 2, 2), "upsample_nearest2d"},
      {upsample_nearest2d(zeros({1, 1, 3, 0}, DType::kF32), 2, 2), "upsample_nearest2d"},
      {upsample_nearest2d(zeros({1, 1, 0, 3}, DType::kF16), 2, 2), "upsample_nearest2d"},
      {upsample_nearest2d(zeros({1, 1, 2, 2}, DType::kF32), 0, 2), "upsample_nearest2d"},
  };
  for (auto& c : cases) {
    ASSERT_FALSE(c.r.has_value()) << c.op;
    EXPECT_NE(c.r.error().message.find(c.op), std::string::npos) << c.r.error().message;
  }
}

TEST(Tensor, ShapeOperations) {
  Tensor a = *reshape(*arange(0, 6, 1, DType::kF32), {2, 3});
  Tensor b = *reshape(*arange(6, 12, 1, DType::kF32), {2, 3});
  EXPECT_EQ(vals(cat({a, b}, 1)), (std::vector<float>{0, 1, 2, 6, 7, 8, 3, 4, 5, 9, 10, 11}));
  Tensor s = *stack({a, b}, 1);
  EXPECT_EQ(s.shape(), (Dims{2, 2, 3}));
  EXPECT_EQ(vals(s), (std::vector<float>{0, 1, 2, 6, 7, 8, 3, 4, 5, 9, 10, 11}));
  auto chunks = *chunk(*arange(0, 7, 1, DType::kF32), 3, 0);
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
  Tensor img = *reshape(*arange(0, 4, 1, DType::kF32), {1, 1, 2, 2});
  EXPECT_EQ(vals(upsample_nearest2d(img, 4, 4)),
            (std::vector<float>{0, 0, 1, 1, 0, 0, 1, 1, 2, 2, 3, 3, 2, 2, 3, 3}));
  EXPECT_EQ(vals(upsample_nearest2d(img, 1, 3)), (std::vector<float>{0, 0, 1}));
  // Elements of every width are copied whole: 16-bit, and 64-bit ones.
  for (DType t : {DType::kF16, DType::kF64}) {
    EXPECT_EQ(vals(upsample_nearest2d(*to_dtype(img, t), 2, 4)),
              (std::vector<float>{0, 0, 1, 1, 2, 2, 3, 3}));
  }
  // No images at all is fine: an empty result.
  EXPECT_EQ(upsample_nearest2d(zeros({0, 3, 2, 2}, DType::kF32), 4, 4)->shape(), (Dims{0, 3, 4, 4}));
  Tensor idx = *from_vector<uint32_t>({2, 0, 2}, {3});
  EXPECT_EQ(vals(index_select(a, idx, 1)), (std::vector<float>{2, 0, 2, 5, 3, 5}));
  const int64_t bshape[] = {3, 2, 3};
  EXPECT_EQ(vals(broadcast_to(a, bshape)).size(), 18u);
}

// Whole runs of f32 ⇄ f16 take the processor's conversion instructions:
// every f16 bit pattern and f32 values around every rounding case give the
// scalar conversion's bits, NaN payloads and infinities included, with
// the vector kernels on and off.
TEST(Tensor, HalfRunsConvertAsTheScalarFunctions) {
  std::vector<uint16_t> halves(1 << 16);
  for (uint32_t h = 0; h < halves.size(); ++h) halves[h] = uint16_t(h);
  std::vector<float> floats;
  std::mt19937 rng(3);
  for (uint16_t h : halves) {
    const uint32_t bits = std::bit_cast<uint32_t>(f16_to_f32(h));
    // The value, its neighbours and the points halfway to the next half.
    for (uint32_t delta : {0u, 1u, 0xfffu, 0x1000u, 0x1001u, uint32_t(rng() & 0x1fff)}) {
      floats.push_back(std::bit_cast<float>(bits + delta));
    }
  }
  floats.push_back(std::bit_cast<float>(0x7fc12345u));  // NaN payloads
  floats.push_back(std::bit_cast<float>(0xff801234u));
  floats.push_back(1e-30f);
  floats.push_back(-7e4f);
  std::vector<uint16_t> want_h(floats.size());
  for (size_t i = 0; i < floats.size(); ++i) want_h[i] = f32_to_f16(floats[i]);
  std::vector<uint32_t> want_f(halves.size());
  for (size_t i = 0; i < halves.size(); ++i) want_f[i] = std::bit_cast<uint32_t>(f16_to_f32(halves[i]));
  Tensor f = *from_vector<float>(std::span<const float>(floats), {int64_t(floats.size())});
  Tensor h = *from_bytes(std::as_bytes(std::span(halves)), DType::kF16, {int64_t(halves.size())});
  for (bool vec : {true, false}) {
    set_vector_kernels_enabled(vec);
    Tensor got_h = *to_dtype(f, DType::kF16);
    Tensor got_f = *to_dtype(h, DType::kF32);
    for (size_t i = 0; i < floats.size(); ++i) {
      ASSERT_EQ(got_h.data<uint16_t>()[i], want_h[i]) << std::hex << std::bit_cast<uint32_t>(floats[i]) << " vec " << vec;
    }
    for (size_t i = 0; i < halves.size(); ++i) {
      ASSERT_EQ(std::bit_cast<uint32_t>(got_f.data<float>()[i]), want_f[i]) << std::hex << halves[i] << " vec " << vec;
    }
  }
  set_vector_kernels_enabled(true);
}

TEST(Tensor, ConversionsRoundAndSaturate) {
  Tensor f = *from_vector<float>({-1.7f, 0.5f, 2.5f, 300.0f, 1e10f, NAN}, {6});
  EXPECT_EQ(to_dtype(f, DType::kU8)->to_vector<uint8_t>(),
            (std::vector<uint8_t>{0, 0, 2, 255, 255, 0}));
  EXPECT_EQ(to_dtype(f, DType::kI64)->to_vector<int64_t>(),
            (std::vector<int64_t>{-1, 0, 2, 300, 10000000000, 0}));
  Tensor h = *to_dtype(f, DType::kF16);
  auto back = h.to_vector<float>();
  EXPECT_EQ(back[0], f16_to_f32(f32_to_f16(-1.7f)));
  EXPECT_TRUE(std::isinf(back[4]));
  Tensor bf = *to_dtype(*from_vector<double>({1.0 / 3.0}, {1}), DType::kBF16);
  EXPECT_EQ(bf.to_vector<float>()[0], bf16_to_f32(f32_to_bf16(float(1.0 / 3.0))));
  // Strided source converts in row-major order.
  Tensor m = *transpose(*reshape(*arange(0, 6, 1, DType::kI64), {2, 3}), 0, 1);
  EXPECT_EQ(to_dtype(m, DType::kF64)->to_vector<double>(), (std::vector<double>{0, 3, 1, 4, 2, 5}));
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

// The special values every kernel test feeds in: NaN of both signs, ±inf,
// ±0, subnormals and the largest floats.
const float kSpecials[] = {NAN, -NAN, INFINITY, -INFINITY, 0.0f, -0.0f,
                           1e-40f, -1e-40f, 3.4e38f, -3.4e38f};

// Compares a kernel's values with its reference: NaN where the reference
// has NaN, the same infinity, the same sign of zero, and else within
// rel·|ref| plus the absolute tolerance that `atol` gives for input i.
template <class Atol>
void expect_same_values(const std::vector<float>& got, const std::vector<float>& ref,
                        float rel, Atol atol, const std::string& what) {
  ASSERT_EQ(got.size(), ref.size()) << what;
  for (size_t i = 0; i < ref.size(); ++i) {
    float g = got[i], r = ref[i];
    if (std::isnan(r) || std::isnan(g)) {
      ASSERT_TRUE(std::isnan(r) && std::isnan(g)) << what << " at " << i << ": " << g << " vs " << r;
    } else if (std::isinf(r) || (r == 0 && g == 0)) {
      ASSERT_EQ(std::signbit(g), std::signbit(r)) << what << " at " << i << ": " << g << " vs " << r;
      ASSERT_EQ(g, r) << what << " at " << i;
    } else {
      ASSERT_NEAR(g, r, rel * std::fabs(r) + atol(i)) << what << " at " << i;
    }
  }
}

void expect_same_values(const std::vector<float>& got, const std::vector<float>& ref, float tol,
                        const std::string& what) {
  expect_same_values(got, ref, tol, [tol](size_t) { return tol; }, what);
}

// Every unary operation, taken from the enum, against its scalar reference:
// over a range that covers the tails of exp, tanh and erf, the special
// values, a ragged tail, and four layouts: contiguous f32, a strided f32
// view (through the conversion buffer, longer than one buffer), f16 and
// bf16. With the vector kernels off every layout must give exactly the
// reference rounded to its type; with them on, values within a few units
// in the last place of the type.
TEST(Elementwise, UnaryKernelsMatchScalarReference) {
  if (!vector_kernels_enabled()) GTEST_SKIP() << "no AVX2/FMA";
  std::vector<float> xs;
  for (int i = -4000; i <= 4000; ++i) xs.push_back(float(i) * 0.01f);
  xs.insert(xs.end(), {-100.0f, -88.0f, -87.0f, 87.0f, 88.5f, 100.0f, 1e-6f, -1e-6f});
  xs.insert(xs.end(), std::begin(kSpecials), std::end(kSpecials));
  const int64_t n = int64_t(xs.size());
  struct Layout {
    const char* name;
    DType type;
    bool strided;
    float ulp;  // relative size of one unit in the last place
  };
  const Layout layouts[] = {{"f32", DType::kF32, false, 0x1p-23f},
                            {"strided f32", DType::kF32, true, 0x1p-23f},
                            {"f16", DType::kF16, false, 0x1p-10f},
                            {"bf16", DType::kBF16, false, 0x1p-7f}};
  for (const Layout& l : layouts) {
    Tensor x = *to_dtype(*from_vector<float>(std::span<const float>(xs), {n}), l.type);
    if (l.strided) {
      // Every second value of a (n, 2) tensor: stride 2.
      Tensor pairs = *stack({x, *neg(x)}, 1);
      x = *select(pairs, 1, 0);
      ASSERT_EQ(x.strides(), (Dims{2}));
    }
    const std::vector<float> stored = x.to_vector<float>();
    for (int o = 0; o <= int(kLastUnaryOp); ++o) {
      const UnaryOp op = UnaryOp(o);
      const std::string what = std::string(l.name) + " op " + std::to_string(o);
      set_vector_kernels_enabled(false);
      Tensor plain = *from_vector<float>(std::span<const float>(stored), {n});
      auto ref = vals(to_dtype(*unary(plain, op), l.type));
      auto scalar = vals(unary(x, op));
      set_vector_kernels_enabled(true);
      auto fast = vals(unary(x, op));
      expect_same_values(scalar, ref, 0, [](size_t) { return 0.0f; }, what + " scalar");
      // Two units of the type (one for f32's own error, one more where a
      // value near a rounding boundary of f16 or bf16 goes the other way),
      // and the absolute error that the argument scaling inside gelu and
      // tanh costs at large |x|.
      expect_same_values(
          fast, ref, std::max(2e-6f, 2 * l.ulp),
          [&](size_t i) { return 1e-7f + 1e-7f * std::fabs(stored[i]); }, what);
    }
  }
}

// NaN in gives NaN out for every operation and type, the scalar and the
// vector paths alike; relu keeps NaN as PyTorch does.
TEST(Elementwise, NaNPropagatesThroughEveryUnaryOperation) {
  for (DType t : {DType::kF32, DType::kF16, DType::kBF16, DType::kF64}) {
    Tensor x = *to_dtype(*from_vector<float>({NAN, 1.0f, NAN, -2.0f, 0.5f, 3.0f, -1.0f, 2.0f, 7.0f, NAN},
                                             {10}),
                         t);
    for (bool vec : {true, false}) {
      set_vector_kernels_enabled(vec);
      for (int o = 0; o <= int(kLastUnaryOp); ++o) {
        auto y = unary(x, UnaryOp(o))->to_vector<double>();
        for (size_t i : {0u, 2u, 9u}) {
          EXPECT_TRUE(std::isnan(y[i])) << dtype_name(t) << " op " << o << " vector " << vec << " at " << i;
        }
      }
    }
  }
  set_vector_kernels_enabled(true);
  EXPECT_EQ(vals(relu(*from_vector<float>({-1.0f, 2.0f, -INFINITY, INFINITY}, {4}))),
            (std::vector<float>{0.0f, 2.0f, 0.0f, INFINITY}));
}

// The negative side of the erf GELU keeps its relative accuracy down to
// x = -13, where the result leaves the normal floats: against libm's erfc
// in double on the same input.
TEST(Elementwise, GeluErfRelativeAccuracyOnTheNegativeSide) {
  std::vector<float> xs;
  for (float x = -13.0f; x < 0; x += 0.00137f) xs.push_back(x);
  Tensor x = *from_vector<float>(std::span<const float>(xs), {int64_t(xs.size())});
  // The scalar path rounds x/√2 to float first, which costs up to 2x²·2^-24.
  for (auto [vec, rel] : {std::pair{true, 5e-6}, std::pair{false, 2e-5}}) {
    set_vector_kernels_enabled(vec);
    auto y = vals(gelu_erf(x));
    for (size_t i = 0; i < xs.size(); ++i) {
      double ref = 0.5 * double(xs[i]) * std::erfc(-double(xs[i]) / std::sqrt(2.0));
      ASSERT_NEAR(y[i], ref, rel * std::fabs(ref)) << "x " << xs[i] << " vector " << vec;
    }
  }
  set_vector_kernels_enabled(true);
}

// Rows of normal values where row r ≥ 1 also holds special value r − 1 (in
// kSpecials' order) inside the vector body and, on odd rows, another one in
// the ragged tail; row 0 stays finite.
std::vector<float> rows_with_specials(int64_t rows, int64_t len, uint32_t seed) {
  auto v = randn({rows, len}, seed).to_vector<float>();
  const int64_t count = int64_t(std::size(kSpecials));
  for (int64_t r = 1; r < rows; ++r) {
    float s = kSpecials[(r - 1) % count];
    v[size_t(r * len + (r * 7) % (len - 8))] = s;
    if (r % 2) v[size_t(r * len + len - 1)] = s;
  }
  return v;
}

// Every vector kernel with a reduction or exponential inside, fed NaN, ±inf,
// ±0 and subnormals, against the same kernel's scalar path: the same NaN,
// infinities and zeros, and close values elsewhere.
TEST(VectorKernels, SpecialValuesMatchScalarReference) {
  if (!vector_kernels_enabled()) GTEST_SKIP() << "no AVX2/FMA";
  const int64_t rows = 2 * int64_t(std::size(kSpecials)) + 1, len = 45;
  auto xv = rows_with_specials(rows, len, 90);
  Tensor x = *from_vector<float>(std::span<const float>(xv), {rows, len});
  Tensor w = randn({len}, 91), b = randn({len}, 92);
  Tensor img = *reshape(x, {1, rows, 5, 9});
  Tensor gw = randn({rows}, 93), gb = randn({rows}, 94);
  struct Case {
    const char* name;
    std::function<Result<Tensor>()> run;
    float tol;
  };
  const Case cases[] = {
      {"softmax", [&] { return softmax_last_dim(x); }, 1e-6f},
      {"log_softmax", [&] { return log_softmax_last_dim(x); }, 1e-5f},
      {"layer_norm", [&] { return layer_norm(x, &w, &b, 1e-5); }, 1e-4f},
      {"rms_norm", [&] { return rms_norm(x, w, 1e-6); }, 1e-4f},
      {"group_norm", [&] { return group_norm(img, 1, gw, gb, 1e-5); }, 1e-4f},
      {"f16 softmax", [&] { return softmax_last_dim(*to_dtype(x, DType::kF16)); }, 1e-3f},
  };
  for (const Case& c : cases) {
    set_vector_kernels_enabled(false);
    auto ref = vals(c.run());
    set_vector_kernels_enabled(true);
    auto fast = vals(c.run());
    expect_same_values(fast, ref, c.tol, c.name);
  }
  // What the values must be, on both paths: a row holding NaN or +inf
  // is NaN throughout (as in PyTorch), -inf takes no weight.
  for (bool vec : {true, false}) {
    set_vector_kernels_enabled(vec);
    auto p = vals(softmax_last_dim(x));
    auto ln = vals(layer_norm(x, nullptr, nullptr, 1e-5));
    for (int64_t r = 1; r < rows; ++r) {
      float s = kSpecials[(r - 1) % int64_t(std::size(kSpecials))];
      for (int64_t j = 0; j < len; ++j) {
        float pj = p[size_t(r * len + j)];
        if (std::isnan(s) || s == INFINITY) {
          ASSERT_TRUE(std::isnan(pj)) << "row " << r << " vector " << vec;
        } else {
          ASSERT_TRUE(std::isfinite(pj)) << "row " << r << " vector " << vec;
          if (xv[size_t(r * len + j)] == -INFINITY) {
            ASSERT_EQ(pj, 0.0f);
          }
        }
        if (std::isnan(s) || std::isinf(s)) {
          ASSERT_TRUE(std::isnan(ln[size_t(r * len + j)])) << "row " << r << " vector " << vec;
        }
      }
    }
  }
  set_vector_kernels_enabled(true);
}

// Constant rows normalise to exactly 0 (the variance is 0, never negative),
// however large their value; nearly constant rows far from 0 keep their
// shape. Both paths, layer and group norm.
TEST(Norm, ConstantRowsNormaliseToZero) {
  for (bool vec : {true, false}) {
    set_vector_kernels_enabled(vec);
    for (auto [value, d] : {std::pair{1000.1f, int64_t(4096)}, std::pair{0.1f, int64_t(1000)},
                            std::pair{-3e5f, int64_t(77)}, std::pair{1e-30f, int64_t(9)}}) {
      Tensor x = full({3, d}, value, DType::kF32);
      for (float y : vals(layer_norm(x, nullptr, nullptr, 1e-5))) {
        ASSERT_EQ(y, 0.0f) << value << " over " << d << " vector " << vec;
      }
      Tensor ones_c = ones({3}, DType::kF32), zeros_c = zeros({3}, DType::kF32);
      for (float y : vals(group_norm(*reshape(x, {1, 3, d}), 1, ones_c, zeros_c, 1e-5))) {
        ASSERT_EQ(y, 0.0f) << value << " over " << d << " vector " << vec;
      }
    }
    // 1000.1 plus a small ramp: neither the rounding of the raw sum nor
    // that of the mean to float may shift the values.
    std::vector<float> v(4096);
    for (size_t i = 0; i < v.size(); ++i) v[i] = 1000.1f + float(int(i % 16) - 8) * 0.01f;
    double mu = 0, var = 0;
    for (float f : v) mu += f;
    mu /= double(v.size());
    for (float f : v) var += (f - mu) * (f - mu);
    var /= double(v.size());
    Tensor row = *from_vector<float>(std::span<const float>(v), {1, 4096});
    auto y = vals(layer_norm(row, nullptr, nullptr, 0.0));
    auto g = vals(group_norm(*reshape(row, {1, 2, 2048}), 1, ones({2}, DType::kF32),
                             zeros({2}, DType::kF32), 0.0));
    for (size_t i = 0; i < v.size(); ++i) {
      double want = (v[i] - mu) / std::sqrt(var);
      ASSERT_NEAR(y[i], want, 1e-4) << i << " vector " << vec;
      ASSERT_NEAR(g[i], want, 1e-4) << i << " vector " << vec;
    }
  }
  set_vector_kernels_enabled(true);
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
  EXPECT_FALSE(max(zeros({0, 2}, DType::kF32), 0).has_value());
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
  auto h = matmul(*to_dtype(a, DType::kF16), *to_dtype(b, DType::kF16));
  ASSERT_TRUE(h);
  EXPECT_EQ(h->dtype(), DType::kF16);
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

// A 16-bit weight under f32 inputs is widened inside the kernel, block by
// block: the result of widening the weight first (up to the summation
// order OpenBLAS picks for a block's width), on
// shapes that cut across tiles, widening blocks and vector lanes, with the
// vector conversions on and off.
TEST(Linear, HalfWeightsWidenedInsideTheKernel) {
  struct Case {
    int64_t m, k, n;
  };
  for (DType half : {DType::kF16, DType::kBF16}) {
    for (Case c : {Case{3, 13, 5}, Case{300, 77, 700}, Case{1100, 40, 1300}}) {
      SCOPED_TRACE(fmt::format("{} {}x{}x{}", dtype_name(half), c.m, c.k, c.n));
      Tensor x = randn({c.m, c.k}, 11);
      Tensor w = *to_dtype(randn({c.n, c.k}, 12), half);
      Tensor b = *to_dtype(randn({c.n}, 13), half);
      Tensor b32 = *to_dtype(b, DType::kF32);
      auto widened = vals(linear(x, *to_dtype(w, DType::kF32), &b32));
      for (bool vec : {true, false}) {
        set_vector_kernels_enabled(vec);
        auto y = linear(x, w, &b);
        set_vector_kernels_enabled(true);
        ASSERT_TRUE(y) << y.error().message;
        EXPECT_EQ(y->dtype(), DType::kF32);
        expect_near_all(y->to_vector<float>(), widened, 1e-5f, 1e-5f);
      }
    }
  }
}

// The fused GeGLU layer gives the bits of its three steps: on the fused
// path (row and column tiles with ragged edges, a batch axis), where the
// half width is not a whole number of panels, and on the scalar kernels.
TEST(Linear, GegluIsProductChunkGeluMul) {
  struct Case {
    int64_t b, m, k, n;  // n: the output width, half the weight's rows
  };
  for (Case c : {Case{2, 77, 96, 64}, Case{1, 500, 40, 320}, Case{1, 9, 24, 20}}) {
    SCOPED_TRACE(fmt::format("{}x{}x{}x{}", c.b, c.m, c.k, c.n));
    Tensor x = randn({c.b, c.m, c.k}, 14);
    Tensor w = *to_dtype(randn({2 * c.n, c.k}, 15), DType::kF16);
    Tensor b = randn({2 * c.n}, 16);
    for (bool vec : {true, false}) {
      set_vector_kernels_enabled(vec);
      auto h = linear(x, w, &b);
      ASSERT_TRUE(h);
      auto halves = *chunk(*h, 2, -1);
      auto want = vals(mul(halves[0], *gelu_tanh(halves[1])));
      auto got = linear_geglu(x, w, &b);
      set_vector_kernels_enabled(true);
      ASSERT_TRUE(got) << got.error().message;
      EXPECT_EQ(got->shape(), (Dims{c.b, c.m, c.n}));
      auto gv = got->to_vector<float>();
      ASSERT_EQ(gv.size(), want.size());
      EXPECT_EQ(std::memcmp(gv.data(), want.data(), gv.size() * sizeof(float)), 0) << "vector " << vec;
    }
  }
  Tensor x = randn({4, 8}, 17);
  EXPECT_FALSE(linear_geglu(x, *to_dtype(randn({5, 8}, 18), DType::kF16)));  // odd rows
  EXPECT_FALSE(linear_geglu(x, *to_dtype(randn({64, 7}, 19), DType::kF16)));  // wrong width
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
// 2, enough channels that the transforms' rounding adds up, few tiles (the
// filters transformed beside the products) and many (transformed once
// beforehand), and the scalar transforms as well as the vector ones. The tolerance scales with the size of the sum (1e-5
// of sum |x·w|; F(4x4, 3x3) in f32 stays within a few 1e-6 of it).
TEST(Conv2d, WinogradAgainstPlainSum) {
  struct Case {
    int64_t c, o, h, w, pad;
  };
  const Case cases[] = {
      {48, 20, 13, 18, 1},
      {16, 136, 10, 31, 0},  // products in two row parts
      {24, 8, 21, 9, 2},
      {8, 8, 70, 70, 1},  // several blocks of tiles, filters transformed beforehand
      {150, 40, 13, 18, 1},  // filters in three blocks of input channels; a lone last panel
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

// 16-bit filters under an f32 input are widened exactly, so every path
// (Winograd, im2col, 1×1) gives the bits of the filters widened beforehand.
TEST(Conv2d, HalfFiltersUnderF32InputGiveTheWidenedResult) {
  struct Case {
    int64_t k, stride, pad, h;
  };
  const Case cases[] = {{3, 1, 1, 33}, {3, 1, 1, 16}, {3, 2, 1, 17}, {1, 1, 0, 12}};
  for (DType half : {DType::kF16, DType::kBF16}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(fmt::format("{} k={} stride={}", dtype_name(half), c.k, c.stride));
      Tensor x = randn({2, 24, c.h, c.h}, 70);
      Tensor w = *to_dtype(randn({40, 24, c.k, c.k}, 71), half);
      Tensor b = randn({40}, 72);
      const Conv2dParams p{.stride = c.stride, .padding = c.pad};
      auto got = conv2d(x, w, &b, p);
      ASSERT_TRUE(got) << got.error().message;
      EXPECT_EQ(got->dtype(), DType::kF32);
      auto want = vals(conv2d(x, *to_dtype(w, DType::kF32), &b, p));
      auto gv = got->to_vector<float>();
      ASSERT_EQ(gv.size(), want.size());
      EXPECT_EQ(std::memcmp(gv.data(), want.data(), gv.size() * sizeof(float)), 0);
    }
  }
  // Only a 16-bit filter under f32 is taken; f16 under f64 is not.
  EXPECT_FALSE(conv2d(*to_dtype(randn({1, 2, 4, 4}, 73), DType::kF64),
                      *to_dtype(randn({2, 2, 3, 3}, 74), DType::kF16), nullptr, {}));
}

// The fused normalisation and SiLU gives the bits of the two calls, on the
// vector and the scalar path, for planes longer than one piece of the
// fused loop and of a length that leaves a ragged tail of lanes.
TEST(Norm, GroupNormSiluIsTheTwoCalls) {
  Tensor x = randn({2, 8, 50, 45}, 25);
  Tensor w = randn({8}, 26), b = randn({8}, 27);
  for (bool vec : {true, false}) {
    set_vector_kernels_enabled(vec);
    auto fused = vals(group_norm_silu(x, 4, w, b, 1e-6));
    auto two = vals(silu(*group_norm(x, 4, w, b, 1e-6)));
    ASSERT_EQ(fused.size(), two.size());
    EXPECT_EQ(std::memcmp(fused.data(), two.data(), fused.size() * sizeof(float)), 0) << "vector " << vec;
  }
  set_vector_kernels_enabled(true);
  EXPECT_FALSE(group_norm_silu(x, 3, w, b, 1e-6));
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

// The fused pass against the operations one by one: the same bits for
// every form the models use (layer norm with a modulation, RMS norm with
// a weight, a scale and a residual, a gated residual without a norm), on
// rows long enough for the vector loops and with a tail; a bf16 input
// takes the operations one by one; a scale that would widen x's shape is
// left to them too.
TEST(NormModulate, SameBitsAsTheOperationsOneByOne) {
  const int64_t L = 37, D = 3072 + 5;
  const Tensor x = randn({1, L, D}, 31), w = randn({D}, 32), scale = randn({1, 1, D}, 33),
               shift = randn({1, 1, D}, 34), res = randn({1, L, D}, 35);
  auto bits = [](const Result<Tensor>& t) {
    const auto v = vals(t);
    std::vector<uint32_t> b(v.size());
    std::memcpy(b.data(), v.data(), v.size() * sizeof(float));
    return b;
  };
  struct Case {
    const char* name;
    NormModulate p;
    std::function<Result<Tensor>()> steps;
  };
  const Case cases[] = {
      {"layer norm, scale, shift", {.eps = 1e-6, .scale = &scale, .shift = &shift},
       [&]() -> Result<Tensor> { return add(*mul(*layer_norm(x, nullptr, nullptr, 1e-6), scale), shift); }},
      {"rms norm, weight, scale", {.remove_mean = false, .eps = 1e-5, .weight = &w, .scale = &scale},
       [&]() -> Result<Tensor> { return mul(*rms_norm(x, w, 1e-5), scale); }},
      {"rms norm, weight, scale, residual",
       {.remove_mean = false, .eps = 1e-5, .weight = &w, .scale = &scale, .residual = &res},
       [&]() -> Result<Tensor> { return add(res, *mul(*rms_norm(x, w, 1e-5), scale)); }},
      {"rms norm, weight, residual", {.remove_mean = false, .eps = 1e-5, .weight = &w, .residual = &res},
       [&]() -> Result<Tensor> { return add(res, *rms_norm(x, w, 1e-5)); }},
      {"gate and residual, no norm", {.normalize = false, .scale = &scale, .residual = &res},
       [&]() -> Result<Tensor> { return add(res, *mul(scale, x)); }},
  };
  const int before = num_threads();
  for (const Case& c : cases) {
    for (int threads : {1, 8}) {
      set_num_threads(threads);
      EXPECT_EQ(bits(norm_modulate(x, c.p)), bits(c.steps())) << c.name << ", " << threads << " threads";
    }
  }
  set_num_threads(before);
  const Tensor xb = *to_dtype(x, DType::kBF16);
  auto fused = norm_modulate(xb, {.eps = 1e-6, .scale = &scale, .shift = &shift});
  ASSERT_FALSE(fused.has_value()) << "mul of bf16 and f32 is refused one by one";
  const Tensor sb = *to_dtype(scale, DType::kBF16);
  auto half = norm_modulate(xb, {.eps = 1e-6, .scale = &sb});
  EXPECT_EQ(half->dtype(), DType::kBF16);
  EXPECT_EQ(bits(half), bits(mul(*layer_norm(xb, nullptr, nullptr, 1e-6), sb)));
  const Tensor row = randn({L, D}, 36), wide = randn({2, 1, D}, 37);
  auto widened = norm_modulate(row, {.normalize = false, .scale = &wide});
  ASSERT_TRUE(widened.has_value());
  EXPECT_EQ(widened->shape(), (Dims{2, L, D}));
  EXPECT_EQ(bits(widened), bits(mul(row, wide)));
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

// q, k and v as the projections of a transformer leave them, (B, L, H·D)
// viewed as (B, H, L, D), in f32, f16 and bf16: read in place, the result
// in q's type and layout. Shapes cut across the kernels' blocks (queries
// by 32 and 64, keys by 12 and 96, head widths off 12), on both paths.
TEST(Attention, ReadsHalfTypesAndInterleavedHeadsInPlace) {
  struct Case {
    int64_t hq, hkv, lq, lk, d;
    AttentionParams p;
  };
  const Case cases[] = {
      {3, 3, 100, 250, 64, {}},
      {4, 2, 33, 97, 20, {.scale = {}, .causal = true}},
      {2, 2, 130, 130, 12, {.scale = {}, .causal = true, .sliding_window = 50}},
      {5, 5, 70, 77, 40, {.scale = 0.2}},
      {2, 1, 1, 300, 8, {.scale = {}, .causal = true}},
  };
  const std::pair<DType, float> types[] = {{DType::kF32, 2e-5f}, {DType::kF16, 2e-3f}, {DType::kBF16, 2e-2f}};
  uint32_t seed = 90;
  auto heads_view = [](const Tensor& t, int64_t h) {
    return *transpose(*reshape(t, {t.dim(0), t.dim(1), h, t.dim(2) / h}), 1, 2);
  };
  for (const Case& c : cases) {
    for (auto [dtype, tol] : types) {
      SCOPED_TRACE(fmt::format("{} heads {}/{}, {}x{}, d {}", dtype_name(dtype), c.hq, c.hkv, c.lq, c.lk, c.d));
      Tensor q = heads_view(*to_dtype(randn({2, c.lq, c.hq * c.d}, seed++), dtype), c.hq);
      Tensor k = heads_view(*to_dtype(randn({2, c.lk, c.hkv * c.d}, seed++), dtype), c.hkv);
      Tensor v = heads_view(*to_dtype(randn({2, c.lk, c.hkv * c.d}, seed++), dtype), c.hkv);
      auto ref = vals(attention_reference(contiguous(*to_dtype(q, DType::kF32)), contiguous(*to_dtype(k, DType::kF32)),
                                          contiguous(*to_dtype(v, DType::kF32)), c.p));
      for (bool vec : {true, false}) {
        set_vector_kernels_enabled(vec);
        auto out = attention(q, k, v, c.p);
        ASSERT_TRUE(out) << out.error().message;
        EXPECT_EQ(out->dtype(), dtype);
        EXPECT_EQ(out->shape(), (Dims{2, c.hq, c.lq, c.d}));
        if (c.hq > 1 && c.lq > 1) {
          // Heads interleaved in each token's row, as q's are.
          EXPECT_EQ(out->strides(), (Dims{c.lq * c.hq * c.d, c.d, c.hq * c.d, 1}));
        }
        expect_near_all(out->to_vector<float>(), ref, tol, tol);
      }
      set_vector_kernels_enabled(true);
    }
  }
}

// NaN and infinities in q, k and v: the fused kernel (vector and scalar
// paths) against the textbook route, and what the rows must be. Only a
// row the mask hides entirely gives zeros; a NaN query row, a NaN key or
// a row whose visible scores are all -inf gives NaN, as in PyTorch.
TEST(Attention, SpecialValuesReachTheOutput) {
  const int64_t H = 2, Lk = 200, D = 16;
  struct Case {
    const char* name;
    int64_t lq;
    bool causal;
    char tensor;  // 'q', 'k' or 'v'
    int64_t row, col;
    float value;
    // Expected for query row i, column d of head 0: 'n' NaN, 'z' zero, 'f' finite.
    std::function<char(int64_t i, int64_t d)> expect;
  };
  const int64_t wide = Lk + 10;  // causal with more queries than keys: 10 hidden rows
  const Case cases[] = {
      {"nan query row", 70, false, 'q', 3, -1, NAN,
       [](int64_t i, int64_t) { return i == 3 ? 'n' : 'f'; }},
      {"nan key", 70, false, 'k', 150, 5, NAN, [](int64_t, int64_t) { return 'n'; }},
      {"nan value", 70, false, 'v', 20, 2, NAN, [](int64_t, int64_t d) { return d == 2 ? 'n' : 'f'; }},
      {"-inf query row", 70, false, 'q', 4, -1, -INFINITY, [](int64_t i, int64_t) { return i == 4 ? 'n' : 'f'; }},
      {"zero query row", 70, false, 'q', 6, -1, -0.0f, [](int64_t, int64_t) { return 'f'; }},
      {"hidden rows", wide, true, 'q', 0, 0, 1.0f,
       [](int64_t i, int64_t) { return i < 10 ? 'z' : 'f'; }},
      {"hidden rows, nan in a visible key", wide, true, 'k', 0, 1, NAN,
       [](int64_t i, int64_t) { return i < 10 ? 'z' : 'n'; }},
      {"nan query in a hidden row", wide, true, 'q', 5, -1, NAN,
       [](int64_t i, int64_t) { return i < 10 ? 'z' : 'f'; }},
  };
  uint32_t seed = 70;
  for (const Case& c : cases) {
    auto qv = randn({1, H, c.lq, D}, seed++).to_vector<float>();
    auto kv = randn({1, H, Lk, D}, seed++).to_vector<float>();
    auto vv = randn({1, H, Lk, D}, seed++).to_vector<float>();
    if (c.tensor == 'q' && c.name == std::string("-inf query row")) {
      // All keys positive in column 0 so every score of the row is -inf.
      for (int64_t j = 0; j < H * Lk; ++j) kv[size_t(j * D)] = std::fabs(kv[size_t(j * D)]) + 0.1f;
      for (int64_t h = 0; h < H; ++h) {
        for (int64_t d = 0; d < D; ++d) qv[size_t((h * c.lq + c.row) * D + d)] = d == 0 ? -INFINITY : 0.0f;
      }
    } else {
      auto& t = c.tensor == 'q' ? qv : c.tensor == 'k' ? kv : vv;
      int64_t len = c.tensor == 'q' ? c.lq : Lk;
      for (int64_t h = 0; h < H; ++h) {
        for (int64_t d = 0; d < D; ++d) {
          if (c.col < 0 || d == c.col) t[size_t((h * len + c.row) * D + d)] = c.value;
        }
      }
    }
    Tensor q = *from_vector<float>(std::span<const float>(qv), {1, H, c.lq, D});
    Tensor k = *from_vector<float>(std::span<const float>(kv), {1, H, Lk, D});
    Tensor v = *from_vector<float>(std::span<const float>(vv), {1, H, Lk, D});
    AttentionParams p{.scale = {}, .causal = c.causal};
    auto ref = vals(attention_reference(q, k, v, p));
    for (bool vec : {true, false}) {
      set_vector_kernels_enabled(vec);
      std::string what = std::string(c.name) + (vec ? " vector" : " scalar");
      auto out = vals(attention(q, k, v, p));
      expect_same_values(out, ref, 2e-5f, what);
      for (int64_t i = 0; i < c.lq; ++i) {
        for (int64_t d = 0; d < D; ++d) {
          float y = out[size_t(i * D + d)];
          char want = c.expect(i, d);
          bool ok = want == 'n' ? std::isnan(y) : want == 'z' ? y == 0.0f : std::isfinite(y);
          ASSERT_TRUE(ok) << what << " row " << i << " col " << d << ": " << y << ", want " << want;
        }
      }
    }
  }
  set_vector_kernels_enabled(true);
}

// The operation timer counts only the outermost operation of a call (the
// product and bias addition inside a linear layer are the layer's), counts
// chunk time as busy, and nothing once switched off; switching on clears.
TEST(OpTiming, CountsOutermostOperationsOnly) {
  Tensor x = randn({64, 96}, 80), w = randn({128, 96}, 81), b = randn({128}, 82);
  set_op_timing(true);
  ASSERT_TRUE(linear(x, w, &b));
  ASSERT_TRUE(add(x, x));
  ASSERT_TRUE(add(x, x));
  set_op_timing(false);
  ASSERT_TRUE(add(x, x));
  std::map<std::string, OpTime> by;
  for (const OpTime& t : op_times()) by[t.kind] = t;
  ASSERT_EQ(by.size(), 2u);
  EXPECT_EQ(by["linear"].calls, 1);
  EXPECT_EQ(by["add, mul, …"].calls, 2);
  EXPECT_GT(by["linear"].busy_seconds, 0.0);
  EXPECT_LE(by["linear"].busy_seconds, by["linear"].cpu_seconds + 1e-3);
  set_op_timing(true);
  set_op_timing(false);
  EXPECT_TRUE(op_times().empty());
}

// Kernels with a reduction inside give identical bits on 1, 2 and 8 threads.
TEST(Parallel, ResultsIndependentOfThreadCount) {
  Tensor a = randn({300, 700}, 40), b = randn({700, 1100}, 41);
  Tensor x = randn({2, 16, 20, 20}, 42), w = randn({32, 16, 3, 3}, 43);
  // Winograd with filters in several blocks of input channels and the
  // work cut by the thread count.
  Tensor xw = randn({2, 130, 16, 16}, 50), ww = randn({48, 130, 3, 3}, 51);
  Tensor gw = randn({16}, 44), gb = randn({16}, 45);
  Tensor q = randn({1, 2, 130, 16}, 46), k = randn({1, 2, 300, 16}, 47);
  Tensor wq = *to_dtype(randn({300, 768}, 48), DType::kQ4_K), xq = randn({40, 768}, 49);
  Tensor wh = *to_dtype(randn({300, 768}, 52), DType::kF16), bh = randn({300}, 53);
  Tensor w8 = *to_dtype(randn({300, 768}, 54), DType::kQ8_0);
  // 1×1 and strided convolutions: one product per image on the pool.
  Tensor w1 = randn({200, 16, 1, 1}, 55), b1 = randn({200}, 56);

  auto run = [&] {
    std::vector<std::vector<float>> out;
    out.push_back(vals(matmul(a, b)));
    out.push_back(vals(conv2d(x, w, nullptr, {.stride = 1, .padding = 1})));
    out.push_back(vals(conv2d(xw, ww, nullptr, {.stride = 1, .padding = 1})));
    out.push_back(vals(conv2d(x, w1, &b1, {})));
    out.push_back(vals(conv2d(xw, ww, nullptr, {.stride = 2, .padding = 1})));
    out.push_back(vals(group_norm(x, 4, gw, gb, 1e-5)));
    out.push_back(vals(softmax_last_dim(a)));
    out.push_back(vals(sum(a, 0)));
    out.push_back(vals(attention(q, k, k, {})));
    out.push_back(vals(gelu_erf(b)));
    out.push_back(vals(linear(*narrow(xq, 0, 0, 1), wq)));  // vector-times-quantised path
    out.push_back(vals(linear(xq, wq)));                    // dequantised-tile GEMM path
    out.push_back(vals(linear(xq, wh, &bh)));  // 16-bit weights, tiles cut by the thread count
    {
      // A decoding step's products in one job, shared out by the thread count.
      std::vector<float> y1(300), y2(300);
      const LinearInto outs[] = {{&wq, bh.data<float>(), y1.data()}, {&w8, nullptr, y2.data()}};
      EXPECT_TRUE(linear_batch(xq.data<float>(), 1, 768, outs));
      y1.insert(y1.end(), y2.begin(), y2.end());
      out.push_back(y1);
    }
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

// A process confined to some cores starts one thread for each of them, not
// one for every core of the machine (several threads would share a core).
// The pool starts at its first use, so the check runs in a fresh process.
TEST(Parallel, StartsOneThreadPerCoreTheProcessMayUse) {
  cpu_set_t mine;
  ASSERT_EQ(0, sched_getaffinity(0, sizeof mine, &mine));
  if (CPU_COUNT(&mine) < 3) GTEST_SKIP() << "needs three cores";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto on_two_cores = [&mine] {
    cpu_set_t two;
    CPU_ZERO(&two);
    int kept = 0;
    for (int cpu = 0; cpu < CPU_SETSIZE && kept < 2; ++cpu) {
      if (!CPU_ISSET(cpu, &mine)) continue;
      CPU_SET(cpu, &two);
      ++kept;
    }
    if (sched_setaffinity(0, sizeof two, &two) != 0) std::_Exit(2);
    std::_Exit(num_threads() == 2 ? 0 : 1);
  };
  EXPECT_EXIT(on_two_cores(),
      ::testing::ExitedWithCode(0), "");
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

// Many jobs back to back, of changing sizes and grains, as a decoding step
// runs them: every index is run exactly once per job, whether the workers
// are still polling from the last job or asleep (the pause between rounds
// is longer than they poll), and whether the machine gives them time or not.
TEST(Parallel, BackToBackJobsRunEveryChunkOnce) {
  int before = num_threads();
  set_num_threads(8);
  std::vector<std::atomic<int>> hits(4096);
  for (int round = 0; round < 4; ++round) {
    for (int job = 0; job < 500; ++job) {
      const int64_t count = 1 + (job * 37 + round) % 4096, grain = 1 + job % 97;
      parallel_for(count, grain, [&](int64_t b, int64_t e) {
        for (int64_t i = b; i < e; ++i) hits[size_t(i)].fetch_add(1, std::memory_order_relaxed);
      });
      for (int64_t i = 0; i < 4096; ++i) {
        ASSERT_EQ(hits[size_t(i)].exchange(0), i < count ? 1 : 0) << "job " << job << " index " << i;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Resizing between jobs keeps the pool whole.
  for (int n : {3, 1, 8}) {
    set_num_threads(n);
    EXPECT_EQ(num_threads(), n);
    std::atomic<int64_t> sum{0};
    parallel_for(1000, 7, [&](int64_t b, int64_t e) {
      for (int64_t i = b; i < e; ++i) sum += i;
    });
    EXPECT_EQ(sum.load(), 999 * 1000 / 2);
  }
  set_num_threads(before);
}

// Shares cover every index once, back to back with plain jobs: whole
// grains but the last, the first claim a share of the whole (so larger
// than a grain when there is much to share), one range on one thread or
// from inside a chunk.
TEST(Parallel, SharesCoverEveryIndexOnceInWholeGrains) {
  int before = num_threads();
  set_num_threads(8);
  std::vector<std::atomic<int>> hits(5000);
  std::mutex mutex;
  for (int job = 0; job < 400; ++job) {
    const int64_t count = 1 + (job * 53) % 5000, grain = 1 + job % 13;
    std::vector<std::pair<int64_t, int64_t>> ranges;
    parallel_for_shares(count, grain, [&](int64_t b, int64_t e) {
      for (int64_t i = b; i < e; ++i) hits[size_t(i)].fetch_add(1, std::memory_order_relaxed);
      std::lock_guard lock(mutex);
      ranges.emplace_back(b, e);
    });
    int64_t longest = 0;
    for (auto [b, e] : ranges) {
      ASSERT_LT(b, e);
      EXPECT_EQ(b % grain, 0) << "job " << job;
      if (e != count) {
        EXPECT_EQ((e - b) % grain, 0) << "job " << job;
      }
      longest = std::max(longest, e - b);
    }
    if (count / 16 >= 2 * grain) {
      EXPECT_GE(longest, count / 16 / grain * grain) << "job " << job;
    }
    for (int64_t i = 0; i < 5000; ++i) {
      ASSERT_EQ(hits[size_t(i)].exchange(0), i < count ? 1 : 0) << "job " << job << " index " << i;
    }
    // A plain job between, so that the two kinds follow each other.
    std::atomic<int64_t> sum{0};
    parallel_for(100, 3, [&](int64_t b, int64_t e) {
      for (int64_t i = b; i < e; ++i) sum += i;
    });
    ASSERT_EQ(sum.load(), 99 * 100 / 2);
  }
  std::vector<std::pair<int64_t, int64_t>> inside;
  parallel_for(2, 1, [&](int64_t b, int64_t) {
    if (b != 0) return;
    parallel_for_shares(1000, 10, [&](int64_t b2, int64_t e2) { inside.emplace_back(b2, e2); });
  });
  EXPECT_EQ(inside, (std::vector<std::pair<int64_t, int64_t>>{{0, 1000}}));
  set_num_threads(1);
  std::vector<std::pair<int64_t, int64_t>> alone;
  parallel_for_shares(1000, 10, [&](int64_t b, int64_t e) { alone.emplace_back(b, e); });
  EXPECT_EQ(alone, (std::vector<std::pair<int64_t, int64_t>>{{0, 1000}}));
  set_num_threads(before);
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
