// The whole CLIP text encoders, UNet and VAE on tiny configurations whose
// weight files use the real tensor names, against PyTorch
// (tools/sdxl/reference.py, float64). The UNet and VAE fixtures store their
// weights in f16 (the reference computes from the same f16 values), so the
// models run with f16 weights at rest and f32 activations.
//
// Tolerances: CLIP 1e-4 absolute + 1e-4 relative (two layers in f32); the
// UNet and VAE stack a few dozen layers in f32: 5e-4 + 5e-4; the UNet with
// the fused attention on f16-rounded inputs: 1e-2 + 1e-2.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "qiro/core/models/autoencoders/sd_vae.h"
#include "qiro/core/models/encoders/clip.h"
#include "qiro/core/models/stable_diffusion/unet_2d.h"
#include "qiro/noise/device_random.h"
#include "qiro/tensor/parallel.h"
#include "qiro/tensor/safetensors.h"
#include "qiro/test_models/sdxl.h"
#include "qiro/testing/temp_dir.h"
#include "sdxl_fixture.h"

namespace qiro::models {
namespace {

using tensor::DType;
using testing_support::close_to;
using testing_support::Fixture;

// The fixture files are built for a vocabulary of 1000 tokens. The random-weights test at the end
// uses the tiny configurations unchanged, with token 49407, so the size is overridden here and not
// in the shared configuration.
ClipTextConfig fixture_clip(bool second) {
  ClipTextConfig c = second ? clip2_tiny_config() : clip_tiny_config();
  c.vocab_size = 1000;
  return c;
}

TEST(SdxlClip, BothEncodersHiddenStatesAndPooled) {
  for (const bool second : {false, true}) {
    SCOPED_TRACE(second ? "clip_g" : "clip_l");
    Fixture f(second ? "clip_g.safetensors" : "clip_l.safetensors");
    auto model = ClipTextModel::build(f.vs(), fixture_clip(second));
    ASSERT_TRUE(model) << model.error().message;
    EXPECT_EQ(model->has_projection(), second);
    // Token ids are used as table indices, so they are turned into integers first.
    auto ids = tensor::to_dtype(f.in("ids"), DType::kU32);
    ASSERT_TRUE(ids);
    EXPECT_TRUE(close_to(model->forward(*ids), f.out("hidden"), 1e-4, 1e-4));
    // The same ids with positions after 5 masked as well, which needs its own reference result.
    EXPECT_TRUE(close_to(model->forward_with_mask(*ids, 5), f.out("hidden_after5"), 1e-4, 1e-4));
    // Counted from the end, so 2 is the layer before the last. The ordinary final state must come
    // out unchanged beside it.
    auto out = model->forward_output(*ids, ClipOutputOptions{.layers_from_end = 2});
    ASSERT_TRUE(out) << out.error().message;
    EXPECT_TRUE(close_to(out->hidden, f.out("hidden"), 1e-4, 1e-4));
    // Optional: it is filled because a layer was asked for, and it must be checked before it is
    // read.
    ASSERT_TRUE(out->layer_hidden);
    EXPECT_TRUE(close_to(*out->layer_hidden, f.out("hidden_penultimate"), 1e-4, 1e-4));
    EXPECT_TRUE(close_to(out->pooled, f.out("pooled"), 1e-4, 1e-4));
    // The fixture models have two layers, so 3 would point before the first one.
    EXPECT_FALSE(model->forward_output(*ids, ClipOutputOptions{.layers_from_end = 3}));
    // Only the full window of 77 tokens is accepted; one token fewer is refused.
    auto short_ids = tensor::narrow(*ids, 1, 0, 76);
    EXPECT_FALSE(model->forward(*short_ids));
  }
}

// Flux pools the plain final state at the prompt's last window position,
// SD3 at its own end position: a position chosen by the caller, with or
// without the projection.
TEST(SdxlClip, PooledAtAChosenPositionWithOrWithoutProjection) {
  for (const bool second : {false, true}) {
    SCOPED_TRACE(second ? "clip_g" : "clip_l");
    Fixture f(second ? "clip_g.safetensors" : "clip_l.safetensors");
    auto model = ClipTextModel::build(f.vs(), fixture_clip(second));
    ASSERT_TRUE(model) << model.error().message;
    auto ids = tensor::to_dtype(f.in("ids"), DType::kU32);
    ASSERT_TRUE(ids);
    // Every row at position 5, as it is: the reference's final state there.
    auto plain = model->forward_output(*ids, ClipOutputOptions{.pooled_position = 5, .project_pooled = false});
    ASSERT_TRUE(plain) << plain.error().message;
    // Selecting position 5 drops the token dimension and leaves one row per prompt, the shape of a
    // pooled result.
    auto at5 = tensor::select(f.out("hidden"), 1, 5);
    EXPECT_TRUE(close_to(plain->pooled, *at5, 1e-4, 1e-4));
    // The first prompt's end-of-text token is at 9: the reference's pooled
    // output of that row, projected where the weights hold a projection.
    auto first = tensor::narrow(*ids, 0, 0, 1);
    auto end = model->forward_output(tensor::contiguous(*first), ClipOutputOptions{.pooled_position = 9});
    ASSERT_TRUE(end) << end.error().message;
    // Only the first row is compared, because position 9 is the end of the first prompt alone.
    auto want = tensor::narrow(f.out("pooled"), 0, 0, 1);
    EXPECT_TRUE(close_to(end->pooled, tensor::contiguous(*want), 1e-4, 1e-4));
    // Positions run from 0 to 76, so 77 is the first one outside. The batch must fail with a
    // message and not read past the window.
    auto outside = model->forward_output(*ids, ClipOutputOptions{.pooled_position = 77});
    ASSERT_FALSE(outside);
    EXPECT_EQ(outside.error().message, "clip: no pooled position 77 in 77 tokens");
  }
  // The public configurations' activations: quick GELU for ViT-L, the
  // exact GELU ("gelu") for bigG.
  EXPECT_EQ(clip_l_config().activation, ClipActivation::kQuickGelu);
  EXPECT_FALSE(clip_l_config().pad_with);
  EXPECT_EQ(clip_g_config().activation, ClipActivation::kGeluErf);
  EXPECT_EQ(clip_g_config().embed_dim, 1280u);
}

// OpenCLIP's files hold the projection bare, as the matrix x is
// multiplied by: the same pooled output as the transposed ".weight" form.
TEST(SdxlClip, BareProjectionIsAppliedUntransposed) {
  auto file = tensor::SafetensorsFile::open(testing_support::fixture_path("clip_g.safetensors"));
  ASSERT_TRUE(file) << file.error().message;
  std::map<std::string, Tensor> tensors;
  // The fixture file mixes weights with inputs and expected results. The latter two are left out
  // so that the model sees weights only.
  for (const auto& [name, entry] : file->header().entries) {
    if (name.starts_with("in.") || name.starts_with("out.")) continue;
    auto t = file->tensor(name);
    ASSERT_TRUE(t);
    // A linear layer with weight W computes x·Wᵀ. Storing Wᵀ under the bare name must give the
    // same x·Wᵀ when it is applied as it is; a second transposition would change the pooled output
    // or fail on the shape.
    if (name == "text_projection.weight") {
      tensors["text_projection"] = tensor::contiguous(*tensor::transpose(*t, 0, 1));
    } else {
      tensors[name] = *t;
    }
  }
  // The map is moved into the builder and must not be used after this line.
  auto model = ClipTextModel::build(WeightBuilder::from_tensors(std::move(tensors), DType::kF32), fixture_clip(true));
  ASSERT_TRUE(model) << model.error().message;
  EXPECT_TRUE(model->has_projection());
  Fixture f("clip_g.safetensors");
  auto ids = tensor::to_dtype(f.in("ids"), DType::kU32);
  // Default options: the pooled state is taken at each prompt's own end and is projected, as in
  // the reference.
  auto out = model->forward_output(*ids, {});
  ASSERT_TRUE(out) << out.error().message;
  EXPECT_TRUE(close_to(out->pooled, f.out("pooled"), 1e-4, 1e-4));
}

TEST(SdxlClip, CausalMaskAndActivations) {
  // With this constant nothing is masked beyond the causal rule.
  auto mask = build_causal_attention_mask(1, 77, kClipNoMaskAfter);
  ASSERT_TRUE(mask);
  const auto m = mask->to_vector<float>();
  // The lowest finite f32, not minus infinity.
  const float lowest = -3.4028235e38f;
  EXPECT_EQ(m[0], 0.0f);
  // Row 0 may look only at itself: column 0 is open and columns 1 to 76 are closed.
  for (int c = 1; c < 77; ++c) EXPECT_EQ(m[size_t(c)], lowest);
  // Row 76 starts at element 76 × 77 and may look at every token.
  for (int c = 0; c < 77; ++c) EXPECT_EQ(m[size_t(76 * 77 + c)], 0.0f);
  auto after5 = build_causal_attention_mask(2, 10, 5);
  ASSERT_TRUE(after5);
  EXPECT_EQ(after5->shape(), (tensor::Dims{2, 10, 10}));
  const auto a = after5->to_vector<float>();
  // Row 9, column 5: the limit itself stays open, and masking begins at column 6.
  EXPECT_EQ(a[size_t(9 * 10 + 5)], 0.0f);
  EXPECT_EQ(a[size_t(9 * 10 + 6)], lowest);  // above 5, although below the diagonal
  EXPECT_EQ(a[size_t(6 * 10 + 6)], lowest);  // the diagonal too

  auto x = tensor::from_vector<float>({0.0f, 1.0f}, {2});
  auto q = clip_activation_forward(ClipActivation::kQuickGelu, *x);
  ASSERT_TRUE(q);
  EXPECT_EQ(q->to_vector<float>()[0], 0.0f);
  // Quick GELU is x times the sigmoid of 1.702·x, so an input of 1 gives 1 / (1 + e^-1.702), about
  // 0.846.
  EXPECT_NEAR(q->to_vector<float>()[1], 1.0 / (1.0 + std::exp(-1.702)), 1e-6);
}

// Loaded on first use and then shared by the UNet tests, which only read it. The weights stay in
// f16, as they are stored.
const Fixture& unet_fixture() {
  static const Fixture f("unet_tiny.safetensors", DType::kF16);
  return f;
}

TEST(SdxlUnet, TinyModelPlainFlashAndOddSizes) {
  const Fixture& f = unet_fixture();
  const UnetConfig config = unet_tiny_config();
  auto plain = unet_new(f.vs(), 4, 4, false, config);
  ASSERT_TRUE(plain) << plain.error().message;
  // One entry from the input convolution, three from the ResNets and two from the downsamplers;
  // their shapes are listed in the residuals test below.
  EXPECT_EQ(plain->skip_count(), 6u);
  const Tensor text = f.in("text");
  EXPECT_TRUE(close_to(unet_forward(*plain, f.in("latents"), 999.0, text), f.out("plain"), 5e-4, 5e-4));

  auto flash = unet_new(f.vs(), 4, 4, true, config);
  ASSERT_TRUE(flash) << flash.error().message;
  EXPECT_TRUE(close_to(unet_forward(*flash, f.in("latents"), 999.0, text), f.out("flash"), 1e-2, 1e-2));

  // 5 × 7 latents: down to 3 × 4 and 2 × 2, then up to the skip sizes.
  auto text1 = tensor::narrow(text, 0, 0, 1);
  // Doubling 2 × 2 would give 4 × 4 where the skip is 3 × 4, so this passes only if each
  // upsampling takes the size of the skip it will be joined with.
  EXPECT_TRUE(close_to(unet_forward(*plain, f.in("latents_odd"), 500.0, *text1), f.out("odd"), 5e-4, 5e-4));
}

TEST(SdxlUnet, AddedConditions) {
  const Fixture& f = unet_fixture();
  UnetConfig config = unet_tiny_config();
  // The fixture holds the tensors of the added layers as well. The plain model simply does not
  // read them.
  config.addition = UnetAdditionConfig{.text_embed_dim = 16, .time_embed_dim = 8, .num_time_ids = 6};
  auto model = unet_new(f.vs(), 4, 4, false, config);
  ASSERT_TRUE(model) << model.error().message;
  const UnetAddedConditions added{f.in("text_embeds"), f.in("time_ids")};
  EXPECT_TRUE(close_to(unet_forward(*model, f.in("latents"), 999.0, f.in("text"), &added), f.out("added"),
                       5e-4, 5e-4));
  // Configuration and call must agree in both directions: a model built with added conditions
  // refuses a call without them, and the plain model below refuses a call that brings them.
  EXPECT_FALSE(unet_forward(*model, f.in("latents"), 999.0, f.in("text")));
  auto plain = unet_new(f.vs(), 4, 4, false, unet_tiny_config());
  ASSERT_TRUE(plain);
  EXPECT_FALSE(unet_forward(*plain, f.in("latents"), 999.0, f.in("text"), &added));
}

TEST(SdxlUnet, ResidualsAndBadInputs) {
  const Fixture& f = unet_fixture();
  auto model = unet_new(f.vs(), 4, 4, false, unet_tiny_config());
  ASSERT_TRUE(model);
  const Tensor lat = f.in("latents"), text = f.in("text");
  // Zero residuals give the plain result; a wrong count is refused.
  std::vector<Tensor> zeros;
  // One shape per skip entry, in the order they are made: input convolution and first level at 8 ×
  // 8, downsampled to 4 × 4, second level with 64 channels, downsampled to 2 × 2, last level.
  for (const auto& shape : std::vector<tensor::Dims>{{2, 32, 8, 8}, {2, 32, 8, 8}, {2, 32, 4, 4},
                                                     {2, 64, 4, 4}, {2, 64, 2, 2}, {2, 64, 2, 2}}) {
    zeros.push_back(tensor::zeros(shape, DType::kF32));
  }
  auto with = unet_forward_with_residuals(*model, lat, 999.0, text, nullptr, zeros, nullptr);
  EXPECT_TRUE(close_to(with, f.out("plain"), 5e-4, 5e-4));
  // Five residuals for six skip entries.
  EXPECT_FALSE(unet_forward_with_residuals(*model, lat, 999.0, text, nullptr,
                                           std::span<const Tensor>(zeros).first(5), nullptr));
  // The same 512 values with height and width merged (8 × 8 = 64). Latents must have four
  // dimensions.
  auto flat = tensor::reshape(lat, {2, 4, 64});
  EXPECT_FALSE(unet_forward(*model, *flat, 999.0, text));
}

TEST(SdxlUnet, MissingTensorNamedAndConfigLimits) {
  const Fixture& f = unet_fixture();
  auto manifest = unet_manifest(unet_tiny_config(), 4, 4);
  ASSERT_TRUE(manifest);
  // The list comes from the model itself, so the erased name is the only one that can be missing.
  manifest->erase("conv_norm_out.bias");
  auto vs = tensor::WeightBuilder::recording(*manifest, DType::kF32);
  auto missing = unet_new(vs, 4, 4, true, unet_tiny_config());
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().message.find("\"conv_norm_out.bias\""), std::string::npos)
      << missing.error().message;

