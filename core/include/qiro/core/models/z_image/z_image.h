#pragma once
// What the Z-Image render is made of besides its networks: the model
// variants and their repositories, the weight files, the prompt's
// preparation and chat template, the flow-matching Euler schedule with its
// shift, and the text encoder the render is handed (the chat library's
// Qwen3 decoder, which this library does not link).

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "qiro/core/models/autoencoders/flux_autoencoder.h"
#include "qiro/core/models/common/hub_files.h"
#include "qiro/tensor/tensor.h"

namespace qiro::models {

using tensor::Result;
using tensor::Tensor;

// The repository of the tokenizer, the text encoder and the autoencoder,
// and of the Turbo transformer.
inline constexpr std::string_view kZImageBaseRepository = "Tongyi-MAI/Z-Image-Turbo";
// The community conversions of the transformer: the repositories the model
// catalogue offers (its default model is the BF16 one).
inline constexpr std::string_view kZImageBf16Repository = "drbaph/Z-Image-Turbo-BF16";
inline constexpr std::string_view kZImage8BitRepository = "Disty0/Z-Image-Turbo-8bit";

enum class ZImageVariant { kTurbo, kTurboBf16, kTurbo8 };

// "Turbo", "TurboBf16", "Turbo8".
std::string_view z_image_variant_name(ZImageVariant v);
// By the whole reponame, exactly: absent is TurboBf16, the two community
// ids their variants, anything else Turbo.
ZImageVariant z_image_variant(const std::optional<std::string>& reponame);
// The repository the variant's transformer comes from.
std::string_view z_image_transformer_repository(ZImageVariant v);
// The repository id the metadata record names: the given one, or the BF16
// community repository's when absent.
std::string z_image_metadata_repository(const std::optional<std::string>& reponame);

// The weight files.
inline constexpr std::string_view kZImageTokenizerFile = "tokenizer/tokenizer.json";
inline constexpr std::string_view kZImageTextEncoderConfigFile = "text_encoder/config.json";
inline constexpr std::string_view kZImageTransformerConfigFile = "transformer/config.json";
inline constexpr std::string_view kZImageTransformerIndexFile =
    "transformer/diffusion_pytorch_model.safetensors.index.json";
inline constexpr std::string_view kZImageVaeConfigFile = "vae/config.json";
inline constexpr std::string_view kZImageVaeFile = "vae/diffusion_pytorch_model.safetensors";

// "text_encoder/model-0000i-of-00003.safetensors" for i = 1, 2, 3.
std::vector<std::string> z_image_text_encoder_shard_names();
// "transformer/diffusion_pytorch_model-0000i-of-00002.safetensors" for
// i = 1, 2: the two-shard form, used when the repository has no index.
std::vector<std::string> z_image_transformer_fallback_shard_names();
// The shard files an index file's "weight_map" names, each once, in the
// order of their names, under "transformer/"; errors as weight_index_shards
// (weight_index.h), after the index file's name.
Result<std::vector<std::string>> z_image_transformer_shards_from_index(std::string_view index_json);

// The local paths of `names` of `repo`, in order, skipping (and dropping
// the error of) each that cannot be fetched. Each name is printed in its
// quoted form first when `announce` is set.
std::vector<std::filesystem::path> z_image_fetch_shards(const HubFileSource& source, std::string_view repo,
                                                        std::span<const std::string> names, bool announce);

// The autoencoder's configuration from "vae/config.json" (the diffusers
// keys "in_channels", "out_channels", "latent_channels",
// "block_out_channels", "layers_per_block", "norm_num_groups",
// "scaling_factor", "shift_factor"; absent keys keep Z-Image's values),
// under the diffusers names of the network. Level widths must be
// multiples of the first, and the groups 32 (the network's only count).
flux::FluxAutoencoderConfig z_image_autoencoder_defaults();
Result<flux::FluxAutoencoderConfig> z_image_autoencoder_config_from_json(std::string_view text);

// The prompt as the render uses it: cut to at most 2048 bytes at a
// character boundary, then one trailing blank removed, then one trailing
// comma.
inline constexpr size_t kZImagePromptBytes = 2048;
std::string z_image_prepare_prompt(std::string_view prompt);
// The chat template around a prepared prompt.
std::string z_image_chat_prompt(std::string_view prompt);

// The flow-matching Euler schedule of `steps` steps with shift s:
// timesteps T_i = 1000 · ((1 − i/steps) · 1 + (i/steps) · σmin) for
// i < steps, with σmin = shift(1/1000) and shift(x) = s·x / (1 + (s − 1)·x);
// sigmas shift(T_i / 1000) and then 0. The model time of step i is
// (1000 − T_i) / 1000.
struct ZImageSchedule {
  std::vector<double> timesteps;
  std::vector<double> sigmas;
  double model_time(size_t i) const { return (1000.0 - timesteps[i]) / 1000.0; }
};
ZImageSchedule z_image_schedule(uint64_t steps, double shift);

// The step an image-to-image render starts at: steps − 1 − k with k the
// product strength · steps rounded toward zero; a negative product counts
// as 0 and a k of steps or more starts at step 0 (strength 1 runs every
// step). The caller has checked 0 ≤ strength ≤ 1 and steps ≥ 1.
uint64_t z_image_start_step(uint64_t steps, double strength);

// The sides a render takes: multiples of 16 (z_image_dimension_error) from
// kZImageMinSide to kZImageMaxSide. The upper bound is memory: the widest
// layers of the autoencoder's decode hold kZImageDecodeLayerChannels 4-byte
// values a pixel, 16 GiB a layer at 4096 x 4096.
inline constexpr uint64_t kZImageMinSide = 16;
inline constexpr uint64_t kZImageMaxSide = 4096;
inline constexpr uint64_t kZImageDecodeLayerChannels = 256;
inline constexpr uint64_t z_image_decode_layer_bytes(uint64_t width, uint64_t height) {
  return kZImageDecodeLayerChannels * width * height * 4;
}

// The dimension error, or nothing when both sides are multiples of 16.
std::optional<std::string> z_image_dimension_error(uint64_t width, uint64_t height);

// The language model whose second-to-last hidden states are the caption
// features. Used by one render at a time.
class ZImageTextEncoder {
 public:
  virtual ~ZImageTextEncoder() = default;
  // ids (n ≥ 1) → caption features (1, n, hidden), f32.
  virtual Result<Tensor> caption_features(std::span<const uint32_t> ids) = 0;
};
struct ZImageTextEncoderFiles {
  // Absent: the file is not on disk, the defaults hold.
  std::optional<std::filesystem::path> config;
  std::vector<std::filesystem::path> shards;
  // The type its weights are held in.
  tensor::DType dtype = tensor::DType::kBF16;
};
using ZImageTextEncoderLoader =
    std::function<Result<std::unique_ptr<ZImageTextEncoder>>(const ZImageTextEncoderFiles& files)>;

}  // namespace qiro::models
