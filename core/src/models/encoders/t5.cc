/*
 * Reads and writes T5 encoder configurations, loads the encoder's weights and runs it on token
 * ids. A forward pass embeds the ids, computes one relative position bias for the sequence length,
 * and hands that same bias to each block's self-attention, followed by a gated feed-forward step
 * and, after the last block, a final norm. The same build function serves real files and the
 * manifest, so the list of expected weights follows the loading code. Configuration limits are
 * checked both when parsing JSON and when building, because the bucket formula depends on them.
 */
#include "qiro/core/models/encoders/t5.h"

#include <cmath>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "qiro/base/try.h"
#include "qiro/core/models/common/nn.h"
#include "qiro/core/models/common/weight_manifest.h"
#include "qiro/json/reader.h"
#include "qiro/tensor/ops.h"
#include "qiro/tensor/safetensors.h"

namespace qiro::models {

using tensor::Dims;

T5Config t5_v1_1_xxl_config() { return T5Config{}; }

// The output has the keys t5_config_from_json requires, including the "gated-gelu" it insists on.
// Doubled braces are fmt's escape for a literal brace.
std::string t5_config_json(const T5Config& c) {
  return fmt::format(
      "{{\n  \"architectures\": [\"T5EncoderModel\"],\n  \"d_ff\": {},\n  \"d_kv\": {},\n  \"d_model\": {},\n"
      "  \"dense_act_fn\": \"gelu_new\",\n  \"feed_forward_proj\": \"gated-gelu\",\n  \"is_gated_act\": true,\n"
      "  \"layer_norm_epsilon\": {},\n  \"model_type\": \"t5\",\n  \"num_heads\": {},\n  \"num_layers\": {},\n"
      "  \"relative_attention_max_distance\": {},\n  \"relative_attention_num_buckets\": {},\n"
      "  \"vocab_size\": {}\n}}\n",
      c.d_ff, c.d_kv, c.d_model, c.layer_norm_epsilon, c.num_heads, c.num_layers, c.relative_attention_max_distance,
      c.relative_attention_num_buckets, c.vocab_size);
}

namespace {

// A whole number under `key`: required, or `fallback` when the key is
// absent. Zero is refused: every field read this way is a size or a count.
Result<uint64_t> count_field(const json::Value& doc, std::string_view key,
                             std::optional<uint64_t> fallback) {
  const json::Value* v = doc.find(key);
  // An explicit null counts as absent, so it takes the fallback too.
  if (!v || v->is_null()) {
    if (fallback) return *fallback;
    return tensor::make_error(fmt::format("T5 config: \"{}\" is missing", key));
  }
  const auto n = v->as_u64();
  if (!n || *n == 0) {
    return tensor::make_error(fmt::format("T5 config: \"{}\" must be a whole number above 0", key));
  }
  return *n;
}

}  // namespace

Result<T5Config> t5_config_from_json(std::string_view text) {
  auto doc = json::parse(text);
  if (!doc) return tensor::make_error("T5 config: " + doc.error().to_string());
  if (!doc->is_object()) return tensor::make_error("T5 config: the file is not a JSON object");
  T5Config c;
  QIRO_TRY(vocab, count_field(*doc, "vocab_size", std::nullopt));
  QIRO_TRY(d_model, count_field(*doc, "d_model", std::nullopt));
  QIRO_TRY(d_kv, count_field(*doc, "d_kv", std::nullopt));
  QIRO_TRY(d_ff, count_field(*doc, "d_ff", std::nullopt));
  QIRO_TRY(heads, count_field(*doc, "num_heads", std::nullopt));
  QIRO_TRY(layers, count_field(*doc, "num_layers", std::nullopt));
  QIRO_TRY(buckets, count_field(*doc, "relative_attention_num_buckets", 32));
  QIRO_TRY(distance, count_field(*doc, "relative_attention_max_distance", 128));
  c.vocab_size = vocab;
  c.d_model = d_model;
  c.d_kv = d_kv;
  c.d_ff = d_ff;
  c.num_heads = heads;
  c.num_layers = layers;
  c.relative_attention_num_buckets = buckets;
  c.relative_attention_max_distance = distance;
  // Each direction needs an exact half and a log-spaced half.
  if (buckets < 4 || buckets % 2 != 0) {
    return tensor::make_error(
        fmt::format("T5 config: {} relative attention buckets cannot be split by direction", buckets));
  }
  // A quarter of the buckets is where log spacing starts, 8 for 32 buckets. At an equal maximum,
  // the divisor log(max / exact) in the bucket formula would be log 1 = 0.
  if (distance <= buckets / 4) {
    return tensor::make_error(fmt::format(
        "T5 config: relative_attention_max_distance {} must exceed {} (a quarter of the buckets)",
        distance, buckets / 4));
  }
  if (const json::Value* eps = doc->find("layer_norm_epsilon"); eps && !eps->is_null()) {
    const auto e = eps->as_f64();
    // Written as !(e >= 0) so that a NaN is refused as well.
    if (!e || !(*e >= 0) || !std::isfinite(*e)) {
      return tensor::make_error("T5 config: \"layer_norm_epsilon\" must be a number of at least 0");
    }
    c.layer_norm_epsilon = *e;
  }
  // The transformers library's default for a file without the key is a
  // plain ReLU feed-forward, which this encoder does not have.
  std::string_view ff = "relu";
  if (const json::Value* v = doc->find("feed_forward_proj"); v && !v->is_null()) {
    const auto s = v->as_string();
    if (!s) return tensor::make_error("T5 config: \"feed_forward_proj\" must be a text");
    ff = *s;
  }
  if (ff != "gated-gelu") {
    return tensor::make_error(
        fmt::format("T5 config: feed_forward_proj \"{}\" is not supported (only \"gated-gelu\")", ff));
  }
  return c;
}

// Maps a signed distance to a row of the bias table. Positions at or before the query use the
// lower half of the buckets, later ones the upper half. With 32 buckets and maximum 128, distances
// 0 to 7 have a bucket each and larger ones share log-spaced buckets: −3 gives 3 and +3 gives 19.
// For −20, log(20 / 8) / log(128 / 8) is about 0.33, times 8 is 2.64, truncated to 2, so the
// bucket is 8 + 2 = 10; +20 gives 26.
uint32_t t5_relative_position_bucket(int64_t relative_position, uint64_t num_buckets,
                                     uint64_t max_distance) {
  const uint64_t half = num_buckets / 2;
  uint32_t bucket = relative_position > 0 ? uint32_t(half) : 0u;
  const uint64_t distance = uint64_t(relative_position < 0 ? -relative_position : relative_position);
  // Must be at least 1, as it divides below; that is why callers refuse fewer than 4 buckets.
  const uint64_t max_exact = half / 2;
  if (distance < max_exact) return bucket + uint32_t(distance);
  // Float throughout, as the reference computes it: log(d / exact) /
  // log(max / exact) · (half − exact), truncated.
  const float ratio = std::log(float(distance) / float(max_exact)) /
                      float(std::log(double(max_distance) / double(max_exact)));
  const float scaled = ratio * float(half - max_exact);
  uint64_t large = max_exact + uint64_t(scaled);
  // From the maximum distance on, the formula reaches half, 16 in the example, which would spill
  // into the other direction's buckets. The cap holds such distances in the last bucket, 15.
  if (large > half - 1) large = half - 1;
  return bucket + uint32_t(large);
}

namespace {

struct T5Block {
  // The encoder runs once or twice a render, so its matrices are read in
  // place from the mapped file (packed call by call) rather than copied
  // into memory of their own: they cost only page cache, which the system
  // takes back once the encoder is dropped.
  tensor::Tensor attention_norm;
  Linear q, k, v, o;
  tensor::Tensor ff_norm;
  Linear wi_0, wi_1, wo;
};

}  // namespace

// Weights may stay in a 16-bit type; compute is the type of the hidden states and the bias.
struct T5EncoderImpl {
  T5Config config;
  Tensor embedding;
  Tensor relative_bias;  // (buckets, heads)
  std::vector<T5Block> blocks;
  Tensor final_norm;
  DType compute = DType::kF32;
};

namespace {

// Sub-layer "0" is self-attention and "1" the feed-forward part, each with its own norm. The
// attention width is num_heads · d_kv, which need not equal d_model, so o maps it back. None of
// the linear layers has a bias.
Result<T5Block> load_block(const WeightBuilder& b, const T5Config& c) {
  const auto d = int64_t(c.d_model), inner = int64_t(c.num_heads * c.d_kv), ff = int64_t(c.d_ff);
  T5Block out;
  const WeightBuilder attn = b.pp("layer").pp("0");
  const WeightBuilder sa = attn.pp("SelfAttention");
  QIRO_TRY(q, load_linear_in_place(sa.pp("q"), d, inner, false));
  QIRO_TRY(k, load_linear_in_place(sa.pp("k"), d, inner, false));
  QIRO_TRY(v, load_linear_in_place(sa.pp("v"), d, inner, false));
  QIRO_TRY(o, load_linear_in_place(sa.pp("o"), inner, d, false));
  QIRO_TRY(ln0, attn.pp("layer_norm").get({d}, "weight"));
  const WeightBuilder mlp = b.pp("layer").pp("1");
  const WeightBuilder dense = mlp.pp("DenseReluDense");
  QIRO_TRY(wi0, load_linear_in_place(dense.pp("wi_0"), d, ff, false));
  QIRO_TRY(wi1, load_linear_in_place(dense.pp("wi_1"), d, ff, false));
  QIRO_TRY(wo, load_linear_in_place(dense.pp("wo"), ff, d, false));
  QIRO_TRY(ln1, mlp.pp("layer_norm").get({d}, "weight"));
  out.q = std::move(q);
  out.k = std::move(k);
  out.v = std::move(v);
  out.o = std::move(o);
  out.wi_0 = std::move(wi0);
  out.wi_1 = std::move(wi1);
  out.wo = std::move(wo);
  out.attention_norm = std::move(ln0);
  out.ff_norm = std::move(ln1);
  return out;
}

}  // namespace

Result<T5EncoderModel> T5EncoderModel::build(const WeightBuilder& vs, const T5Config& config) {
  // Checked again here because a configuration need not come from t5_config_from_json.
  if (config.num_heads == 0 || config.d_kv == 0 || config.d_model == 0 || config.d_ff == 0 ||
      config.vocab_size == 0 || config.relative_attention_num_buckets < 4) {
    return tensor::make_error("T5 encoder: the configuration has a zero size");
  }
  if (config.relative_attention_max_distance <= config.relative_attention_num_buckets / 4) {
    return tensor::make_error(fmt::format("T5 encoder: maximum distance {} leaves no log-spaced buckets",
                                          config.relative_attention_max_distance));
  }
  auto m = std::make_shared<T5EncoderImpl>();
  m->config = config;
  const auto d = int64_t(config.d_model);
  // The embedding table can be stored under either name. "shared" wins if both are present and is
  // also the name asked for if neither is.
  const char* table = vs.contains("shared.weight") || !vs.contains("encoder.embed_tokens.weight")
                          ? "shared"
                          : "encoder.embed_tokens";
  QIRO_TRY(emb, vs.pp(table).get({int64_t(config.vocab_size), d}, "weight"));
  m->embedding = std::move(emb);
  const WeightBuilder enc = vs.pp("encoder");
  const WeightBuilder blocks = enc.pp("block");
  for (uint64_t i = 0; i < config.num_layers; ++i) {
    const WeightBuilder b = blocks.pp(std::to_string(i));
    // Only block 0 stores the position bias table; the other blocks reuse what is computed from
    // it.
    if (i == 0) {
      QIRO_TRY(bias, b.pp("layer").pp("0").pp("SelfAttention").pp("relative_attention_bias")
                         .get({int64_t(config.relative_attention_num_buckets),
                               int64_t(config.num_heads)}, "weight"));
      m->relative_bias = std::move(bias);
    }
    QIRO_TRY(block, load_block(b, config));
    m->blocks.push_back(std::move(block));
  }
  QIRO_TRY(fin, enc.pp("final_layer_norm").get({d}, "weight"));
  m->final_norm = std::move(fin);
  // Half-precision weights still compute in f32; only an f64 builder raises this to f64.
  m->compute = vs.dtype() == DType::kF64 ? DType::kF64 : DType::kF32;
  return T5EncoderModel(std::move(m));
}

const T5Config& T5EncoderModel::config() const { return impl_->config; }

namespace {

// (heads, n, n): the learned bias of every (query, key) pair's bucket.
Result<Tensor> position_bias(const T5EncoderImpl& m, int64_t n) {
  const T5Config& c = m.config;
  // One bucket per pair, row i for the query and column j for the key, so a key after its query
  // has a positive relative position.
  std::vector<uint32_t> buckets(size_t(n * n));
  for (int64_t i = 0; i < n; ++i) {
    for (int64_t j = 0; j < n; ++j) {
      buckets[size_t(i * n + j)] = t5_relative_position_bucket(
          j - i, c.relative_attention_num_buckets, c.relative_attention_max_distance);
    }
  }
  QIRO_TRY(ids, tensor::from_vector<uint32_t>(std::span<const uint32_t>(buckets), {n, n}));
  QIRO_TRY(rows, tensor::embedding(ids, m.relative_bias));  // (n, n, heads)
  // Brings the head axis to the front, giving (heads, n, n) to match the layout of the scores.
  QIRO_TRY(per_head, tensor::permute(rows, {2, 0, 1}));
  QIRO_TRY(typed, tensor::to_dtype(tensor::contiguous(per_head), m.compute));
  // The leading axis of 1 broadcasts over the batch when self_attention adds the bias to its (b,
  // heads, n, n) scores.
  return tensor::unsqueeze(typed, 0);
}

// (B, n, H·d) → (B·H, n, d) and back.
Result<Tensor> split_heads(const Tensor& t, int64_t heads) {
  const int64_t b = t.dim(0), n = t.dim(1), d = t.dim(2) / heads;
  QIRO_TRY(r, tensor::reshape(t, {b, n, heads, d}));
  QIRO_TRY(tr, tensor::transpose(r, 1, 2));
  return tensor::reshape(tensor::contiguous(tr), {b * heads, n, d});
}

Result<Tensor> merge_heads(const Tensor& t, int64_t batch) {
  const int64_t heads = t.dim(0) / batch, n = t.dim(1), d = t.dim(2);
  QIRO_TRY(r, tensor::reshape(t, {batch, heads, n, d}));
  QIRO_TRY(tr, tensor::transpose(r, 1, 2));
  return tensor::reshape(tensor::contiguous(tr), {batch, n, heads * d});
}

// Normalises x, attends, and adds the result back to the unnormalised x through forward_add. The
// only term added to the scores is the position bias: there is no mask, so padding tokens are
// attended to like any others.
Result<Tensor> self_attention(const T5EncoderImpl& m, const T5Block& blk, const Tensor& x,
                              const Tensor& bias) {
  const int64_t b = x.dim(0), n = x.dim(1);
  const auto heads = int64_t(m.config.num_heads);
  QIRO_TRY(h, tensor::rms_norm(x, blk.attention_norm, m.config.layer_norm_epsilon));
  QIRO_TRY(q0, blk.q.forward(h));
  QIRO_TRY(k0, blk.k.forward(h));
  QIRO_TRY(v0, blk.v.forward(h));
  QIRO_TRY(q, split_heads(q0, heads));
  QIRO_TRY(k, split_heads(k0, heads));
  QIRO_TRY(v, split_heads(v0, heads));
  // No 1/√d scale: T5 folds it into the initialisation of q.
  QIRO_TRY(kt, tensor::transpose(k, 1, 2));
  QIRO_TRY(s0, tensor::matmul(q, kt));
  // Batch and heads are separated for the addition, since the bias differs by head but not by
  // sequence, then joined again for softmax.
  QIRO_TRY(s4, tensor::reshape(s0, {b, heads, n, n}));
  QIRO_TRY(sb, tensor::add(s4, bias));
  QIRO_TRY(s3, tensor::reshape(sb, {b * heads, n, n}));
  QIRO_TRY(p, tensor::softmax_last_dim(s3));
  QIRO_TRY(o0, tensor::matmul(p, v));
  QIRO_TRY(o1, merge_heads(o0, b));
  return blk.o.forward_add(o1, x);
}

// The gate is an elementwise product: wi_0 through GELU scales the plain output of wi_1, and wo
// brings the result back to d_model before x is added.
Result<Tensor> feed_forward(const T5EncoderImpl& m, const T5Block& blk, const Tensor& x) {
  QIRO_TRY(h, tensor::rms_norm(x, blk.ff_norm, m.config.layer_norm_epsilon));
  QIRO_TRY(pre, blk.wi_0.forward(h));
  QIRO_TRY(act, tensor::gelu_tanh(pre));
  QIRO_TRY(lin, blk.wi_1.forward(h));
  QIRO_TRY(gated, tensor::mul(act, lin));
  return blk.wo.forward_add(gated, x);
}

}  // namespace

Result<Tensor> T5EncoderModel::forward(const Tensor& token_ids) const {
  const T5EncoderImpl& m = *impl_;
  if (token_ids.rank() != 2 || token_ids.dim(1) < 1) {
    return tensor::make_error(fmt::format("T5 encoder: token ids {} must be (batch, tokens) with tokens ≥ 1",
                                          tensor::dims_text(token_ids.shape())));
  }
  const int64_t n = token_ids.dim(1);
  QIRO_TRY(emb, tensor::embedding(token_ids, m.embedding));
  QIRO_TRY(x0, tensor::to_dtype(emb, m.compute));
  // Depends only on the sequence length, so it is computed once per call and shared by all blocks.
  QIRO_TRY(bias, position_bias(m, n));
  Tensor x = std::move(x0);
  for (const T5Block& blk : m.blocks) {
    QIRO_TRY(a, self_attention(m, blk, x, bias));
    QIRO_TRY(f, feed_forward(m, blk, a));
    x = std::move(f);
  }
  return tensor::rms_norm(x, m.final_norm, m.config.layer_norm_epsilon);
}

Result<T5EncoderModel> build_t5_encoder(const T5Config& config,
                                        std::span<const std::filesystem::path> files) {
  if (files.empty()) return tensor::make_error("T5 encoder: no weight files");
  // Opened here to look up a stored dtype before the builder is created from the same files.
  QIRO_TRY(set, tensor::SafetensorsSet::open(files));
  // Keep the files' own 16-bit type so the weights are read from the
  // mapping; anything else is read as f32.
  DType dtype = DType::kF32;
  // This one tensor decides for the whole model. If it is absent or not a 16-bit float, the
  // weights are read as f32.
  if (const auto* e = set.entry("encoder.block.0.layer.0.SelfAttention.q.weight")) {
    if (e->dtype == DType::kF16 || e->dtype == DType::kBF16) dtype = e->dtype;
  }
  QIRO_TRY(vs, WeightBuilder::from_safetensors(files, dtype));
  return T5EncoderModel::build(vs, config);
}

// Runs the real build against a recorder, so no weight file is needed. The alternative embedding
// name is reported as absent, and the table is listed as "shared.weight".
Result<WeightManifest> t5_manifest(const T5Config& config) {
  return record_manifest([&](const WeightBuilder& vs) -> Result<void> {
    QIRO_TRY_VOID(T5EncoderModel::build(vs, config));
    return {};
  }, [](const std::string& name) { return name != "encoder.embed_tokens.weight"; });
}

}  // namespace qiro::models
