#pragma once
// Decoder-only language models read from GGUF files: the Qwen2 family
// (Qwen2.5, DeepSeek-R1 distills), Qwen3 and Gemma 3; and Qwen2 and Qwen3
// read from safetensors checkpoints (the transformers layout, with or
// without the "model." prefix), the same decoder under other names. One
// forward pass takes a run of token ids at a position and gives the logits
// of the run's last token; the model keeps the keys and values of every
// position it has seen. hidden_state gives a hidden state of every token
// instead (a text encoder's caption features).
//
// Weights stay in the types the file stores them in (quantised matrices run
// on the tensor library's quantised kernels) and are views into the mapped
// file where the layout allows; safetensors weights are held in the type
// the caller names (converted tensor by tensor where the file differs).

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string_view>
#include <string>
#include <vector>

#include "qiro/tensor/gguf.h"
#include "qiro/tensor/tensor.h"
#include "qiro/tensor/weights.h"

namespace qiro::chat {

enum class LlmArch : uint8_t { kQwen2, kQwen3, kGemma3 };

// The hyper-parameters, from the file's "<arch>.…" metadata.
struct LlmConfig {
  LlmArch arch = LlmArch::kQwen2;
  int64_t vocab = 0;
  int64_t hidden = 0;
  int64_t layers = 0;
  int64_t ffn = 0;
  int64_t heads = 0;
  int64_t kv_heads = 0;
  int64_t head_dim = 0;
  int64_t context_length = 0;
  double rope_base = 10000;
  double rope_base_local = 10000;  // Gemma 3's sliding-window layers
  double rms_eps = 1e-6;
  int64_t sliding_window = 0;      // Gemma 3; 0: none
  int64_t sliding_pattern = 6;     // Gemma 3: every n-th layer is global
};

// Reads the configuration for `arch` ("qwen2", "qwen3", "gemma3" in
// general.architecture); a missing or out-of-range value is an error
// naming the key.
tensor::Result<LlmConfig> read_llm_config(const tensor::GgufContent& content, LlmArch expected);

// Reads the configuration of a safetensors checkpoint from its config.json
// text (the transformers keys "vocab_size", "hidden_size",
// "intermediate_size", "num_hidden_layers", "num_attention_heads",
// "num_key_value_heads", "head_dim", "rms_norm_eps", "rope_theta",
// "max_position_embeddings", "attention_bias", "hidden_act"); absent keys
// keep the values of `defaults`. Only Qwen2 and Qwen3 read this way; a
// value of the wrong kind or out of range, an activation other than
// "silu", or attention biases on Qwen3 are errors naming the key.
tensor::Result<LlmConfig> read_hf_llm_config(std::string_view json_text, const LlmConfig& defaults);

// Not thread-safe: one model serves one generation at a time.
class LlmModel {
 public:
  // Builds the model from an open GGUF file, its tensors read through a
  // tensor::WeightBuilder over it; the file's mapping stays alive
  // as long as the model. A missing tensor or one of the wrong shape is an
  // error naming it.
  static tensor::Result<LlmModel> load(const tensor::GgufFile& file, LlmArch arch);
  // Builds the model from the shards of a safetensors checkpoint and its
  // configuration (read_hf_llm_config). Matrices and the embedding table
  // are held in `weights` (f32, f16 or bf16), norm weights in f32; the
  // mappings stay alive as long as the model. No "lm_head.weight": the
  // output matrix is the embedding table (tied embeddings). Errors name the
  // stored tensor.
  static tensor::Result<LlmModel> load_safetensors(std::span<const std::filesystem::path> shards,
                                                   const LlmConfig& config, tensor::DType weights);
  // The same over a builder of the checkpoint's tensors (its type is the
  // type the matrices are held in): a recording builder checks a
  // checkpoint's names and shapes without loading it.
  static tensor::Result<LlmModel> load_weights(const tensor::WeightBuilder& stored, const LlmConfig& config);

  const LlmConfig& config() const { return config_; }

  // Runs `ids` (at least one) at positions pos, pos+1, …; `pos` must equal
  // the number of positions already cached (earlier ones are reused, so a
  // smaller pos drops the later cache). Gives the logits of the last
  // token (vocab values). Beyond the context length: an error, the cache
  // unchanged.
  tensor::Result<std::vector<float>> forward(std::span<const uint32_t> ids, int64_t pos);

  // The hidden state of every token of `ids` (at positions 0, 1, …) after
  // the first `layers` layers, before the final norm: (ids.size(), hidden)
  // f32. layers = config().layers − 1 is the second-to-last hidden state.
  // Replaces the cache with these positions; layers outside [0, layers]
  // and an empty or out-of-vocabulary run are errors.
  tensor::Result<tensor::Tensor> hidden_state(std::span<const uint32_t> ids, int64_t layers);

  // While `*flag` is set, a pass ends with an error at the next half of a
  // layer (the cache keeps the positions before it); null never
  // interrupts. The flag must outlive its use.
  void set_interrupt(const std::atomic<bool>* flag) { interrupt_ = flag; }

  // Number of cached positions.
  int64_t cached() const { return cached_; }
  // Forgets the cached positions; the memory stays for the next run.
  void clear_cache();
  // Positions the attention cache holds without growing. It grows by
  // doubling as a conversation needs it, never past the context length.
  int64_t cache_capacity() const { return capacity_; }

 private:
  struct Layer {
    tensor::Tensor attn_norm, wq, wk, wv, wo, bq, bk, bv, q_norm, k_norm;
    tensor::Tensor post_attn_norm, ffn_norm, post_ffn_norm, gate, up, down;
    tensor::Tensor k_cache, v_cache;  // (kv_heads, capacity, head_dim) f32
  };
  // The working buffers of one pass, kept across passes so that a
  // decoding step allocates nothing.
  struct Scratch {
    std::vector<float> x, h, q, k, v, att, o, gate, up;
  };
  void reserve_cache(int64_t positions);
  void reserve_scratch(int64_t len);
  tensor::Result<void> attention_block(Layer& l, size_t index, int64_t len, int64_t pos);
  // Builds every layer through `f`, whose names are the GGUF ones.
  static tensor::Result<LlmModel> build(const tensor::WeightBuilder& f, const tensor::WeightBuilder& embed,
                                        const LlmConfig& cfg);
  // Runs `ids` at `pos` through the first `layers` layers into s_.x.
  tensor::Result<void> run_layers(std::span<const uint32_t> ids, int64_t pos, int64_t layers);

  LlmConfig config_;
  tensor::Tensor embed_, output_norm_, output_;
  std::vector<Layer> layers_;
  std::vector<float> inv_freq_, inv_freq_local_;  // base^(−2i/head_dim)
  Scratch s_;
  int64_t scratch_len_ = 0;
  int64_t capacity_ = 0;
  int64_t cached_ = 0;
  const std::atomic<bool>* interrupt_ = nullptr;
};

}  // namespace qiro::chat
