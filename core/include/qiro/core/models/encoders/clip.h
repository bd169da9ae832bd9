#pragma once
// The CLIP text encoder of the Stable Diffusion pipeline: token ids to
// per-token hidden states, for either of the two XL text encoders.
//
// A model is built once from a weight builder (names under "text_model.")
// and is read-only afterwards: every forward keeps no state, so one model
// may serve several calls, but it is meant for one thread at a time (the
// kernels themselves use the tensor pool). Errors are values; a failed build
// leaves nothing behind and names the missing or ill-shaped tensor by its
// full dotted key.

#include <cstdint>
#include <filesystem>
#include <limits>
#include <memory>
#include <optional>
#include <string>

#include "qiro/tensor/tensor.h"
#include "qiro/tensor/weights.h"

namespace qiro::models {

using tensor::DType;
using tensor::Result;
using tensor::Tensor;
using tensor::WeightBuilder;

enum class ClipActivation : uint8_t {
  kQuickGelu,  // x · sigmoid(1.702 · x)
  kGelu,       // the tanh approximation of GELU
  kGeluErf,    // the exact GELU
};

struct ClipTextConfig {
  // Token text that pads prompts to max_position_embeddings (read by prompt
  // conditioning, not by the model).
  std::optional<std::string> pad_with;
  uint64_t vocab_size = 0;
  uint64_t embed_dim = 0;
  uint64_t intermediate_size = 0;
  // Rows of the position table, and the length of every token sequence.
  uint64_t max_position_embeddings = 0;
  uint64_t num_hidden_layers = 0;
  uint64_t num_attention_heads = 0;
  uint64_t projection_dim = 0;
  ClipActivation activation = ClipActivation::kQuickGelu;
};

// The first XL encoder (768 wide, 12 layers, QuickGelu) and the second
// (1280 wide, 32 layers, Gelu). Both have 64-wide heads.
ClipTextConfig clip_xl_config();
ClipTextConfig clip2_xl_config();
// CLIP ViT-L/14's text encoder as the Flux and SD3 pipelines take it
// (openai/clip-vit-large-patch14: 768 wide, 12 layers, QuickGelu, no pad
// text), and OpenCLIP ViT-bigG/14's (1280 wide, 32 layers, pad "!") with
// the activation of its published configuration, "gelu": the exact GELU.
ClipTextConfig clip_l_config();
ClipTextConfig clip_g_config();

// mask_after value of a purely causal mask.
inline constexpr uint64_t kClipNoMaskAfter = std::numeric_limits<uint64_t>::max();

// What ClipTextModel::forward_output returns besides the final state.
struct ClipOutputOptions {
  uint64_t mask_after = kClipNoMaskAfter;
  // 0: nothing more. k ≥ 1: also the output of encoder layer
  // num_hidden_layers − k, without any norm (1 is the last layer, 2 the one
  // before it, the state XL checkpoints condition on). k larger than the
  // layer count is an error.
  uint64_t layers_from_end = 0;
  // The position of every sequence whose final state is pooled; absent:
  // each sequence's largest token id (the end-of-text token of a prompt
  // that fits). A position outside the sequence is an error.
  std::optional<uint64_t> pooled_position;
  // Whether the pooled state is multiplied by the weights' text projection
  // (when they hold one). Flux conditions on the plain state.
  bool project_pooled = true;
};

struct ClipTextOutput {
  // (batch, seq, embed_dim) in the model's element type: the final layer
  // norm of the last layer's output (what forward returns).
  Tensor hidden;
  // The same shape: the state chosen by layers_from_end, when asked for.
  std::optional<Tensor> layer_hidden;
  // (batch, width): the final-normed state at the pooled position (see
  // ClipOutputOptions), multiplied by the text projection when asked for
  // and the weight file has "text_projection.weight" (width
  // projection_dim), else embed_dim wide.
  Tensor pooled;
};

struct ClipTextModelImpl;

class ClipTextModel {
 public:
  // Reads every tensor under `scope`.pp("text_model") (and the optional
  // text projection beside it: "text_projection.weight" (projection_dim,
  // embed_dim) applied as x · Wᵀ, else OpenCLIP's bare "text_projection"
  // (embed_dim, projection_dim) applied as x · W) in the builder's element
  // type. The norms accept "weight"/"bias" or "gamma"/"beta".
  static Result<ClipTextModel> build(const WeightBuilder& scope, const ClipTextConfig& config);

  // token_ids: u32 (batch, seq) with seq = max_position_embeddings.
  // Returns (batch, seq, embed_dim) in the model's element type: the final
  // layer norm of the last layer, under a causal mask.
  Result<Tensor> forward(const Tensor& token_ids) const;
  // The same with columns above `mask_after` hidden from every row too.
  Result<Tensor> forward_with_mask(const Tensor& token_ids, uint64_t mask_after) const;
  // The final and the chosen hidden states and the pooled output of one
  // pass.
  Result<ClipTextOutput> forward_output(const Tensor& token_ids,
                                        const ClipOutputOptions& options) const;

  const ClipTextConfig& config() const;
  // Whether the weights held a text projection.
  bool has_projection() const;

 private:
  explicit ClipTextModel(std::shared_ptr<const ClipTextModelImpl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<const ClipTextModelImpl> impl_;
};

// Opens one safetensors file as a weight builder of `dtype` on `device`
// and builds the model from its root.
Result<ClipTextModel> build_clip_text_model(const ClipTextConfig& config,
                                            const std::filesystem::path& weights,
                                            tensor::Device device, DType dtype);

// The seq × seq causal mask in f32: entry (r, c) is the lowest finite f32
// when c > r or c > mask_after, else 0; broadcast to (batch, seq, seq).
Result<Tensor> build_causal_attention_mask(int64_t batch, int64_t seq, uint64_t mask_after);

Result<Tensor> clip_activation_forward(ClipActivation activation, const Tensor& x);

}  // namespace qiro::models
