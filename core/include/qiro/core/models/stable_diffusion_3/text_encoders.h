#pragma once
// The text conditioning of SD3.5: CLIP-L, OpenCLIP bigG (with its text
// projection) and T5-XXL turn one prompt into a context (1, 77·k + T,
// width of T5) and a pooled vector (1, CLIP-L width + bigG width), both
// f16. Long prompts are cut into k chunks of 77 tokens, each encoded on its
// own; the chunk count comes from the caller, so that the positive and the
// negative prompt give contexts of one shape.
//
// The encoders are built once per render from local files (weights and
// tokenizers) and dropped after both prompts are encoded; encoding keeps
// no state and runs on the calling thread. Errors are values.

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <utility>

#include "qiro/core/models/common/nn.h"
#include "qiro/core/models/encoders/clip.h"
#include "qiro/core/models/encoders/t5.h"
#include "qiro/tokenizer/tokenizer.h"

namespace qiro::models::sd3 {

inline constexpr uint64_t kClipChunkLength = 77;
inline constexpr uint64_t kT5Tokens = 256;

// clip_l_config and clip_g_config (CLIP-L with quick GELU, bigG with the
// exact GELU of its published configuration), both padding with "!".
ClipTextConfig sd3_clip_l_config();
ClipTextConfig sd3_clip_g_config();

// Tokenizer repositories, and the T5 configuration's repository and
// revision; the T5 tokenizer lives in a community repository (a setting).
inline constexpr std::string_view kClipLTokenizerRepository = "openai/clip-vit-large-patch14";
inline constexpr std::string_view kClipGTokenizerRepository = "laion/CLIP-ViT-bigG-14-laion2B-39B-b160k";
inline constexpr std::string_view kT5ConfigRepository = "google/t5-v1_1-xxl";
inline constexpr std::string_view kT5ConfigRevision = "refs/pr/2";
inline constexpr std::string_view kT5TokenizerRepository = "lmz/mt5-tokenizers";
inline constexpr std::string_view kT5TokenizerFile = "t5-v1_1-xxl.tokenizer.json";

struct ClipTextEncoder {
  ClipTextModel model;
  tokenizer::Tokenizer tokenizer;
  ClipTextConfig config;
};

struct T5TextEncoder {
  T5EncoderModel model;
  tokenizer::Tokenizer tokenizer;
  uint64_t tokens = kT5Tokens;
};

struct TripleTextEncoder {
  ClipTextEncoder clip_l;
  ClipTextEncoder clip_g;
  T5TextEncoder t5;
  // bigG's pooled output times its transpose (no bias).
  Linear projection;
};

// Local paths of everything the encoders read.
struct TripleTextFiles {
  std::filesystem::path clip_g, clip_l;
  std::vector<std::filesystem::path> t5;
  std::filesystem::path clip_l_tokenizer, clip_g_tokenizer, t5_tokenizer, t5_config;
};

struct TripleTextConfigs {
  ClipTextConfig clip_l = sd3_clip_l_config();
  ClipTextConfig clip_g = sd3_clip_g_config();
  uint64_t t5_tokens = kT5Tokens;
};

Result<ClipTextEncoder> clip_text_encoder_new(const WeightBuilder& vs, const ClipTextConfig& config,
                                              const std::filesystem::path& tokenizer_file);
// (states (1, 77·k, width) of the layer before the last, pooled (width):
// the final state at the end position of the last chunk that held tokens),
// k = ⌈count / 77⌉. "no embeddings" when no chunk held a token (count 0);
// "Failed to tokenize CLIP padding." when "!" is not in the vocabulary.
Result<std::pair<Tensor, Tensor>> clip_text_embedding(const ClipTextEncoder& e, const std::string& prompt,
                                                      uint64_t count);
// (1, T, width) f32: the prompt's ids cut after T or filled with id 0.
Result<Tensor> t5_text_embedding(const T5TextEncoder& e, const std::string& prompt);

Result<TripleTextEncoder> triple_text_encoder_from_files(const TripleTextFiles& files,
                                                         const TripleTextConfigs& configs);
// (context, y), f16. The CLIP states of both encoders side by side, zero
// columns up to T5's width, then T5's states.
Result<std::pair<Tensor, Tensor>> triple_text_embedding(const TripleTextEncoder& e, const std::string& prompt,
                                                        uint64_t count);

// The chunk count of a render: the larger prompt's bytes over 4, at least 1
// (a prompt under 4 bytes is one chunk).
uint64_t sd3_token_count(const std::string& pos, const std::string& neg);

}  // namespace qiro::models::sd3
