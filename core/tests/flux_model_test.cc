// The Flux transformer against PyTorch (tools/flux/transformer_reference.py, float64)
// on a tiny configuration whose weights carry the real tensor names, and
// the same weights quantised to Q8_0 in a GGUF file.
//
// Tolerances: the f32 blocks against float64 within 1e-4 absolute + 1e-4
// relative (sums of at most a few hundred f32 products, activations of
// order 1); the whole forward pass (four blocks deep) within 3e-4. The
// Q8_0 form rounds every weight to 8 bits of its block's scale (about 0.4%
// of the block's largest value) and its inputs likewise: its output lies
// within 3% of the f32 form's spread (root-mean-square distance over the
// root mean square of the output).
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/mman.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <fstream>
#include <numbers>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "qiro/core/models/common/nn.h"
#include "qiro/core/models/flux/model.h"
#include "qiro/tensor/gguf.h"
#include "qiro/tensor/safetensors.h"
#include "qiro/test_models/tiny_configs.h"
#include "qiro/testing/bytes.h"
#include "qiro/testing/temp_dir.h"
#include "sdxl_fixture.h"

namespace qiro::models {
namespace {

using tensor::DType;
using testing_support::close_to;
using testing_support::Fixture;

constexpr double kTol = 1e-4;
constexpr double kForwardTol = 3e-4;

const Fixture& fixture() {
  static const Fixture f("transformer.safetensors");
  return f;
}

const FluxTransformer& dense_model() {
  static const FluxTransformer m = [] {
    auto built = flux_new(flux_tiny_config(), fixture().vs());
    EXPECT_TRUE(built) << built.error().message;
    return built ? std::move(*built) : FluxTransformer{};
  }();
  return m;
}

Result<Tensor> forward(const FluxTransformer& m) {
  const Fixture& f = fixture();
  return flux_model_forward(m, f.in("img"), f.in("img_ids"), f.in("txt"), f.in("txt_ids"), f.in("timesteps"),
                            f.in("y"));
}

TEST(FluxEmbeddings, SinusoidAndRotaryGoldens) {
  // Frequencies 10000^(−i/128): 1 and 0.930572 for the first two; t = 0
  // gives 128 ones then 128 zeros.
  auto t = tensor::from_vector<float>({0.0f, 0.001f}, {2});
  auto e = sinusoidal_embedding(*t, DType::kF32);
  ASSERT_TRUE(e) << e.error().message;
  ASSERT_EQ(e->shape(), (tensor::Dims{2, 256}));
  const auto v = e->to_vector<double>();
  for (int i = 0; i < 128; ++i) {
    EXPECT_EQ(v[i], 1.0);
    EXPECT_EQ(v[128 + i], 0.0);
  }
  // t = 0.001: the argument of column i is f_i itself.
  EXPECT_NEAR(std::acos(v[256 + 1]), 0.930572, 1e-5);
  EXPECT_NEAR(v[256 + 0], std::cos(1.0), 1e-6);
  EXPECT_NEAR(v[256 + 128], std::sin(1.0), 1e-6);

  auto w16 = rope_inverse_frequencies(16, 10000);
  ASSERT_TRUE(w16);
  EXPECT_EQ((*w16)[0], 1.0f);
  EXPECT_FLOAT_EQ((*w16)[1], 0.31622776f);
  EXPECT_FLOAT_EQ((*w16)[7], 0.00031622779f);
  auto w56 = rope_inverse_frequencies(56, 10000);
  ASSERT_TRUE(w56);
  EXPECT_EQ(w56->size(), 28u);
  EXPECT_FLOAT_EQ((*w56)[1], 0.71968567f);
  auto odd = rope_inverse_frequencies(5, 10000);
  ASSERT_FALSE(odd);
  EXPECT_EQ(odd.error().message, "dim 5 is odd");
  PositionEmbedder bad{.dim = 128, .theta = 10000, .axes_dim = {16, 5, 56}};
  auto failed = position_embedder_forward(bad, tensor::zeros({1, 2, 3}, DType::kF32));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "dim 5 is odd");
}

TEST(FluxEmbeddings, RotaryMatricesPerAxis) {
  // One text token at (0, 0, 0) and one image token at (0, 2, 3), the real
  // axes: pairs 0–7 of axis 0, 8–35 rows, 36–63 columns.
  PositionEmbedder e{.dim = 128, .theta = 10000, .axes_dim = {16, 56, 56}};
  auto ids = tensor::from_vector<float>({0, 0, 0, 0, 2, 3}, {1, 2, 3});
  auto pe = position_embedder_forward(e, *ids);
  ASSERT_TRUE(pe) << pe.error().message;
  ASSERT_EQ(pe->shape(), (tensor::Dims{1, 1, 2, 64, 2, 2}));
  const auto v = pe->to_vector<double>();
  auto at = [&](int token, int pair, int r, int c) { return v[((token * 64 + pair) * 2 + r) * 2 + c]; };
  const auto w56 = *rope_inverse_frequencies(56, 10000);
  for (int j = 0; j < 64; ++j) {
    EXPECT_EQ(at(0, j, 0, 0), 1.0);
    EXPECT_EQ(at(0, j, 1, 0), 0.0);
    const double angle = j < 8 ? 0.0 : j < 36 ? 2.0 * w56[j - 8] : 3.0 * w56[j - 36];
    EXPECT_NEAR(at(1, j, 0, 0), std::cos(angle), 1e-6) << j;
    EXPECT_NEAR(at(1, j, 0, 1), -std::sin(angle), 1e-6) << j;
    EXPECT_NEAR(at(1, j, 1, 0), std::sin(angle), 1e-6) << j;
    EXPECT_NEAR(at(1, j, 1, 1), std::cos(angle), 1e-6) << j;
  }

  // A single axis of width 2 (ω 1) at π/2 turns (1, 0) into (0, 1); the
  // identity rotation of the origin leaves a vector as it is.
  PositionEmbedder one{.dim = 2, .theta = 10000, .axes_dim = {2}};
  auto quarter = tensor::from_vector<float>({0.0f, static_cast<float>(std::numbers::pi / 2)}, {1, 2, 1});
  auto pe1 = position_embedder_forward(one, *quarter);
  ASSERT_TRUE(pe1) << pe1.error().message;
  auto x = tensor::from_vector<float>({0.25f, -0.5f, 1.0f, 0.0f}, {1, 1, 2, 2});
  auto r = rope_apply(*x, *pe1);
  ASSERT_TRUE(r) << r.error().message;
  const auto rv = r->to_vector<double>();
  EXPECT_EQ(rv[0], 0.25);
  EXPECT_EQ(rv[1], -0.5);
  EXPECT_NEAR(rv[2], 0.0, 1e-7);
  EXPECT_NEAR(rv[3], 1.0, 1e-7);
}

TEST(FluxEmbeddings, AgreeWithTheReference) {
  const Fixture& f = fixture();
  // Arguments reach 1000 in f32, whose spacing there is 6e-5: one unit in
  // the last place of a frequency (PyTorch's exp against ours) moves a
  // cosine by that much.
  EXPECT_TRUE(close_to(sinusoidal_embedding(f.in("t3"), DType::kF32), f.out("sinusoid"), 1.5e-4, 0));
  auto ids = tensor::cat({f.in("txt_ids"), f.in("img_ids")}, 1);
  EXPECT_TRUE(close_to(position_embedder_forward(dense_model().position_embedder, *ids), f.out("pe"), 1e-6, 1e-6));
  auto pe = position_embedder_forward(dense_model().position_embedder, *ids);
  ASSERT_TRUE(pe);
  auto attn = flux_attention(f.in("q"), f.in("k"), f.in("v"), *pe);
  EXPECT_TRUE(close_to(attn, f.out("attention"), kTol, kTol));
  // Heads merged head after head: (1, L, 2 · 32).
  ASSERT_TRUE(attn);
  EXPECT_EQ(attn->shape(), (tensor::Dims{1, 11, 64}));
  EXPECT_DOUBLE_EQ(1.0 / std::sqrt(128.0), 0.08838834764831843);
}

TEST(FluxBlocks, DoubleSingleAndFinalLayerAgreeWithTheReference) {
  const Fixture& f = fixture();
  const FluxTransformer& m = dense_model();
  auto ids = tensor::cat({f.in("txt_ids"), f.in("img_ids")}, 1);
  auto pe = position_embedder_forward(m.position_embedder, *ids);
  ASSERT_TRUE(pe);
  auto d = double_block_forward(m.double_blocks[0], f.in("img_s"), f.in("txt_s"), f.in("vec"), *pe);
  ASSERT_TRUE(d) << d.error().message;
  EXPECT_TRUE(close_to(d->first, f.out("double_img"), kTol, kTol));
  EXPECT_TRUE(close_to(d->second, f.out("double_txt"), kTol, kTol));
  EXPECT_TRUE(close_to(single_block_forward(m.single_blocks[0], f.in("joint"), f.in("vec"), *pe), f.out("single"),
                       kTol, kTol));
  EXPECT_TRUE(close_to(final_layer_forward(m.final_layer, f.in("img_s"), f.in("vec")), f.out("final"), kTol, kTol));
}

TEST(FluxForward, AgreesWithTheReferenceAndChecksItsInputs) {
  const Fixture& f = fixture();
  auto out = forward(dense_model());
  EXPECT_TRUE(close_to(out, f.out("forward"), kForwardTol, kForwardTol));

  // txt is checked first, then img.
  const Tensor flat = tensor::zeros({1, 512}, DType::kF32);
  auto bad_txt = flux_forward(dense_model(), flat, f.in("img_ids"), flat, f.in("txt_ids"), f.in("timesteps"),
                              f.in("y"));
  ASSERT_FALSE(bad_txt);
  EXPECT_EQ(bad_txt.error().message, "unexpected shape for txt [1, 512]");
  auto bad_img = flux_forward(dense_model(), flat, f.in("img_ids"), f.in("txt"), f.in("txt_ids"), f.in("timesteps"),
                              f.in("y"));
  ASSERT_FALSE(bad_img);
  EXPECT_EQ(bad_img.error().message, "unexpected shape for img [1, 512]");

  // A guidance value means nothing to a transformer without its embedder.
  auto g = tensor::from_vector<float>({3.5f}, {1});
  auto guided = flux_forward(dense_model(), f.in("img"), f.in("img_ids"), f.in("txt"), f.in("txt_ids"),
                             f.in("timesteps"), f.in("y"), &*g);
  ASSERT_TRUE(guided && out);
  EXPECT_EQ(guided->to_vector<float>(), out->to_vector<float>());
}

double rms_ratio(const Tensor& got, const Tensor& want) {
  const auto a = got.to_vector<double>(), b = want.to_vector<double>();
  double num = 0, den = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    num += (a[i] - b[i]) * (a[i] - b[i]);
    den += b[i] * b[i];
  }
  return std::sqrt(num / den);
}

