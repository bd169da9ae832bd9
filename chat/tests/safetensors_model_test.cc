// The Qwen3 decoder read from a safetensors checkpoint (the Z-Image text
// encoder's form): the real checkpoint's names and shapes on a recording
// builder (tools/zimage/make_manifests.py), and a tiny random-weight
// checkpoint against the PyTorch reference of tools/zimage/reference.py
// (fixtures by tools/zimage/make_fixtures.py): the second-to-last hidden
// state of every token and the logits.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>

#include "qiro/chat/llm.h"
#include "qiro/chat/z_image_text_encoder.h"
#include "qiro/tensor/ops.h"
#include "qiro/tensor/safetensors.h"
#include "qiro/testing/manifest.h"
#include "qiro/testing/temp_dir.h"

namespace qiro::chat {
namespace {

namespace fs = std::filesystem;
using tensor::DType;
using tensor::Tensor;

std::string data(const std::string& name) { return std::string(QIRO_Z_IMAGE_TEST_DATA) + "/" + name; }

// Binary mode keeps the bytes unchanged. A file that does not open records a failure and reads as
// an empty string.
std::string read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in) << path;
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The keys of the map carry the prefix, so the tests look tensors up as prefix + name.
std::map<std::string, tensor::Dims> read_manifest(const std::string& name, const std::string& prefix) {
  return qiro::test::read_manifest_file(data(name), prefix);
}

// The text encoder's defaults: the Qwen3-4B class.
LlmConfig qwen3_4b() { return z_image_text_encoder_defaults(); }

// Compares with == throughout, so a parsed 1e-06 has to equal the default exactly. A field added
// to LlmConfig is compared only once it is listed here.
bool same_config(const LlmConfig& a, const LlmConfig& b) {
  return a.arch == b.arch && a.vocab == b.vocab && a.hidden == b.hidden && a.ffn == b.ffn && a.layers == b.layers &&
         a.heads == b.heads && a.kv_heads == b.kv_heads && a.head_dim == b.head_dim && a.rms_eps == b.rms_eps &&
         a.rope_base == b.rope_base && a.context_length == b.context_length;
}

::testing::AssertionResult near(const std::vector<double>& got, const std::vector<double>& want, double atol,
                                double rtol) {
  // Has to come first, as the loop indexes both vectors by the length of one.
  if (got.size() != want.size()) return ::testing::AssertionFailure() << got.size() << " values against " << want.size();
  for (size_t i = 0; i < got.size(); ++i) {
    // Written as a negated <= so that a NaN on either side fails; a plain > would let it pass.
    // With both tolerances at 1e-4, a wanted value of 2 may be off by 3e-4.
    if (!(std::abs(got[i] - want[i]) <= atol + rtol * std::abs(want[i]))) {
      return ::testing::AssertionFailure() << "value " << i << ": " << got[i] << " against " << want[i];
    }
  }
  return ::testing::AssertionSuccess();
}

TEST(Qwen3SafetensorsConfig, ReadsTheTransformersFile) {
  // The text encoder's config.json of the public checkpoint, keys it has
  // beside ours included.
  const std::string real = R"({"architectures": ["Qwen3ForCausalLM"], "attention_bias": false,
    "attention_dropout": 0.0, "bos_token_id": 151643, "eos_token_id": 151645, "head_dim": 128,
    "hidden_act": "silu", "hidden_size": 2560, "initializer_range": 0.02, "intermediate_size": 9728,
    "max_position_embeddings": 40960, "max_window_layers": 36, "model_type": "qwen3",
    "num_attention_heads": 32, "num_hidden_layers": 36, "num_key_value_heads": 8, "rms_norm_eps": 1e-06,
    "rope_scaling": null, "rope_theta": 1000000, "sliding_window": null, "tie_word_embeddings": true,
    "torch_dtype": "bfloat16", "use_cache": true, "use_sliding_window": false, "vocab_size": 151936})";
  auto c = read_hf_llm_config(real, qwen3_4b());
  ASSERT_TRUE(c) << c.error().message;
  EXPECT_TRUE(same_config(*c, qwen3_4b()));
  // An empty object is valid: every key that is absent keeps the value of the defaults passed in.
  auto d = read_hf_llm_config("{}", qwen3_4b());
  ASSERT_TRUE(d);
  EXPECT_TRUE(same_config(*d, qwen3_4b()));
  // Each object changes one key and leaves the rest at the defaults, so the refusal can only come
  // from that key, and the message must quote it. Seven key-value heads do not divide the 32
  // heads, and a head_dim of 3 is odd, which rotary embedding cannot split into pairs. The last
  // case is valid JSON of the wrong kind.
  const std::pair<const char*, const char*> bad[] = {
      {R"({"hidden_size": 0})", "\"hidden_size\""},
      {R"({"num_key_value_heads": 7})", "\"num_key_value_heads\""},
      {R"({"hidden_act": "gelu"})", "\"hidden_act\""},
      {R"({"attention_bias": true})", "\"attention_bias\""},
      {R"({"rope_theta": -1})", "\"rope_theta\""},
      {R"({"head_dim": 3})", "\"head_dim\""},
      {R"(["qwen3"])", "not a JSON object"},
  };
  for (auto [text, named] : bad) {
    auto r = read_hf_llm_config(text, qwen3_4b());
    ASSERT_FALSE(r) << text;
    EXPECT_NE(r.error().message.find(named), std::string::npos) << r.error().message;
  }
}

