#pragma once
// The Z-Image transformer: a single-stream diffusion transformer over the
// patches of a 16-channel latent and the caption features of its text
// encoder. Two noise-refiner blocks see the image tokens, two context-
// refiner blocks the caption tokens, then the main blocks see both in one
// sequence; every block but the context refiners is modulated by the
// timestep. Built from a WeightBuilder under the checkpoint's own names
// ("layers.0.attention.to_q.weight", "all_x_embedder.2-1.weight", …).
//
// Immutable once built; forward is thread-safe. Weights stay in the
// builder's type (16-bit weights are packed for the product kernels);
// activations run in the input's type (f32 on the CPU).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qiro/core/models/common/nn.h"

namespace qiro::models {

// The keys of "transformer/config.json", with the public checkpoint's
// values as defaults.
struct ZImageTransformerConfig {
  std::vector<int64_t> all_patch_size{2};
  std::vector<int64_t> all_f_patch_size{1};
  int64_t in_channels = 16;
  int64_t dim = 3840;
  int64_t n_layers = 30;
  int64_t n_refiner_layers = 2;
  int64_t n_heads = 30;
  int64_t n_kv_heads = 30;
  double norm_eps = 1e-5;
  bool qk_norm = true;
  int64_t cap_feat_dim = 2560;
  double rope_theta = 256.0;
  double t_scale = 1000.0;
  std::vector<int64_t> axes_dims{32, 48, 48};
  std::vector<int64_t> axes_lens{1536, 512, 512};
  bool use_accelerated_attn = true;

  friend bool operator==(const ZImageTransformerConfig&, const ZImageTransformerConfig&) = default;
};

// Reads the configuration from its JSON text: absent keys keep their
// defaults, unknown keys are ignored. A key of the wrong kind or out of
// range, and a configuration whose sizes do not fit together (the heads
// not dividing the width, the RoPE axes not filling a head, an empty or
// zero patch size), is an error naming the key.
Result<ZImageTransformerConfig> z_image_transformer_config_from_json(std::string_view text);
// The configuration checked as above (for one built in code).
Result<void> check_z_image_transformer_config(const ZImageTransformerConfig& c);
// The configuration on one line, for the run's log.
std::string z_image_transformer_config_text(const ZImageTransformerConfig& c);

// The patch sizes the model is built for: the first of each list.
inline int64_t z_image_patch(const ZImageTransformerConfig& c) { return c.all_patch_size.at(0); }
inline int64_t z_image_f_patch(const ZImageTransformerConfig& c) { return c.all_f_patch_size.at(0); }
// Width of the feed-forward's hidden layer (10240 at width 3840).
int64_t z_image_ffn_hidden(int64_t dim);
// Width of the timestep conditioning vector (256 at the real width).
int64_t z_image_adaln_dim(int64_t dim);

class ZImageTransformer {
 public:
  // Reads every tensor of the model; a missing or misshaped one is an
  // error naming it.
  static Result<ZImageTransformer> build(const WeightBuilder& vs, const ZImageTransformerConfig& config);

  // latent (1, C, F, H, W) with F, H and W multiples of the patch sizes;
  // t the model time (0 pure noise … 1 clean); caption (1, n, cap_feat_dim)
  // with n ≥ 1; mask (1, n) or null: the caption rows whose mask is 0 are
  // left out. Returns the prediction (1, C, F, H, W) in the latent's type.
  Result<Tensor> forward(const Tensor& latent, double t, const Tensor& caption,
                         const Tensor* caption_mask = nullptr) const;

  const ZImageTransformerConfig& config() const { return config_; }

  // The pieces, public for the tests that check one against a reference.
  struct Block {
    // Where the weights are packed, q, k and v share one product (`qkv`,
    // the three then undefined), and so do w1 and w3 (`w13`).
    Linear to_q, to_k, to_v, to_out;
    std::optional<Linear> qkv, w13;
    Tensor norm_q, norm_k;  // (head_dim), f32; undefined without qk_norm
    Tensor attention_norm1, attention_norm2, ffn_norm1, ffn_norm2;  // (dim), f32
    Linear w1, w2, w3;
    std::optional<Linear> modulation;  // absent in the context refiners

    // x (L, dim); c (1, adaln_dim) for a modulated block; cos and sin
    // (L, head_dim / 2) of the tokens' rotary angles.
    Result<Tensor> forward(const Tensor& x, const Tensor* c, const Tensor& cos, const Tensor& sin,
                           const ZImageTransformerConfig& config) const;
    // Starts reading the weights still in their file (Linear::prefetch).
    void prefetch() const;
  };
  // The timestep conditioning c (1, adaln_dim) of model time t.
  Result<Tensor> time_embedding(double t, tensor::DType dtype) const;

 private:
  ZImageTransformerConfig config_;
  Linear x_embedder_, cap_embedder_, t_mlp0_, t_mlp2_, final_modulation_, final_linear_;
  Tensor cap_norm_;                    // (cap_feat_dim), f32
  Tensor x_pad_token_, cap_pad_token_;  // (1, dim), f32
  std::vector<Block> noise_refiner_, context_refiner_, layers_;
};

}  // namespace qiro::models
