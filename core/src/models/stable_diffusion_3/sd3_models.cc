/*
 * Supplies the model-specific pieces of a render: checkpoint names, weight-name translation,
 * latent sizes, noise schedules and the conversion of a decoded image to bytes. The autoencoder is
 * reached through a config whose naming hook turns a requested weight name into the checkpoint's
 * own spelling, so config and loader have to be used together. The sizing, schedule and start-step
 * helpers are pure arithmetic; a caller first builds the full schedule and then cuts it at the
 * start step. Nothing here keeps state between calls.
 */
#include "qiro/core/models/stable_diffusion_3/sd3_models.h"

#include <array>
#include <cmath>
#include <utility>

#include "qiro/core/models/common/flow_sampling.h"
#include "qiro/base/try.h"
#include "qiro/core/console.h"
#include "qiro/core/models/schedule.h"
#include "qiro/tensor/ops.h"

namespace qiro::models::sd3 {
namespace {

using tensor::DType;


// The checkpoints the model catalogue offers, each with its file.
constexpr std::array<std::pair<std::string_view, std::string_view>, 10> kCheckpointFiles{{
    {"stabilityai/stable-diffusion-3.5-large", "sd3.5_large.safetensors"},
    {"tovanel/stable-diffusion-3.5-large", "sd3.5_large.safetensors"},
    {"stabilityai/stable-diffusion-3.5-large-turbo", "sd3.5_large_turbo.safetensors"},
    {"tovanel/stable-diffusion-3.5-large-turbo", "sd3.5_large_turbo.safetensors"},
    {"tensorart/stable-diffusion-3.5-large-TurboX", "TensorArt-SD3.5-Large-TurboX.safetensors"},
    {"stabilityai/stable-diffusion-3.5-medium", "sd3.5_medium.safetensors"},
    {"tovanel/stable-diffusion-3.5-medium", "sd3.5_medium.safetensors"},
    {"tensorart/bokeh_3.5_medium", "bokeh_3.5_medium.safetensors"},
    {"tovanel/STOIQO_NewReality-SD35L", "stoiqoNewrealityFLUXSD35_sd35Prealpha.safetensors"},
    {"modernanime/sd3-5-large-modern-anime-full", "sd3_5_large_modern_anime_full.safetensors"},
}};

// Fallback for a repository absent from the table above, so an unknown repository yields a path to
// try and not an error at this point.
constexpr std::string_view kOtherRepositoryFile = "transformer/diffusion_pytorch_model.safetensors";

// The parts are views into `name`, so its storage must outlive them. Empty parts are kept: "a..b"
// gives "a", "", "b", and an empty name gives one empty part, so the result is never empty.
std::vector<std::string_view> split_dots(std::string_view name) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (true) {
    const size_t dot = name.find('.', start);
    parts.push_back(name.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) return parts;
    start = dot + 1;
  }
}

}  // namespace

// The match is exact and case-sensitive; an absent pipeline or any other spelling falls back to
// the large model without an error.
Sd3ModelKind sd3_model_kind(const std::optional<std::string>& pipeline) {
  return pipeline && *pipeline == "SD35_MEDIUM" ? Sd3ModelKind::kV35Medium : Sd3ModelKind::kV35Large;
}

std::string_view sd3_model_kind_name(Sd3ModelKind kind) {
  return kind == Sd3ModelKind::kV35Medium ? "V35Medium" : "V35Large";
}

mmdit::MmditConfig sd3_mmdit_config(Sd3ModelKind kind) {
  return kind == Sd3ModelKind::kV35Medium ? mmdit::mmdit_v35_medium_config() : mmdit::mmdit_v35_large_config();
}

// Compares the whole repository name, owner included, so a copy under another owner needs its own
// row in the table.
std::string sd3_checkpoint_file(std::string_view reponame) {
  for (const auto& [repo, file] : kCheckpointFiles) {
    if (repo == reponame) return std::string(file);
  }
  return std::string(kOtherRepositoryFile);
}

