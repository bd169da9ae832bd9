#pragma once
// The text conditioning of a Flux render: the prompt and the negative
// prompt, each prepared (cut to 2048 bytes, one trailing space and then one
// trailing comma dropped), encoded by T5 into 256 token states and by CLIP
// ViT-L into one pooled vector.
//
// Only one text encoder is held at a time: T5 and its tokenizer are
// released before the CLIP weights are opened. Progress lines go to the
// console. Everything runs on the calling thread; nothing is kept between
// calls.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "qiro/core/models/encoders/clip.h"
#include "qiro/core/models/encoders/t5.h"
#include "qiro/tensor/tensor.h"
#include "qiro/tokenizer/tokenizer.h"

namespace qiro::models {

// Longest prompt, in bytes of UTF-8.
inline constexpr size_t kFluxPromptBytes = 2048;
// Token ids the T5 encoder gets, filled up with kFluxT5PadId.
inline constexpr size_t kFluxT5Tokens = 256;
inline constexpr uint32_t kFluxT5PadId = 0;
// The CLIP window, filled up with the end-of-text id.
inline constexpr size_t kFluxClipTokens = 77;

// The longest start of `text` of at most `max_bytes` bytes that does not
// end inside a UTF-8 character (a cut through bytes that are not UTF-8
// falls at `max_bytes`).
std::string_view utf8_prefix(std::string_view text, size_t max_bytes);

// The prompt as the render encodes and records it: cut to kFluxPromptBytes,
// then one trailing space removed, then one trailing comma. `negative`
// only chooses the wording of the progress lines.
std::string flux_prepare_prompt(std::string_view text, bool negative);

// The T5 ids of a prepared prompt: tokenized with the tokenizer's special
// tokens (the end-of-sequence token), cut to kFluxT5Tokens or filled up with
// kFluxT5PadId. The tokenizer's errors are returned as their message.
Result<std::vector<uint32_t>> flux_t5_ids(const tokenizer::Tokenizer& tokenizer, std::string_view prompt);

// The id of "<|endoftext|>" in the vocabulary, added tokens included;
// "Failed to tokenize CLIP end-of-text." when it has none.
Result<uint32_t> clip_end_of_text_id(const tokenizer::Tokenizer& tokenizer);

// Takes the first min(77, size) ids off the front of `ids`, fills them up to
// 77 with `end_of_text` and runs `model` on them: the plain final state (no
// projection) at the window's last taken position (0 for an empty window),
// (1, embed_dim).
Result<Tensor> clip_encode_window(std::vector<uint32_t>& ids, uint32_t end_of_text,
                                  const ClipTextModel& model);

// The files of the two text encoders, fetched when they are first needed,
// in this order: T5 weights, T5 configuration, T5 tokenizer, CLIP weights,
// CLIP tokenizer.
enum class FluxTextFile : uint8_t {
  kT5Weights,     // "t5xxl_fp16.safetensors"
  kT5Config,      // "config.json" of google/t5-v1_1-xxl
  kT5Tokenizer,   // "t5-v1_1-xxl.tokenizer.json"
  kClipWeights,   // "model.safetensors" of openai/clip-vit-large-patch14
  kClipTokenizer, // its "tokenizer.json"
};
// The local path of one of them; an error ends the encoding with it.
using FluxTextFileSource = std::function<Result<std::filesystem::path>(FluxTextFile)>;

struct FluxPromptEncodings {
  Tensor t5_pos, t5_neg;      // (1, 256, d_model) f32
  Tensor clip_pos, clip_neg;  // (1, embed_dim) f32
};

// Encodes both prepared prompts, T5 first, then CLIP, each model released
// before the next file is opened. `clip` is the CLIP configuration (the
// published ViT-L/14 text encoder unless a test runs a smaller one); its
// weights lie under "text_model". Errors of the files, the weights, the
// configuration, the tokenizers and the models end it with that error.
Result<FluxPromptEncodings> flux_encode_prompts(const FluxTextFileSource& files, std::string_view prompt,
                                                std::string_view negative_prompt,
                                                const ClipTextConfig& clip = clip_l_config());

}  // namespace qiro::models
