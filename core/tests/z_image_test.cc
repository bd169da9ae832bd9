// What the Z-Image render is made of besides its networks: the variants
// and their repositories, the shard names and the index file, the
// prompt's preparation, the schedule, the image-to-image start and the
// autoencoder's configuration.
#include <gtest/gtest.h>

#include <cmath>

#include "qiro/core/models/z_image/z_image.h"

namespace qiro::models {
namespace {

// Calls the helpers that turn a request and the repository's small JSON files into render settings
// and compares the results with literal values; no network is built and no file is read. The tests
// share no state. The schedule links two of them: one pins its numbers, the other uses it to turn
// a start step into a share of the source image. Bad JSON has to come back as an error result,
// while a bad image size comes back as a message.
TEST(ZImageVariant, WholeRepositoryIdChoosesTheTransformer) {
  const struct {
    std::optional<std::string> reponame;
    ZImageVariant variant;
    std::string_view transformer;
    std::string metadata;
  } cases[] = {
      {std::nullopt, ZImageVariant::kTurboBf16, kZImageBf16Repository, std::string(kZImageBf16Repository)},
      {"Tongyi-MAI/Z-Image-Turbo", ZImageVariant::kTurbo, kZImageBaseRepository, "Tongyi-MAI/Z-Image-Turbo"},
      {"tongyi-mai/z-image-turbo", ZImageVariant::kTurbo, kZImageBaseRepository, "tongyi-mai/z-image-turbo"},
      {std::string(kZImageBf16Repository), ZImageVariant::kTurboBf16, kZImageBf16Repository,
       std::string(kZImageBf16Repository)},
      {std::string(kZImage8BitRepository), ZImageVariant::kTurbo8, kZImage8BitRepository,
       std::string(kZImage8BitRepository)},
      {"someone/other-model", ZImageVariant::kTurbo, kZImageBaseRepository, "someone/other-model"},
  };
  // With no id the choice is kTurboBf16, but an id that isn't recognised gives kTurbo and the base
  // transformer. The metadata repository follows the caller's own spelling in both of those named
  // cases, so the lower-case id comes back in lower case.
  for (const auto& c : cases) {
    const ZImageVariant v = z_image_variant(c.reponame);
    EXPECT_EQ(v, c.variant) << c.reponame.value_or("(none)");
    EXPECT_EQ(z_image_transformer_repository(v), c.transformer);
    EXPECT_EQ(z_image_metadata_repository(c.reponame), c.metadata);
  }
}

TEST(ZImageFiles, ShardNamesAndTheIndexFile) {
  EXPECT_EQ(z_image_text_encoder_shard_names(),
            (std::vector<std::string>{"text_encoder/model-00001-of-00003.safetensors",
                                      "text_encoder/model-00002-of-00003.safetensors",
                                      "text_encoder/model-00003-of-00003.safetensors"}));
  // The fixed list has two shards while the index below names three, so one can't stand in for the
  // other within the same repository.
  EXPECT_EQ(z_image_transformer_fallback_shard_names(),
            (std::vector<std::string>{"transformer/diffusion_pytorch_model-00001-of-00002.safetensors",
                                      "transformer/diffusion_pytorch_model-00002-of-00002.safetensors"}));
  // The official index names three shards, each many times and out of order.
  auto listed = z_image_transformer_shards_from_index(R"({"metadata": {"total_size": 24611140608},
    "weight_map": {"layers.0.attention.to_q.weight": "diffusion_pytorch_model-00002-of-00003.safetensors",
                   "x_pad_token": "diffusion_pytorch_model-00001-of-00003.safetensors",
                   "layers.29.feed_forward.w2.weight": "diffusion_pytorch_model-00003-of-00003.safetensors",
                   "layers.1.attention.to_q.weight": "diffusion_pytorch_model-00002-of-00003.safetensors"}})");
  // Four weights point to three files: shard 00002 is listed twice but returned once. The result
  // is sorted by name, and each bare file name gets the "transformer/" prefix.
  ASSERT_TRUE(listed) << listed.error().message;
  EXPECT_EQ(*listed, (std::vector<std::string>{"transformer/diffusion_pytorch_model-00001-of-00003.safetensors",
                                               "transformer/diffusion_pytorch_model-00002-of-00003.safetensors",
                                               "transformer/diffusion_pytorch_model-00003-of-00003.safetensors"}));
  for (const char* bad : {R"({"weight_map": {"a": "../evil.safetensors"}})", R"({"weight_map": {}})",
                          R"({"weight_map": {"a": "sub/x.safetensors"}})", R"({"weight_map": {"a": 3}})", "[]"}) {
    // The texts fail for different reasons: a file name with a directory part, an empty map, a
    // name that isn't a string, a document that isn't an object. The message has to open with the
    // index file's name, which tells the user which file to look at.
    auto r = z_image_transformer_shards_from_index(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_TRUE(r.error().message.starts_with(std::string(kZImageTransformerIndexFile))) << r.error().message;
  }
}

// The limit is 2048 bytes, not characters. After the cut at most one blank is removed, then at
// most one comma, in that order: "a red fox, " loses both, while "a red fox ," loses only the
// comma and keeps its blank. Trimming before the cut would leave the ", " that the cut itself
// exposes in the last case.
TEST(ZImagePrompt, CutAtACharacterBoundaryThenTrimmed) {
  const struct {
    std::string in, out;
  } cases[] = {
      {"a red fox, ", "a red fox"},
      {"a red fox ,", "a red fox "},
      {"a red fox,,", "a red fox,"},
      {"a red fox  ", "a red fox "},
      {"", ""},
      {std::string(3000, 'a'), std::string(2048, 'a')},
      // 2047 ASCII bytes and a 3-byte character across the cut: the whole
      // character goes.
      {std::string(2047, 'a') + "\xE2\x82\xAC" + "tail", std::string(2047, 'a')},
      {std::string(2045, 'a') + "\xE2\x82\xAC" + "tail", std::string(2045, 'a') + "\xE2\x82\xAC"},
      // A cut that ends on a blank and a comma: both go, after the cut.
      {std::string(2046, 'a') + ", tail", std::string(2046, 'a')},
  };
  // The long inputs run to thousands of bytes, so a failure prints only the first 40.
  for (const auto& c : cases) EXPECT_EQ(z_image_prepare_prompt(c.in), c.out) << c.in.substr(0, 40);
  // The assistant turn is opened and not closed, which leaves the answer for the model to write.
  EXPECT_EQ(z_image_chat_prompt("a fox"), "<|im_start|>user\na fox<|im_end|>\n<|im_start|>assistant\n");
}

// The timesteps fall evenly from 1000 towards 1000 · σmin, about 1.15, without reaching it. Nine
// steps are about 110.98 apart, so the second timestep is 889.017 and the ninth 112.13. There is
// one sigma more than there are timesteps, the closing 0.
TEST(ZImageSchedule, DefaultNineStepsMatchTheGoldens) {
  const ZImageSchedule s = z_image_schedule(9, 1.15);
  ASSERT_EQ(s.timesteps.size(), 9u);
  ASSERT_EQ(s.sigmas.size(), 10u);
  const double times[] = {0.0, 0.111, 0.222, 0.333, 0.4439, 0.5549, 0.6659, 0.7769, 0.8879};
  // The model's time runs the other way, as (1000 - t) / 1000: the timestep 889.017 gives 0.111.
  for (size_t i = 0; i < 9; ++i) EXPECT_NEAR(s.model_time(i), times[i], 5e-4) << i;
  const double sigmas[] = {1.0, 0.902075, 0.801231, 0.697334, 0.590244, 0.479812, 0.365879, 0.248275, 0.12682, 0.0};
  // Each sigma but the last is the shifted fraction of its timestep: 1.15 · 0.889017 / (1 + 0.15 ·
  // 0.889017) = 0.902075.
  for (size_t i = 0; i < 10; ++i) EXPECT_NEAR(s.sigmas[i], sigmas[i], 5e-6) << i;
  // The last timestep stays above 1000 · σmin (σmin = shift(0.001)).
  const double sigma_min = 1.15 * 0.001 / (1.0 + 0.15 * 0.001);
  EXPECT_GT(s.timesteps.back(), 1000.0 * sigma_min);
  EXPECT_EQ(s.timesteps[0], 1000.0);
  // Zero steps give no sigmas at all, not even the closing 0.
  EXPECT_TRUE(z_image_schedule(0, 1.15).sigmas.empty());
  // Shift 1 leaves the sigmas at the timesteps' fractions.
  const ZImageSchedule flat = z_image_schedule(4, 1.0);
  // The loop stops before the fifth sigma, the closing 0, which has no timestep.
  for (size_t i = 0; i < 4; ++i) EXPECT_DOUBLE_EQ(flat.sigmas[i], flat.timesteps[i] / 1000.0);
}

// The expected starts agree with (steps - 1) · (1 - strength) without its fraction: 8 · 0.5 = 4
// and 3 · 0.75 = 2.25, so 2. Strength 0 therefore lands on the last step, 8 of 0 to 8, and not
// past the end, and a single step starts at 0 for either extreme.
TEST(ZImageSchedule, ImageToImageStartWithoutWrapping) {
  const struct {
    uint64_t steps;
    double strength;
    uint64_t start;
  } cases[] = {{9, 0.5, 4}, {9, 0.0, 8}, {9, 1.0, 0}, {9, 0.99, 0}, {1, 1.0, 0}, {1, 0.0, 0}, {4, 0.25, 2}};
  for (const auto& c : cases) {
    EXPECT_EQ(z_image_start_step(c.steps, c.strength), c.start) << c.steps << " " << c.strength;
  }
  // Strength 0.5 over 9 steps mixes about 0.4439 of the source.
  const ZImageSchedule s = z_image_schedule(9, 1.15);
  // Step 4 has the timestep 556.07, and what is missing from 1000 is the source's share.
  EXPECT_NEAR((1000.0 - s.timesteps[z_image_start_step(9, 0.5)]) / 1000.0, 0.4439, 5e-4);
}

// The first suggestion rounds each side down to a multiple of 16 and the second adds 16 to that,
// even for a side that already fits: 768 is offered as 768 and as 784. Only when both sides fit is
// there no message.
TEST(ZImageSize, DimensionMessage) {
  EXPECT_EQ(z_image_dimension_error(1000, 768),
            "Image dimensions must be divisible by 16. Got 1000x768. Try 992x768 or 1008x784 instead.");
  EXPECT_EQ(z_image_dimension_error(1440, 770),
            "Image dimensions must be divisible by 16. Got 1440x770. Try 1440x768 or 1456x784 instead.");
  EXPECT_EQ(z_image_dimension_error(1440, 768), std::nullopt);
}

TEST(ZImageAutoencoder, ConfigurationOfTheDiffusersFile) {
  // The public checkpoint's vae/config.json.
  auto c = z_image_autoencoder_config_from_json(R"({"_class_name": "AutoencoderKL", "act_fn": "silu",
    "block_out_channels": [128, 256, 512, 512], "down_block_types": ["DownEncoderBlock2D", "DownEncoderBlock2D",
    "DownEncoderBlock2D", "DownEncoderBlock2D"], "force_upcast": true, "in_channels": 3, "latent_channels": 16,
    "latents_mean": null, "latents_std": null, "layers_per_block": 2, "mid_block_add_attention": true,
    "norm_num_groups": 32, "out_channels": 3, "sample_size": 1024, "scaling_factor": 0.3611,
    "shift_factor": 0.1159, "use_post_quant_conv": false, "use_quant_conv": false})");
  ASSERT_TRUE(c) << c.error().message;
  EXPECT_EQ(c->base_channels, 128u);
  // Each level's channels are divided by the first level's 128: 256 gives 2 and 512 gives 4.
  EXPECT_EQ(c->channel_multipliers, (std::vector<uint64_t>{1, 2, 4, 4}));
  EXPECT_EQ(c->res_blocks_per_level, 2u);
  EXPECT_EQ(c->latent_channels, 16u);
  EXPECT_EQ(c->scale_factor, 0.3611);
  EXPECT_EQ(c->shift_factor, 0.1159);
  ASSERT_TRUE(c->weight_name);
  // The two naming schemes count the decoder's levels from opposite ends, so with four levels up.3
  // becomes up_blocks.0.
  EXPECT_EQ(c->weight_name("decoder.up.3.upsample.conv.bias"), "decoder.up_blocks.0.upsamplers.0.conv.bias");
  for (const char* bad : {R"({"norm_num_groups": 16})", R"({"block_out_channels": [128, 200]})",
                          R"({"block_out_channels": []})", R"({"scaling_factor": "x"})"}) {
    // 200 isn't a multiple of 128, so it has no whole multiplier, and an empty channel list has no
    // base to divide by.
    EXPECT_FALSE(z_image_autoencoder_config_from_json(bad)) << bad;
  }
}

}  // namespace
}  // namespace qiro::models