// The fixture's weights written to a GGUF file, the matrices as Q8_0 and
// the rest as f16 (a form real conversions use for biases and scales).
std::filesystem::path write_q8_gguf(const std::filesystem::path& dir) {
  std::vector<std::pair<std::string, Tensor>> tensors;
  auto file = tensor::SafetensorsFile::open(testing_support::fixture_path("transformer.safetensors"));
  EXPECT_TRUE(file);
  for (const auto& [name, entry] : file->header().entries) {
    if (name.starts_with("in.") || name.starts_with("out.")) continue;
    const Tensor t = *file->tensor(name);
    auto stored = tensor::to_dtype(t, t.rank() == 2 ? DType::kQ8_0 : DType::kF16);
    EXPECT_TRUE(stored) << name;
    tensors.emplace_back(name, *stored);
  }
  const auto path = dir / "flux-tiny-Q8_0.gguf";
  auto written = tensor::write_gguf(path, {}, tensors);
  EXPECT_TRUE(written) << written.error().message;
  return path;
}

TEST(FluxQuantized, Q8FormAgreesWithTheDenseForm) {
  test::TempDir dir("flux-q8");
  const auto path = write_q8_gguf(dir.path());
  auto vs = tensor::WeightBuilder::from_gguf(path, DType::kF32);
  ASSERT_TRUE(vs) << vs.error().message;
  auto q = flux_new_quantized(flux_tiny_config(), *vs);
  ASSERT_TRUE(q) << q.error().message;
  EXPECT_TRUE(q->quantized);
  EXPECT_EQ(q->double_blocks[0].img_attn.qkv.weight.dtype(), DType::kQ8_0);
  EXPECT_EQ(q->double_blocks[0].img_attn.qkv.bias->dtype(), DType::kF32);
  EXPECT_EQ(q->single_blocks[1].norm.key_scale.dtype(), DType::kF32);
  auto got = forward(*q);
  auto want = forward(dense_model());
  ASSERT_TRUE(got && want) << (got ? "" : got.error().message);
  EXPECT_LT(rms_ratio(*got, *want), 0.03);
  EXPECT_LT(rms_ratio(*got, fixture().out("forward")), 0.03);
}

