/*
 * Holds the decisions around a Z-Image run that need no tensors: which repository and weight files
 * to use, how the autoencoder is configured, how the prompt is worded, and which noise levels the
 * steps visit. A repository name is first mapped to a variant, and the variant then picks the
 * transformer repository. Apart from fetching shards, which goes through the hub source and may
 * print, the functions depend only on their arguments and constants.
 */
#include "qiro/core/models/z_image/z_image.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "config_json.h"
#include "qiro/base/try.h"
#include "qiro/core/console.h"
#include "qiro/core/models/common/weight_index.h"
#include "qiro/os/debug_text.h"

namespace qiro::models {

std::string_view z_image_variant_name(ZImageVariant v) {
  switch (v) {
    case ZImageVariant::kTurbo: return "Turbo";
    case ZImageVariant::kTurboBf16: return "TurboBf16";
    case ZImageVariant::kTurbo8: return "Turbo8";
  }
  // Reached only for a value outside the enumerators; the switch has no default case.
  return "Turbo";
}

// No name selects the bf16 variant, while a name that matches neither known repository selects
// kTurbo. For such a name the transformer repository becomes the base one, whereas
// `z_image_metadata_repository` keeps the name as given.
ZImageVariant z_image_variant(const std::optional<std::string>& reponame) {
  if (!reponame) return ZImageVariant::kTurboBf16;
  if (*reponame == kZImageBf16Repository) return ZImageVariant::kTurboBf16;
  if (*reponame == kZImage8BitRepository) return ZImageVariant::kTurbo8;
  return ZImageVariant::kTurbo;
}

std::string_view z_image_transformer_repository(ZImageVariant v) {
  switch (v) {
    case ZImageVariant::kTurbo: return kZImageBaseRepository;
    case ZImageVariant::kTurboBf16: return kZImageBf16Repository;
    case ZImageVariant::kTurbo8: return kZImage8BitRepository;
  }
  return kZImageBaseRepository;
}

std::string z_image_metadata_repository(const std::optional<std::string>& reponame) {
  return reponame ? *reponame : std::string(kZImageBf16Repository);
}

std::vector<std::string> z_image_text_encoder_shard_names() {
  std::vector<std::string> out;
  // The numbers are padded to five digits, so the first name is
  // text_encoder/model-00001-of-00003.safetensors.
  for (int i = 1; i <= 3; ++i) out.push_back(fmt::format("text_encoder/model-{:05}-of-{:05}.safetensors", i, 3));
  return out;
}

std::vector<std::string> z_image_transformer_fallback_shard_names() {
  std::vector<std::string> out;
  for (int i = 1; i <= 2; ++i) out.push_back(fmt::format("transformer/diffusion_pytorch_model-{:05}-of-00002.safetensors", i));
  return out;
}

// The index gives names relative to its own folder; the prefix turns them into paths within the
// repository, as `z_image_fetch_shards` passes them on.
Result<std::vector<std::string>> z_image_transformer_shards_from_index(std::string_view index_json) {
  auto names = weight_index_shards(index_json);
  if (!names) return tensor::make_error(fmt::format("{}: {}", kZImageTransformerIndexFile, names.error().message));
  std::vector<std::string> out;
  for (const std::string& name : *names) out.push_back("transformer/" + name);
  return out;
}

std::vector<std::filesystem::path> z_image_fetch_shards(const HubFileSource& source, std::string_view repo,
                                                        std::span<const std::string> names, bool announce) {
  std::vector<std::filesystem::path> out;
  for (const std::string& name : names) {
    if (announce) core::say(os::debug_quoted(name));
    // A name whose file cannot be obtained is left out, so the result keeps the order of `names`
    // but can be shorter. Compare the sizes to notice a gap.
    if (auto path = hub_model_file(source, std::string(repo), name)) out.emplace_back(*path);
  }
  return out;
}

flux::FluxAutoencoderConfig z_image_autoencoder_defaults() {
  flux::FluxAutoencoderConfig c;
  c.scale_factor = 0.3611;
  c.shift_factor = 0.1159;
  c.weight_name = flux::flux_autoencoder_diffusers_names(c.channel_multipliers.size());
  return c;
}

Result<flux::FluxAutoencoderConfig> z_image_autoencoder_config_from_json(std::string_view text) {
  using z_image_json::ConfigObject;
  const std::string what(kZImageVaeConfigFile);
  QIRO_TRY(o, ConfigObject::parse(text, what));
  // These defaults stand for absent keys. Scale and shift repeat the numbers in
  // `z_image_autoencoder_defaults`, so change both places together.
  int64_t in = 3, out = 3, latent = 16, layers = 2, groups = 32;
  std::vector<int64_t> widths{128, 256, 512, 512};
  double scale = 0.3611, shift = 0.1159;
  QIRO_TRY_VOID(o.integer("in_channels", in, 1, 64));
  QIRO_TRY_VOID(o.integer("out_channels", out, 1, 64));
  QIRO_TRY_VOID(o.integer("latent_channels", latent, 1, 4096));
  QIRO_TRY_VOID(o.integers("block_out_channels", widths, 1, 1 << 16));
  QIRO_TRY_VOID(o.integer("layers_per_block", layers, 1, 64));
  QIRO_TRY_VOID(o.integer("norm_num_groups", groups, 1, 1 << 16));
  QIRO_TRY_VOID(o.number("scaling_factor", scale, 1e-9, 1e9));
  QIRO_TRY_VOID(o.number("shift_factor", shift, -1e9, 1e9));
  // Must precede every use of `widths[0]`, since the reader accepts an empty list.
  if (widths.empty()) return tensor::make_error(what + ": \"block_out_channels\" must name at least one level");
  // The resulting configuration is given no group count, so another value is refused here instead
  // of being silently dropped.
  if (groups != 32) return tensor::make_error(what + ": \"norm_num_groups\" must be 32");
  flux::FluxAutoencoderConfig c;
  c.in_channels = uint64_t(in);
  c.out_channels = uint64_t(out);
  c.latent_channels = uint64_t(latent);
  c.base_channels = uint64_t(widths[0]);
  c.channel_multipliers.clear();
  for (int64_t w : widths) {
    // Widths become whole multiples of the first: 128, 256, 512, 512 gives 1, 2, 4, 4. The
    // reader's lower bound of 1 keeps the divisor from being zero.
    if (w % widths[0] != 0) {
      return tensor::make_error(what + ": \"block_out_channels\" must be multiples of the first width");
    }
    c.channel_multipliers.push_back(uint64_t(w / widths[0]));
  }
  c.res_blocks_per_level = uint64_t(layers);
  c.scale_factor = scale;
  c.shift_factor = shift;
  c.weight_name = flux::flux_autoencoder_diffusers_names(widths.size());
  return c;
}

std::string z_image_prepare_prompt(std::string_view prompt) {
  std::string p(prompt);
  if (p.size() > kZImagePromptBytes) {
    size_t end = kZImagePromptBytes;
    // Back to the first byte of the character the cut would split.
    while (end > 0 && (static_cast<unsigned char>(p[end]) & 0xC0) == 0x80) --end;
    p.resize(end);
  }
  // At most one space and then one comma are removed, in that order: "a cat, " becomes "a cat",
  // but "a cat ," keeps its space.
  if (!p.empty() && p.back() == ' ') p.pop_back();
  if (!p.empty() && p.back() == ',') p.pop_back();
  return p;
}

std::string z_image_chat_prompt(std::string_view prompt) {
  return "<|im_start|>user\n" + std::string(prompt) + "<|im_end|>\n<|im_start|>assistant\n";
}

// The shift acts twice, on the end points and again on each timestep. With 4 steps and shift 3,
// the timesteps are about 1000, 750.7, 501.5 and 252.2, and the sigmas about 1, 0.900, 0.751,
// 0.503 and a closing 0. `sigmas` is thus one longer than `timesteps`, so step i can read entry i
// + 1; with zero steps both are empty.
ZImageSchedule z_image_schedule(uint64_t steps, double shift) {
  auto shifted = [shift](double x) { return shift * x / (1.0 + (shift - 1.0) * x); };
  const double sigma_max = shifted(1.0), sigma_min = shifted(1.0 / 1000.0);
  ZImageSchedule s;
  for (uint64_t i = 0; i < steps; ++i) {
    // `f` stays below 1, so the last timestep lies above the one for `sigma_min`.
    const double f = double(i) / double(steps);
    s.timesteps.push_back(1000.0 * ((1.0 - f) * sigma_max + f * sigma_min));
  }
  for (double t : s.timesteps) s.sigmas.push_back(shifted(t / 1000.0));
  if (steps > 0) s.sigmas.push_back(0.0);
  return s;
}

// A higher strength starts earlier: with 8 steps, 0.5 gives k = 4 and start 3, 0 gives the last
// step, 7, and 1 gives 0.
uint64_t z_image_start_step(uint64_t steps, double strength) {
  const double product = strength * double(steps);
  // Negative and NaN products become 0 before the cast, which is undefined for values an unsigned
  // integer cannot hold.
  const uint64_t k = product > 0 ? uint64_t(std::trunc(product)) : 0;
  // The comparison also keeps the unsigned subtraction from wrapping, including when `steps` is 0.
  return k >= steps ? 0 : steps - 1 - k;
}

std::optional<std::string> z_image_dimension_error(uint64_t width, uint64_t height) {
  constexpr uint64_t m = 16;
  if (width % m == 0 && height % m == 0) return std::nullopt;
  // Rounds both sides down, then offers that size and the one 16 larger on each side: 1000x1030
  // suggests 992x1024 or 1008x1040. A side that already fits is raised too in the second
  // suggestion.
  const uint64_t w = width / m * m, h = height / m * m;
  return fmt::format("Image dimensions must be divisible by {}. Got {}x{}. Try {}x{} or {}x{} instead.", m, width,
                     height, w, h, w + m, h + m);
}

}  // namespace qiro::models