  UnetConfig none = unet_tiny_config();
  // A UNet needs at least one level.
  none.levels.clear();
  EXPECT_FALSE(unet_new(f.vs(), 4, 4, true, none));
  UnetConfig zero_heads = unet_tiny_config();
  // Zero heads must be reported as an error when the model is built, not when it first runs.
  zero_heads.levels[1].attn_heads = 0;
  EXPECT_FALSE(unet_new(f.vs(), 4, 4, true, zero_heads));
}

TEST(SdxlUnet, TimestepEncoding) {
  // At timestep 0 each sine is 0 and each cosine is 1, so the two halves can be told apart
  // exactly.
  auto t = tensor::zeros({2}, DType::kF32);
  auto e = timestep_encoding_forward(TimestepEncoding{320, 0.0, true}, t);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->shape(), (tensor::Dims{2, 320}));
  const auto v = e->to_vector<float>();
  // With the flag set the 160 cosines come first and the 160 sines after them; without it, below,
  // the halves change places.
  for (size_t i = 0; i < 320; ++i) EXPECT_EQ(v[i], i < 160 ? 1.0f : 0.0f) << i;
  auto sin_first = timestep_encoding_forward(TimestepEncoding{320, 0.0, false}, t);
  EXPECT_EQ(sin_first->to_vector<float>()[0], 0.0f);
  EXPECT_EQ(sin_first->to_vector<float>()[160], 1.0f);
  // Seven channels leave half = 3: three cosines, three sines, and a zero that fills index 6.
  auto odd = timestep_encoding_forward(TimestepEncoding{7, 0.0, true}, tensor::full({1}, 3.0, DType::kF32));
  ASSERT_TRUE(odd);
  EXPECT_EQ(odd->shape(), (tensor::Dims{1, 7}));
  EXPECT_EQ(odd->to_vector<float>()[6], 0.0f);
}

