#include <cmath>
#include <fmt/format.h>

#include "qiro/base/try.h"
#include "qiro/core/console.h"
#include "qiro/core/models/stable_diffusion/generate.h"
#include "qiro/tensor/ops.h"
#include "qiro/tokenizer/tokenizer.h"

namespace qiro::models {
namespace {

Result<tokenizer::Tokenizer> load_tokenizer(const std::string& path) {
  auto t = tokenizer::Tokenizer::from_file(path);
  if (!t) return tensor::make_error(t.error().message);
  return std::move(*t);
}

Result<std::vector<uint32_t>> encode_text(const tokenizer::Tokenizer& t, const std::string& text) {
  auto ids = t.encode(text, true);
  if (!ids) return tensor::make_error(ids.error().message);
  return std::move(*ids);
}

Result<Tensor> padded_ids(std::vector<uint32_t> ids, uint32_t pad_id, uint64_t max) {
  ids.resize(max, pad_id);
  return tensor::from_vector<uint32_t>(std::span<const uint32_t>(ids), {1, static_cast<int64_t>(max)});
}

}  // namespace

Result<SdTextConditioning> sd_text_embeddings(const SdxlRunContext& context, const std::string& prompt,
                                              const std::string& negative_prompt, const SdPipelineConfig& config,
                                              bool use_f16, tensor::DType dtype, bool use_guidance, bool first,
                                              const std::optional<std::string>& reponame) {
  core::say(fmt::format("Running with prompt \"{}\".", prompt));
  QIRO_TRY(tokenizer_file,
           sd_model_files(context.source, first ? SdModelFile::kTokenizer : SdModelFile::kTokenizer2, std::nullopt,
                          SdVersion::kXl, reponame, use_f16, std::nullopt));
  QIRO_TRY(tok, load_tokenizer(tokenizer_file));
  // Both encoders pad with the first encoder's pad text and length.
  const std::string pad_text = config.clip.pad_with.value_or("<|endoftext|>");
  const auto vocab = tok.vocab(true);
  const auto pad = vocab.find(pad_text);
  if (pad == vocab.end()) return tensor::make_error(fmt::format("the pad token {} is not in the vocabulary", pad_text));
  const uint32_t pad_id = pad->second;
  core::say(fmt::format("pad_id {}", pad_id));
  QIRO_TRY(tokens, encode_text(tok, prompt));
  core::say(fmt::format("tokens  {}", tokens.size()));
  const uint64_t max = config.clip.max_position_embeddings;
  if (max == 0) return tensor::make_error("the text encoder's sequence length is 0");
  core::say(fmt::format("max length  {}", max));
  const auto chunks = static_cast<uint64_t>(std::ceil(static_cast<double>(tokens.size()) / static_cast<double>(max)));
  core::say(fmt::format("multiples {}", chunks));
  std::vector<std::vector<uint32_t>> token_sets;
  for (size_t start = 0; start < tokens.size(); start += max) {
    const size_t end = std::min<size_t>(tokens.size(), start + max);
    token_sets.emplace_back(tokens.begin() + static_cast<ptrdiff_t>(start), tokens.begin() + static_cast<ptrdiff_t>(end));
  }
  core::say(fmt::format("token_sets {} ", token_sets.size()));
  if (!first && !config.clip2) return tensor::make_error("the pipeline has no second text encoder");
  const ClipTextConfig& clip_config = first ? config.clip : *config.clip2;

  std::optional<Tensor> result;
  std::optional<Tensor> pooled;
  size_t rounds = 0;
  for (auto& set : token_sets) {
    QIRO_TRY(ids, padded_ids(std::move(set), pad_id, max));
    core::say("Building the Clip transformer.");
    QIRO_TRY(weights, sd_model_files(context.source, first ? SdModelFile::kClip : SdModelFile::kClip2, std::nullopt,
                                     SdVersion::kXl, reponame, false, std::nullopt));
    QIRO_TRY(encoder, context.models->text_encoder(clip_config, weights));
    core::say("calling text embedding model");
    QIRO_TRY(c, encoder->encode(ids));
    core::say("text embeddings model call " + c.hidden.debug_string());
    Tensor e;
    Tensor p;
    if (use_guidance) {
      QIRO_TRY(negative, encode_text(tok, negative_prompt));
      if (negative.size() > max) {
        return tensor::make_error(
            fmt::format("the negative prompt is too long, {} > max-tokens ({})", negative.size(), max));
      }
      QIRO_TRY(negative_ids, padded_ids(std::move(negative), pad_id, max));
      QIRO_TRY(u, encoder->encode(negative_ids));
      const Tensor k = tensor::full(u.hidden.shape(), static_cast<double>(static_cast<float>(chunks)), u.hidden.dtype());
      QIRO_TRY(u_scaled, tensor::div(u.hidden, k));
      QIRO_TRY(both, tensor::cat({u_scaled, c.hidden}, 0));
      QIRO_TRY(typed, tensor::to_dtype(both, dtype));
      e = typed;
      QIRO_TRY(pooled_both, tensor::cat({u.pooled, c.pooled}, 0));
      p = pooled_both;
    } else {
      QIRO_TRY(typed, tensor::to_dtype(c.hidden, dtype));
      e = typed;
      p = c.pooled;
    }
    if (result) {
      QIRO_TRY(joined, tensor::cat({*result, e}, 1));
      result = joined;
    } else {
      result = e;
      QIRO_TRY(pooled_typed, tensor::to_dtype(p, dtype));
      pooled = pooled_typed;
    }
    ++rounds;
  }
  core::say(fmt::format("we went {} rounds", rounds));
  if (!result) return tensor::make_error("no embeddings");
  return SdTextConditioning{.context = *result, .pooled = *pooled};
}

}  // namespace qiro::models
