// The image commands: the render record and the pixel size read out of
// image and video files.
#include <fmt/format.h>

#include "files/mp4_dimensions.h"
#include "handlers/handlers.h"
#include "qiro/base/try.h"
#include "qiro/core/files/output_files.h"
#include "qiro/core/files/render_metadata.h"
#include "qiro/image/codec.h"
#include "qiro/json/writer.h"

namespace qiro::app {

namespace {

CommandReply size_answer(uint32_t width, uint32_t height) {
  std::string out = "{\"height\":";
  json::append_u64(out, height);
  out += ",\"width\":";
  json::append_u64(out, width);
  out += '}';
  return reply_json(std::move(out));
}

runtime::Task<CommandReply> png_load_metadata(CommandContext& ctx) {
  QIRO_CO_TRY(path, ctx.text("path"));
  auto job = [path]() -> CommandReply {
    auto record = files::read_render_metadata(path);
    if (!record) return std::unexpected(fmt::format("{} error getting png no metadata", record.error().message));
    if (!*record) return std::unexpected("no metadata");
    return reply_json(core::render_model_v3_to_json(**record));
  };
  co_return co_await blocking(ctx, std::move(job));
}

runtime::Task<CommandReply> get_image_metadata(CommandContext& ctx) {
  QIRO_CO_TRY(input, ctx.text("input"));
  auto job = [path = input]() -> CommandReply {
    const auto ext = files::file_extension(path);
    if (!ext) return std::unexpected("no metadata");
    if (*ext == "mp4") {
      QIRO_TRY(size, mp4_video_dimensions(path));
      return size_answer(size.width, size.height);
    }
    // The whole image is decoded: a file whose pixel data is broken fails
    // here rather than answering a size.
    QIRO_TRY(image, image::decode_file(path, true));
    return size_answer(image.width, image.height);
  };
  co_return co_await blocking(ctx, std::move(job));
}

}  // namespace

void bind_image_commands(CommandTable& table) {
  table.bind("png_load_metadata", png_load_metadata);
  table.bind("get_image_metadata", get_image_metadata);
}

}  // namespace qiro::app
