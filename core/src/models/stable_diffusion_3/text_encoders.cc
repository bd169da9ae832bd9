/*
 * Turns a prompt into the two tensors that condition the transformer: a sequence of token states
 * and one pooled vector. Two CLIP encoders run over the prompt in fixed-length chunks and a T5
 * encoder runs over it once; their outputs are then joined, with the CLIP states widened to T5's
 * width. The chunk count comes from an estimate shared by the positive and the negative prompt,
 * not from the tokenizers, so that both prompts yield tensors of equal shape. The encoders are
 * built once from files and then reused for both prompts.
 */
#include "qiro/core/models/stable_diffusion_3/text_encoders.h"

#include <array>
#include <cmath>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "qiro/base/try.h"
#include "qiro/core/console.h"
#include "qiro/tensor/ops.h"

namespace qiro::models::sd3 {
namespace {

using tensor::DType;

// Rewraps the tokenizer's error as a tensor error, so that callers can use the same try macro for
// tokenizing and tensor work. `encode` does the same.
Result<tokenizer::Tokenizer> load_tokenizer(const std::filesystem::path& path) {
  auto t = tokenizer::Tokenizer::from_file(path);
  if (!t) return tensor::make_error(t.error().message);
  return std::move(*t);
}

Result<std::vector<uint32_t>> encode(const tokenizer::Tokenizer& t, const std::string& text) {
  auto ids = t.encode(text, true);
  if (!ids) return tensor::make_error(ids.error().message);
  return std::move(*ids);
}

std::string id_list(const std::vector<uint32_t>& ids) {
  return fmt::format("[{}]", fmt::join(ids, ", "));
}

Result<WeightBuilder> open_file(const std::filesystem::path& path, DType dtype) {
  const std::array<std::filesystem::path, 1> paths{path};
  return WeightBuilder::from_safetensors(paths, dtype);
}

// Reads in binary mode, so the bytes arrive unchanged. Failing to open the file is the one failure
// reported here.
Result<std::string> read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return tensor::make_error("Unable to read " + path.string());
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace

ClipTextConfig sd3_clip_l_config() {
  ClipTextConfig c = clip_l_config();
  // Replaces whatever padding the shared CLIP config names. The text is looked up in the
  // tokenizer's vocabulary later, so it must be a complete entry there.
  c.pad_with = "!";
  return c;
}

ClipTextConfig sd3_clip_g_config() {
  ClipTextConfig c = clip_g_config();
  c.pad_with = "!";
  return c;
}

Result<ClipTextEncoder> clip_text_encoder_new(const WeightBuilder& vs, const ClipTextConfig& config,
                                              const std::filesystem::path& tokenizer_file) {
  QIRO_TRY(model, ClipTextModel::build(vs, config));
  QIRO_TRY(tok, load_tokenizer(tokenizer_file));
  // The config is kept beside the model because `clip_text_embedding` reads the padding text from
  // it on each call.
  return ClipTextEncoder{std::move(model), std::move(tok), config};
}

// Returns the states of all chunks joined along the token axis, and a pooled vector without a
// batch axis. Both CLIP encoders are run through it, so projecting the pooled vector is left to
// the caller that needs it.
Result<std::pair<Tensor, Tensor>> clip_text_embedding(const ClipTextEncoder& e, const std::string& prompt,
                                                      uint64_t count) {
  const auto vocab = e.tokenizer.vocab(true);
  const auto pad = vocab.find(e.config.pad_with.value_or("!"));
  if (pad == vocab.end()) return tensor::make_error("Failed to tokenize CLIP padding.");
  QIRO_TRY(ids, encode(e.tokenizer, prompt));
  core::say(fmt::format("tokens  {}", ids.size()));
  core::say(fmt::format("max length  {}", kClipChunkLength));
  // Rounds up: a count one above the chunk length gives two chunks. `count` is an estimate, so
  // tokens beyond the last chunk are dropped and surplus chunks hold nothing but padding. A count
  // of 0 gives no chunks and ends in the error below.
  const auto chunks =
      static_cast<uint64_t>(std::ceil(static_cast<double>(count) / static_cast<double>(kClipChunkLength)));
  core::say(fmt::format("multiples {}", chunks));
  core::say(fmt::format("token_sets {} ", chunks));
  std::optional<Tensor> states, pooled;
  size_t taken = 0;
  uint64_t rounds = 0;
  for (uint64_t j = 0; j < chunks; ++j) {
    core::say(fmt::format("round {}", j));
    // `taken` never passes the number of ids, so the subtraction cannot wrap; once the ids run out
    // the length is 0.
    const size_t length = std::min<size_t>(kClipChunkLength, ids.size() - taken);
    std::vector<uint32_t> chunk(ids.begin() + static_cast<ptrdiff_t>(taken),
                                ids.begin() + static_cast<ptrdiff_t>(taken + length));
    taken += length;
    // Must be computed before the padding is added: it is the index of the last real token, where
    // the pooled state is read. An empty chunk uses 0, and its pooled result is ignored.
    const size_t end = length ? length - 1 : 0;
    core::say(fmt::format("eos_position {}", end));
    chunk.resize(kClipChunkLength, pad->second);
    core::say(fmt::format("padded tokens {} ", id_list(chunk)));
    QIRO_TRY(tokens, tensor::from_vector<uint32_t>(std::span<const uint32_t>(chunk),
                                                   {1, static_cast<int64_t>(kClipChunkLength)}));
    // The pooled state is the plain final state at the end position: the
    // bigG projection is applied by the caller.
    QIRO_TRY(out, e.model.forward_output(tokens, ClipOutputOptions{.layers_from_end = 2,
                                                                   .pooled_position = end,
                                                                   .project_pooled = false}));
    core::say(fmt::format("got text embedding {} and penultimate {}", out.hidden.debug_string(),
                          out.layer_hidden->debug_string()));
    // The pooled vector comes from the last chunk that has real tokens. If the ids fit in one
    // chunk but the count asks for two, the second adds states but leaves the pooled vector alone.
    if (length > 0) {
      QIRO_TRY(at, tensor::select(out.pooled, 0, 0));
      pooled = tensor::contiguous(at);
      core::say(fmt::format("got text embeddings pooled {} ", pooled->debug_string()));
    }
    if (states) {
      // Axis 1 is the token axis, so two chunks give a sequence twice the chunk length.
      QIRO_TRY(joined, tensor::cat({*states, *out.layer_hidden}, 1));
      states = std::move(joined);
    } else {
      states = *out.layer_hidden;
    }
    ++rounds;
  }
  core::say(fmt::format("we went {} rounds", rounds));
  if (!states || !pooled) return tensor::make_error("no embeddings");
  return std::pair{std::move(*states), std::move(*pooled)};
}

Result<Tensor> t5_text_embedding(const T5TextEncoder& e, const std::string& prompt) {
  QIRO_TRY(ids, encode(e.tokenizer, prompt));
  // One call does both jobs: a long prompt is cut to the fixed length and a short one is filled
  // with id 0. The length does not depend on `count`.
  ids.resize(e.tokens, 0);
  QIRO_TRY(tokens, tensor::from_vector<uint32_t>(std::span<const uint32_t>(ids), {1, static_cast<int64_t>(e.tokens)}));
  QIRO_TRY(states, e.model.forward(tokens));
  return tensor::to_dtype(states, DType::kF32);
}

Result<TripleTextEncoder> triple_text_encoder_from_files(const TripleTextFiles& files,
                                                         const TripleTextConfigs& configs) {
  // The CLIP encoders are small: their weights are widened once at load.
  QIRO_TRY(g_vs, open_file(files.clip_g, DType::kF32));
  QIRO_TRY(l_vs, open_file(files.clip_l, DType::kF32));
  QIRO_TRY(clip_l, clip_text_encoder_new(l_vs, configs.clip_l, files.clip_l_tokenizer));
  const auto g_width = static_cast<int64_t>(configs.clip_g.embed_dim);
  // The projection is stored in the CLIP G file but kept outside that encoder, because it is
  // applied to the pooled vector alone. Its input and output are equally wide.
  QIRO_TRY(projection, load_linear(g_vs.pp("text_projection"), g_width, g_width, false));
  QIRO_TRY(clip_g, clip_text_encoder_new(g_vs, configs.clip_g, files.clip_g_tokenizer));
  // The T5 layout is read from its JSON file, while the number of tokens it is run with comes from
  // the caller's configs.
  QIRO_TRY(config_text, read_text(files.t5_config));
  QIRO_TRY(t5_config, t5_config_from_json(config_text));
  QIRO_TRY(t5_model, build_t5_encoder(t5_config, files.t5));
  QIRO_TRY(t5_tok, load_tokenizer(files.t5_tokenizer));
  return TripleTextEncoder{std::move(clip_l), std::move(clip_g),
                           T5TextEncoder{std::move(t5_model), std::move(t5_tok), configs.t5_tokens},
                           std::move(projection)};
}

Result<std::pair<Tensor, Tensor>> triple_text_embedding(const TripleTextEncoder& e, const std::string& prompt,
                                                        uint64_t count) {
  // Both CLIP encoders get the same count, so their states have equal token lengths and can be
  // joined side by side on the last axis.
  QIRO_TRY(l, clip_text_embedding(e.clip_l, prompt, count));
  core::say("");
  core::say("#####");
  core::say("clip_l_embeddings " + l.first.debug_string());
  core::say("clip_l_embeddings_pooled " + l.second.debug_string());
  QIRO_TRY(g, clip_text_embedding(e.clip_g, prompt, count));
  core::say("");
  core::say("##### Done clip_g_embeddings " + g.first.debug_string());
  core::say("clip_g_embeddings_pooled " + g.second.debug_string());
  // The pooled vector has no batch axis, and the projection and the join below work on rows, so it
  // is added back here.
  QIRO_TRY(g_row, tensor::unsqueeze(g.second, 0));
  QIRO_TRY(projected, e.projection.forward(g_row));
  core::say("clip_g_embeddings pooled " + projected.debug_string());
  QIRO_TRY(l_row, tensor::unsqueeze(l.second, 0));
  // With the usual widths of 768 for CLIP L and 1280 for CLIP G, `y` is 2048 wide.
  QIRO_TRY(y32, tensor::cat({l_row, projected}, 1));
  core::say("y " + y32.debug_string() + " ");
  QIRO_TRY(clip, tensor::cat({l.first, g.first}, -1));
  QIRO_TRY(t5, t5_text_embedding(e.t5, prompt));
  const int64_t width = t5.dim(2);
  // Guards the padding below, whose amount would otherwise be negative. With the usual sizes, 2048
  // of CLIP are padded by 2048 to reach T5's 4096.
  if (clip.dim(2) > width) {
    return tensor::make_error(fmt::format("The CLIP states are {} wide, wider than T5's {}", clip.dim(2), width));
  }
  QIRO_TRY(padded, tensor::pad(clip, 2, 0, width - clip.dim(2)));
  core::say("padded clip embeddings concat " + padded.debug_string() + " ");
  // The values are reduced to 16 bits, the type of the transformer's weights, only after the CLIP
  // joins and the projection have run at 32 bits.
  QIRO_TRY(t5_half, tensor::to_dtype(t5, DType::kF16));
  core::say("t5 embeddings done " + t5_half.debug_string());
  QIRO_TRY(clip_half, tensor::to_dtype(padded, DType::kF16));
  // Joined along the token axis with the CLIP tokens first, which is why the widths had to be made
  // equal.
  QIRO_TRY(context, tensor::cat({clip_half, t5_half}, 1));
  QIRO_TRY(y, tensor::to_dtype(y32, DType::kF16));
  return std::pair{std::move(context), std::move(y)};
}

// Estimates one token per four bytes of the longer prompt without running a tokenizer: 400 and 40
// bytes give 100. The floor of 1 makes sure that two empty prompts still get one chunk. Sizes are
// in bytes, so text outside ASCII counts for more than its characters.
uint64_t sd3_token_count(const std::string& pos, const std::string& neg) {
  return std::max<uint64_t>({1, pos.size() / 4, neg.size() / 4});
}

}  // namespace qiro::models::sd3
