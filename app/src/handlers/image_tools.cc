// The image tools: each reads an image, applies one operation and writes
// the result as a PNG in the data root's "temp" folder.
#include <cmath>
#include <random>

#include <fmt/format.h>

#include "files/listing.h"
#include "handlers/handlers.h"
#include "lib/console.h"
#include "lib/debug_format.h"
#include "qiro/image/codec.h"

namespace qiro::app {

namespace {

using image::Image;

// Blur radii beyond this would only allocate: the kernel spans the image.
constexpr float kMaxSigma = 1024.0f;

// The last component of `path` without its last extension.
std::string stem_of(std::string_view path) {
  const size_t slash = path.rfind('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const size_t dot = name.rfind('.');
  if (dot != std::string_view::npos && dot != 0) name = name.substr(0, dot);
  return std::string(name);
}

Image luma(const Image& rgb) {
  Image out{rgb.width, rgb.height, 1, std::vector<uint8_t>(size_t{rgb.width} * rgb.height)};
  for (size_t i = 0; i < out.pixels.size(); ++i) {
    const uint8_t* p = rgb.pixels.data() + i * 3;
    out.pixels[i] = static_cast<uint8_t>(std::lround(0.2126 * p[0] + 0.7152 * p[1] + 0.0722 * p[2]));
  }
  return out;
}

Image invert(Image img) {
  for (size_t i = 0; i < img.pixels.size(); ++i) {
    if (img.channels == 4 && i % 4 == 3) continue;
    if (img.channels == 2 && i % 2 == 1) continue;
    img.pixels[i] = static_cast<uint8_t>(255 - img.pixels[i]);
  }
  return image::to_rgb(img);
}

Image rotate_cw(const Image& src) {
  Image out{src.height, src.width, 3, std::vector<uint8_t>(src.pixels.size())};
  for (uint32_t y = 0; y < src.height; ++y) {
    for (uint32_t x = 0; x < src.width; ++x) {
      const uint8_t* p = src.pixels.data() + (size_t{y} * src.width + x) * 3;
      uint8_t* q = out.pixels.data() + (size_t{x} * out.width + (src.height - 1 - y)) * 3;
      q[0] = p[0], q[1] = p[1], q[2] = p[2];
    }
  }
  return out;
}

// Rows, then columns; the border pixel repeats; each pass clamps and
// truncates.
Image blur(const Image& src, float sigma) {
  const int r = static_cast<int>(std::ceil(2.0f * sigma));
  std::vector<float> k(2 * r + 1);
  float sum = 0;
  for (int i = -r; i <= r; ++i) sum += k[i + r] = std::exp(-float(i * i) / (2 * sigma * sigma));
  for (float& w : k) w /= sum;
  auto pass = [&](const Image& in, bool rows) {
    Image out{in.width, in.height, 3, std::vector<uint8_t>(in.pixels.size())};
    const int w = static_cast<int>(in.width), h = static_cast<int>(in.height);
    for (int y = 0; y < h; ++y) {
      for (int x = 0; x < w; ++x) {
        for (int c = 0; c < 3; ++c) {
          float acc = 0;
          for (int i = -r; i <= r; ++i) {
            const int sx = rows ? std::clamp(x + i, 0, w - 1) : x, sy = rows ? y : std::clamp(y + i, 0, h - 1);
            acc += k[i + r] * in.pixels[(size_t(sy) * w + sx) * 3 + c];
          }
          out.pixels[(size_t(y) * w + x) * 3 + c] = static_cast<uint8_t>(std::clamp(acc, 0.0f, 255.0f));
        }
      }
    }
    return out;
  };
  return pass(pass(src, true), false);
}

Image add_noise(Image img) {
  std::mt19937_64 gen(std::random_device{}() ^ (uint64_t{std::random_device{}()} << 32));
  std::normal_distribution<float> noise(0.0f, 10.0f);
  for (auto& v : img.pixels) v = static_cast<uint8_t>(std::clamp(v + noise(gen), 0.0f, 255.0f));
  return img;
}

enum class Tool { Luma, Invert, Rotate, Blur, Noise };

CommandReply run_tool(const std::string& root, const std::string& path, Tool tool, float sigma) {
  if (tool == Tool::Rotate) say("rotate image " + debug_quote(path));
  // The extension alone chooses the decoder.
  auto decoded = image::decode_file(path, false);
  if (!decoded) return std::unexpected(decoded.error());
  Image result;
  std::string name;
  const std::string stem = stem_of(path);
  if (stem.empty()) return std::unexpected(fmt::format("{} names no file", path));
  switch (tool) {
    case Tool::Luma:
      result = luma(image::to_rgb(*decoded));
      name = fmt::format("{}-{}.png", stem, "luma");
      break;
    case Tool::Invert:
      result = invert(std::move(*decoded));
      name = fmt::format("{}-{}.png", stem, "invert");
      break;
    case Tool::Rotate:
      result = rotate_cw(image::to_rgb(*decoded));
      name = fmt::format("{}-{}.png", stem, "rotate");
      break;
    case Tool::Blur:
      if (!(sigma > 0.0f)) return std::unexpected("sigma must be > 0.0");
      if (sigma > kMaxSigma) return std::unexpected(fmt::format("sigma must be at most {}", kMaxSigma));
      result = blur(image::to_rgb(*decoded), sigma);
      name = fmt::format("{}-{}.png", stem, "blur");
      break;
    case Tool::Noise:
      result = add_noise(image::to_rgb(*decoded));
      name = fmt::format("{}-noise.png", stem);
      break;
  }
  const std::string out = join_path(join_path(root, "temp/"), name);
  // A failed write is reported: answering the path would show an old file
  // or none.
  if (auto written = image::write_png_file(out, result); !written) return std::unexpected(written.error());
  return reply_string(out);
}

runtime::Task<CommandReply> tool_command(CommandContext& ctx, Tool tool) {
  auto path = ctx.text("path");
  if (!path) co_return std::unexpected(path.error());
  float sigma = 0;
  if (tool == Tool::Blur) {
    auto s = ctx.f32("sigma");
    if (!s) co_return std::unexpected(s.error());
    sigma = *s;
  }
  auto root = ctx.data_root();
  if (!root) co_return std::unexpected(root.error());
  auto job = [root = *root, path = *path, tool, sigma]() { return run_tool(root, path, tool, sigma); };
  co_return co_await blocking(ctx, std::move(job));
}

}  // namespace

void bind_image_tool_commands(CommandTable& table) {
  table.bind("luma_map", [](CommandContext& ctx) { return tool_command(ctx, Tool::Luma); });
  table.bind("invert_image", [](CommandContext& ctx) { return tool_command(ctx, Tool::Invert); });
  table.bind("rotate_image", [](CommandContext& ctx) { return tool_command(ctx, Tool::Rotate); });
  table.bind("gaussian_blur", [](CommandContext& ctx) { return tool_command(ctx, Tool::Blur); });
  table.bind("add_noise_to_image", [](CommandContext& ctx) { return tool_command(ctx, Tool::Noise); });
}

}  // namespace qiro::app
