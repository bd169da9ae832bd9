#pragma once
// The Flux transformer: its one configuration, the records of its layers,
// their construction from a weight file (safetensors in full precision, or
// GGUF with the matrices kept quantised), and its forward pass.
//
// Both weight forms build the same records; they differ in the linear
// layers' weights (dense in the builder's type, or a quantised GGUF tensor
// that the product kernel reads block by block), in the order a linear
// layer asks for its tensors (safetensors "weight" then "bias", GGUF "bias"
// then "weight", which decides the tensor a file missing everything names
// first) and in their log lines. Activations are f32 in both.
//
// Shapes: b batch, N_txt text tokens, N_img image tokens, H the hidden
// width, h heads, d = H / h the head size. Text tokens always come first in
// the joint sequence.
//
// A built transformer is immutable; every function here is thread-safe and
// keeps no state between calls.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "qiro/core/models/common/nn.h"

namespace qiro::models {

struct FluxConfig {
  uint64_t in_channels = 64;
  uint64_t vector_in_dim = 768;
  uint64_t txt_in_dim = 4096;
  uint64_t hidden_size = 3072;
  double mlp_ratio = 4.0;
  uint64_t num_heads = 24;
  uint64_t double_block_count = 19;
  uint64_t single_block_count = 38;
  std::vector<uint64_t> rope_axes_dims = {16, 56, 56};
  uint64_t rope_theta = 10000;
  bool qkv_bias = true;
  bool has_guidance_in = false;
};

// The configuration of every Flux kind (schnell and dev alike).
FluxConfig flux_config_schnell();
// hidden_size · mlp_ratio in f64, truncated toward zero and saturating (a
// negative or NaN product gives 0).
uint64_t flux_mlp_size(const FluxConfig& config);
// hidden_size / num_heads (num_heads 0 gives 0).
uint64_t flux_head_size(const FluxConfig& config);

// Layer norm over the last axis with the mean removed, eps 1e-6, a scale of
// ones and no shift: nothing is read for it.
struct PlainLayerNorm {
  double eps = 1e-6;
  Result<Tensor> forward(const Tensor& x) const;
};

// RMS norms of the queries and keys over the head axis, learned scales of d
// values (f32), eps 1e-6.
struct QkNorm {
  Tensor query_scale;
  Tensor key_scale;
};

struct MlpEmbedder {
  Linear in_layer;
  Linear out_layer;
};

struct BlockAttention {
  Linear qkv;  // H → 3H: q, then k, then v, each h heads of d values
  QkNorm norm;
  Linear proj;  // H → H
  uint64_t num_heads = 1;
};

struct BlockMlp {
  Linear fc0;  // "0": H → M
  Linear fc2;  // "2": M → H
};

struct DoubleBlock {
  Linear img_mod;  // "img_mod.lin": H → 6H
  PlainLayerNorm img_norm1;
  BlockAttention img_attn;
  PlainLayerNorm img_norm2;
  BlockMlp img_mlp;
  Linear txt_mod;
  PlainLayerNorm txt_norm1;
  BlockAttention txt_attn;
  PlainLayerNorm txt_norm2;
  BlockMlp txt_mlp;
};

struct SingleBlock {
  Linear linear1;  // H → 3H + M
  Linear linear2;  // H + M → H
  QkNorm norm;
  PlainLayerNorm pre_norm;
  Linear modulation;  // "modulation.lin": H → 3H
  uint64_t num_heads = 1;
  uint64_t hidden_size = 0;
  uint64_t mlp_size = 0;
};

struct FinalLayer {
  PlainLayerNorm norm_final;
  Linear linear;            // H → in_channels
  Linear adaln_modulation;  // "adaLN_modulation.1": H → 2H
};

struct PositionEmbedder {
  uint64_t dim = 0;
  uint64_t theta = 10000;
  std::vector<uint64_t> axes_dim;
};

struct FluxTransformer {
  // Built from a GGUF file (flux_new_quantized).
  bool quantized = false;
  Linear img_in;
  Linear txt_in;
  MlpEmbedder time_in;
  MlpEmbedder vector_in;
  std::optional<MlpEmbedder> guidance_in;
  PositionEmbedder position_embedder;
  std::vector<DoubleBlock> double_blocks;
  std::vector<SingleBlock> single_blocks;
  FinalLayer final_layer;
};

// --- Construction ----------------------------------------------------------
// From a safetensors builder: every tensor named and shaped as the
// configuration says (no common prefix), in the builder's type, except the
// biases and norm scales, which are held in f32 for the f32 activations. A
// missing tensor ends it with the builder's "cannot find tensor …" error, a
// misshaped one with the name and both shapes; nothing partly built is
// returned.
// 16-bit matrices stay where the builder has them (a mapped file), packed
// for each call inside the product kernel, unless `pack` is true: then each
// is packed once into memory of its own (make_linear) and the file's pages
// are let go. Both give the same bits.
Result<FluxTransformer> flux_new(const FluxConfig& config, const WeightBuilder& vs, bool pack = false);
// Elements of every matrix of the transformer (the linear layers' weights).
uint64_t flux_matrix_elements(const FluxConfig& config);
// Whether a 16-bit transformer of `config` is to be built packed (flux_new
// with `pack`): when its matrices and the activations of a 1024×1024
// render (kFluxRunReserveBytes) fit in `available` bytes
// (available_memory_bytes()). The 12-billion-weight model takes 23.8 GB in
// 16 bits, more than a 24 GiB machine can hold beside its work.
inline constexpr uint64_t kFluxRunReserveBytes = uint64_t(6) << 30;
bool flux_packs_matrices(const FluxConfig& config, uint64_t available);
// From a GGUF builder (of type f32): the matrices keep their stored type
// (quantised ones stay quantised), biases and norm scales become f32.
// Prints "new flux quantized model" before it reads anything.
Result<FluxTransformer> flux_new_quantized(const FluxConfig& config, const WeightBuilder& vs);

// --- Embeddings and attention ------------------------------------------------
// t (N) → (N, 256) of `dtype`: cos(1000 t · f_i) for i < 128, then the sines,
// f_i = exp(−ln(10000)/128 · i), all in f32 until the final conversion.
Result<Tensor> sinusoidal_embedding(const Tensor& t, tensor::DType dtype);
// The inverse frequencies of one rotary axis of width `dim` (even):
// 1 / f32(theta^(2j/dim) in f64), j < dim/2. An odd width fails with
// "dim {} is odd".
Result<std::vector<float>> rope_inverse_frequencies(uint64_t dim, uint64_t theta);
// ids (b, n, A) → pe (b, 1, n, P, 2, 2), P = Σ axes_dim / 2: per token and
// rotation pair the matrix [[cos, −sin], [sin, cos]] of coordinate · ω.
Result<Tensor> position_embedder_forward(const PositionEmbedder& e, const Tensor& ids);
// Rotates interleaved pairs (x[2j], x[2j+1]) of x (b, h, L, d) by pe.
Result<Tensor> rope_apply(const Tensor& x, const Tensor& pe);
// softmax(q·kᵀ / √d) · v over (b, h, L, d), scale 1/√d in f64.
Result<Tensor> dot_product_attention(const Tensor& q, const Tensor& k, const Tensor& v);
// q and k rotated by pe, attended, heads merged: (b, L, h·d).
Result<Tensor> flux_attention(const Tensor& q, const Tensor& k, const Tensor& v, const Tensor& pe);

// --- Blocks -------------------------------------------------------------------
struct ModulationParams {
  Tensor shift;  // (b, 1, H)
  Tensor scale;
  Tensor gate;
};
// x · (1 + scale) + shift, broadcast over the tokens.
Result<Tensor> modulation_scale_shift(const ModulationParams& p, const Tensor& x);
// SiLU, the projection, and its six chunks: (attention half, MLP half).
Result<std::pair<ModulationParams, ModulationParams>> double_modulation_forward(const Linear& lin,
                                                                                const Tensor& cond_vec);
// x (b, L, H) → q, k, v (b, h, L, d), q and k normalised.
struct Qkv {
  Tensor q, k, v;
};
Result<Qkv> block_attention_qkv(const BlockAttention& a, const Tensor& x);
Result<Tensor> block_mlp_forward(const BlockMlp& m, const Tensor& x);
// Returns the updated (img, txt).
Result<std::pair<Tensor, Tensor>> double_block_forward(const DoubleBlock& block, const Tensor& img,
                                                       const Tensor& txt, const Tensor& cond_vec, const Tensor& pe);
Result<Tensor> single_block_forward(const SingleBlock& block, const Tensor& x, const Tensor& cond_vec,
                                    const Tensor& pe);
Result<Tensor> final_layer_forward(const FinalLayer& layer, const Tensor& x, const Tensor& cond_vec);
Result<Tensor> mlp_embedder_forward(const MlpEmbedder& e, const Tensor& x);

// --- Forward pass ----------------------------------------------------------------
// img (b, N_img, in_channels), img_ids (b, N_img, 3), txt (b, N_txt,
// txt_in_dim), txt_ids (b, N_txt, 3), timesteps (b), y (b, vector_in_dim),
// all f32 → (b, N_img, in_channels). A txt or img without three axes fails
// with "unexpected shape for txt " / "unexpected shape for img " and the
// shape, txt first. Guidance counts only with a guidance embedder.
Result<Tensor> flux_forward(const FluxTransformer& model, const Tensor& img, const Tensor& img_ids, const Tensor& txt,
                            const Tensor& txt_ids, const Tensor& timesteps, const Tensor& y,
                            const Tensor* guidance = nullptr);
// The same for a transformer built by flux_new_quantized.
Result<Tensor> flux_forward_quantized(const FluxTransformer& model, const Tensor& img, const Tensor& img_ids,
                                      const Tensor& txt, const Tensor& txt_ids, const Tensor& timesteps,
                                      const Tensor& y, const Tensor* guidance = nullptr);
// flux_forward or flux_forward_quantized, as the transformer was built.
Result<Tensor> flux_model_forward(const FluxTransformer& model, const Tensor& img, const Tensor& img_ids,
                                  const Tensor& txt, const Tensor& txt_ids, const Tensor& timesteps, const Tensor& y);

}  // namespace qiro::models
