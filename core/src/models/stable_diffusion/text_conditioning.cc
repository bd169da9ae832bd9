/*
 * Turns prompts into the text inputs of the SDXL UNet. sd_text_embeddings runs once per encoder:
 * it tokenizes the prompt, splits the ids into chunks of the encoder's length, encodes them and
 * joins the states along the sequence, with the negative prompt as the first half of the batch
 * under guidance. sd_unet_conditioning then joins the encoders' results side by side and, for a
 * UNet that wants them, adds the pooled text and the size numbers.
 */
#include <cmath>
#include <fmt/format.h>

#include "qiro/base/try.h"
#include "qiro/core/console.h"
#include "qiro/core/models/stable_diffusion/sdxl_models.h"
#include "qiro/tensor/ops.h"
#include "qiro/tokenizer/tokenizer.h"

namespace qiro::models {
namespace {

Result<tokenizer::Tokenizer> load_tokenizer(const std::string& path) {
  auto t = tokenizer::Tokenizer::from_file(path);
  // The tokenizer has its own error type; rewrapping its message lets QIRO_TRY pass it on like a
  // tensor error.
  if (!t) return tensor::make_error(t.error().message);
  return std::move(*t);
}

Result<std::vector<uint32_t>> encode_text(const tokenizer::Tokenizer& t, const std::string& text) {
  auto ids = t.encode(text, true);
  if (!ids) return tensor::make_error(ids.error().message);
  return std::move(*ids);
}

Result<Tensor> padded_ids(std::vector<uint32_t> ids, uint32_t pad_id, uint64_t max) {
  // resize pads a short row and would silently cut a long one, so callers must stay within max:
  // the prompt comes in chunks and the negative prompt is length-checked. With a max of 77, 10 ids
  // get 67 pads.
  ids.resize(max, pad_id);
  return tensor::from_vector<uint32_t>(std::span<const uint32_t>(ids), {1, static_cast<int64_t>(max)});
}

}  // namespace

Result<SdTextConditioning> sd_text_embeddings(const SdModelSource& source, SdxlModels& models,
                                              const std::string& prompt, const std::string& negative_prompt,
                                              const SdPipelineConfig& config, bool use_f16, tensor::DType dtype,
                                              bool use_guidance, bool first, const std::optional<std::string>& reponame) {
  core::say(fmt::format("Running with prompt \"{}\".", prompt));
  QIRO_TRY(tokenizer_file,
           sd_model_files(source, first ? SdModelFile::kTokenizer : SdModelFile::kTokenizer2, std::nullopt,
                          SdVersion::kXl, reponame, use_f16, std::nullopt));
  QIRO_TRY(tok, load_tokenizer(tokenizer_file));
  // Both encoders pad with the first encoder's pad text and length.
  const std::string pad_text = config.clip.pad_with.value_or("<|endoftext|>");
  // The pad text is shared, but its id is looked up in the tokenizer just loaded, since the two
  // vocabularies may number it differently.
  const auto vocab = tok.vocab(true);
  const auto pad = vocab.find(pad_text);
  if (pad == vocab.end()) return tensor::make_error(fmt::format("the pad token {} is not in the vocabulary", pad_text));
  const uint32_t pad_id = pad->second;
  core::say(fmt::format("pad_id {}", pad_id));
  QIRO_TRY(tokens, encode_text(tok, prompt));
  core::say(fmt::format("tokens  {}", tokens.size()));
  const uint64_t max = config.clip.max_position_embeddings;
  // A length of 0 would divide by zero in the chunk count and leave the loop below stuck at start
  // = 0.
  if (max == 0) return tensor::make_error("the text encoder's sequence length is 0");
  core::say(fmt::format("max length  {}", max));
  const auto chunks = static_cast<uint64_t>(std::ceil(static_cast<double>(tokens.size()) / static_cast<double>(max)));
  core::say(fmt::format("multiples {}", chunks));
  std::vector<std::vector<uint32_t>> token_sets;
  // Plain slices of the id list: with a max of 77, 100 ids give chunks of 77 and 23, and the
  // second is padded later. No start or end marker is added at the cut.
  for (size_t start = 0; start < tokens.size(); start += max) {
    const size_t end = std::min<size_t>(tokens.size(), start + max);
    token_sets.emplace_back(tokens.begin() + static_cast<ptrdiff_t>(start), tokens.begin() + static_cast<ptrdiff_t>(end));
  }
  core::say(fmt::format("token_sets {} ", token_sets.size()));
  if (!first && !config.clip2) return tensor::make_error("the pipeline has no second text encoder");
  const ClipTextConfig& clip_config = first ? config.clip : *config.clip2;

  // Both the final and the penultimate states are kept: which of them the
  // UNet takes is known only once its file is open.
  std::optional<Tensor> result;
  std::optional<Tensor> penultimate;
  std::optional<Tensor> pooled;
  size_t rounds = 0;
  for (auto& set : token_sets) {
    QIRO_TRY(ids, padded_ids(std::move(set), pad_id, max));
    core::say("Building the Clip transformer.");
    // Encoder weights are requested with the half-precision flag off, whatever use_f16 says; the
    // states are converted to dtype after encoding.
    QIRO_TRY(weights, sd_model_files(source, first ? SdModelFile::kClip : SdModelFile::kClip2, std::nullopt,
                                     SdVersion::kXl, reponame, false, std::nullopt));
    QIRO_TRY(encoder, models.text_encoder(clip_config, weights));
    core::say("calling text embedding model");
    QIRO_TRY(c, encoder->encode(ids));
    core::say("text embeddings model call " + c.hidden.debug_string());
    SdTextEncoding e = c;
    if (use_guidance) {
      QIRO_TRY(negative, encode_text(tok, negative_prompt));
      // Unlike the prompt, the negative prompt is not split. It must fit one row, which is encoded
      // again beside each chunk so that both halves have the same sequence length.
      if (negative.size() > max) {
        return tensor::make_error(
            fmt::format("the negative prompt is too long, {} > max-tokens ({})", negative.size(), max));
      }
      QIRO_TRY(negative_ids, padded_ids(std::move(negative), pad_id, max));
      QIRO_TRY(u, encoder->encode(negative_ids));
      const double k = static_cast<double>(static_cast<float>(chunks));
      // Unconditional first; its states divided by the chunk count.
      auto guided = [&](const Tensor& uncond, const Tensor& cond) -> Result<Tensor> {
        QIRO_TRY(scaled, tensor::div(uncond, tensor::full(uncond.shape(), k, uncond.dtype())));
        return tensor::cat({scaled, cond}, 0);
      };
      QIRO_TRY(hidden, guided(u.hidden, c.hidden));
      QIRO_TRY(penult, guided(u.penultimate, c.penultimate));
      // The pooled vectors are joined without the division by the chunk count, in the same order
      // as the states: unconditional first.
      QIRO_TRY(pooled_both, tensor::cat({u.pooled, c.pooled}, 0));
      e = SdTextEncoding{std::move(hidden), std::move(penult), std::move(pooled_both)};
    }
    QIRO_TRY(hidden_typed, tensor::to_dtype(e.hidden, dtype));
    QIRO_TRY(penult_typed, tensor::to_dtype(e.penultimate, dtype));
    if (result) {
      // Axis 1 is the sequence: two chunks of 77 make 154 positions, while the batch stays the
      // same.
      QIRO_TRY(joined, tensor::cat({*result, hidden_typed}, 1));
      QIRO_TRY(joined_penult, tensor::cat({*penultimate, penult_typed}, 1));
      result = joined;
      penultimate = joined_penult;
    } else {
      result = hidden_typed;
      penultimate = penult_typed;
      // The pooled text comes from the first chunk; that of later chunks is not used.
      QIRO_TRY(pooled_typed, tensor::to_dtype(e.pooled, dtype));
      pooled = pooled_typed;
    }
    ++rounds;
  }
  core::say(fmt::format("we went {} rounds", rounds));
  // Reached when the prompt gave no ids at all and the loop never ran. Otherwise penultimate and
  // pooled were set together with result, so they can be read below.
  if (!result) return tensor::make_error("no embeddings");
  return SdTextConditioning{.context = *result, .penultimate = *penultimate, .pooled = *pooled};
}

Result<SdUnetConditioning> sd_unet_conditioning(std::span<const SdTextConditioning> encoders, bool added,
                                                uint64_t height, uint64_t width) {
  if (encoders.empty()) return tensor::make_error("no text conditioning");
  std::vector<Tensor> states;
  for (const auto& e : encoders) states.push_back(added ? e.penultimate : e.context);
  // Joined along the feature axis, so encoders of 768 and 1280 columns would give 2048. Batch and
  // sequence length must agree between the encoders.
  QIRO_TRY(context, tensor::cat(states, -1));
  if (!added) return SdUnetConditioning{.context = std::move(context), .added = std::nullopt};
  // Original size, crop corner, target size: the render is neither
  // resized nor cropped.
  const int64_t g = context.dim(0);
  const double h = static_cast<double>(height), w = static_cast<double>(width);
  std::vector<double> ids;
  // One row of six per batch entry: under guidance g is 2, and a 1024 by 1024 render gives 1024,
  // 1024, 0, 0, 1024, 1024 twice.
  for (int64_t b = 0; b < g; ++b) ids.insert(ids.end(), {h, w, 0.0, 0.0, h, w});
  QIRO_TRY(time_ids, tensor::from_vector<double>(std::span<const double>(ids), {g, 6}));
  QIRO_TRY(typed, tensor::to_dtype(time_ids, context.dtype()));
  // The pooled text is taken from the last encoder alone, so the order of the encoders matters
  // here too.
  return SdUnetConditioning{.context = std::move(context),
                            .added = UnetAddedConditions{.text_embeds = encoders.back().pooled, .time_ids = typed}};
}

}  // namespace qiro::models
