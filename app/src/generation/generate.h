#pragma once
// Queueing a new render: its output file name, its render number and its
// creation time.

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "qiro/core/render_model.h"
#include "vask/database.h"

namespace qiro::app {

// The text that names a render's output and becomes its stored prompt:
// "comfyui" for a pipeline longer than 4 bytes that begins with "COMFY",
// else the prompt (empty when absent), without leading spaces.
std::string render_model_label(const std::optional<std::string>& pos, const std::optional<std::string>& pipeline);

// "mp4" when the pipeline names a video model ("wan" or "ltx" anywhere, any
// case), else "png".
std::string_view output_extension(const std::optional<std::string>& pipeline);

// The output name before it is made safe: "{date}_{label, first 64
// characters}.{extension}".
std::string raw_output_name(std::string_view date, std::string_view label, std::string_view extension);

// The local time as "%Y-%m-%d_%H_%M_%S".
std::string local_date_text(std::chrono::system_clock::time_point t);
// The UTC instant of `t`.
json::DateTime utc_datetime(std::chrono::system_clock::time_point t);
json::DateTime now_utc();

// Claims `path`, or when it is taken the first free one of "stem (2).ext",
// "stem (3).ext", …: taken means an existing file or a name this process
// handed out in the last minute (its render may not have written it yet).
// Thread-safe.
std::string claim_output_path(const std::string& path);

// A new output path for `render` in the renders folder of `data_root`:
// "{date}_{label}.{extension}" made safe and claimed (claim_output_path).
// Prints the date and the name.
std::string new_output_path(const std::string& data_root, const core::RenderModelV3& render);

// The generate command: stores `render` as a new queued record and answers
// its output path. The record gets an id from the render counter when it
// has none, the current UTC time as `created`, no notes, start or finish,
// step 0, the label as `pos` and the output path in the renders folder of
// `data_root` as `filename`; its status stays as sent. Id, record and
// counter are stored in one transaction. Prints the render and the names.
std::expected<std::string, std::string> generate(vask::Database& queue_db, const std::string& data_root,
                                                 core::RenderModelV3 render);

}  // namespace qiro::app
