/*
 * Saves a render record inside an output file and loads it again, choosing the PNG or MP4 code by
 * the path's extension. Records become JSON on the way out, and to_record parses them on the way
 * back. The extension is compared exactly, so "PNG" in capitals matches neither format; such paths
 * succeed without storing anything and read back as an empty record.
 */
#include "qiro/core/files/render_metadata.h"

#include <cstdio>

#include <fmt/format.h>

#include "qiro/base/try.h"
#include "qiro/core/console.h"
#include "qiro/core/files/output_files.h"

namespace qiro::files {
namespace {

// Keeps three outcomes apart: a read error is passed on, missing text gives an empty record, and
// text that does not parse is an error.
Outcome<MetadataRecord> to_record(Outcome<MetadataText> text) {
  if (!text) return std::unexpected(text.error());
  if (!*text) return MetadataRecord{};
  QIRO_TRY(record, core::render_from_metadata_json(**text));
  return MetadataRecord{std::move(record)};
}

}  // namespace

// Discards the result, so a caller that has to know about a failed save needs
// embed_render_metadata.
void write_render_metadata(const std::string& path, const RenderModelV3& record) {
  (void)embed_render_metadata(path, record);
}

Outcome<void> embed_render_metadata(const std::string& path, const RenderModelV3& record) {
  core::say(fmt::format("save metadata {} {}", path, core::render_model_v3_debug(record)));
  auto ext = file_extension(path);
  if (ext && *ext == "mp4") return write_mp4_metadata(path, record);
  if (ext && *ext == "png") return write_png_metadata(path, record);
  return {};
}

Outcome<MetadataRecord> read_render_metadata(const std::string& path) {
  core::say(fmt::format("load metadata {}", path));
  auto ext = file_extension(path);
  if (ext && *ext == "mp4") return read_mp4_metadata(path);
  if (ext && *ext == "png") return read_png_metadata(path);
  return MetadataRecord{};
}

Outcome<void> write_png_metadata(const std::string& path, const RenderModelV3& record) {
  core::say(fmt::format("save png metadata {} {}", path, core::render_model_v3_debug(record)));
  return write_png_metadata_text(path, core::render_model_v3_to_json(record));
}

Outcome<MetadataRecord> read_png_metadata(const std::string& path) {
  return to_record(read_png_metadata_text(path));
}

Outcome<void> write_mp4_metadata(const std::string& path, const RenderModelV3& record) {
  core::say(fmt::format("save mp4 metadata {} {}", path, core::render_model_v3_debug(record)));
  return write_mp4_metadata_text(path, core::render_model_v3_to_json(record));
}

Outcome<MetadataRecord> read_mp4_metadata(const std::string& path) {
  return to_record(read_mp4_metadata_text(path));
}

}  // namespace qiro::files
