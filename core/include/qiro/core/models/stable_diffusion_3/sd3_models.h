#pragma once
// What the SD3.5 render needs besides the transformer (mmdit.h): the two
// model kinds and the sizes of each, the checkpoint file of a repository,
// the names of the autoencoder's weights inside a checkpoint, the latent
// size of a render and its sigma schedules. Pure functions without state;
// nothing here touches the files or the databases.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qiro/core/models/autoencoders/flux_autoencoder.h"
#include "qiro/core/models/mmdit/mmdit.h"
#include "qiro/core/models/stable_diffusion_3/text_encoders.h"

namespace qiro::models::sd3 {

enum class Sd3ModelKind : uint8_t { kV35Large, kV35Medium };

// kV35Medium for the pipeline text "SD35_MEDIUM" exactly, kV35Large for
// every other text ("SD35_LARGE", "SD3", none).
Sd3ModelKind sd3_model_kind(const std::optional<std::string>& pipeline);
// "V35Large", "V35Medium".
std::string_view sd3_model_kind_name(Sd3ModelKind kind);
// The transformer sizes of a kind (mmdit_v35_large_config and its Medium
// sibling).
mmdit::MmditConfig sd3_mmdit_config(Sd3ModelKind kind);

// The repository of a render without `reponame`.
inline constexpr std::string_view kSd3DefaultRepository = "stabilityai/stable-diffusion-3.5-large";
// The repository of the three text encoders' weights, whatever the model.
inline constexpr std::string_view kSd3TextEncoderRepository = "tovanel/stable-diffusion-3.5-large";
inline constexpr std::string_view kSd3ClipGFile = "text_encoders/clip_g.safetensors";
inline constexpr std::string_view kSd3ClipLFile = "text_encoders/clip_l.safetensors";
inline constexpr std::string_view kSd3T5File = "text_encoders/t5xxl_fp16.safetensors";
// The checkpoint of the command that sends one image through the
// autoencoder and back.
inline constexpr std::string_view kSd3VaeRoundTripRepository = "stabilityai/stable-diffusion-3.5-large";
inline constexpr std::string_view kSd3VaeRoundTripFile = "sd3.5_large.safetensors";

// The checkpoint file of a repository named by a render without
// `repofiles`: its row of the file table (exact, case-sensitive), else
// "transformer/diffusion_pytorch_model.safetensors".
std::string sd3_checkpoint_file(std::string_view reponame);

// Prefixes of the two networks inside a checkpoint.
inline constexpr std::string_view kSd3TransformerPrefix = "model.diffusion_model";
inline constexpr std::string_view kSd3AutoencoderPrefix = "first_stage_model";

// The checkpoint's name of one weight the autoencoder asks for (diffusers
// names to the original ones): "encoder.mid_block.attentions.0.query.weight"
// → "encoder.mid.attn_1.q.weight", the up blocks in reverse order. A part
// that would consume a next part at the end of the name consumes nothing.
std::string sd3_vae_weight_rename(std::string_view name);

// Between the autoencoder's latent space and the model's:
// model = (sample − shift) · scale, and back.
inline constexpr double kSd3VaeScale = 1.5305;
inline constexpr double kSd3VaeShift = 0.0609;

// The shared 16-channel autoencoder with SD3's scale and shift, its names
// read under kSd3AutoencoderPrefix through sd3_vae_weight_rename (the
// checkpoint's own names, which the network's layout already uses, pass
// unchanged).
flux::FluxAutoencoderConfig sd3_autoencoder_config();
// Builds it from the root of a checkpoint.
Result<flux::FluxAutoencoder> sd3_autoencoder_new(const flux::FluxAutoencoderConfig& config,
                                                  const WeightBuilder& checkpoint);

// The latent of a render: sides rounded up to a multiple of 8 (what the
// metadata record keeps), and the latent's (twice the side over 16, rounded
// up; the image is 8 times that).
struct Sd3LatentSize {
  uint64_t height = 0;  // hr
  uint64_t width = 0;   // wr
  int64_t latent_height = 0;
  int64_t latent_width = 0;
};
Sd3LatentSize sd3_latent_size(uint64_t height, uint64_t width);

// The sigmas of `steps` steps, high to low: "FIBONACCI" sd3_sigma_schedule,
// "EXPONENTIAL" flux_schedule with the shift (channels, 0.85, time_shift),
// any other name the shifted line time_shift·t / ((time_shift − 1)·t + 1)
// for t = i / steps, i = steps … 0.
std::vector<double> sd3_schedule(std::string_view scheduler, uint64_t steps, double time_shift, uint64_t channels);

// The first step of an img2img render in the Classic mode: steps −
// ⌊steps · strength⌋ (strength in [0, 1], checked by the caller).
uint64_t sd3_classic_start(uint64_t steps, double strength);

// The sizes of the networks: the real ones, or a host's own (tests).
struct Sd3Sizes {
  TripleTextConfigs text;
  mmdit::MmditConfig large = mmdit::mmdit_v35_large_config();
  mmdit::MmditConfig medium = mmdit::mmdit_v35_medium_config();
  flux::FluxAutoencoderConfig vae = sd3_autoencoder_config();
};

// The autoencoder of a checkpoint (its weights widened to f32 once: the
// kernels compute in f32). Images (1, 3, h, w) in [−1, 1]; latents in the
// model's units (kSd3VaeScale, kSd3VaeShift applied).
tensor::Result<flux::FluxAutoencoder> sd3_load_autoencoder(const flux::FluxAutoencoderConfig& config,
                                                           const std::filesystem::path& checkpoint);
// Through it and back: the decoded image (1, 3, h, w) as 8-bit pixels
// (3, h, w): clamp to [−1, 1], add 1, times 127.5, truncated.
tensor::Result<Tensor> sd3_image_bytes(const Tensor& decoded);


}  // namespace qiro::models::sd3

namespace qiro::models::sd3 {

// One image file through the SD3.5 Large autoencoder and back: the
// checkpoint kSd3VaeRoundTripFile of kSd3VaeRoundTripRepository (from the
// hub cache, or downloaded through `source`), the image at its own size, a
// fresh posterior sample from `rng`, the result written as a PNG at
// "{image}-vae-enc-dec.png" beside it. Returns the path written. Nothing
// is written unless the final write itself fails.
Result<std::string> sd3_vae_encode_decode(const HubFileSource& source, const flux::FluxAutoencoderConfig& config,
                                          const std::string& image, noise::RenderGenerator& rng);

}  // namespace qiro::models::sd3
