// The image tools: each reads an image, applies one operation and writes
// the result as a PNG in the data root's "temp" folder ("resized" for the
// resize).
#include <filesystem>
#include <random>

#include <fmt/format.h>

#include "files/confine.h"
#include "files/listing.h"
#include "generation/device_lock.h"
#include "generation/sdxl_backend.h"
#include "handlers/handlers.h"
#include "lib/console.h"
#include "lib/debug_format.h"
#include "qiro/base/try.h"
#include "qiro/image/codec.h"
#include "qiro/image/ops.h"
#include "qiro/core/models/stable_diffusion_3/sd3_models.h"
#include "qiro/noise/render_generator.h"
#include "qiro/os/debug_text.h"

namespace qiro::app {

namespace {

using image::Image;

// The last component of `path` without its last extension.
std::string stem_of(std::string_view path) {
  // Cuts at the last dot only: "/p/cat.v2.png" gives "cat.v2". A leading dot is no extension, so
  // ".png" stays whole, and a path ending in "/" gives an empty stem, which `run_tool` refuses.
  const size_t slash = path.rfind('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const size_t dot = name.rfind('.');
  if (dot != std::string_view::npos && dot != 0) name = name.substr(0, dot);
  return std::string(name);
}

// A fresh seed for each call: two calls on one input differ.
uint64_t fresh_seed() {
  // Each draw gives 32 bits, so two are joined, one in the upper half and one in the lower.
  std::random_device device;
  return (uint64_t{device()} << 32) ^ device();
}

// The Canny constants of the edge tool.
constexpr float kEdgeSigma = 1.4f;
// Canny's method works with two thresholds: strong edges pass the high one, and weaker ones above
// the low one are kept only where they connect to a strong edge. The low value must stay below the
// high one.
constexpr float kEdgeLow = 1.0f;
constexpr float kEdgeHigh = 128.0f;

// One value for each command that goes through `tool_command`. The switch in `run_tool` has no
// default: a value added without a case there would leave an empty image and an empty name.
enum class Tool { kLuma, kInvert, kRotate, kBlur, kNoise, kEdges, kResize };

// The extra arguments of the tools that take them.
struct ToolArgs {
  // Fields a tool does not use keep these defaults; `tool_command` fills in the size and filter
  // for the resize and the sigma for the blur.
  float sigma = 0;
  uint32_t width = 0, height = 0;
  image::ResizeFilter filter = image::ResizeFilter::kLanczos3;
};

// Decodes, applies one operation, writes the PNG and answers its path as a JSON string. The output
// name is made from the stem and the tool, so inputs with the same stem share one output path per
// tool, and per size for the resize.
CommandReply run_tool(const std::string& root, const std::string& path, Tool tool, const ToolArgs& args) {
  if (tool == Tool::kRotate) say("rotate image " + os::debug_quoted(path));
  // The extension alone chooses the decoder.
  QIRO_TRY(decoded, image::decode_file(path, false));
  const std::string stem = stem_of(path);
  // The stem is the start of the output name, so a path without one cannot be given a result file.
  if (stem.empty()) return std::unexpected(fmt::format("{} names no file", path));
  std::expected<Image, std::string> result;
  std::string folder = "temp/", name;
  switch (tool) {
    case Tool::kLuma:
      result = image::luma(image::to_rgb(decoded));
      name = fmt::format("{}-{}.png", stem, "luma");
      break;
    case Tool::kInvert:
      // Takes the decoded image as it is, since the operation itself yields RGB; the other tools
      // convert first.
      result = image::invert_to_rgb(decoded);
      name = fmt::format("{}-{}.png", stem, "invert");
      break;
    case Tool::kRotate:
      result = image::rotate_clockwise(image::to_rgb(decoded));
      name = fmt::format("{}-{}.png", stem, "rotate");
      break;
    case Tool::kBlur:
      result = image::gaussian_blur(image::to_rgb(decoded), args.sigma);
      name = fmt::format("{}-{}.png", stem, "blur");
      break;
    case Tool::kNoise:
      result = image::add_gaussian_noise(image::to_rgb(decoded), 10.0f, fresh_seed());
      name = fmt::format("{}-noise.png", stem);
      break;
    case Tool::kEdges:
      // Edge detection works on brightness, so the image goes from RGB to luma before the detector
      // sees it.
      result = image::canny_edges(image::luma(image::to_rgb(decoded)), kEdgeSigma, kEdgeLow, kEdgeHigh);
      name = fmt::format("{}-{}.png", stem, "edge");
      break;
    case Tool::kResize:
      result = image::resize(image::to_rgb(decoded), args.width, args.height, args.filter);
      // The inner text starts with an underscore: "cat.png" resized to 640 by 480 becomes
      // "cat-_640x480.png".
      name = fmt::format("{}-{}.png", stem, fmt::format("_{}x{}", args.width, args.height));
      folder = "resized";
      break;
  }
  // An operation that failed stops here, before any file is written.
  if (!result) return std::unexpected(result.error());
  const std::string out = join_path(join_path(root, folder), name);
  // A failed write is reported: answering the path would show an old file
  // or none.
  QIRO_TRY_VOID(image::write_png_file(out, *result));
  return reply_string(out);
}

// Reads the arguments on the coroutine and leaves decoding, computing and writing to the blocking
// pool. Only the arguments the chosen tool needs are asked for, so a blur request without "nwidth"
// is fine.
runtime::Task<CommandReply> tool_command(CommandContext& ctx, Tool tool) {
  QIRO_CO_TRY(path, ctx.text("path"));
  ToolArgs args;
  // The values are declared inside this block, which is why they are copied into `args` before it
  // ends.
  if (tool == Tool::kResize) {
    QIRO_CO_TRY(width, ctx.u32("nwidth"));
    QIRO_CO_TRY(height, ctx.u32("nheight"));
    QIRO_CO_TRY(filter, ctx.text("filter"));
    args.width = width;
    args.height = height;
    args.filter = image::resize_filter_from_name(filter);
  }
  if (tool == Tool::kBlur) {
    QIRO_CO_TRY(sigma, ctx.f32("sigma"));
    args.sigma = sigma;
  }
  QIRO_CO_TRY(root, ctx.data_root());
  // Captures copies, so the job does not reach into the command context from another thread.
  auto job = [root, path, tool, args]() { return run_tool(root, path, tool, args); };
  co_return co_await blocking(ctx, std::move(job));
}

// The SD3.5 Large autoencoder's round trip of one image in the data root.
// A host may publish other autoencoder sizes (its tests' tiny model).
runtime::Task<CommandReply> vae_encode_decode(CommandContext& ctx) {
  QIRO_CO_TRY(file, ctx.text("file"));
  QIRO_CO_TRY(root, ctx.data_root());
  auto sizes = ctx.shared().get<models::sd3::Sd3Sizes>();
  // Without published sizes the pointer is null and the standard SD3 configuration applies.
  const models::flux::FluxAutoencoderConfig config = sizes ? sizes->vae : models::sd3::sd3_autoencoder_config();
  auto job = [root, file, config]() -> CommandReply {
    // The file test below uses the confined path, while the messages name the file as the caller
    // gave it.
    QIRO_TRY(path, confine_path(root, file));
    std::error_code ec;
    if (!std::filesystem::is_regular_file(path, ec)) return std::unexpected(fmt::format("{} is not a file", file));
    auto source = models::hub_file_source(model_downloads_allowed());
    if (!source) return std::unexpected(source.error().message);
    noise::RenderGenerator rng(fresh_seed());
    // Held until the job returns, so the model run does not overlap with other holders of the
    // render device. It is taken after the file and source checks, so those failures do not wait
    // for a running render.
    std::lock_guard device(render_device_mutex());
    auto written = models::sd3::sd3_vae_encode_decode(*source, config, path, rng);
    if (!written) return std::unexpected(written.error().message);
    return reply_string(*written);
  };
  co_return co_await blocking(ctx, std::move(job));
}

}  // namespace

// Seven commands differ only in the `Tool` value they pass on. It is passed by value, so the
// coroutine has its own copy once the lambda has returned.
void bind_image_tool_commands(CommandTable& table) {
  table.bind("vae_encode_decode", vae_encode_decode);
  table.bind("image_resize", [](CommandContext& ctx) { return tool_command(ctx, Tool::kResize); });
  table.bind("find_edges", [](CommandContext& ctx) { return tool_command(ctx, Tool::kEdges); });
  table.bind("luma_map", [](CommandContext& ctx) { return tool_command(ctx, Tool::kLuma); });
  table.bind("invert_image", [](CommandContext& ctx) { return tool_command(ctx, Tool::kInvert); });
  table.bind("rotate_image", [](CommandContext& ctx) { return tool_command(ctx, Tool::kRotate); });
  table.bind("gaussian_blur", [](CommandContext& ctx) { return tool_command(ctx, Tool::kBlur); });
  table.bind("add_noise_to_image", [](CommandContext& ctx) { return tool_command(ctx, Tool::kNoise); });
}

}  // namespace qiro::app
