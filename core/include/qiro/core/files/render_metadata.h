#pragma once
// The render record inside output files: the record-level layer over
// output_files.h. Every call prints one diagnostic line on standard output.

#include <expected>
#include <optional>
#include <string>

#include "qiro/core/files/output_files.h"
#include "qiro/core/render_model.h"

namespace qiro::files {

using core::RenderModelV3;

// The record of a file, or none when the file carries none.
using MetadataRecord = std::optional<RenderModelV3>;

// Writes the record into a ".png" or ".mp4" file by its extension; any
// other file is left alone. A failure of the writer is dropped: the call
// always succeeds.
void write_render_metadata(const std::string& path, const RenderModelV3& record);
// The same write with its outcome: the writer's error when the file cannot
// be read, is not a PNG or MP4 of its extension, or cannot be replaced (it
// is then unchanged). Any other extension succeeds and writes nothing.
Outcome<void> embed_render_metadata(const std::string& path, const RenderModelV3& record);
// Reads the record of a ".png" or ".mp4" file; other files carry none.
Outcome<MetadataRecord> read_render_metadata(const std::string& path);

// Re-encodes the PNG at `path` with the record in one zTXt chunk; the file is
// replaced whole or not at all. A path not ending in ".png" is left alone.
Outcome<void> write_png_metadata(const std::string& path, const RenderModelV3& record);
Outcome<MetadataRecord> read_png_metadata(const std::string& path);

// Rewrites the MP4 at `path` with the record in one "JSNX" box at its end,
// replacing any earlier one. A path not ending in ".mp4" is left alone.
Outcome<void> write_mp4_metadata(const std::string& path, const RenderModelV3& record);
Outcome<MetadataRecord> read_mp4_metadata(const std::string& path);

}  // namespace qiro::files
