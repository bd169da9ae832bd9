// The SD3.5 pieces around the transformer: model kinds and checkpoint files,
// the autoencoder's weight names, latent sizes and schedules, and the three
// text encoders (tiny random-weight CLIP-L, bigG and T5 files with real
// tokenizers, and the public CLIP layouts on a recording builder).
#include <gtest/gtest.h>

#include <array>
#include <fstream>

#include "qiro/core/models/common/weight_manifest.h"
#include "qiro/core/models/stable_diffusion_3/sd3_models.h"
#include "qiro/core/models/stable_diffusion_3/text_encoders.h"
#include "qiro/tensor/ops.h"
#include "qiro/test_models/sdxl.h"
#include "qiro/testing/temp_dir.h"
#include "sdxl_fixture.h"

namespace qiro::models::sd3 {
namespace {

using tensor::DType;
using tensor::Dims;

// Only the exact text "SD35_MEDIUM" selects the medium model. Everything else tried here,
// including the same name with a trailing space and no name at all, falls back to large.
TEST(Sd3Models, KindsFollowThePipelineTextAlone) {
  EXPECT_EQ(sd3_model_kind(std::string("SD35_MEDIUM")), Sd3ModelKind::kV35Medium);
  for (const char* p : {"SD35_LARGE", "SD3", "SD35", "SD35_MEDIUM "}) {
    EXPECT_EQ(sd3_model_kind(std::string(p)), Sd3ModelKind::kV35Large) << p;
  }
  EXPECT_EQ(sd3_model_kind(std::nullopt), Sd3ModelKind::kV35Large);
  // The kind fixes the transformer's shape: medium has 24 blocks on a position grid of 384, large
  // has 38 on a grid of 192. Mixing the two up would ask for weights the checkpoint doesn't have.
  EXPECT_EQ(sd3_mmdit_config(Sd3ModelKind::kV35Medium).depth, 24u);
  EXPECT_EQ(sd3_mmdit_config(Sd3ModelKind::kV35Medium).pos_grid_size, 384u);
  EXPECT_EQ(sd3_mmdit_config(Sd3ModelKind::kV35Large).depth, 38u);
  EXPECT_EQ(sd3_mmdit_config(Sd3ModelKind::kV35Large).pos_grid_size, 192u);
  EXPECT_EQ(sd3_model_kind_name(Sd3ModelKind::kV35Large), "V35Large");
}

TEST(Sd3Models, CheckpointFileOfARepository) {
  const std::pair<const char*, const char*> rows[] = {
      {"stabilityai/stable-diffusion-3.5-large", "sd3.5_large.safetensors"},
      {"tovanel/stable-diffusion-3.5-large-turbo", "sd3.5_large_turbo.safetensors"},
      {"tensorart/stable-diffusion-3.5-large-TurboX", "TensorArt-SD3.5-Large-TurboX.safetensors"},
      {"tovanel/stable-diffusion-3.5-medium", "sd3.5_medium.safetensors"},
      {"tensorart/bokeh_3.5_medium", "bokeh_3.5_medium.safetensors"},
      {"tovanel/STOIQO_NewReality-SD35L", "stoiqoNewrealityFLUXSD35_sd35Prealpha.safetensors"},
      {"modernanime/sd3-5-large-modern-anime-full", "sd3_5_large_modern_anime_full.safetensors"},
      // Exact and case-sensitive; anything else is a diffusers layout.
      {"StabilityAI/stable-diffusion-3.5-large", "transformer/diffusion_pytorch_model.safetensors"},
      {"someone/other", "transformer/diffusion_pytorch_model.safetensors"},
  };
  // An unknown repository is not an error; it gets the diffusers path, so a misspelt name only
  // shows once that file is looked for.
  for (auto [repo, file] : rows) EXPECT_EQ(sd3_checkpoint_file(repo), file) << repo;
}

TEST(Sd3Models, AutoencoderWeightNamesOfTheCheckpoint) {
  // Each row maps a diffusers-style name to the name in the single-file checkpoint. Decoder up
  // blocks are numbered in the opposite direction, so 0 becomes 3 and 3 becomes 0, while encoder
  // down blocks keep their number. Mid-block resnets count from 1 in the checkpoint, so resnets.1
  // becomes block_2.
  const std::pair<const char*, const char*> rows[] = {
      {"encoder.mid_block.attentions.0.query.weight", "encoder.mid.attn_1.q.weight"},
      {"decoder.up_blocks.0.resnets.2.conv_shortcut.weight", "decoder.up.3.block.2.nin_shortcut.weight"},
      {"encoder.conv_in.weight", "encoder.conv_in.weight"},
      {"decoder.up_blocks.3.upsamplers.0.conv.weight", "decoder.up.0.upsample.conv.weight"},
      {"encoder.down_blocks.1.downsamplers.0.conv.bias", "encoder.down.1.downsample.conv.bias"},
      {"decoder.mid_block.resnets.1.norm2.bias", "decoder.mid.block_2.norm2.bias"},
      {"encoder.down_blocks.2.resnets.0.conv1.weight", "encoder.down.2.block.0.conv1.weight"},
      {"decoder.conv_norm_out.weight", "decoder.norm_out.weight"},
      {"encoder.mid_block.attentions.0.proj_attn.bias", "encoder.mid.attn_1.proj_out.bias"},
      {"decoder.conv_out.weight", "decoder.conv_out.weight"},
      {"decoder.mid_block.attentions.0.group_norm.weight", "decoder.mid.attn_1.norm.weight"},
      {"encoder.mid_block.attentions.0.key.bias", "encoder.mid.attn_1.k.bias"},
      {"encoder.mid_block.attentions.0.value.weight", "encoder.mid.attn_1.v.weight"},
      // Parts dropped, and names that end where a next part would be read.
      {"decoder.up_blocks.x.resnets.0.conv1.weight", "decoder.up.block.0.conv1.weight"},
      {"decoder.mid_block.resnets.7.conv1.weight", "decoder.mid.conv1.weight"},
      {"encoder.attentions.1.q", "encoder.q"},
      {"decoder.up_blocks", "decoder.up"},
      {"encoder.mid_block.attentions", "encoder.mid"},
      {"decoder.mid_block.resnets", "decoder.mid"},
  };
  for (auto [from, to] : rows) EXPECT_EQ(sd3_vae_weight_rename(from), to) << from;
}

TEST(Sd3Models, LatentSizesRoundUpToSixteenPixels) {
  struct Row {
    uint64_t h, w, hr, wr;
    int64_t lh, lw;
  };
  // Pixel sizes go up to a multiple of 8, and latent sizes are twice the number of 16-pixel
  // blocks, rounded up, which keeps them even. For 1009 the pixels become 1016, and 1016 / 16 =
  // 63.5 rounds up to 64, giving a latent of 128. For 1000 the pixels stay, and 62.5 rounds up to
  // 63, giving 126.
  for (const Row& r : {Row{1024, 1024, 1024, 1024, 128, 128}, Row{1000, 1000, 1000, 1000, 126, 126},
                       Row{1000, 1009, 1000, 1016, 126, 128}, Row{64, 72, 64, 72, 8, 10}}) {
    const Sd3LatentSize s = sd3_latent_size(r.h, r.w);
    EXPECT_EQ(s.height, r.hr);
    EXPECT_EQ(s.width, r.wr);
    EXPECT_EQ(s.latent_height, r.lh) << r.h;
    EXPECT_EQ(s.latent_width, r.lw) << r.w;
  }
}

TEST(Sd3Models, SchedulesAndTheClassicStart) {
  const auto linear = sd3_schedule("linear", 28, 3.0, 16);
  // A schedule of n steps has n + 1 values, because each step runs between two neighbours; it
  // falls from 1 to 0.
  ASSERT_EQ(linear.size(), 29u);
  EXPECT_EQ(linear.front(), 1.0);
  EXPECT_EQ(linear.back(), 0.0);
  // The shift maps t to 3t / (1 + 2t), so the halfway value is 1.5 / 2 = 0.75 and more of the
  // steps are spent at high noise.
  EXPECT_EQ(linear[14], 0.75);  // t = 0.5 with shift 3
  // Schedule names ignore case, unlike the pipeline and repository names above.
  EXPECT_EQ(sd3_schedule("LINEAR", 28, 3.0, 16), linear);
  const auto exponential = sd3_schedule("EXPONENTIAL", 4, 3.0, 16);
  ASSERT_EQ(exponential.size(), 5u);
  EXPECT_NEAR(exponential[1], 0.85987, 1e-5);
  EXPECT_NEAR(exponential[2], 0.67164, 1e-5);
  EXPECT_NEAR(exponential[3], 0.40541, 1e-5);
  EXPECT_EQ(sd3_schedule("FIBONACCI", 6, 3.0, 16).size(), 7u);
  // The start is the number of steps skipped, about steps * (1 - strength). Full strength skips
  // none, strength 0 skips all 28, and 3 * 0.65 = 1.95 becomes 2, not 1.
  EXPECT_EQ(sd3_classic_start(28, 0.5), 14u);
  EXPECT_EQ(sd3_classic_start(28, 1.0), 0u);
  EXPECT_EQ(sd3_classic_start(28, 0.0), 28u);
  EXPECT_EQ(sd3_classic_start(3, 0.35), 2u);
}

TEST(Sd3TextEncoders, PublicClipLayoutsLoadWithTheProjection) {
  auto read = [](const std::string& name) {
    return testing_support::read_manifest_file(testing_support::fixture_path(name));
  };
  // The recording builder works from a list of tensor names and needs no weight file. A successful
  // build shows that the names the model asks for are there, and an empty unused list shows that
  // the manifest holds nothing the model ignores.
  auto l = tensor::WeightBuilder::recording(read("manifest_clip_xl.txt"), DType::kF16);
  ASSERT_TRUE(ClipTextModel::build(l, sd3_clip_l_config()));
  EXPECT_TRUE(l.unused().empty());
  auto g = tensor::WeightBuilder::recording(read("manifest_clip2_xl.txt"), DType::kF16);
  ASSERT_TRUE(ClipTextModel::build(g, sd3_clip_g_config()));
  // The bigG projection is loaded as a separate 1280 by 1280 layer. This has to come before the
  // unused check, so that its weight counts as read.
  ASSERT_TRUE(load_linear(g.pp("text_projection"), 1280, 1280, false));
  EXPECT_TRUE(g.unused().empty());
  // The two CLIP encoders use different activations. Swapping them would still load every weight
  // and only change the numbers, so the choice is checked here.
  EXPECT_EQ(sd3_clip_g_config().activation, ClipActivation::kGeluErf);
  EXPECT_EQ(sd3_clip_l_config().activation, ClipActivation::kQuickGelu);
}

// Tiny encoders: CLIP-L 32 wide, bigG 64 wide, T5 128 wide.
class TinyTextEncoders : public ::testing::Test {
 protected:
  // Runs once before the first test of the suite, so all tests read the same weight files. They
  // must not change those files or `configs_`, which live until TearDownTestSuite.
  static void SetUpTestSuite() {
    dir_ = new test::TempDir("sd3-text");
    const auto root = dir_->path();
    ClipTextConfig l = clip_tiny_config();
    ClipTextConfig g = clip2_tiny_config();
    // Gives the tiny encoder the same activation that `sd3_clip_g_config` uses for the full-size
    // one.
    g.activation = ClipActivation::kGeluErf;
    // The 256 set here is the number of T5 rows that every context below ends with.
    configs_ = new TripleTextConfigs{.clip_l = l, .clip_g = g, .t5_tokens = 256};
    ASSERT_TRUE(write_random_weights(root / "clip_l.safetensors", *clip_text_manifest(l, false), DType::kF16, 1));
    ASSERT_TRUE(write_random_weights(root / "clip_g.safetensors", *clip_text_manifest(g, true), DType::kF16, 2));
    // The same text is written to disk for the encoder to read and parsed here to list the
    // weights, so the generated T5 file always fits its config. Its d_model of 128 is also the
    // width of the joined context.
    const std::string config =
        R"({"vocab_size":512,"d_model":128,"d_kv":8,"d_ff":64,"num_heads":4,"num_layers":2,)"
        R"("feed_forward_proj":"gated-gelu"})";
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // an encoder opens it.
    std::ofstream(root / "config.json") << config;
    auto t5 = t5_manifest(*t5_config_from_json(config));
    ASSERT_TRUE(t5);
    ASSERT_TRUE(write_random_weights(root / "t5.safetensors", *t5, DType::kF16, 3));
  }
  static void TearDownTestSuite() {
    delete dir_;
    delete configs_;
  }
  // The paths are built from `dir_`, so this can be called only after the suite is set up. Both
  // CLIP encoders share one tokenizer file.
  static TripleTextFiles files() {
    const auto root = dir_->path();
    const std::filesystem::path tokenizers = QIRO_TOKENIZER_FIXTURES;
    return {.clip_g = root / "clip_g.safetensors",
            .clip_l = root / "clip_l.safetensors",
            .t5 = {root / "t5.safetensors"},
            .clip_l_tokenizer = tokenizers / "clip_bpe.json",
            .clip_g_tokenizer = tokenizers / "clip_bpe.json",
            .t5_tokenizer = tokenizers / "t5_unigram.json",
            .t5_config = root / "config.json"};
  }
  static test::TempDir* dir_;
  static TripleTextConfigs* configs_;
};
// Static members that aren't inline need a definition outside the class. They stay null until
// SetUpTestSuite fills them.
test::TempDir* TinyTextEncoders::dir_ = nullptr;
TripleTextConfigs* TinyTextEncoders::configs_ = nullptr;

TEST_F(TinyTextEncoders, ContextAndPooledVectorOfOnePrompt) {
  auto e = triple_text_encoder_from_files(files(), *configs_);
  ASSERT_TRUE(e) << e.error().message;
  // A count of 100 makes two chunks: 154 CLIP rows, then 256 of T5.
  auto two = triple_text_embedding(*e, "a lighthouse at dusk", 100);
  ASSERT_TRUE(two) << two.error().message;
  EXPECT_EQ(two->first.shape(), (Dims{1, 154 + 256, 128}));
  EXPECT_EQ(two->first.dtype(), DType::kF16);
  // The pooled vector joins the two CLIP ones, 32 + 64 = 96 columns; T5 adds nothing to it.
  EXPECT_EQ(two->second.shape(), (Dims{1, 32 + 64}));
  // The CLIP rows carry 96 columns of states and then zeros.
  auto row = tensor::narrow(two->first, 1, 0, 1);
  const auto v = tensor::contiguous(*row).to_vector<double>();
  for (size_t c = 96; c < 128; ++c) EXPECT_EQ(v[c], 0.0) << c;
  // Guards the zero check above, which a row made up entirely of zeros would also pass.
  EXPECT_NE(v[0], 0.0);

  // The second chunk holds only padding: the pooled vector is the first
  // chunk's, so one chunk gives the same y; its context is the first 77
  // rows and the same T5 rows.
  auto one = triple_text_embedding(*e, "a lighthouse at dusk", 1);
  ASSERT_TRUE(one) << one.error().message;
  EXPECT_EQ(one->first.shape(), (Dims{1, 77 + 256, 128}));
  EXPECT_EQ(one->second.to_vector<double>(), two->second.to_vector<double>());
  EXPECT_EQ(tensor::contiguous(*tensor::narrow(one->first, 1, 0, 77)).to_vector<double>(),
            tensor::contiguous(*tensor::narrow(two->first, 1, 0, 77)).to_vector<double>());
  // T5 rows start right after the CLIP rows, so their offset depends on the chunk count: 77 with
  // one chunk, 154 with two.
  EXPECT_EQ(tensor::contiguous(*tensor::narrow(one->first, 1, 77, 256)).to_vector<double>(),
            tensor::contiguous(*tensor::narrow(two->first, 1, 154, 256)).to_vector<double>());

  // A count of 0 makes no chunks, and that is reported as an error instead of giving an empty
  // context.
  auto none = triple_text_embedding(*e, "a", 0);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message, "no embeddings");
}

TEST_F(TinyTextEncoders, PooledVectorComesFromTheLastChunkThatHeldTokens) {
  auto e = triple_text_encoder_from_files(files(), *configs_);
  ASSERT_TRUE(e);
  // 80 words make more than 77 ids: with count 78 the second chunk holds
  // the rest, and its pooled state differs from the one of a single chunk.
  std::string long_prompt;
  for (int i = 0; i < 80; ++i) long_prompt += "harbour ";
  // Chunks are the count divided by 77, rounded up: 78 gives two and 77 gives one. The prompt is
  // the same in both calls, so the count alone decides whether the ids past the first chunk are
  // encoded.
  auto two = clip_text_embedding(e->clip_l, long_prompt, 78);
  auto one = clip_text_embedding(e->clip_l, long_prompt, 77);
  ASSERT_TRUE(two && one);
  EXPECT_EQ(two->first.dim(1), 154);
  EXPECT_EQ(one->first.dim(1), 77);
  // The pooled vectors differ because the longer run takes its own from the second chunk, which
  // holds real words here and not only padding.
  EXPECT_NE(two->second.to_vector<double>(), one->second.to_vector<double>());
}

TEST_F(TinyTextEncoders, MissingPadTokenAndShortPromptCounts) {
  ClipTextConfig l = configs_->clip_l;
  // Replaces the padding token with text the tokenizer can't find.
  l.pad_with = "<not in the vocabulary>";
  auto vs = tensor::WeightBuilder::from_safetensors(std::array{files().clip_l}, DType::kF32);
  ASSERT_TRUE(vs);
  auto e = clip_text_encoder_new(*vs, l, files().clip_l_tokenizer);
  // The encoder is still created with the unknown token. The failure appears only when a prompt is
  // embedded and padding is needed.
  ASSERT_TRUE(e);
  auto r = clip_text_embedding(*e, "x", 1);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "Failed to tokenize CLIP padding.");
  // Prompts under 4 bytes still make one chunk.
  EXPECT_EQ(sd3_token_count("cat", ""), 1u);
  EXPECT_EQ(sd3_token_count("", ""), 1u);
  // The count is the byte length divided by 4, rounded down, at least 1, and the larger of the two
  // prompts wins. 400 bytes give 100 against 1 for "blurry", and below 13 bytes give 3 against 1
  // for "cat".
  EXPECT_EQ(sd3_token_count(std::string(400, 'a'), "blurry"), 100u);
  EXPECT_EQ(sd3_token_count("cat", std::string(13, 'b')), 3u);
}

}  // namespace
}  // namespace qiro::models::sd3
