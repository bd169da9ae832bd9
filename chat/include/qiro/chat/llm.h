#pragma once
// Decoder-only language models read from GGUF files: the Qwen2 family
// (Qwen2.5, DeepSeek-R1 distills), Qwen3 and Gemma 3. One forward pass takes
// a run of token ids at a position and gives the logits of the run's last
// token; the model keeps the keys and values of every position it has seen.
//
// Weights stay in the types the file stores them in (quantised matrices run
// on the tensor library's quantised kernels) and are views into the mapped
// file where the layout allows.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "qiro/tensor/gguf.h"
#include "qiro/tensor/tensor.h"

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

// Not thread-safe: one model serves one generation at a time.
class LlmModel {
 public:
  // Builds the model from an open GGUF file, its tensors read through a
  // tensor::WeightBuilder over it; the file's mapping stays alive
  // as long as the model. A missing tensor or one of the wrong shape is an
  // error naming it.
  static tensor::Result<LlmModel> load(const tensor::GgufFile& file, LlmArch arch);

  const LlmConfig& config() const { return config_; }

  // Runs `ids` (at least one) at positions pos, pos+1, …; `pos` must equal
  // the number of positions already cached (earlier ones are reused, so a
  // smaller pos drops the later cache). Gives the logits of the last
  // token (vocab values). Beyond the context length: an error, the cache
  // unchanged.
  tensor::Result<std::vector<float>> forward(std::span<const uint32_t> ids, int64_t pos);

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
    std::vector<float> x, h, q, k, v, att, o, gate, up, logits;
  };
  void reserve_cache(int64_t positions);
  void reserve_scratch(int64_t len);
  tensor::Result<void> attention_block(Layer& l, size_t index, int64_t len, int64_t pos);

  LlmConfig config_;
  tensor::Tensor embed_, output_norm_, output_;
  std::vector<Layer> layers_;
  std::vector<float> inv_freq_, inv_freq_local_;  // base^(−2i/head_dim)
  Scratch s_;
  int64_t scratch_len_ = 0;
  int64_t capacity_ = 0;
  int64_t cached_ = 0;
};

}  // namespace qiro::chat
