// The image tools on a 4096 x 4096 RGB picture, split into decode,
// operation and encode, each beside the peer a C++ programmer would reach
// for: OpenCV 4.6's C++ API for the operations (one thread, as ours run,
// with the same parameters; the resize also on all threads), plain libpng
// and libjpeg-turbo for the codecs.
// And the newest-first listing of 10,000 files beside
// `find -printf '%T@ %p\n' | sort`.
#include <fcntl.h>
#include <png.h>
#include <stdio.h>
#include <jpeglib.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "files/listing.h"
#include "qiro/image/codec.h"
#include "qiro/image/ops.h"
#include "qiro/testing/temp_dir.h"

namespace {

using qiro::image::Image;

constexpr uint32_t kSide = 4096;

// A photograph-like picture: smooth shapes, edges and a little grain.
const Image& picture() {
  static const Image image = [] {
    Image img{kSide, kSide, 3, std::vector<uint8_t>(size_t{kSide} * kSide * 3)};
    std::mt19937 gen(7);
    std::uniform_int_distribution<int> grain(-6, 6);
    for (uint32_t y = 0; y < kSide; ++y) {
      for (uint32_t x = 0; x < kSide; ++x) {
        uint8_t* p = img.pixels.data() + (size_t{y} * kSide + x) * 3;
        const bool disc = (x - 1500.0) * (x - 1500.0) + (y - 2200.0) * (y - 2200.0) < 900.0 * 900.0;
        const int base[3] = {disc ? 220 : int(x / 16), disc ? 60 : int(y / 16), int((x + y) / 32)};
        for (int c = 0; c < 3; ++c) p[c] = static_cast<uint8_t>(std::clamp(base[c] + grain(gen), 0, 255));
      }
    }
    return img;
  }();
  return image;
}

const std::vector<uint8_t>& png_bytes() {
  static const auto bytes = *qiro::image::encode(picture(), qiro::image::ImageFormat::kPng);
  return bytes;
}

const std::vector<uint8_t>& jpeg_bytes() {
  static const auto bytes = *qiro::image::encode(picture(), qiro::image::ImageFormat::kJpeg);
  return bytes;
}

// The picture as an OpenCV matrix sharing no memory with ours.
cv::Mat picture_mat() {
  cv::Mat m(kSide, kSide, CV_8UC3);
  std::memcpy(m.data, picture().pixels.data(), picture().pixels.size());
  return m;
}

const Image& luma_picture() {
  static const Image l = qiro::image::luma(picture());
  return l;
}

void one_thread() { cv::setNumThreads(1); }

// Decode. Every benchmark makes its inputs before its timed runs: the
// first run that needs the picture or its files would otherwise time their
// making too.

void BM_PngDecode__qiro(benchmark::State& state) {
  png_bytes();
  for (auto _ : state) {
    auto img = qiro::image::decode(png_bytes(), qiro::image::ImageFormat::kPng);
    benchmark::DoNotOptimize(img->pixels.data());
  }
}
BENCHMARK(BM_PngDecode__qiro)->Unit(benchmark::kMillisecond);

void BM_PngDecode__libpng(benchmark::State& state) {
  png_bytes();
  for (auto _ : state) {
    png_image png{};
    png.version = PNG_IMAGE_VERSION;
    png_image_begin_read_from_memory(&png, png_bytes().data(), png_bytes().size());
    png.format = PNG_FORMAT_RGB;
    std::vector<uint8_t> px(PNG_IMAGE_SIZE(png));
    png_image_finish_read(&png, nullptr, px.data(), 0, nullptr);
    benchmark::DoNotOptimize(px.data());
  }
}
BENCHMARK(BM_PngDecode__libpng)->Unit(benchmark::kMillisecond);

void BM_JpegDecode__qiro(benchmark::State& state) {
  jpeg_bytes();
  for (auto _ : state) {
    auto img = qiro::image::decode(jpeg_bytes(), qiro::image::ImageFormat::kJpeg);
    benchmark::DoNotOptimize(img->pixels.data());
  }
}
BENCHMARK(BM_JpegDecode__qiro)->Unit(benchmark::kMillisecond);

void BM_JpegDecode__libjpeg_turbo(benchmark::State& state) {
  jpeg_bytes();
  for (auto _ : state) {
    jpeg_decompress_struct cinfo;
    jpeg_error_mgr err;
    cinfo.err = jpeg_std_error(&err);
    jpeg_create_decompress(&cinfo);
    jpeg_mem_src(&cinfo, jpeg_bytes().data(), jpeg_bytes().size());
    jpeg_read_header(&cinfo, TRUE);
    cinfo.out_color_space = JCS_RGB;
    jpeg_start_decompress(&cinfo);
    std::vector<uint8_t> px(size_t{cinfo.output_width} * cinfo.output_height * 3);
    while (cinfo.output_scanline < cinfo.output_height) {
      JSAMPROW row = px.data() + size_t{cinfo.output_scanline} * cinfo.output_width * 3;
      jpeg_read_scanlines(&cinfo, &row, 1);
    }
    jpeg_finish_decompress(&cinfo);
    jpeg_destroy_decompress(&cinfo);
    benchmark::DoNotOptimize(px.data());
  }
}
BENCHMARK(BM_JpegDecode__libjpeg_turbo)->Unit(benchmark::kMillisecond);

// Encode.

void BM_PngEncode__qiro(benchmark::State& state) {
  picture();
  for (auto _ : state) {
    auto bytes = qiro::image::encode(picture(), qiro::image::ImageFormat::kPng);
    benchmark::DoNotOptimize(bytes->data());
  }
}
BENCHMARK(BM_PngEncode__qiro)->Unit(benchmark::kMillisecond);

void BM_PngEncode__libpng(benchmark::State& state) {
  picture();
  for (auto _ : state) {
    png_image png{};
    png.version = PNG_IMAGE_VERSION;
    png.width = png.height = kSide;
    png.format = PNG_FORMAT_RGB;
    png_alloc_size_t size = 0;
    png_image_write_to_memory(&png, nullptr, &size, 0, picture().pixels.data(), 0, nullptr);
    std::vector<uint8_t> out(size);
    png_image_write_to_memory(&png, out.data(), &size, 0, picture().pixels.data(), 0, nullptr);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_PngEncode__libpng)->Unit(benchmark::kMillisecond);

// Operations.

template <class F>
void run_ours(benchmark::State& state, F op) {
  // The picture is made once, outside every timed run.
  picture();
  luma_picture();
  for (auto _ : state) {
    auto out = op();
    benchmark::DoNotOptimize(&out);
  }
  state.SetItemsProcessed(state.iterations() * kSide * kSide);
}

// Each call makes a new result, as ours does (a tool writes a new image):
// the output is not a buffer kept from the call before.
template <class F>
void run_opencv(benchmark::State& state, F op, bool all_threads = false) {
  // -1: OpenCV's default, every thread of the machine.
  cv::setNumThreads(all_threads ? -1 : 1);
  const cv::Mat src = picture_mat();
  for (auto _ : state) {
    cv::Mat dst;
    op(src, dst);
    benchmark::DoNotOptimize(dst.data);
  }
  state.SetItemsProcessed(state.iterations() * kSide * kSide);
}

void BM_Luma__qiro(benchmark::State& state) {
  run_ours(state, [] { return qiro::image::luma(picture()); });
}
BENCHMARK(BM_Luma__qiro)->Unit(benchmark::kMillisecond);

void BM_Luma__opencv(benchmark::State& state) {
  run_opencv(state, [](const cv::Mat& s, cv::Mat& d) { cv::cvtColor(s, d, cv::COLOR_RGB2GRAY); });
}
BENCHMARK(BM_Luma__opencv)->Unit(benchmark::kMillisecond);

void BM_Invert__qiro(benchmark::State& state) {
  run_ours(state, [] { return qiro::image::invert_to_rgb(picture()); });
}
BENCHMARK(BM_Invert__qiro)->Unit(benchmark::kMillisecond);

void BM_Invert__opencv(benchmark::State& state) {
  run_opencv(state, [](const cv::Mat& s, cv::Mat& d) { cv::bitwise_not(s, d); });
}
BENCHMARK(BM_Invert__opencv)->Unit(benchmark::kMillisecond);

void BM_Rotate__qiro(benchmark::State& state) {
  run_ours(state, [] { return qiro::image::rotate_clockwise(picture()); });
}
BENCHMARK(BM_Rotate__qiro)->Unit(benchmark::kMillisecond);

void BM_Rotate__opencv(benchmark::State& state) {
  run_opencv(state, [](const cv::Mat& s, cv::Mat& d) { cv::rotate(s, d, cv::ROTATE_90_CLOCKWISE); });
}
BENCHMARK(BM_Rotate__opencv)->Unit(benchmark::kMillisecond);

// sigma 3: radius 6, 13 taps, border repeated.
void BM_Blur__qiro(benchmark::State& state) {
  run_ours(state, [] { return qiro::image::gaussian_blur(picture(), 3.0f); });
}
BENCHMARK(BM_Blur__qiro)->Unit(benchmark::kMillisecond);

void BM_Blur__opencv(benchmark::State& state) {
  run_opencv(state, [](const cv::Mat& s, cv::Mat& d) {
    cv::GaussianBlur(s, d, cv::Size(13, 13), 3.0, 3.0, cv::BORDER_REPLICATE);
  });
}
BENCHMARK(BM_Blur__opencv)->Unit(benchmark::kMillisecond);

// Normal noise of deviation 10 on every sample, saturated to 8 bits.
void BM_Noise__qiro(benchmark::State& state) {
  uint64_t seed = 1;
  run_ours(state, [&] { return qiro::image::add_gaussian_noise(picture(), 10.0f, seed++); });
}
BENCHMARK(BM_Noise__qiro)->Unit(benchmark::kMillisecond);

void BM_Noise__opencv(benchmark::State& state) {
  run_opencv(state, [](const cv::Mat& s, cv::Mat& d) {
    cv::Mat noise(s.size(), CV_32FC3);
    cv::randn(noise, 0.0, 10.0);
    cv::Mat f;
    s.convertTo(f, CV_32FC3);
    f += noise;
    f.convertTo(d, CV_8UC3);
  });
}
BENCHMARK(BM_Noise__opencv)->Unit(benchmark::kMillisecond);

// Canny on the luma picture: smoothing with sigma 1.4 (7 taps), Sobel,
// L2 magnitudes, thresholds 1 and 128.
void BM_Edges__qiro(benchmark::State& state) {
  run_ours(state, [] { return qiro::image::canny_edges(luma_picture(), 1.4f, 1.0f, 128.0f); });
}
BENCHMARK(BM_Edges__qiro)->Unit(benchmark::kMillisecond);

void BM_Edges__opencv(benchmark::State& state) {
  one_thread();
  cv::Mat src(kSide, kSide, CV_8UC1);
  std::memcpy(src.data, luma_picture().pixels.data(), luma_picture().pixels.size());
  for (auto _ : state) {
    cv::Mat smooth, edges;
    cv::GaussianBlur(src, smooth, cv::Size(7, 7), 1.4, 1.4, cv::BORDER_REPLICATE);
    cv::Canny(smooth, edges, 1.0, 128.0, 3, true);
    benchmark::DoNotOptimize(edges.data);
  }
  state.SetItemsProcessed(state.iterations() * kSide * kSide);
}
BENCHMARK(BM_Edges__opencv)->Unit(benchmark::kMillisecond);

// Halving each side; the argument is the filter: 0 nearest, 1 linear,
// 2 cubic (Catmull-Rom), 3 Lanczos (OpenCV's has 4 lobes, ours 3). The
// filters are not the same work: when shrinking ours widens its kernel by
// the scale, so every source pixel counts (at one half, linear reads 4
// taps a side, weights 1/8, 3/8, 3/8, 1/8), while OpenCV's INTER_LINEAR,
// INTER_CUBIC and INTER_LANCZOS4 keep their 2, 4 and 8 taps and skip
// pixels (at exactly one half its INTER_LINEAR gives the rounded mean of
// each 2 x 2 block, four 8-bit reads an output sample against our 16).
// OpenCV has no resize that widens its kernel; the nearest pair alone is
// like for like, and BM_HalveSmoothed below sets our linear halving beside
// the nearest OpenCV has to it. Both sides run on one thread.
constexpr qiro::image::ResizeFilter kOurFilter[] = {
    qiro::image::ResizeFilter::kNearest, qiro::image::ResizeFilter::kTriangle,
    qiro::image::ResizeFilter::kCatmullRom, qiro::image::ResizeFilter::kLanczos3};
constexpr int kOpenCvFilter[] = {cv::INTER_NEAREST, cv::INTER_LINEAR, cv::INTER_CUBIC, cv::INTER_LANCZOS4};

void BM_Resize__qiro(benchmark::State& state) {
  const auto filter = kOurFilter[state.range(0)];
  run_ours(state, [&] { return qiro::image::resize(picture(), kSide / 2, kSide / 2, filter); });
}
BENCHMARK(BM_Resize__qiro)->DenseRange(0, 3)->Unit(benchmark::kMillisecond);

void BM_Resize__opencv(benchmark::State& state) {
  const int filter = kOpenCvFilter[state.range(0)];
  run_opencv(state, [&](const cv::Mat& s, cv::Mat& d) { cv::resize(s, d, cv::Size(kSide / 2, kSide / 2), 0, 0, filter); });
}
BENCHMARK(BM_Resize__opencv)->DenseRange(0, 3)->Unit(benchmark::kMillisecond);

// The same halving with OpenCV on every thread of the machine (its
// default), beside ours on one: resize runs on the calling thread, so this
// pair shows what a caller gives up by not splitting the work.
void BM_ResizeAllThreads__qiro(benchmark::State& state) {
  const auto filter = kOurFilter[state.range(0)];
  run_ours(state, [&] { return qiro::image::resize(picture(), kSide / 2, kSide / 2, filter); });
}
BENCHMARK(BM_ResizeAllThreads__qiro)->DenseRange(0, 3)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_ResizeAllThreads__opencv(benchmark::State& state) {
  const int filter = kOpenCvFilter[state.range(0)];
  run_opencv(
      state, [&](const cv::Mat& s, cv::Mat& d) { cv::resize(s, d, cv::Size(kSide / 2, kSide / 2), 0, 0, filter); },
      true);
}
BENCHMARK(BM_ResizeAllThreads__opencv)->DenseRange(0, 3)->UseRealTime()->Unit(benchmark::kMillisecond);

// Halving with a smoothing kernel that reads every source pixel: our
// linear filter (4 taps a side) beside OpenCV's pyrDown (5 taps a side,
// 1 4 6 4 1), the antialiased halving OpenCV offers.
void BM_HalveSmoothed__qiro(benchmark::State& state) {
  run_ours(state, [] {
    return qiro::image::resize(picture(), kSide / 2, kSide / 2, qiro::image::ResizeFilter::kTriangle);
  });
}
BENCHMARK(BM_HalveSmoothed__qiro)->Unit(benchmark::kMillisecond);

void BM_HalveSmoothed__opencv(benchmark::State& state) {
  run_opencv(state, [](const cv::Mat& s, cv::Mat& d) { cv::pyrDown(s, d, cv::Size(kSide / 2, kSide / 2)); });
}
BENCHMARK(BM_HalveSmoothed__opencv)->Unit(benchmark::kMillisecond);

// Listing 10,000 files newest first.

const std::string& many_files() {
  static const qiro::test::TempDir dir("qiro-bench-list");
  static const std::string path = [] {
    const std::string p = dir.path().string();
    const time_t base = ::time(nullptr) - 20000;
    for (int i = 0; i < 10000; ++i) {
      const std::string f = fmt::format("{}/{:05}.png", p, (i * 7919) % 10000);
      std::ofstream(f) << 'x';
      struct timespec t[2] = {{base + i, 0}, {base + i, 0}};
      ::utimensat(AT_FDCWD, f.c_str(), t, 0);
    }
    return p;
  }();
  return path;
}

void BM_ListNewestFirst__qiro(benchmark::State& state) {
  const std::string& dir = many_files();
  for (auto _ : state) {
    auto listed = qiro::app::list_files(dir);
    if (!listed || listed->size() != 10000) state.SkipWithError("listing failed");
    benchmark::DoNotOptimize(listed->data());
  }
}
BENCHMARK(BM_ListNewestFirst__qiro)->Unit(benchmark::kMillisecond);

void BM_ListNewestFirst__find_sort(benchmark::State& state) {
  const std::string command =
      fmt::format("find '{}' -maxdepth 1 -type f -printf '%T@ %p\\n' | sort -rn", many_files());
  for (auto _ : state) {
    FILE* pipe = ::popen(command.c_str(), "r");
    std::string out;
    char buf[65536];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, n);
    ::pclose(pipe);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_ListNewestFirst__find_sort)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
