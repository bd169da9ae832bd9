/*
 * Turns a prompt and a negative prompt into T5 and CLIP encodings. flux_encode_prompts runs the T5
 * stage for both texts, releases that encoder, and then does the same with CLIP. Each stage gets
 * its paths through the FluxTextFileSource callback, and the first failure ends the whole call.
 * Token lists are brought to a fixed length before they reach a model. flux_prepare_prompt is not
 * part of that path: a caller who wants the byte limit and the trimming applies it first.
 */
#include "qiro/core/models/flux/prompt_encoding.h"

#include <optional>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "qiro/base/try.h"
#include "qiro/core/console.h"
#include "qiro/core/models/common/weight_index.h"
#include "qiro/tensor/ops.h"

namespace qiro::models {
namespace {

// A configuration file is a few kilobytes; anything far larger is not one.
constexpr uintmax_t kMaxConfigBytes = uintmax_t(1) << 20;

// UTF-8 continuation bytes have the form 10xxxxxx, so the two top bits decide: 0xA9 is one, while
// 0xC3, which starts a character, is not.
bool continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

std::string ids_text(std::span<const uint32_t> ids) { return fmt::format("[{}]", fmt::join(ids, ", ")); }

// Rewraps the tokenizer's own error as a tensor error, so that callers can use QIRO_TRY; encode
// does the same.
Result<tokenizer::Tokenizer> load_tokenizer(const std::filesystem::path& path) {
  auto t = tokenizer::Tokenizer::from_file(path);
  if (!t) return tensor::make_error(t.error().message);
  return std::move(*t);
}

Result<std::vector<uint32_t>> encode(const tokenizer::Tokenizer& t, std::string_view text) {
  auto ids = t.encode(text, true);
  if (!ids) return tensor::make_error(ids.error().message);
  return std::move(*ids);
}

// Shapes the ids as a batch of one, so 77 ids become {1, 77}.
Result<Tensor> id_row(std::span<const uint32_t> ids) {
  return tensor::from_vector<uint32_t>(ids, {1, static_cast<int64_t>(ids.size())});
}

struct T5Result {
  Tensor pos, neg;
};

// Both prompts go through one encoder, so its weights are loaded once. The tokenizer is requested
// only after the encoder has been built, so a failure there comes after the expensive step.
Result<T5Result> encode_t5(const FluxTextFileSource& files, std::string_view prompt,
                           std::string_view negative_prompt) {
  QIRO_TRY(weights, files(FluxTextFile::kT5Weights));
  QIRO_TRY(config_path, files(FluxTextFile::kT5Config));
  QIRO_TRY(config_text, read_small_text_file(config_path, kMaxConfigBytes));
  QIRO_TRY(config, t5_config_from_json(config_text));
  const std::filesystem::path weight_files[] = {weights};
  QIRO_TRY(encoder, build_t5_encoder(config, weight_files));
  QIRO_TRY(tokenizer_path, files(FluxTextFile::kT5Tokenizer));
  QIRO_TRY(tok, load_tokenizer(tokenizer_path));
  QIRO_TRY(pos_ids, flux_t5_ids(tok, prompt));
  QIRO_TRY(pos_row, id_row(pos_ids));
  core::say(fmt::format("input_token_ids: {}", pos_row.debug_string()));
  QIRO_TRY(pos, encoder.forward(pos_row));
  core::say(fmt::format("pos: {}", pos.debug_string()));
  QIRO_TRY(neg_ids, flux_t5_ids(tok, negative_prompt));
  QIRO_TRY(neg_row, id_row(neg_ids));
  core::say(fmt::format("uncond input {}", neg_row.debug_string()));
  QIRO_TRY(neg, encoder.forward(neg_row));
  core::say(fmt::format("neg: {}", neg.debug_string()));
  return T5Result{std::move(pos), std::move(neg)};
}

}  // namespace

// Returns a view into text, which must outlive the result. The bytes 61 C3 A9 with a limit of 2
// give just 61: byte 2 is a continuation, so the cut moves back to 1, where the character starts.
std::string_view utf8_prefix(std::string_view text, size_t max_bytes) {
  if (text.size() <= max_bytes) return text;
  // Back off to the first byte of the character that byte max_bytes is in;
  // a UTF-8 character has at most three continuation bytes.
  size_t cut = max_bytes;
  // text[cut] is in range, because the early return has dealt with texts no longer than max_bytes.
  for (int back = 0; back < 3 && cut > 0 && continuation(text[cut]); ++back) --cut;
  // Still being on a continuation byte means the text is not valid UTF-8 here, so the plain byte
  // limit is used.
  if (continuation(text[cut])) cut = max_bytes;
  return text.substr(0, cut);
}

// Trims even when nothing was cut, removing at most one space and then one comma. The order shows
// in the result: "cat, " becomes "cat", but "cat ," keeps its space.
std::string flux_prepare_prompt(std::string_view text, bool negative) {
  core::say(fmt::format("{} length before {}", negative ? "uncond_prompt" : "propmt", text.size()));
  std::string out(utf8_prefix(text, kFluxPromptBytes));
  core::say(fmt::format("{}\n {}", out.size(), out));
  if (!out.empty() && out.back() == ' ') out.pop_back();
  if (!out.empty() && out.back() == ',') out.pop_back();
  return out;
}

Result<std::vector<uint32_t>> flux_t5_ids(const tokenizer::Tokenizer& tokenizer, std::string_view prompt) {
  QIRO_TRY(ids, encode(tokenizer, prompt));
  // Pads a short list and also cuts a long one, which then loses its last ids, whatever they mark.
  ids.resize(kFluxT5Tokens, kFluxT5PadId);
  return ids;
}

Result<uint32_t> clip_end_of_text_id(const tokenizer::Tokenizer& tokenizer) {
  const auto id = tokenizer.token_to_id("<|endoftext|>");
  if (!id) return tensor::make_error("Failed to tokenize CLIP end-of-text.");
  return *id;
}

// Consumes the ids it encodes: up to kFluxClipTokens are erased from the front of the caller's
// list, and the remainder stays there. flux_encode_prompts calls it once per prompt, so only the
// first window contributes.
Result<Tensor> clip_encode_window(std::vector<uint32_t>& ids, uint32_t end_of_text, const ClipTextModel& model) {
  const size_t take = std::min(kFluxClipTokens, ids.size());
  std::vector<uint32_t> window(ids.begin(), ids.begin() + static_cast<ptrdiff_t>(take));
  ids.erase(ids.begin(), ids.begin() + static_cast<ptrdiff_t>(take));
  core::say(fmt::format("w_tokens {}", ids_text(window)));
  // Taken before padding, since the padding repeats the end-of-text id and would hide where the
  // prompt stopped. Seven ids give position 6; an empty list gives 0, as take - 1 would wrap
  // around.
  const uint64_t end_position = take == 0 ? 0 : take - 1;
  core::say(fmt::format("eos_position {}", end_position));
  window.resize(kFluxClipTokens, end_of_text);
  core::say(fmt::format("padded tokens {}", ids_text(window)));
  QIRO_TRY(row, id_row(window));
  core::say(fmt::format("clip input token ids {}", row.debug_string()));
  QIRO_TRY(out, model.forward_output(row, ClipOutputOptions{.pooled_position = end_position, .project_pooled = false}));
  QIRO_TRY(pooled, tensor::to_dtype(out.pooled, DType::kF32));
  core::say(fmt::format("text embedding {}", pooled.debug_string()));
  return pooled;
}

Result<FluxPromptEncodings> flux_encode_prompts(const FluxTextFileSource& files, std::string_view prompt,
                                                std::string_view negative_prompt, const ClipTextConfig& clip) {
  FluxPromptEncodings out;
  {
    // The T5 encoder and its tokenizer go out of scope here, before the
    // CLIP weights are opened.
    QIRO_TRY(t5, encode_t5(files, prompt, negative_prompt));
    out.t5_pos = std::move(t5.pos);
    out.t5_neg = std::move(t5.neg);
  }
  core::say(fmt::format("T5 {}", out.t5_pos.debug_string()));
  {
    // One CLIP model and one tokenizer serve both prompts, and both are released at the end of
    // this scope.
    QIRO_TRY(weights, files(FluxTextFile::kClipWeights));
    QIRO_TRY(model, build_clip_text_model(clip, weights, tensor::cpu_device(), DType::kF32));
    QIRO_TRY(tokenizer_path, files(FluxTextFile::kClipTokenizer));
    QIRO_TRY(tok, load_tokenizer(tokenizer_path));
    QIRO_TRY(end_of_text, clip_end_of_text_id(tok));
    QIRO_TRY(tokens, encode(tok, prompt));
    core::say(fmt::format("tokens {} {}", tokens.size(), ids_text(tokens)));
    QIRO_TRY(tokens_uncond, encode(tok, negative_prompt));
    core::say(fmt::format("tokens_uncond {} {}", tokens_uncond.size(), ids_text(tokens_uncond)));
    QIRO_TRY(pos, clip_encode_window(tokens, end_of_text, model));
    QIRO_TRY(neg, clip_encode_window(tokens_uncond, end_of_text, model));
    out.clip_pos = std::move(pos);
    out.clip_neg = std::move(neg);
  }
  core::say(fmt::format("CLIP {}", out.clip_pos.debug_string()));
  return out;
}

}  // namespace qiro::models