TEST(Qwen3SafetensorsManifest, RealCheckpointWithAndWithoutPrefix) {
  for (const std::string prefix : {"", "model."}) {
    const auto m = read_manifest("manifest_text_encoder.txt", prefix);
    // 36 layers of 11 tensors each, plus the embedding and the final norm: 36 * 11 + 2 = 398.
    ASSERT_EQ(m.size(), 398u);
    // The builder gets names and shapes only, so the full-size model is checked without any weight
    // data.
    const auto vs = tensor::WeightBuilder::recording(m, DType::kBF16);
    auto model = LlmModel::load_weights(vs, qwen3_4b());
    ASSERT_TRUE(model) << prefix << ": " << model.error().message;
    // Loading successfully shows that nothing is missing; this shows the reverse, that the
    // checkpoint has no tensor the model failed to ask for.
    EXPECT_TRUE(vs.unused().empty()) << vs.unused().front();
    // One tensor from the last layer, one from the first, and the two outside the layers.
    for (const char* name : {"layers.35.mlp.down_proj.weight", "layers.0.self_attn.k_norm.weight", "norm.weight",
                             "embed_tokens.weight"}) {
      // Works on a fresh copy each time, so exactly one tensor is wrong per load and the error
      // must quote its full name, prefix included.
      auto missing = m;
      missing.erase(prefix + name);
      auto a = LlmModel::load_weights(tensor::WeightBuilder::recording(missing, DType::kBF16), qwen3_4b());
      ASSERT_FALSE(a) << name;
      EXPECT_NE(a.error().message.find("\"" + prefix + name + "\""), std::string::npos) << a.error().message;
      auto misshaped = m;
      // Adds one to the last dimension only; the rank stays right, so the sizes themselves must be
      // checked.
      misshaped[prefix + name].back() += 1;
      auto b = LlmModel::load_weights(tensor::WeightBuilder::recording(misshaped, DType::kBF16), qwen3_4b());
      ASSERT_FALSE(b) << name;
      EXPECT_NE(b.error().message.find("\"" + prefix + name + "\""), std::string::npos) << b.error().message;
    }
  }
}

// Holds the tiny model's config and the reference's inputs and outputs, read anew for each test.
// The model is loaded by the test itself, because the weight type differs between them.
class Qwen3SafetensorsReference : public ::testing::Test {
 protected:
  // A failed ASSERT here makes googletest skip the test body, so the tests can rely on the members
  // being filled.
  void SetUp() override {
    auto c = read_hf_llm_config(read_text(data("text_encoder_config.json")), qwen3_4b());
    ASSERT_TRUE(c) << c.error().message;
    config_ = *c;
    auto ref = tensor::SafetensorsFile::open(data("text_encoder_reference.safetensors"));
    ASSERT_TRUE(ref) << ref.error().message;
    ids_.clear();
    // The file stores the ids as 64-bit integers, while the model takes 32-bit unsigned ones.
    for (int64_t id : ref->tensor("in.ids")->to_vector<int64_t>()) ids_.push_back(uint32_t(id));
    features_ = ref->tensor("out.caption_features")->to_vector<double>();
    const Tensor logits = *ref->tensor("out.logits");
    const auto all = logits.to_vector<double>();
    // The reference has one row of logits per token, but forward is compared on the last token
    // alone. Of a 3 by 4 tensor this would keep values 8 to 11.
    last_logits_.assign(all.end() - logits.dim(1), all.end());
  }
  LlmModel load(const fs::path& file, DType dtype) {
    const fs::path shards[] = {file};
    auto m = LlmModel::load_safetensors(shards, config_, dtype);
    EXPECT_TRUE(m) << m.error().message;
    return std::move(*m);
  }

  LlmConfig config_;
  std::vector<uint32_t> ids_;
  // Both are flat: features_ holds the rows of all tokens one after another, last_logits_ a single
  // row over the vocabulary.
  std::vector<double> features_, last_logits_;
};

// f32 against PyTorch's float64 through three layers.
constexpr double kAtol = 1e-4, kRtol = 1e-4;