// The same weights read as f16 (as a 16-bit checkpoint holds them): the
// matrices stay 16-bit where the file has them, widened inside the product
// kernels (never packed into a copy); biases and norm scales are f32. Rounding every weight to f16 (11 bits) keeps the
// output within 1% of the f32 form's spread.
TEST(FluxHalf, SixteenBitFormAgreesWithTheDenseForm) {
  const Fixture half("transformer.safetensors", DType::kF16);
  auto m = flux_new(flux_tiny_config(), half.vs());
  ASSERT_TRUE(m) << m.error().message;
  EXPECT_FALSE(m->double_blocks[0].img_mlp.fc0.packed.defined());
  EXPECT_EQ(m->double_blocks[0].img_mlp.fc0.weight.dtype(), DType::kF16);
  EXPECT_EQ(m->double_blocks[0].img_mlp.fc0.bias->dtype(), DType::kF32);
  auto got = forward(*m);
  auto want = forward(dense_model());
  ASSERT_TRUE(got && want) << (got ? "" : got.error().message);
  EXPECT_LT(rms_ratio(*got, *want), 0.01);
}

// Packed once (the form a machine with room for the whole model loads) or
// packed call by call from the file: the same bits.
TEST(FluxHalf, PackedMatricesGiveTheSameBitsAsMatricesLeftInTheFile) {
  const Fixture half("transformer.safetensors", DType::kF16);
  auto packed = flux_new(flux_tiny_config(), half.vs(), true);
  auto left = flux_new(flux_tiny_config(), half.vs(), false);
  ASSERT_TRUE(packed && left) << (packed ? left.error().message : packed.error().message);
  EXPECT_TRUE(packed->double_blocks[0].img_mlp.fc0.packed.defined());
  EXPECT_TRUE(packed->single_blocks[1].linear1.packed.defined());
  EXPECT_FALSE(packed->single_blocks[1].linear1.weight.defined());
  auto a = forward(*packed);
  auto b = forward(*left);
  ASSERT_TRUE(a && b) << (a ? b.error().message : a.error().message);
  const auto av = a->to_vector<float>(), bv = b->to_vector<float>();
  ASSERT_EQ(av.size(), bv.size());
  EXPECT_EQ(std::memcmp(av.data(), bv.data(), av.size() * sizeof(float)), 0);
}

