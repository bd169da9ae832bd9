// The Flux transformer's weight layout at the real configuration, through a
// source that records every request (name and shape, in order) and hands
// out one zero broadcast to the shape: nothing of the 11.9 billion values
// is allocated. The expected layout is written out here from the table of
// tensors, independently of the constructor.
#include <map>
#include <mutex>

#include <gtest/gtest.h>

#include "qiro/core/models/flux/model.h"
#include "qiro/tensor/ops.h"

namespace qiro::models {
namespace {

using tensor::Dims;
using tensor::DType;

using Layout = std::vector<std::pair<std::string, Dims>>;

// Every tensor of a file of this configuration, in safetensors request
// order (each linear layer's weight before its bias).
Layout layout(const FluxConfig& c) {
  const int64_t H = static_cast<int64_t>(c.hidden_size), M = 4 * H, d = H / static_cast<int64_t>(c.num_heads);
  Layout out;
  auto lin = [&](const std::string& p, int64_t in, int64_t o) {
    out.emplace_back(p + ".weight", Dims{o, in});
    out.emplace_back(p + ".bias", Dims{o});
  };
  auto norm = [&](const std::string& p) {
    out.emplace_back(p + ".query_norm.scale", Dims{d});
    out.emplace_back(p + ".key_norm.scale", Dims{d});
  };
  lin("img_in", static_cast<int64_t>(c.in_channels), H);
  lin("txt_in", static_cast<int64_t>(c.txt_in_dim), H);
  for (uint64_t i = 0; i < c.double_block_count; ++i) {
    for (const char* s : {"img", "txt"}) {
      const std::string p = "double_blocks." + std::to_string(i) + "." + s;
      lin(p + "_mod.lin", H, 6 * H);
      lin(p + "_attn.qkv", H, 3 * H);
      norm(p + "_attn.norm");
      lin(p + "_attn.proj", H, H);
      lin(p + "_mlp.0", H, M);
      lin(p + "_mlp.2", M, H);
    }
  }
  for (uint64_t i = 0; i < c.single_block_count; ++i) {
    const std::string p = "single_blocks." + std::to_string(i);
    lin(p + ".linear1", H, 3 * H + M);
    lin(p + ".linear2", H + M, H);
    norm(p + ".norm");
    lin(p + ".modulation.lin", H, 3 * H);
  }
  lin("time_in.in_layer", 256, H);
  lin("time_in.out_layer", H, H);
  lin("vector_in.in_layer", static_cast<int64_t>(c.vector_in_dim), H);
  lin("vector_in.out_layer", H, H);
  lin("final_layer.linear", H, static_cast<int64_t>(c.in_channels));
  lin("final_layer.adaLN_modulation.1", H, 2 * H);
  return out;
}

// The GGUF order of the same layout: every bias before its weight.
Layout gguf_order(Layout l) {
  for (size_t i = 0; i + 1 < l.size(); ++i) {
    if (l[i].first.ends_with(".weight") && l[i + 1].first.ends_with(".bias")) {
      std::swap(l[i], l[i + 1]);
      ++i;
    }
  }
  return l;
}

class Recorder : public tensor::WeightSource {
 public:
  explicit Recorder(const Layout& file) {
    for (const auto& [name, dims] : file) stored_[name] = dims;
  }
  bool contains(const std::string& name) const override { return stored_.count(name) != 0; }
  Result<Tensor> get(const std::string& name, const Dims& shape, DType dtype, double) override {
    std::lock_guard lock(mutex_);
    requests_.emplace_back(name, shape);
    auto it = stored_.find(name);
    if (it == stored_.end()) return tensor::make_error("cannot find tensor \"" + name + "\"");
    if (it->second != shape) {
      return tensor::make_error("shape mismatch for \"" + name + "\": expected " + tensor::dims_text(shape) +
                                ", got " + tensor::dims_text(it->second));
    }
    // Quantised requests get an f32 stand-in (the builder keeps a stored
    // quantised type as it is, so the model sees a plain one here).
    const Tensor one = tensor::zeros({1}, tensor::is_quantized(dtype) ? DType::kF32 : dtype);
    return Tensor(one.storage(), one.dtype(), shape, Dims(shape.size(), 0), 0);
  }
  Layout requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  std::map<std::string, Dims> stored_;
  mutable std::mutex mutex_;
  Layout requests_;
};

struct Built {
  Result<FluxTransformer> model;
  Layout requests;
};

Built build(const Layout& file, bool quantized, DType dtype = DType::kF32) {
  auto recorder = std::make_shared<Recorder>(file);
  const auto vs = tensor::WeightBuilder::from_source(recorder, dtype);
  auto model = quantized ? flux_new_quantized(flux_config_schnell(), vs) : flux_new(flux_config_schnell(), vs);
  return Built{std::move(model), recorder->requests()};
}

TEST(FluxConfig, TheOneConfigurationAndItsSizes) {
  const FluxConfig c = flux_config_schnell();
  EXPECT_EQ(c.in_channels, 64u);
  EXPECT_EQ(c.vector_in_dim, 768u);
  EXPECT_EQ(c.txt_in_dim, 4096u);
  EXPECT_EQ(c.hidden_size, 3072u);
  EXPECT_EQ(c.mlp_ratio, 4.0);
  EXPECT_EQ(c.num_heads, 24u);
  EXPECT_EQ(c.double_block_count, 19u);
  EXPECT_EQ(c.single_block_count, 38u);
  EXPECT_EQ(c.rope_axes_dims, (std::vector<uint64_t>{16, 56, 56}));
  EXPECT_EQ(c.rope_theta, 10000u);
  EXPECT_TRUE(c.qkv_bias);
  EXPECT_FALSE(c.has_guidance_in);
  EXPECT_EQ(flux_mlp_size(c), 12288u);
  EXPECT_EQ(flux_head_size(c), 128u);
  // Truncating and saturating.
  for (auto [ratio, want] : std::vector<std::pair<double, uint64_t>>{
           {4.0001, 12288}, {-1.0, 0}, {std::nan(""), 0}, {1e300, UINT64_MAX}, {0.5, 1536}}) {
    FluxConfig r = c;
    r.mlp_ratio = ratio;
    EXPECT_EQ(flux_mlp_size(r), want) << ratio;
  }
}

TEST(FluxManifest, AllTensorsInRequestOrderInBothForms) {
  const Layout file = layout(flux_config_schnell());
  ASSERT_EQ(file.size(), 776u);
  size_t outside = 0, in_double = 0, in_single = 0;
  for (const auto& [name, dims] : file) {
    (name.starts_with("double_blocks.") ? in_double : name.starts_with("single_blocks.") ? in_single : outside)++;
  }
  EXPECT_EQ(outside, 16u);
  EXPECT_EQ(in_double, 19u * 24u);
  EXPECT_EQ(in_single, 38u * 8u);
  int64_t values = 0;
  for (const auto& [name, dims] : file) values += tensor::element_count(dims);
  EXPECT_NEAR(static_cast<double>(values), 11.9e9, 0.05e9);

  // Extra tensors (guidance, norm weights) are never read.
  Layout with_extras = file;
  for (const char* extra : {"guidance_in.in_layer.weight", "double_blocks.0.img_norm1.weight", "final_layer.norm_final.weight"}) {
    with_extras.emplace_back(extra, Dims{3072});
  }
  Built dense = build(with_extras, false);
  ASSERT_TRUE(dense.model) << dense.model.error().message;
  EXPECT_EQ(dense.requests, file);
  EXPECT_EQ(dense.model->double_blocks.size(), 19u);
  EXPECT_EQ(dense.model->single_blocks.size(), 38u);
  EXPECT_EQ(dense.model->single_blocks[0].mlp_size, 12288u);
  EXPECT_FALSE(dense.model->guidance_in);
  EXPECT_EQ(dense.model->position_embedder.dim, 128u);

  Built q = build(file, true);
  ASSERT_TRUE(q.model) << q.model.error().message;
  EXPECT_EQ(q.requests, gguf_order(file));
  EXPECT_TRUE(q.model->quantized);
}

TEST(FluxManifest, MissingOrMisshapedTensorsAreNamedInRequestOrder) {
  const Layout file = layout(flux_config_schnell());
  struct Case {
    const char* what;
    Layout file;
    bool quantized;
    std::string error;
    size_t requests;
  };
  Layout no_bias = file;
  std::erase_if(no_bias, [](const auto& e) { return e.first == "single_blocks.37.modulation.lin.bias"; });
  Layout wide_qkv = file;
  for (auto& [name, dims] : wide_qkv) {
    if (name == "double_blocks.0.img_attn.qkv.weight") dims = {9216, 9216};
  }
  // The index is decimal without leading zeros: a file naming the tenth
  // block "double_blocks.09" is missing "double_blocks.9".
  Layout padded = file;
  for (auto& [name, dims] : padded) {
    if (name.starts_with("double_blocks.9.")) name.replace(0, 16, "double_blocks.09.");
  }
  const std::vector<Case> cases = {
      {"empty safetensors", {}, false, "cannot find tensor \"img_in.weight\"", 1},
      {"empty GGUF", {}, true, "cannot find tensor \"img_in.bias\"", 1},
      {"last bias", no_bias, false, "cannot find tensor \"single_blocks.37.modulation.lin.bias\"", 764},
      // After img_in, txt_in and the first block's img_mod (six requests).
      {"qkv columns", wide_qkv, false,
       "shape mismatch for \"double_blocks.0.img_attn.qkv.weight\": expected [9216, 3072], got [9216, 9216]", 7},
      {"leading zero", padded, false, "cannot find tensor \"double_blocks.9.img_mod.lin.weight\"", 4 + 9 * 24 + 1},
  };
  for (const Case& c : cases) {
    Built b = build(c.file, c.quantized);
    ASSERT_FALSE(b.model) << c.what;
    EXPECT_EQ(b.model.error().message, c.error) << c.what;
    EXPECT_EQ(b.requests.size(), c.requests) << c.what;
  }
}

// A BF16 file read into an f32 builder gives f32 tensors throughout; in the
// GGUF form a quantised or f16 norm scale is used as f32.
TEST(FluxManifest, DenseTensorsTakeTheBuildersTypeAndScalesAreF32) {
  // 127 · 2⁻⁸: a Q8_0 block of equal values holds it exactly (scale 2⁻⁸).
  constexpr double kExactInQ8 = 127.0 / 256.0;
  const FluxConfig c = flux_config_schnell();
  std::map<std::string, Tensor> tensors;
  FluxConfig tiny = c;
  tiny.hidden_size = 64;
  tiny.num_heads = 2;
  tiny.txt_in_dim = 32;
  tiny.vector_in_dim = 32;
  tiny.double_block_count = 1;
  tiny.single_block_count = 1;
  tiny.rope_axes_dims = {4, 14, 14};
  for (const auto& [name, dims] : layout(tiny)) {
    const bool scale = name.ends_with(".scale");
    const DType stored = scale ? DType::kQ8_0 : DType::kBF16;
    Dims shape = dims;
    if (scale) shape = {32};  // one Q8_0 block
    auto t = tensor::to_dtype(tensor::full(shape, kExactInQ8, DType::kF32), stored);
    ASSERT_TRUE(t);
    tensors[name] = *t;
  }
  auto dense = flux_new(tiny, tensor::WeightBuilder::from_tensors(tensors, DType::kF32));
  ASSERT_TRUE(dense) << dense.error().message;
  EXPECT_EQ(dense->img_in.weight.dtype(), DType::kF32);
  EXPECT_EQ(dense->double_blocks[0].img_attn.norm.query_scale.dtype(), DType::kF32);
  auto q = flux_new_quantized(tiny, tensor::WeightBuilder::from_tensors(tensors, DType::kF32));
  ASSERT_TRUE(q) << q.error().message;
  EXPECT_EQ(q->single_blocks[0].norm.key_scale.dtype(), DType::kF32);
  EXPECT_EQ(q->single_blocks[0].norm.key_scale.to_vector<float>(), std::vector<float>(32, static_cast<float>(kExactInQ8)));
}

}  // namespace
}  // namespace qiro::models