TEST_F(Qwen3SafetensorsReference, SecondToLastHiddenStateAndLogits) {
  LlmModel m = load(data("text_encoder_tiny.safetensors"), DType::kF32);
  EXPECT_EQ(m.config().layers, 3);
  // With three layers this asks for state 2, the one that goes into the last layer.
  auto h = m.hidden_state(ids_, m.config().layers - 1);
  ASSERT_TRUE(h) << h.error().message;
  // One row per token, 48 being the hidden width of the tiny model.
  EXPECT_EQ(h->shape(), (tensor::Dims{int64_t(ids_.size()), 48}));
  EXPECT_TRUE(near(h->to_vector<double>(), features_, kAtol, kRtol));
  // The cache holds nothing afterwards: a chat pass starts from position 0.
  EXPECT_EQ(m.cached(), 0);
  auto logits = m.forward(ids_, 0);
  ASSERT_TRUE(logits) << logits.error().message;
  EXPECT_TRUE(near(std::vector<double>(logits->begin(), logits->end()), last_logits_, kAtol, kRtol));
  // Twice the same: nothing of the first pass leaks into the second.
  auto again = m.hidden_state(ids_, m.config().layers - 1);
  ASSERT_TRUE(again);
  // Exact equality, not near: the same input on the same model must repeat bit for bit.
  EXPECT_EQ(again->to_vector<float>(), h->to_vector<float>());
}

TEST_F(Qwen3SafetensorsReference, NamesWithoutPrefixAndSixteenBitWeights) {
  // The same checkpoint with its names bare, split over two shards.
  auto file = tensor::SafetensorsFile::open(data("text_encoder_tiny.safetensors"));
  ASSERT_TRUE(file);
  std::vector<std::pair<std::string, Tensor>> first, second;
  size_t i = 0;
  // Entries alternate between the shards, the first going to `second`, so neither file is complete
  // and the loader has to join them. Cutting the prefix by length relies on every name starting
  // with "model.", as in "model.norm.weight" to "norm.weight".
  for (const auto& [name, entry] : file->header().entries) {
    (i++ % 2 ? first : second).emplace_back(name.substr(std::string("model.").size()), *file->tensor(name));
  }
  test::TempDir dir("qwen3-bare");
  ASSERT_TRUE(tensor::write_safetensors(dir.path() / "a.safetensors", first));
  ASSERT_TRUE(tensor::write_safetensors(dir.path() / "b.safetensors", second));
  const fs::path shards[] = {dir.path() / "a.safetensors", dir.path() / "b.safetensors"};
  auto bare = LlmModel::load_safetensors(shards, config_, DType::kF32);
  ASSERT_TRUE(bare) << bare.error().message;
  auto h = bare->hidden_state(ids_, config_.layers - 1);
  ASSERT_TRUE(h);
  // The same reference applies, since neither the names nor the split changes a weight.
  EXPECT_TRUE(near(h->to_vector<double>(), features_, kAtol, kRtol));

  // BF16 weights (the working format): 8 bits of mantissa, a few percent.
  LlmModel half = load(data("text_encoder_tiny.safetensors"), DType::kBF16);
  auto hb = half.hidden_state(ids_, config_.layers - 1);
  ASSERT_TRUE(hb) << hb.error().message;
  // A wanted value of 1 may be off by 0.1 here, against 2e-4 for f32.
  EXPECT_TRUE(near(hb->to_vector<double>(), features_, 5e-2, 5e-2));
}

TEST_F(Qwen3SafetensorsReference, RefusesBadRequests) {
  LlmModel m = load(data("text_encoder_tiny.safetensors"), DType::kF32);
  // The tiny model has three layers, so 4 lies past its last state and -1 before its first.
  EXPECT_FALSE(m.hidden_state(ids_, 4));
  EXPECT_FALSE(m.hidden_state(ids_, -1));
  EXPECT_FALSE(m.hidden_state({}, 2));
  // A single id beyond the vocabulary is enough to refuse the whole list.
  const uint32_t outside[] = {1, 300};
  EXPECT_FALSE(m.hidden_state(outside, 2));
  const fs::path shards[] = {data("text_encoder_tiny.safetensors")};
  // The same file loads as f32 and BF16 in the tests above; a block-quantised type is refused as
  // the working format.
  EXPECT_FALSE(LlmModel::load_safetensors(shards, config_, DType::kQ8_0));
  LlmConfig wrong = config_;
  // A feed-forward width one too large no longer fits the stored shapes, and the error must name
  // the first layer's gate projection as the file spells it.
  wrong.ffn += 1;
  auto w = LlmModel::load_safetensors(shards, wrong, DType::kF32);
  ASSERT_FALSE(w);
  EXPECT_NE(w.error().message.find("model.layers.0.mlp.gate_proj.weight"), std::string::npos) << w.error().message;
}

}  // namespace
}  // namespace qiro::chat
