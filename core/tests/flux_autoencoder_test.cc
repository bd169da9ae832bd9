// The 16-channel autoencoder: its weight layout at the real size on a
// recording builder (names and shapes, nothing allocated), and its encode
// and decode against the float64 PyTorch reference of
// tools/flux/reference.py on a tiny configuration under the real names.
#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "flux_fixture.h"
#include "qiro/core/models/autoencoders/flux_autoencoder.h"
#include "qiro/tensor/ops.h"

namespace qiro::models::flux {
namespace {

using tensor::Dims;
using tensor::DType;
using testing::HasSubstr;

// The layout in request order, unit by unit as the checkpoint's table
// lists them: (name, kind, in, out, kernel) with kind c (convolution), n
// (group norm), r (residual block) or a (attention block).
struct Unit {
  std::string name;
  char kind;
  // The kernel size k is read only for kind c. Residual blocks use fixed kernels of 3, plus 1 for
  // the shortcut, and kinds n and a use only the input width, so the 0 in their rows is a filler.
  int64_t in, out, k;
};

// The order of the rows is part of what is tested, since it is compared with the order of
// requests. Note that encoder.conv_out comes before encoder.norm_out, while in the decoder the
// norm comes first. The encoder ends in 32 channels, a mean and a log variance for each of the 16
// latent channels that the decoder takes in.
std::vector<Unit> flux_units() {
  std::vector<Unit> u = {{"encoder.conv_in", 'c', 3, 128, 3},
                         {"encoder.down.0.block.0", 'r', 128, 128, 0},
                         {"encoder.down.0.block.1", 'r', 128, 128, 0},
                         {"encoder.down.0.downsample.conv", 'c', 128, 128, 3},
                         {"encoder.down.1.block.0", 'r', 128, 256, 0},
                         {"encoder.down.1.block.1", 'r', 256, 256, 0},
                         {"encoder.down.1.downsample.conv", 'c', 256, 256, 3},
                         {"encoder.down.2.block.0", 'r', 256, 512, 0},
                         {"encoder.down.2.block.1", 'r', 512, 512, 0},
                         {"encoder.down.2.downsample.conv", 'c', 512, 512, 3},
                         {"encoder.down.3.block.0", 'r', 512, 512, 0},
                         {"encoder.down.3.block.1", 'r', 512, 512, 0},
                         {"encoder.mid.block_1", 'r', 512, 512, 0},
                         {"encoder.mid.attn_1", 'a', 512, 512, 0},
                         {"encoder.mid.block_2", 'r', 512, 512, 0},
                         {"encoder.conv_out", 'c', 512, 32, 3},
                         {"encoder.norm_out", 'n', 512, 512, 0},
                         {"decoder.conv_in", 'c', 16, 512, 3},
                         {"decoder.mid.block_1", 'r', 512, 512, 0},
                         {"decoder.mid.attn_1", 'a', 512, 512, 0},
                         {"decoder.mid.block_2", 'r', 512, 512, 0}};
  const int64_t out[] = {128, 256, 512, 512};
  int64_t c = 512;
  // The decoder runs from the deepest level up, and c carries the current width from block to
  // block. Only the first block of a level can change it: 512 to 256 at level 1 and 256 to 128 at
  // level 0.
  for (int level = 3; level >= 0; --level) {
    for (int j = 0; j < 3; ++j) {
      u.push_back({fmt::format("decoder.up.{}.block.{}", level, j), 'r', c, out[level], 0});
      c = out[level];
    }
    // Level 0 already works at full resolution, so it has no upsampling step. On the other levels
    // the convolution follows the blocks and keeps the width.
    if (level != 0) u.push_back({fmt::format("decoder.up.{}.upsample.conv", level), 'c', c, c, 3});
  }
  u.push_back({"decoder.norm_out", 'n', 128, 128, 0});
  u.push_back({"decoder.conv_out", 'c', 128, 3, 3});
  return u;
}

// The tensors of the units, in request order.
std::vector<std::pair<std::string, Dims>> tensors_of(const std::vector<Unit>& units) {
  std::vector<std::pair<std::string, Dims>> t;
  auto conv = [&](const std::string& n, int64_t in, int64_t out, int64_t k) {
    // Convolution weights are stored with the output channels first, then the input channels and
    // the kernel. The weight comes before the bias in the request order.
    t.push_back({n + ".weight", {out, in, k, k}});
    t.push_back({n + ".bias", {out}});
  };
  auto norm = [&](const std::string& n, int64_t c) {
    t.push_back({n + ".weight", {c}});
    t.push_back({n + ".bias", {c}});
  };
  for (const Unit& u : units) {
    switch (u.kind) {
      case 'c': conv(u.name, u.in, u.out, u.k); break;
      case 'n': norm(u.name, u.in); break;
      case 'r':
        norm(u.name + ".norm1", u.in);
        conv(u.name + ".conv1", u.in, u.out, 3);
        norm(u.name + ".norm2", u.out);
        conv(u.name + ".conv2", u.out, u.out, 3);
        // A shortcut exists only where the width changes. For encoder.down.1.block.0 its weight is
        // {256, 128, 1, 1}; a block from 512 to 512 has none.
        if (u.in != u.out) conv(u.name + ".nin_shortcut", u.in, u.out, 1);
        break;
      case 'a':
        // The attention projections are stored as 1 x 1 convolutions, and the block's norm is
        // requested after them.
        for (const char* p : {"q", "k", "v", "proj_out"}) conv(u.name + "." + p, u.in, u.in, 1);
        norm(u.name + ".norm", u.in);
        break;
    }
  }
  return t;
}

// The map sorts by name and so forgets the request order. Tests that care about order have to use
// the vector instead.
std::map<std::string, Dims> manifest_of(const std::vector<std::pair<std::string, Dims>>& tensors) {
  return {tensors.begin(), tensors.end()};
}

// A config that logs every name it is asked for, in order.
FluxAutoencoderConfig logging(std::vector<std::string>& log, FluxAutoencoderConfig c = {}) {
  // The callback holds the log by reference, so the log must outlive the returned config and its
  // copies. It returns the name unchanged and therefore does not affect which tensor is looked up.
  c.weight_name = [&log](std::string_view n) {
    log.emplace_back(n);
    return std::string(n);
  };
  return c;
}

TEST(FluxAutoencoderLayout, RequestsEveryTensorOfTheCheckpointInOrder) {
  const auto tensors = tensors_of(flux_units());
  // The total guards the table itself: 106 tensors in the encoder and 138 in the decoder. A
  // residual block gives 8, or 10 with a shortcut, and an attention block gives 10.
  ASSERT_EQ(tensors.size(), 244u);
  EXPECT_EQ(tensors.front(), (std::pair<std::string, Dims>{"encoder.conv_in.weight", {128, 3, 3, 3}}));
  auto manifest = manifest_of(tensors);
  // An extra tensor is planted so that unused() has something to report. Without it, a builder
  // that always returned an empty list would pass.
  manifest["encoder.extra.weight"] = {7};
  const auto vs = tensor::WeightBuilder::recording(manifest, DType::kF32);
  std::vector<std::string> log;
  auto ae = flux_autoencoder_new(logging(log), vs);
  ASSERT_TRUE(ae) << ae.error().message;
  EXPECT_EQ(vs.unused(), std::vector<std::string>{"encoder.extra.weight"});
  EXPECT_EQ(vs.requested().size(), 244u);
  // Each tensor once, in the order of the table.
  std::vector<std::string> want;
  for (const auto& [n, d] : tensors) want.push_back(n);
  // Comparing whole lists catches a tensor requested twice or out of order, neither of which a set
  // of names would show.
  EXPECT_EQ(log, want);
  EXPECT_EQ(std::count_if(want.begin(), want.end(), [](auto& n) { return n.starts_with("encoder."); }), 106);
  EXPECT_EQ(ae->encoder.down.size(), 4u);
  // The deepest encoder level and the shallowest decoder level do not resize, so three halvings
  // are matched by three doublings. A decoder level also has one block more than an encoder level,
  // three against two.
  EXPECT_FALSE(ae->encoder.down[3].downsample);
  EXPECT_FALSE(ae->decoder.up[0].upsample);
  EXPECT_TRUE(ae->decoder.up[3].upsample);
  EXPECT_EQ(ae->decoder.up[0].block.size(), 3u);
  // The mean and the log variance are separated along axis 1, the channel axis.
  EXPECT_EQ(ae->latent_distribution.split_axis, 1u);
  EXPECT_TRUE(ae->latent_distribution.sample);
  EXPECT_EQ(ae->scale_factor, 0.3611);
  EXPECT_EQ(ae->shift_factor, 0.1159);
  // The manifest for random weight files is the table.
  auto recorded = flux_autoencoder_manifest({});
  ASSERT_TRUE(recorded) << recorded.error().message;
  // The planted extra tensor must not appear here, as this manifest comes from the configuration
  // alone and not from a file.
  EXPECT_EQ(*recorded, manifest_of(tensors));
}

TEST(FluxAutoencoderLayout, MissingOrMisshapedTensorsAreNamed) {
  const auto tensors = tensors_of(flux_units());
  struct Case {
    std::string name;
    std::optional<Dims> stored;  // none: missing
  };
  // The cases cover a missing tensor early in the decoder, a shortcut with a 3 x 3 kernel instead
  // of 1 x 1, a projection with half the input channels, and a bias missing at the last level the
  // decoder builds.
  for (const Case& c : {Case{"decoder.conv_in.weight", std::nullopt},
                        Case{"encoder.down.1.block.0.nin_shortcut.weight", Dims{256, 128, 3, 3}},
                        Case{"decoder.mid.attn_1.v.weight", Dims{512, 256, 1, 1}},
                        Case{"decoder.up.0.block.0.norm2.bias", std::nullopt}}) {
    auto manifest = manifest_of(tensors);
    if (c.stored) manifest[c.name] = *c.stored;
    else manifest.erase(c.name);
    std::vector<std::string> log;
    auto ae = flux_autoencoder_new(logging(log), tensor::WeightBuilder::recording(manifest, DType::kF32));
    ASSERT_FALSE(ae) << c.name;
    EXPECT_THAT(ae.error().message, HasSubstr(c.name));
    // The last name logged is the faulty one, so building stops at the first bad tensor instead of
    // carrying on and reporting a later one.
    EXPECT_EQ(log.back(), c.name);
  }
  // Without the decoder the whole encoder is built first.
  auto manifest = manifest_of(tensors);
  // The first decoder request now fails, but only after the encoder's 106 tensors have been taken.
  // The count shows that a failed request is not recorded as requested.
  std::erase_if(manifest, [](const auto& kv) { return kv.first.starts_with("decoder."); });
  const auto vs = tensor::WeightBuilder::recording(manifest, DType::kF32);
  EXPECT_FALSE(flux_autoencoder_new({}, vs));
  EXPECT_TRUE(vs.unused().empty());
  EXPECT_EQ(vs.requested().size(), 106u);
}

TEST(FluxAutoencoderLayout, ConfigurationsWithoutLevelsOrBlocks) {
  std::vector<std::string> log;
  FluxAutoencoderConfig none;
  // Encoder levels have exactly this many blocks and decoder levels have one more. With 0, the
  // encoder levels are left without blocks and the decoder levels keep a single one.
  none.res_blocks_per_level = 0;
  auto ae = flux_autoencoder_new(logging(log, none), tensor::WeightBuilder::zeros(DType::kF32));
  ASSERT_TRUE(ae) << ae.error().message;
  for (const auto& n : log) {
    EXPECT_FALSE(n.starts_with("encoder.down.") && n.find(".block.") != std::string::npos) << n;
    EXPECT_FALSE(n.starts_with("decoder.up.") && n.find(".block.1.") != std::string::npos) << n;
  }
  for (const auto& level : ae->decoder.up) EXPECT_EQ(level.block.size(), 1u);

  // No levels: the middle works at the base width, and nothing is resized.
  FluxAutoencoderConfig flat;
  flat.channel_multipliers.clear();
  flat.base_channels = 32;
  auto small = flux_autoencoder_new(flat, tensor::WeightBuilder::zeros(DType::kF32));
  ASSERT_TRUE(small) << small.error().message;
  auto moments = flux_autoencoder_encoder_forward(small->encoder, tensor::zeros({1, 3, 3, 5}, DType::kF32));
  ASSERT_TRUE(moments) << moments.error().message;
  // The 3 x 5 image keeps its size because there is no level to shrink it. The 32 channels are the
  // two halves of the moments, not the base width, which happens to be 32 as well.
  EXPECT_EQ(moments->shape(), (Dims{1, 32, 3, 5}));

  // A width that 32 groups do not divide is refused.
  FluxAutoencoderConfig odd;
  // Group normalisation needs a channel count that is a multiple of its 32 groups; 48 leaves a
  // remainder of 16.
  odd.base_channels = 48;
  auto bad = flux_autoencoder_new(odd, tensor::WeightBuilder::zeros(DType::kF32));
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().message, HasSubstr("groups"));
}

// The tiny configuration of tools/flux/make_fixtures.py.
FluxAutoencoderConfig tiny_config() {
  FluxAutoencoderConfig c;
  // With a base of 32 the level widths are 32, 32, 64 and 64, which 32 groups still divide. The
  // list has both a step that keeps the width and one that doubles it, so blocks with and without
  // a shortcut are covered.
  c.channel_multipliers = {1, 1, 2, 2};
  c.base_channels = 32;
  c.res_blocks_per_level = 1;
  return c;
}

tensor::WeightBuilder tiny_weights() {
  const std::filesystem::path paths[] = {flux_testing::fixture_path("ae_tiny.safetensors")};
  auto vs = tensor::WeightBuilder::from_safetensors(paths, DType::kF32);
  // EXPECT is used because GoogleTest's ASSERT macros return without a value and cannot stand in a
  // function that returns something.
  EXPECT_TRUE(vs) << vs.error().message;
  return *vs;
}

// Tolerances: the reference runs in float64 on the same (float16-valued)
// weights, we run in float32; values are of order 1 and agree within 1e-5.
constexpr double kAtol = 5e-5, kRtol = 5e-5;

TEST(FluxAutoencoder, EncoderAndDecoderMatchTheReference) {
  const std::filesystem::path paths[] = {flux_testing::fixture_path("ae_tiny.safetensors")};
  auto stored = tensor::WeightBuilder::manifest_of(paths);
  ASSERT_TRUE(stored);
  // The recorder is built from the file's own manifest. An empty unused list proves that the tiny
  // configuration reads every tensor in the file, so none of the reference's weights is silently
  // left out of the comparison.
  const auto recording = tensor::WeightBuilder::recording(*stored, DType::kF32);
  ASSERT_TRUE(flux_autoencoder_new(tiny_config(), recording));
  EXPECT_TRUE(recording.unused().empty());

  auto ae = flux_autoencoder_new(tiny_config(), tiny_weights());
  ASSERT_TRUE(ae) << ae.error().message;
  flux_testing::Fixture io("ae_tiny_io.safetensors");
  // 42 x 50 pixels: 21 x 25, 10 x 12, 5 x 6.
  auto moments = flux_autoencoder_encoder_forward(ae->encoder, io.get("image"));
  // The sides 21 and 25 are odd, so the comparison also covers how the downsampling pads and
  // rounds: 21 becomes 10 and 25 becomes 12.
  EXPECT_TRUE(flux_testing::close_to(moments, io.get("moments"), kAtol, kRtol));
  EXPECT_TRUE(flux_testing::close_to(flux_autoencoder_decode(*ae, io.get("z")), io.get("decoded"), kAtol, kRtol));
}

TEST(FluxAutoencoder, EncodeSamplesTheShiftedScaledLatent) {
  auto ae = flux_autoencoder_new(tiny_config(), tiny_weights());
  ASSERT_TRUE(ae);
  flux_testing::Fixture io("ae_tiny_io.safetensors");
  const Tensor image = io.get("image");
  // The reference moments and the draws the render's generator makes.
  const Tensor ref = io.get("moments");
  // Channels 0 to 15 of the moments are the mean and 16 to 31 the log variance.
  const Tensor mean = *tensor::narrow(ref, 1, 0, 16), logvar = *tensor::narrow(ref, 1, 16, 16);
  // The same seed reproduces the noise that encode will draw. It has to be a generator of its own,
  // since drawing from a shared one would advance it and encode would get other numbers.
  noise::RenderGenerator again(5);
  auto eps = again.randn_like(*tensor::to_dtype(tensor::contiguous(mean), DType::kF32));
  // The sample is mean + exp(logvar / 2) * noise, computed here in float64. The noise is drawn in
  // float32 first, as the encoder's latent has that type, and widened afterwards.
  auto want = tensor::add(mean, *tensor::mul(*tensor::exp(*tensor::mul_scalar(logvar, 0.5)),
                                             *tensor::to_dtype(*eps, DType::kF64)));
  // The shift is subtracted before scaling: a sample of 1.1159 becomes 1.0 and then 0.3611. The
  // other order would give a different latent.
  auto scaled = tensor::affine(*tensor::affine(*want, 1.0, -0.1159), 0.3611, 0.0);

  noise::RenderGenerator rng(5);
  auto latent = flux_autoencoder_encode(*ae, image, rng);
  ASSERT_TRUE(latent) << latent.error().message;
  EXPECT_EQ(latent->dtype(), DType::kF32);
  EXPECT_TRUE(flux_testing::close_to(latent, *scaled, kAtol, kRtol));
  // A second encode within the render draws fresh noise.
  auto second = flux_autoencoder_encode(*ae, image, rng);
  // The generator is not reseeded between the two calls, so equal results would mean that the
  // noise had been reused.
  EXPECT_NE(second->to_vector<float>(), latent->to_vector<float>());

  // Without sampling the latent is the first half of the moments exactly.
  auto m = flux_autoencoder_encoder_forward(ae->encoder, image);
  // The settings are the split axis 1 and no sampling. Exact equality holds because the mean is
  // only cut out and no arithmetic touches it.
  auto plain = latent_distribution_forward({1, false}, *m, rng);
  EXPECT_EQ(plain->to_vector<float>(), tensor::contiguous(*tensor::narrow(*m, 1, 0, 16)).to_vector<float>());

  // decode undoes the shift and scale before the decoder runs.
  const Tensor z = io.get("z");
  // The input is z with shift and scale applied, so decode must divide by 0.3611 and then add
  // 0.1159 to get back to z. The tolerance is tighter than against the reference because both
  // sides run the same float32 decoder and differ only by that round trip.
  auto through = flux_autoencoder_decode(*ae, *tensor::affine(*tensor::affine(z, 1.0, -0.1159), 0.3611, 0.0));
  EXPECT_TRUE(flux_testing::close_to(through, *flux_autoencoder_decoder_forward(ae->decoder, z), 1e-5, 1e-5));
}

TEST(FluxAutoencoder, InputsThatHaveNoLatent) {
  auto ae = flux_autoencoder_new(tiny_config(), tiny_weights());
  ASSERT_TRUE(ae);
  noise::RenderGenerator rng(1);
  // One image is too low, one too narrow and one lacks the batch axis, and the three share one
  // error message. Three halvings divide a side by 8, so 7 pixels would leave nothing.
  for (Dims shape : {Dims{1, 3, 7, 64}, Dims{1, 3, 64, 4}, Dims{3, 64, 64}}) {
    auto r = flux_autoencoder_encode(*ae, tensor::zeros(shape, DType::kF32), rng);
    ASSERT_FALSE(r) << tensor::dims_text(shape);
    EXPECT_THAT(r.error().message, HasSubstr("at least 8 pixels"));
  }
  // This is the boundary case: 8 x 8 pixels shrink to a single latent cell and must still be
  // accepted.
  EXPECT_TRUE(flux_autoencoder_encode(*ae, tensor::zeros({1, 3, 8, 8}, DType::kF32), rng));
  // The decoder takes 16 latent channels and a batch axis; eight channels or three axes are
  // errors.
  EXPECT_FALSE(flux_autoencoder_decode(*ae, tensor::zeros({1, 8, 4, 4}, DType::kF32)));
  EXPECT_FALSE(flux_autoencoder_decode(*ae, tensor::zeros({16, 4, 4}, DType::kF32)));
  // One or five channels cannot be cut into equal halves of mean and log variance, and a tensor of
  // rank 1 has no axis 1 to split.
  for (Dims shape : {Dims{1, 1, 4, 4}, Dims{1, 5, 4, 4}, Dims{4}}) {
    EXPECT_FALSE(latent_distribution_forward({1, true}, tensor::zeros(shape, DType::kF32), rng))
        << tensor::dims_text(shape);
  }
}

TEST(FluxAutoencoder, DiffusersNamesLoadTheSameNetwork) {
  struct Case {
    const char* ours;
    const char* stored;
  };
  // The argument is the number of levels, needed because diffusers counts decoder levels from the
  // deepest: with 4 levels, up.3 becomes up_blocks.0 and up.0 becomes up_blocks.3. Encoder levels
  // keep their numbers. The middle blocks change from counting at 1 to counting at 0.
  const auto rename = flux_autoencoder_diffusers_names(4);
  for (auto [ours, stored] : {
           Case{"encoder.conv_in.weight", "encoder.conv_in.weight"},
           Case{"encoder.down.1.block.0.nin_shortcut.weight", "encoder.down_blocks.1.resnets.0.conv_shortcut.weight"},
           Case{"encoder.down.2.downsample.conv.bias", "encoder.down_blocks.2.downsamplers.0.conv.bias"},
           Case{"encoder.mid.block_1.conv1.weight", "encoder.mid_block.resnets.0.conv1.weight"},
           Case{"encoder.mid.block_2.norm2.bias", "encoder.mid_block.resnets.1.norm2.bias"},
           Case{"encoder.norm_out.weight", "encoder.conv_norm_out.weight"},
           Case{"decoder.mid.attn_1.q.weight", "decoder.mid_block.attentions.0.to_q.weight"},
           Case{"decoder.mid.attn_1.proj_out.bias", "decoder.mid_block.attentions.0.to_out.0.bias"},
           Case{"decoder.mid.attn_1.norm.weight", "decoder.mid_block.attentions.0.group_norm.weight"},
           Case{"decoder.up.3.upsample.conv.bias", "decoder.up_blocks.0.upsamplers.0.conv.bias"},
           Case{"decoder.up.0.block.2.norm1.weight", "decoder.up_blocks.3.resnets.2.norm1.weight"},
           Case{"decoder.conv_out.weight", "decoder.conv_out.weight"},
       }) {
    EXPECT_EQ(rename(ours), stored);
  }

  // The tiny weights under diffusers names, the attention projections
  // stored as linear weights, load to the same decoder.
  const std::filesystem::path paths[] = {flux_testing::fixture_path("ae_tiny.safetensors")};
  auto file = tensor::SafetensorsSet::open(paths);
  ASSERT_TRUE(file);
  const auto tiny_rename = flux_autoencoder_diffusers_names(4);
  std::map<std::string, Tensor> renamed;
  for (const auto& name : file->names()) {
    Tensor t = *file->tensor(name);
    // The rank test picks out the projection weights. Their biases and the norm's tensors have
    // rank 1 and keep their shape.
    const bool projection = name.find(".attn_1.") != std::string::npos && t.rank() == 4;
    // The last two dimensions are 1, so dropping them changes no value. The loader must accept the
    // rank 2 form wherever its own layout expects a 1 x 1 convolution.
    if (projection) t = *tensor::reshape(t, {t.dim(0), t.dim(1)});
    renamed[tiny_rename(name)] = t;
  }
  FluxAutoencoderConfig config = tiny_config();
  // The tensors were stored under renamed keys, and the same mapping turns the network's requests
  // into those keys. Without it the first request whose name differs would not be found.
  config.weight_name = flux_autoencoder_diffusers_names(4);
  auto diffusers = flux_autoencoder_new(config, tensor::WeightBuilder::from_tensors(renamed, DType::kF32));
  ASSERT_TRUE(diffusers) << diffusers.error().message;
  auto ae = flux_autoencoder_new(tiny_config(), tiny_weights());
  flux_testing::Fixture io("ae_tiny_io.safetensors");
  auto a = flux_autoencoder_decode(*diffusers, io.get("z"));
  auto b = flux_autoencoder_decode(*ae, io.get("z"));
  ASSERT_TRUE(a && b);
  // The weights and the arithmetic are the same, so the outputs must be equal bit for bit; a
  // tolerance could hide a tensor loaded into the wrong place.
  EXPECT_EQ(a->to_vector<float>(), b->to_vector<float>());
}

}  // namespace
}  // namespace qiro::models::flux