TEST(SdxlUnet, SameBitsOnOneAndEightThreads) {
  const Fixture& f = unet_fixture();
  auto model = unet_new(f.vs(), 4, 4, true, unet_tiny_config());
  ASSERT_TRUE(model);
  // The thread count is shared by the whole process. It is put back before the assertion, since a
  // failed ASSERT leaves the test at once and later tests would run with 8 threads.
  const int before = tensor::num_threads();
  tensor::set_num_threads(1);
  auto one = unet_forward(*model, f.in("latents"), 999.0, f.in("text"));
  tensor::set_num_threads(8);
  auto eight = unet_forward(*model, f.in("latents"), 999.0, f.in("text"));
  tensor::set_num_threads(before);
  ASSERT_TRUE(one && eight);
  // Compared without tolerance: dividing the work must not change the order in which values are
  // summed, as f32 sums depend on it.
  EXPECT_EQ(one->to_vector<float>(), eight->to_vector<float>());
}

TEST(SdxlVae, TinyEncodeDecodeAndSampling) {
  Fixture f("vae_tiny.safetensors", DType::kF16);
  auto vae = sd_vae_new(f.vs(), 3, 3, sd_vae_tiny_config());
  ASSERT_TRUE(vae) << vae.error().message;
  auto dist = sd_vae_encode(*vae, f.in("image"));
  ASSERT_TRUE(dist) << dist.error().message;
  // Encoding gives a distribution, not one latent, so mean and standard deviation are checked
  // separately.
  EXPECT_TRUE(close_to(dist->mean, f.out("mean"), 5e-4, 5e-4));
  EXPECT_TRUE(close_to(dist->std, f.out("std"), 5e-4, 5e-4));
  EXPECT_TRUE(close_to(sd_vae_decode(*vae, f.in("latents")), f.out("decoded"), 5e-4, 5e-4));

  // mean + std · noise, with the caller's noise or the device generator's.
  auto noise = tensor::full(dist->mean.shape(), 2.0, DType::kF32);
  // With noise of 2 everywhere the sample must be mean + 2·std. The tolerance is 0 because both
  // sides do the same f32 operations.
  auto expected = tensor::add(dist->mean, *tensor::mul_scalar(dist->std, 2.0));
  EXPECT_TRUE(close_to(latent_distribution_sample(*dist, noise), *expected, 0, 0));
  // Noise of another shape is refused and not broadcast.
  EXPECT_FALSE(latent_distribution_sample(*dist, tensor::zeros({1}, DType::kF32)));
  // Seeded again before each draw, since a second draw from the same stream would continue with
  // other values.
  noise::seed_device_generator(tensor::cpu_device(), 7);
  auto a = latent_distribution_sample(*dist);
  noise::seed_device_generator(tensor::cpu_device(), 7);
  auto b = latent_distribution_sample(*dist);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->to_vector<float>(), b->to_vector<float>());
}