// Translates a dotted name part by part, with rules that may drop or merge the part after them.
// For example "decoder.up_blocks.0.resnets.1.conv1.weight" becomes
// "decoder.up.3.block.1.conv1.weight", and "encoder.mid_block.resnets.1.norm1.weight" becomes
// "encoder.mid.block_2.norm1.weight". Parts without a rule pass through unchanged.
std::string sd3_vae_weight_rename(std::string_view name) {
  const std::vector<std::string_view> parts = split_dots(name);
  std::vector<std::string_view> out;
  static constexpr std::array<std::string_view, 4> kReversedLevels{"3", "2", "1", "0"};
  for (size_t i = 0; i < parts.size(); ++i) {
    const std::string_view part = parts[i];
    const bool has_next = i + 1 < parts.size();
    const std::string_view next = has_next ? parts[i + 1] : std::string_view();
    // Taken from the input parts and not from `out`, so the mid_block test below still sees the
    // name as it was before rewriting.
    const std::string_view previous = i > 0 ? parts[i - 1] : std::string_view();
    // Rules that take the next part with them skip it; at the end of the
    // name there is nothing to take.
    auto consume = [&] {
      if (has_next) ++i;
    };
    if (part == "down_blocks") {
      out.push_back("down");
    } else if (part == "mid_block") {
      out.push_back("mid");
    } else if (part == "up_blocks") {
      out.push_back("up");
      // The up levels are numbered in the opposite direction on the two sides: 0 becomes 3 and 1
      // becomes 2. The index is consumed afterwards, or the default rule would append it a second
      // time.
      if (next.size() == 1 && next[0] >= '0' && next[0] <= '3') out.push_back(kReversedLevels[size_t(next[0] - '0')]);
      consume();
    } else if (part == "resnets" && previous == "mid_block") {
      // Has to be tested before the general "resnets" rule. In the middle block the index is
      // folded into the name, counting from one, while elsewhere "block" is followed by its own
      // index part.
      if (next == "0") out.push_back("block_1");
      if (next == "1") out.push_back("block_2");
      consume();
    } else if (part == "resnets") {
      out.push_back("block");
    } else if (part == "attentions") {
      if (next == "0") out.push_back("attn_1");
      consume();
    } else if (part == "downsamplers") {
      out.push_back("downsample");
      consume();
    } else if (part == "upsamplers") {
      out.push_back("upsample");
      consume();
    } else if (part == "conv_shortcut") {
      out.push_back("nin_shortcut");
    } else if (part == "conv_norm_out") {
      out.push_back("norm_out");
    } else if (part == "group_norm") {
      out.push_back("norm");
    } else if (part == "query") {
      out.push_back("q");
    } else if (part == "key") {
      out.push_back("k");
    } else if (part == "value") {
      out.push_back("v");
    } else if (part == "proj_attn") {
      out.push_back("proj_out");
    } else {
      out.push_back(part);
    }
  }
  std::string joined;
  for (size_t i = 0; i < out.size(); ++i) {
    if (i) joined += '.';
    joined += out[i];
  }
  return joined;
}

flux::FluxAutoencoderConfig sd3_autoencoder_config() {
  flux::FluxAutoencoderConfig c;
  c.scale_factor = kSd3VaeScale;
  c.shift_factor = kSd3VaeShift;
  // The hook captures nothing, so copies of the config can outlive this call. The prefix goes on
  // after the translation and is itself never rewritten.
  c.weight_name = [](std::string_view name) {
    return std::string(kSd3AutoencoderPrefix) + "." + sd3_vae_weight_rename(name);
  };
  return c;
}

Result<flux::FluxAutoencoder> sd3_autoencoder_new(const flux::FluxAutoencoderConfig& config,
                                                  const WeightBuilder& checkpoint) {
  return flux::flux_autoencoder_new(config, checkpoint);
}

