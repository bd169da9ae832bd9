// Every operation against values computed independently by PyTorch
// (tools/tensor/make_fixtures.py writes the fixtures in tests/data).
//
// Tolerances per type: f32 results within 1e-5 (absolute) + 1e-5
// (relative), or 2e-5 for kernels that sum many products (matmul,
// convolution, attention); f16 and bf16 results within one unit in the last
// place of the type (the reference rounds the f32 result once, as we do, but
// a value near a rounding boundary may round the other way); conversions
// and shape operations exactly. Quantised types: dequantised values exactly
// (every product of a block's scales and integers is exact in f32, so one
// rounding remains); linear layers as stated in QuantisedLinear.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>

#include <fmt/format.h>

#include "qiro/tensor/ops.h"
#include "qiro/tensor/safetensors.h"

namespace qiro::tensor {
namespace {

struct Tol {
  double atol;
  double rtol;
};
constexpr Tol kExact{0, 0};
constexpr Tol kF32{1e-5, 1e-5};
constexpr Tol kF32Sum{2e-5, 2e-5};
constexpr Tol kF16{1e-6, 1.0 / 1024};
constexpr Tol kBF16{1e-6, 1.0 / 128};

class Reference : public ::testing::Test {
 protected:
  static SafetensorsFile open(const char* name) {
    auto f = SafetensorsFile::open(std::string(QIRO_TENSOR_TEST_DATA) + "/" + name);
    EXPECT_TRUE(f) << (f ? "" : f.error().message);
    return *f;
  }
  Tensor in(const SafetensorsFile& f, const std::string& name) {
    auto t = f.tensor(name);
    EXPECT_TRUE(t) << name;
    return t ? *t : Tensor();
  }
  void check(const SafetensorsFile& f, const std::string& name, const Result<Tensor>& got, Tol tol) {
    ASSERT_TRUE(got) << name << ": " << got.error().message;
    Tensor want = in(f, name);
    ASSERT_EQ(got->shape(), want.shape()) << name;
    if (is_float(want.dtype())) {
      EXPECT_EQ(got->dtype(), want.dtype()) << name;
    }
    auto g = got->to_vector<double>(), w = want.to_vector<double>();
    for (size_t i = 0; i < g.size(); ++i) {
      if (std::isinf(w[i])) {
        ASSERT_EQ(g[i], w[i]) << name << " at " << i;
        continue;
      }
      ASSERT_NEAR(g[i], w[i], tol.atol + tol.rtol * std::fabs(w[i])) << name << " at " << i;
    }
  }
};

TEST_F(Reference, UnaryOpsInEveryFloatType) {
  SafetensorsFile f = open("reference_basic.safetensors");
  Tensor x = in(f, "unary.x");
  struct Op {
    const char* name;
    std::function<Result<Tensor>(const Tensor&)> fn;
  };
  auto u = [](UnaryOp op) { return [op](const Tensor& t) { return unary(t, op); }; };
  const Op ops[] = {
      {"neg", u(UnaryOp::kNeg)},
      {"abs", u(UnaryOp::kAbs)},
      {"sqr", u(UnaryOp::kSqr)},
      {"sqrt", [](const Tensor& t) { return sqrt(*abs(t)); }},
      {"recip", [](const Tensor& t) { return recip(*add_scalar(t, 0.05)); }},
      {"exp", u(UnaryOp::kExp)},
      {"log", [](const Tensor& t) { return log(*add_scalar(*abs(t), 0.1)); }},
      {"sin", u(UnaryOp::kSin)},
      {"cos", u(UnaryOp::kCos)},
      {"tanh", u(UnaryOp::kTanh)},
      {"sigmoid", u(UnaryOp::kSigmoid)},
      {"silu", u(UnaryOp::kSilu)},
      {"gelu_erf", u(UnaryOp::kGeluErf)},
      {"gelu_tanh", u(UnaryOp::kGeluTanh)},
      {"quick_gelu", u(UnaryOp::kQuickGelu)},
      {"relu", u(UnaryOp::kRelu)},
  };
  for (const Op& op : ops) {
    // Composite inputs (x + 0.05 and so on) round in the half types too, as
    // the reference did not; near log(1) that rounding shows as an absolute
    // error of about one unit of the input.
    bool composite = std::string_view(op.name) == "recip" || std::string_view(op.name) == "log";
    check(f, fmt::format("unary.{}.f32", op.name), op.fn(x), kF32);
    check(f, fmt::format("unary.{}.f16", op.name), op.fn(*to_dtype(x, DType::kF16)),
          composite ? Tol{2e-3, 2.0 / 1024} : kF16);
    check(f, fmt::format("unary.{}.bf16", op.name), op.fn(*to_dtype(x, DType::kBF16)),
          composite ? Tol{1.6e-2, 2.0 / 128} : kBF16);
  }
}

TEST_F(Reference, BinaryOpsBroadcast) {
  SafetensorsFile f = open("reference_basic.safetensors");
  Tensor a = in(f, "binary.a"), b = in(f, "binary.b");
  Tensor ah = *to_dtype(a, DType::kBF16), bh = *to_dtype(b, DType::kBF16);
  using Fn = Result<Tensor> (*)(const Tensor&, const Tensor&);
  const std::pair<const char*, Fn> ops[] = {{"add", add}, {"sub", sub}, {"mul", mul},
                                            {"div", div}, {"maximum", maximum}, {"minimum", minimum}};
  for (auto [name, fn] : ops) {
    check(f, fmt::format("binary.{}", name), fn(a, b), kF32);
    check(f, fmt::format("binary.{}.bf16", name), fn(ah, bh), kBF16);
  }
  check(f, "binary.div.f64", div(in(f, "binary.a.f64"), in(f, "binary.b.f64")), {1e-15, 1e-15});
}

TEST_F(Reference, ReductionsAndSoftmax) {
  SafetensorsFile f = open("reference_basic.safetensors");
  Tensor x = in(f, "reduce.x");
  for (int d = 0; d < 3; ++d) {
    check(f, fmt::format("reduce.sum.{}", d), sum(x, d), kF32);
    check(f, fmt::format("reduce.mean.{}", d), mean(x, d), kF32);
    check(f, fmt::format("reduce.max.{}", d), max(x, d), kExact);
    check(f, fmt::format("reduce.min.{}", d), min(x, d), kExact);
    check(f, fmt::format("reduce.argmax.{}", d), argmax(x, d), kExact);
  }
  check(f, "reduce.sum_all", sum_all(x), kF32);
  check(f, "reduce.softmax", softmax_last_dim(x), kF32);
  check(f, "reduce.log_softmax", log_softmax_last_dim(x), kF32);
  check(f, "reduce.softmax.bf16", softmax_last_dim(*to_dtype(x, DType::kBF16)), kBF16);
}

TEST_F(Reference, ConversionsRoundLikePyTorch) {
  SafetensorsFile f = open("reference_basic.safetensors");
  Tensor x = in(f, "convert.x");
  check(f, "convert.f16", to_dtype(x, DType::kF16), kExact);
  check(f, "convert.bf16", to_dtype(x, DType::kBF16), kExact);
  check(f, "convert.f64", to_dtype(x, DType::kF64), kExact);
  check(f, "convert.i64", to_dtype(in(f, "convert.i64.x"), DType::kI64), kExact);
  check(f, "convert.u8", to_dtype(in(f, "convert.u8.x"), DType::kU8), kExact);
}

TEST_F(Reference, ShapeOperations) {
  SafetensorsFile f = open("reference_basic.safetensors");
  Tensor s = in(f, "shape.x");
  check(f, "shape.permute", permute(s, {2, 0, 1}), kExact);
  check(f, "shape.transpose", transpose(s, 0, 2), kExact);
  check(f, "shape.narrow", narrow(s, 2, 1, 2), kExact);
  check(f, "shape.cat", cat({s, *mul_scalar(s, 2)}, 1), kExact);
  check(f, "shape.stack", stack({s, *neg(s)}, 2), kExact);
  const int64_t reps[] = {2, 1, 1, 3};
  check(f, "shape.repeat", repeat(s, reps), kExact);
  check(f, "shape.pad", pad(s, 2, 1, 2, -1.0), kExact);
  check(f, "shape.index", index_select(s, *from_vector<int64_t>({3, 0, 3}, {3}), 2), kExact);
  check(f, "shape.chunk1", chunk(s, 2, 2)->at(1), kExact);
  Tensor img = in(f, "shape.img");
  check(f, "shape.upsample2", upsample_nearest2d(img, 6, 8), kExact);
  check(f, "shape.upsample57", upsample_nearest2d(img, 5, 7), kExact);
}

TEST_F(Reference, MatmulLinearConvolution) {
  SafetensorsFile f = open("reference_nn.safetensors");
  Tensor a = in(f, "matmul.a"), b = in(f, "matmul.b");
  check(f, "matmul.out", matmul(a, b), kF32Sum);
  check(f, "matmul.out.f16", matmul(*to_dtype(a, DType::kF16), *to_dtype(b, DType::kF16)), kF16);
  Tensor lb = in(f, "linear.b");
  check(f, "linear.out", linear(in(f, "linear.x"), in(f, "linear.w"), &lb), kF32Sum);
  Tensor x = in(f, "conv.x");
  struct Conv {
    const char* name;
    Conv2dParams p;
  };
  const Conv convs[] = {{"3x3s1", {.stride = 1, .padding = 1}},
                        {"3x3s2", {.stride = 2, .padding = 1}},
                        {"1x1", {}},
                        {"patch2", {.stride = 2, .padding = 0}}};
  for (const Conv& c : convs) {
    Tensor bias = in(f, fmt::format("conv.{}.b", c.name));
    check(f, fmt::format("conv.{}.out", c.name),
          conv2d(x, in(f, fmt::format("conv.{}.w", c.name)), &bias, c.p), kF32Sum);
  }
  Tensor bb = *to_dtype(in(f, "conv.3x3s1.b"), DType::kBF16);
  check(f, "conv.3x3s1.out.bf16",
        conv2d(*to_dtype(x, DType::kBF16), *to_dtype(in(f, "conv.3x3s1.w"), DType::kBF16), &bb,
               {.stride = 1, .padding = 1}),
        kBF16);
}

TEST_F(Reference, NormsEmbeddingRotary) {
  SafetensorsFile f = open("reference_nn.safetensors");
  Tensor gx = in(f, "norm.gx"), gw = in(f, "norm.gw"), gb = in(f, "norm.gb");
  check(f, "norm.group", group_norm(gx, 4, gw, gb, 1e-5), kF32);
  check(f, "norm.group.f16",
        group_norm(*to_dtype(gx, DType::kF16), 4, *to_dtype(gw, DType::kF16),
                   *to_dtype(gb, DType::kF16), 1e-5),
        kF16);
  Tensor lx = in(f, "norm.lx"), lw = in(f, "norm.lw"), lb = in(f, "norm.lb");
  check(f, "norm.layer", layer_norm(lx, &lw, &lb, 1e-6), kF32);
  check(f, "norm.layer_noaffine", layer_norm(lx, nullptr, nullptr, 1e-6), kF32);
  check(f, "norm.rms", rms_norm(lx, lw, 1e-6), kF32);
  check(f, "embed.out", embedding(in(f, "embed.ids"), in(f, "embed.table")), kExact);
  Tensor rx = in(f, "rope.x"), rc = in(f, "rope.cos"), rs = in(f, "rope.sin");
  check(f, "rope.interleaved", rope_interleaved(rx, rc, rs), kF32);
  check(f, "rope.halves", rope_halves(rx, rc, rs), kF32);
}

TEST_F(Reference, FusedAttention) {
  SafetensorsFile f = open("reference_attention.safetensors");
  Tensor q = in(f, "attn.q"), k = in(f, "attn.k"), v = in(f, "attn.v");
  check(f, "attn.out", attention(q, k, v), kF32Sum);
  check(f, "attn.causal", attention(q, k, v, {.scale = {}, .causal = true}), kF32Sum);
}

const std::pair<const char*, DType> kQuantTypes[] = {
    {"q4_0", DType::kQ4_0}, {"q4_1", DType::kQ4_1}, {"q5_0", DType::kQ5_0}, {"q5_1", DType::kQ5_1},
    {"q8_0", DType::kQ8_0}, {"q8_1", DType::kQ8_1}, {"q2_k", DType::kQ2_K}, {"q3_k", DType::kQ3_K},
    {"q4_k", DType::kQ4_K}, {"q5_k", DType::kQ5_K}, {"q6_k", DType::kQ6_K}, {"q8_k", DType::kQ8_K}};

// Weights of the fixture file as a tensor of their block type.
Tensor quant_weights(const SafetensorsFile& f, const char* name, DType t) {
  auto raw = f.tensor(fmt::format("quant.{}.blocks", name));
  auto values = f.tensor(fmt::format("quant.{}.values", name));
  if (!raw || !values) return Tensor();
  auto bytes = std::span(raw->data<std::byte>(), size_t(raw->nbytes()));
  auto w = from_bytes(bytes, t, values->shape());
  return w ? *w : Tensor();
}

TEST_F(Reference, QuantisedBlocksDequantise) {
  SafetensorsFile f = open("reference_quant.safetensors");
  for (auto [name, t] : kQuantTypes) {
    Tensor w = quant_weights(f, name, t);
    ASSERT_TRUE(w.defined()) << name;
    check(f, fmt::format("quant.{}.values", name), to_dtype(w, DType::kF32), kExact);
    // Embedding rows of a quantised table are its dequantised rows.
    auto values = in(f, fmt::format("quant.{}.values", name)).to_vector<float>();
    auto rows = embedding(*from_vector<int64_t>({3, 0, 3}, {3}), w);
    ASSERT_TRUE(rows) << name;
    auto got = rows->to_vector<float>();
    const int64_t cols = w.dim(1);
    for (int64_t i = 0; i < 3 * cols; ++i) {
      int64_t src = (i / cols == 1 ? 0 : 3) * cols + i % cols;
      ASSERT_EQ(got[size_t(i)], values[size_t(src)]) << name << " embedding at " << i;
    }
  }
}

// Rows of x times the weights plus bias, against PyTorch on the dequantised
// weights in f64. The tolerance is relative to Σ|x·w| + |b| (1e-5, f32
// sums), plus, for batches below 32 rows and for the weight types with
// integer kernels at any batch, the rounding of 8-bit activations a kernel
// may multiply with: each x moves by at most half a step of amax/127 over
// its block (the weight type's block length) and by the f16 rounding of
// that step, amax·2⁻¹¹.
TEST_F(Reference, QuantisedLinear) {
  SafetensorsFile f = open("reference_quant.safetensors");
  Tensor x = in(f, "quant.x"), bias = in(f, "quant.bias");
  const int64_t batch = x.dim(0), cols = x.dim(1), rows = bias.dim(0);
  auto xv = x.to_vector<double>(), bv = bias.to_vector<double>();
  for (auto [name, t] : kQuantTypes) {
    Tensor w = quant_weights(f, name, t);
    ASSERT_TRUE(w.defined()) << name;
    auto wv = in(f, fmt::format("quant.{}.values", name)).to_vector<double>();
    auto want = in(f, fmt::format("quant.{}.linear", name)).to_vector<double>();
    const int64_t block = block_elements(t);
    const bool integer = t == DType::kQ4_0 || t == DType::kQ5_0 || t == DType::kQ8_0 || t == DType::kQ4_K ||
                         t == DType::kQ6_K;
    for (int64_t m : {int64_t(1), int64_t(3), batch}) {
      auto got = linear(*narrow(x, 0, 0, m), w, &bias);
      ASSERT_TRUE(got) << name;
      ASSERT_EQ(got->shape(), (Dims{m, rows}));
      auto gv = got->to_vector<double>();
      for (int64_t i = 0; i < m; ++i) {
        for (int64_t n = 0; n < rows; ++n) {
          double mag = std::fabs(bv[size_t(n)]), act = 0;
          for (int64_t b0 = 0; b0 < cols; b0 += block) {
            double amax = 0, wsum = 0;
            for (int64_t k = b0; k < b0 + block; ++k) {
              double xk = xv[size_t(i * cols + k)], wk = wv[size_t(n * cols + k)];
              amax = std::max(amax, std::fabs(xk));
              wsum += std::fabs(wk);
              mag += std::fabs(xk * wk);
            }
            act += wsum * amax * (1.0 / 254 + 1.0 / 2048);
          }
          double tol = 1e-5 * mag + (m < 32 || integer ? act : 0.0);
          ASSERT_NEAR(gv[size_t(i * rows + n)], want[size_t(i * rows + n)], tol)
              << name << " batch " << m << " row " << i << " output " << n;
        }
      }
    }
  }
}

}  // namespace
}  // namespace qiro::tensor
