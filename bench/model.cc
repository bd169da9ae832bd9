// Model utilities against the peers a C++ programmer would reach for:
// seeded Student-t latent noise (128 x 128 x 16 samples) against the same
// count of std::normal_distribution draws over std::mt19937_64, and writing
// a 1024 x 1024 preview PNG with the render record against libpng writing
// the same image without one.
#include <fcntl.h>
#include <png.h>
#include <unistd.h>

#include <filesystem>
#include <random>

#include <benchmark/benchmark.h>

#include "qiro/core/files/render_metadata.h"
#include "qiro/core/image/image_tensor.h"
#include "qiro/noise/noise.h"
#include "qiro/tensor/ops.h"
#include "qiro/testing/temp_dir.h"

namespace {

// Both latent noise benchmarks take their draw count and their items-per-second figure from these
// two: 128 * 128 * 16 = 262144 values an iteration. A change here keeps the two sides equal.
constexpr uint64_t kSide = 128, kChannels = 16;

void BM_LatentNoise__qiro(benchmark::State& state) {
  uint64_t seed = 1;
  for (auto _ : state) {
    auto v = qiro::noise::student_t_noise(kSide, kSide, kChannels, 11.0, seed++);
    benchmark::DoNotOptimize(v->data());
  }
  state.SetItemsProcessed(state.iterations() * kSide * kSide * kChannels);
}
BENCHMARK(BM_LatentNoise__qiro)->Unit(benchmark::kMillisecond);

void BM_LatentNoise__std_normal(benchmark::State& state) {
  uint64_t seed = 1;
  for (auto _ : state) {
    // The engine is seeded inside the timed loop because the qiro call takes a seed per call too;
    // each iteration pays for filling the engine's state.
    std::mt19937_64 gen(seed++);
    std::normal_distribution<double> normal;
    std::vector<double> v;
    // Reserving first means push_back never reallocates; the one allocation is still timed.
    v.reserve(kSide * kSide * kChannels);
    for (uint64_t i = 0; i < kSide * kSide * kChannels; ++i) v.push_back(normal(gen));
    benchmark::DoNotOptimize(v.data());
  }
  state.SetItemsProcessed(state.iterations() * kSide * kSide * kChannels);
}
BENCHMARK(BM_LatentNoise__std_normal)->Unit(benchmark::kMillisecond);

constexpr uint32_t kImage = 1024;

std::vector<uint8_t> image_bytes() {
  std::vector<uint8_t> px(size_t{kImage} * kImage * 3);
  // The multiplication scatters the index over the higher bits, and the cast keeps bits 13 to 20:
  // px[1] is 2654435761 >> 13 = 324027, cut to 187.
  for (size_t i = 0; i < px.size(); ++i) px[i] = static_cast<uint8_t>((i * 2654435761u) >> 13);
  // Every seventh byte becomes a slow ramp, stepping up once per 4096 bytes and wrapping to 0
  // after 1 MiB. As 7 is no multiple of 3, the ramp visits all three colour channels.
  for (size_t i = 0; i < px.size(); i += 7) px[i] = static_cast<uint8_t>(i / 4096);  // some structure
  return px;
}

std::string temp_png(const char* name) {
  static const qiro::test::TempDir dir("qiro-bench-model");
  return dir.file(std::string(name) + ".png");
}

void BM_PngWriteWithRecord__qiro(benchmark::State& state) {
  std::vector<uint8_t> hwc = image_bytes();
  auto t = *qiro::tensor::from_vector<uint8_t>(std::span<const uint8_t>(hwc), {kImage, kImage, 3});
  // The bytes are height, width, channel; the image is saved as channel, height, width. Reordering
  // happens before the loop, so it is not timed.
  auto chw = qiro::tensor::contiguous(*qiro::tensor::permute(t, {2, 0, 1}));
  qiro::core::RenderModelV3 record = qiro::core::render_model_v3_default();
  record.id = "bench";
  record.status = "RENDERING";
  record.pos = "a lighthouse on a cliff at dusk, oil painting";
  record.width = kImage;
  record.height = kImage;
  std::string path = temp_png("qiro_bench_meta");
  // The writer's diagnostic lines go to /dev/null while it runs.
  std::fflush(stdout);
  // Keeps the real standard output open for restoring after the loop. The flush above sends text
  // already buffered there, not to /dev/null.
  int saved = ::dup(1);
  int devnull = ::open("/dev/null", O_WRONLY);
  ::dup2(devnull, 1);
  for (auto _ : state) {
    if (!qiro::core::save_image(chw, path) || !qiro::files::write_png_metadata(path, record)) {
      state.SkipWithError("write failed");
      // Leaving by break, not return, lets the code below restore standard output and remove the
      // file.
      break;
    }
  }
  // Flushes while descriptor 1 still points at /dev/null; otherwise buffered writer lines would
  // turn up in the benchmark's own output.
  std::fflush(stdout);
  ::dup2(saved, 1);
  ::close(saved);
  ::close(devnull);
  std::filesystem::remove(path);
}
BENCHMARK(BM_PngWriteWithRecord__qiro)->Unit(benchmark::kMillisecond);

void BM_PngWriteWithRecord__libpng(benchmark::State& state) {
  std::vector<uint8_t> hwc = image_bytes();
  std::string path = temp_png("qiro_bench_plain");
  for (auto _ : state) {
    png_image img{};
    img.version = PNG_IMAGE_VERSION;
    img.width = kImage;
    img.height = kImage;
    img.format = PNG_FORMAT_RGB;
    // The zero stride tells libpng that rows are packed, 1024 * 3 = 3072 bytes each, which is how
    // image_bytes lays them out.
    if (!png_image_write_to_file(&img, path.c_str(), 0, hwc.data(), 0, nullptr)) {
      state.SkipWithError("write failed");
      break;
    }
  }
  std::filesystem::remove(path);
}
BENCHMARK(BM_PngWriteWithRecord__libpng)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