// Sides are first rounded up to a multiple of 8, then the latent side is made even. 1020 becomes
// 1024 with a latent side of 128; 1000 stays 1000, but its 125 latent cells become 126. The
// aggregate is filled height first, in the same order as the parameters.
Sd3LatentSize sd3_latent_size(uint64_t height, uint64_t width) {
  auto round8 = [](uint64_t side) { return (side + 7) / 8 * 8; };
  auto latent = [](uint64_t side) { return static_cast<int64_t>(((side + 15) / 8) & ~uint64_t{1}); };
  const uint64_t hr = round8(height), wr = round8(width);
  return {hr, wr, latent(hr), latent(wr)};
}

// Any name other than the two tested here, misspelt ones included, gets the shifted linear
// schedule. `steps` must be at least 1 there, because t divides by it. With 4 steps and a shift of
// 3 the result is 1, 0.9, 0.75, 0.5, 0: one more entry than steps, falling to zero.
std::vector<double> sd3_schedule(std::string_view scheduler, uint64_t steps, double time_shift, uint64_t channels) {
  if (scheduler == "FIBONACCI") return sd3_sigma_schedule(steps, time_shift);
  if (scheduler == "EXPONENTIAL") {
    return flux_schedule(steps, FluxScheduleShift{.seq_len = channels, .base_shift = 0.85, .max_shift = time_shift});
  }
  std::vector<double> sigmas;
  sigmas.reserve(steps + 1);
  // The test reads `i` before the decrement, so the body sees steps down to 0 and the unsigned
  // counter does not wrap inside it.
  for (uint64_t i = steps + 1; i-- > 0;) {
    const double t = static_cast<double>(i) / static_cast<double>(steps);
    sigmas.push_back(time_shift * t / ((time_shift - 1.0) * t + 1.0));
  }
  return sigmas;
}

Result<flux::FluxAutoencoder> sd3_load_autoencoder(const flux::FluxAutoencoderConfig& config,
                                                   const std::filesystem::path& checkpoint) {
  const std::array<std::filesystem::path, 1> paths{checkpoint};
  // Read as 32-bit, so tensors handed to this autoencoder are widened to 32-bit by the callers
  // first.
  QIRO_TRY(vs, WeightBuilder::from_safetensors(paths, DType::kF32));
  return sd3_autoencoder_new(config, vs);
}

Result<Tensor> sd3_image_bytes(const Tensor& decoded) {
  QIRO_TRY(wide, tensor::to_dtype(decoded, DType::kF32));
  // Clamping must precede the conversion to bytes: it limits the scaled values to 0..255. The
  // affine step then maps -1 to 0, 0 to 127.5 and 1 to 255.
  QIRO_TRY(clamped, tensor::clamp(wide, -1.0, 1.0));
  QIRO_TRY(scaled, tensor::affine(clamped, 127.5, 127.5));
  QIRO_TRY(bytes, tensor::to_dtype(scaled, DType::kU8));
  core::say("image decoded and clamped " + bytes.debug_string());
  // Selecting index 0 removes the batch axis, so the first image of a batch is the one returned.
  QIRO_TRY(first, tensor::select(bytes, 0, 0));
  return tensor::contiguous(first);
}

// Gives the index of the first schedule entry to use. 28 steps at strength 0.75 keep 21 and start
// at 7; strength 1 starts at 0; strength 0 starts at 28, which leaves just the last of 29 sigmas.
uint64_t sd3_classic_start(uint64_t steps, double strength) {
  const double kept = std::floor(static_cast<double>(steps) * strength);
  // The comparison also sends a negative or NaN product to 0, since converting such a value to an
  // unsigned integer is undefined.
  const uint64_t k = kept > 0 ? static_cast<uint64_t>(kept) : 0;
  return k >= steps ? 0 : steps - k;
}

}  // namespace qiro::models::sd3
