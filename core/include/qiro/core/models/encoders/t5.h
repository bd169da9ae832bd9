#pragma once
// The encoder half of T5 version 1.1 (the XXL text encoder of the Flux and
// SD3 pipelines): token ids to one hidden state per token.
//
// Pre-norm residual blocks of self-attention and a gated-GELU feed-forward;
// the norms only rescale (root mean square, no mean, no bias); attention
// logits are not divided by √d_kv and get a learned bias per (distance
// bucket, head), held by block 0 and shared by every block; a final norm
// after the last block. No attention mask: every token, padding included,
// sees every other, as the published pipelines run it.
//
// A model is built once from a weight builder at the root of the published
// encoder layout ("shared.weight", "encoder.block.{b}.layer.{0,1}...",
// "encoder.final_layer_norm.weight") and is read-only afterwards: forward
// keeps no state and may be called from several threads (the kernels use
// the tensor pool). A failed build names the missing or misshaped tensor
// by its full dotted key.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "qiro/core/models/common/weight_manifest.h"
#include "qiro/tensor/tensor.h"
#include "qiro/tensor/weights.h"

namespace qiro::models {

using tensor::DType;
using tensor::Result;
using tensor::Tensor;
using tensor::WeightBuilder;

// The fields of the published "config.json" the encoder uses.
struct T5Config {
  uint64_t vocab_size = 32128;
  uint64_t d_model = 4096;
  // Width of one attention head; the attention's inner width is
  // num_heads · d_kv (not necessarily d_model).
  uint64_t d_kv = 64;
  uint64_t d_ff = 10240;
  uint64_t num_heads = 64;
  uint64_t num_layers = 24;
  uint64_t relative_attention_num_buckets = 32;
  uint64_t relative_attention_max_distance = 128;
  double layer_norm_epsilon = 1e-6;
};

// google/t5-v1_1-xxl.
T5Config t5_v1_1_xxl_config();

// `config` as a "config.json" text of the published form (the keys
// t5_config_from_json reads, feed_forward_proj "gated-gelu").
std::string t5_config_json(const T5Config& config);

// Reads a "config.json" text. d_model, d_kv, d_ff, num_heads, num_layers
// and vocab_size are required; the bucket count defaults to 32, the
// maximum distance to 128 (older copies of the file lack it) and the norm
// epsilon to 1e-6. feed_forward_proj must be "gated-gelu" (its activation
// is the tanh GELU, "gelu_new"); any other feed-forward, a zero width or
// count, heads or buckets that do not fit, or text that is not a JSON
// object is an error beginning "T5 config: ".
Result<T5Config> t5_config_from_json(std::string_view text);

// The distance bucket of key position j seen from query position i
// (relative_position = j − i) for the encoder's bidirectional attention:
// half of the buckets per direction (the upper half for keys after the
// query), the first half of each exact, the rest log-spaced up to
// max_distance, farther distances in the last bucket. Computed in float
// as the published models were trained, so bucket edges fall where theirs
// do.
uint32_t t5_relative_position_bucket(int64_t relative_position, uint64_t num_buckets,
                                     uint64_t max_distance);

struct T5EncoderImpl;

class T5EncoderModel {
 public:
  // Reads every tensor of the encoder from `vs`, in the builder's type. The
  // token table is "shared.weight", or "encoder.embed_tokens.weight" where
  // a file holds only that name. 16-bit matrices stay 16-bit: each is
  // rearranged once for the product kernels (which widen it as they go)
  // and the mapped file's pages are let go, so one copy stays resident.
  static Result<T5EncoderModel> build(const WeightBuilder& vs, const T5Config& config);

  // token_ids: integer (batch, n), n ≥ 1, every id below vocab_size.
  // Returns (batch, n, d_model) in f32, or in f64 for f64 weights: the
  // activations are never 16-bit, which would overflow in this network.
  Result<Tensor> forward(const Tensor& token_ids) const;

  const T5Config& config() const;

 private:
  explicit T5EncoderModel(std::shared_ptr<const T5EncoderImpl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<const T5EncoderImpl> impl_;
};

// Opens the safetensors files of one encoder (a single file, or the shards
// of a sharded checkpoint) mapped, in the 16-bit type the files hold (f32
// files stay f32), and builds the encoder from their root on the CPU.
Result<T5EncoderModel> build_t5_encoder(const T5Config& config,
                                        std::span<const std::filesystem::path> files);

// The names and shapes the encoder reads for `config` (219 tensors at the
// XXL size), taken from a build that allocates nothing.
Result<WeightManifest> t5_manifest(const T5Config& config);

}  // namespace qiro::models