// The rule on memory: the real model's 11.89 billion matrix weights (23.8 GB
// in 16 bits) are packed only where they and the run's reserve fit.
TEST(FluxHalf, MatricesArePackedOnlyWhereTheWholeModelFits) {
  const FluxConfig real = flux_config_schnell();
  EXPECT_EQ(flux_matrix_elements(real), 11'888'099'328u);
  const uint64_t gib = uint64_t(1) << 30, bytes = 2 * flux_matrix_elements(real);
  struct Case {
    uint64_t available;
    bool packs;
  } cases[] = {{0, false}, {21 * gib, false}, {bytes + kFluxRunReserveBytes - 1, false},
               {bytes + kFluxRunReserveBytes, true}, {64 * gib, true}};
  for (const Case& c : cases) EXPECT_EQ(flux_packs_matrices(real, c.available), c.packs) << c.available;
  EXPECT_TRUE(pack_fits(10, 5, 15));
  EXPECT_FALSE(pack_fits(10, 5, 14));
  EXPECT_FALSE(pack_fits(0, 5, 4));
}

// The pages of `path` in the page cache, of all its pages.
std::pair<size_t, size_t> cached_pages(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY);
  if (fd < 0) return {0, 0};
  const size_t bytes = std::filesystem::file_size(path), page = size_t(sysconf(_SC_PAGESIZE));
  void* map = ::mmap(nullptr, bytes, PROT_READ, MAP_SHARED, fd, 0);
  ::close(fd);
  if (map == MAP_FAILED) return {0, 0};
  std::vector<unsigned char> in((bytes + page - 1) / page);
  size_t resident = 0;
  if (::mincore(map, bytes, in.data()) == 0) {
    for (unsigned char c : in) resident += c & 1;
  }
  ::munmap(map, bytes);
  return {resident, in.size()};
}