TEST(SdxlVae, OneLevelKeepsResolution) {
  // A single width means a single level and therefore no downsampling, so the 6 × 10 image keeps
  // its size and only the channels change, from 3 to 4. The weights are all zeros, which is enough
  // to check shapes.
  SdVaeConfig one{{32}, 1, 4, 32, false, false};
  auto vae = sd_vae_new(tensor::WeightBuilder::zeros(DType::kF32), 3, 3, one);
  ASSERT_TRUE(vae) << vae.error().message;
  auto dist = sd_vae_encode(*vae, tensor::zeros({1, 3, 6, 10}, DType::kF32));
  ASSERT_TRUE(dist);
  EXPECT_EQ(dist->mean.shape(), (tensor::Dims{1, 4, 6, 10}));
  SdVaeConfig empty = one;
  // Without any width there is no level to build.
  empty.block_out_channels.clear();
  EXPECT_FALSE(sd_vae_new(tensor::WeightBuilder::zeros(DType::kF32), 3, 3, empty));
}

TEST(SdxlRandomWeights, TinyModelFilesBuildAndRun) {
  test::TempDir dir("sdxl-tiny");
  ASSERT_TRUE(write_tiny_sdxl_model(dir.path(), DType::kF16, 1));
  // Reads one file of the written model with weights in f16, the type it was written in.
  auto open = [&](const char* rel) {
    const std::filesystem::path paths[] = {dir.path() / rel};
    return tensor::WeightBuilder::from_safetensors(paths, DType::kF16);
  };
  auto clip2 = open("text_encoder_2/model.safetensors");
  ASSERT_TRUE(clip2);
  auto g = ClipTextModel::build(*clip2, clip2_tiny_config());
  ASSERT_TRUE(g) << g.error().message;
  // The configurations do not decide this alone: the projection has to be in the written file.
  EXPECT_TRUE(g->has_projection());
  auto clip1 = open("text_encoder/model.safetensors");
  auto l = ClipTextModel::build(*clip1, clip_tiny_config());
  ASSERT_TRUE(l) << l.error().message;
  EXPECT_FALSE(l->has_projection());
  auto ids = tensor::full({1, 77}, 49407, DType::kU32);
  auto hidden = l->forward(ids);
  ASSERT_TRUE(hidden);
  EXPECT_EQ(hidden->shape(), (tensor::Dims{1, 77, 32}));
  // The output follows the type of the weights, here f16.
  EXPECT_EQ(hidden->dtype(), DType::kF16);

  auto unet_vs = open("unet/diffusion_pytorch_model.safetensors");
  auto unet = unet_new(*unet_vs, 4, 4, true, unet_tiny_config());
  ASSERT_TRUE(unet) << unet.error().message;
  auto out = unet_forward(*unet, tensor::ones({2, 4, 8, 8}, DType::kF32), 999.0,
                          tensor::ones({2, 77, 96}, DType::kF32));
  ASSERT_TRUE(out) << out.error().message;
  // Random weights have no reference result, so the test can only ask for finite values.
  for (float v : out->to_vector<float>()) ASSERT_TRUE(std::isfinite(v));

  auto vae_vs = open("vae/diffusion_pytorch_model.safetensors");
  auto vae = sd_vae_new(*vae_vs, 3, 3, sd_vae_tiny_config());
  ASSERT_TRUE(vae) << vae.error().message;
  auto image = sd_vae_decode(*vae, tensor::zeros({1, 4, 8, 8}, DType::kF32));
  ASSERT_TRUE(image);
  // From 8 to 64 is a factor of 8, that is, three doublings in the decoder.
  EXPECT_EQ(image->shape(), (tensor::Dims{1, 3, 64, 64}));

  // The same seed writes the same bytes.
  test::TempDir again("sdxl-tiny");
  ASSERT_TRUE(write_tiny_sdxl_model(again.path(), DType::kF16, 1));
  // Opened in binary mode so that no platform translates line ends, and read whole into a string
  // for a byte-by-byte comparison.
  auto read = [](const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  // The two folders differ only in their path, so neither the path nor the time of writing may
  // reach the file.
  EXPECT_EQ(read(dir / "unet/diffusion_pytorch_model.safetensors"),
            read(again / "unet/diffusion_pytorch_model.safetensors"));
}

}  // namespace
}  // namespace qiro::models