// Once the text encoders are dropped, their files' page cache is let go
// when the memory left would not hold it beside the transformer's files
// and the run's reserve (2 GiB), and kept when it would: the files are
// untouched either way.
TEST(FluxRunMemory, TextEncoderFilesLeaveThePageCacheOnlyWhenMemoryIsShort) {
  test::TempDir dir("encoder-cache");
  const auto a = dir / "a.safetensors", b = dir / "b.safetensors";
  const std::string bytes_a(3 << 20, 'a'), bytes_b(1 << 20, 'b');
  for (auto [path, bytes] : {std::pair{&a, &bytes_a}, std::pair{&b, &bytes_b}}) {
    std::ofstream(*path, std::ios::binary) << *bytes;
    const int fd = ::open(path->c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    ::fsync(fd);  // written back, so clean pages that can be dropped
    ::close(fd);
  }
  const std::filesystem::path files[] = {a, b, dir / "missing.safetensors"};
  EXPECT_EQ(files_bytes(files), uint64_t(4 << 20));
  const uint64_t needed = uint64_t(5) << 30, wanted = (uint64_t(4) << 20) + needed + (uint64_t(2) << 30);
  struct Case {
    uint64_t available;
    bool released;
  } cases[] = {{wanted, false}, {uint64_t(64) << 30, false}, {wanted - 1, true}, {0, true}};
  struct statfs fs{};
  const bool page_cache = ::statfs(a.c_str(), &fs) == 0 && fs.f_type != TMPFS_MAGIC;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.available);
    for (const auto& f : {a, b}) (void)test::read_file(f);  // into the cache
    EXPECT_EQ(release_file_cache_if_short(files, needed, c.available), c.released);
    for (const auto& f : {a, b}) {
      const auto [resident, pages] = cached_pages(f);
      if (!c.released) {
        EXPECT_EQ(resident, pages) << f;
      } else if (page_cache) {
        EXPECT_LT(resident, pages / 4) << f;
      }
    }
    EXPECT_EQ(test::read_file(a), bytes_a);
    EXPECT_EQ(test::read_file(b), bytes_b);
  }
}

// A weight read in place asks for its pages ahead of the product: those the
// page cache lacks are read from the file without a fault, all of them and
// not only the first read-ahead window, and the layer gives the same result
// as before; a weight in memory of its own has nothing to ask for.
TEST(InPlaceWeights, PrefetchBringsAMappedWeightIntoThePageCache) {
  test::TempDir dir("prefetch");
  const auto path = dir / "w.safetensors";
  // 32 MiB of bf16: several times the largest read-ahead window a device is
  // set to (8 MiB here, 128 KiB by default), so one request for the whole
  // weight would leave most of it out.
  const int64_t n = 4096, k = 4096;
  const std::pair<std::string, tensor::Tensor> entry{
      "weight",
      *tensor::reshape(*tensor::to_dtype(*tensor::arange(0, double(n * k), 1, DType::kF32), DType::kBF16), {n, k})};
  ASSERT_TRUE(tensor::write_safetensors(path, std::span(&entry, 1)));
  // Out of the page cache before anyone maps it (clean pages, written back).
  const int fd = ::open(path.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  ::fsync(fd);
  (void)::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
  ::close(fd);

  const std::filesystem::path files[] = {path};
  auto vs = WeightBuilder::from_safetensors(files, DType::kBF16);
  ASSERT_TRUE(vs) << vs.error().message;
  auto w = vs->get({n, k}, "weight");
  ASSERT_TRUE(w) << w.error().message;
  auto layer = make_linear_in_place_if_mapped(*w, std::nullopt);
  ASSERT_TRUE(layer) << layer.error().message;
  ASSERT_TRUE(in_mapped_file(layer->weight));
  const auto [dropped, pages] = cached_pages(path);
  struct statfs fs{};
  const bool page_cache = ::statfs(path.c_str(), &fs) == 0 && fs.f_type != TMPFS_MAGIC && dropped < pages / 4;
  layer->prefetch();
  if (page_cache) {
    // The reads are started, not waited for: give them time to land.
    size_t resident = 0;
    for (int i = 0; i < 200 && (resident = cached_pages(path).first) < pages * 3 / 4; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_GE(resident, pages * 3 / 4) << "of " << pages << " pages, " << dropped << " before";
  }

  const tensor::Tensor x =
      *tensor::reshape(*tensor::mul_scalar(*tensor::arange(0, double(3 * k), 1, DType::kF32), 1e-6), {3, k});
  auto owned = make_linear(tensor::copy(*w), std::nullopt);
  ASSERT_TRUE(owned) << owned.error().message;
  owned->prefetch();  // packed in memory: nothing to read
  EXPECT_EQ(layer->forward(x)->to_vector<float>(), owned->forward(x)->to_vector<float>());
}

TEST(FluxQuantized, GgufStoresMatricesInnermostDimensionFirst) {
  test::TempDir dir("flux-q8-dims");
  const auto path = write_q8_gguf(dir.path());
  const std::string bytes = test::read_file(path);
  // A tensor descriptor: the name, the dimension count (u32), the
  // dimensions (u64, innermost first), the GGML type id (Q8_0 is 8).
  const auto* begin = reinterpret_cast<const char*>(bytes.data());
  const std::string_view all(begin, bytes.size());
  auto u32 = [&](size_t o) {
    uint32_t v;
    std::memcpy(&v, begin + o, 4);
    return v;
  };
  auto u64 = [&](size_t o) {
    uint64_t v;
    std::memcpy(&v, begin + o, 8);
    return v;
  };
  // single_blocks.0.linear2.weight is (H, H + M) = (64, 320): stored [320, 64].
  const std::string l2 = "single_blocks.0.linear2.weight";
  size_t at2 = all.find(l2);
  ASSERT_NE(at2, std::string_view::npos);
  at2 += l2.size();
  EXPECT_EQ(u32(at2), 2u);
  EXPECT_EQ(u64(at2 + 4), 320u);
  EXPECT_EQ(u32(at2 + 20), 8u);
  EXPECT_EQ(u64(at2 + 12), 64u);
}

}  // namespace
}  // namespace qiro::models
