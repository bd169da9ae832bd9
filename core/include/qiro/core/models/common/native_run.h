#pragma once
// What the runs of the native pipelines share around their networks: the
// bounds a record is held to before anything loads, the Student-t starting
// noise, the final image written with the render's record, the names of a
// model's files in an error, and the clock of their timing lines. Nothing
// here touches the databases.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "qiro/core/render_model.h"
#include "qiro/tensor/tensor.h"

namespace qiro::models {

// Bounds of a render; a record outside them ends as an error before any
// model is loaded.
inline constexpr uint64_t kRenderMinSide = 64;
inline constexpr uint64_t kRenderMaxSide = 4096;
inline constexpr uint64_t kRenderMaxSteps = 1000;

// "The render's {name} of {side} pixels is outside 64 to 4096" when
// `checked` (the side as the run will use it, `side` itself by default) is
// outside kRenderMinSide to kRenderMaxSide; none otherwise.
std::optional<std::string> render_side_error(std::string_view name, uint64_t side);
std::optional<std::string> render_side_error(std::string_view name, uint64_t side, uint64_t checked);
// "The render's {steps} steps are outside 1 to 1000" when they are; none
// otherwise.
std::optional<std::string> render_steps_error(uint64_t steps);
// "img2img-strength should be between 0 and 1, got {}".
std::string img2img_strength_error(double strength);

// Starting noise (1, channels, height, width), f64: Student-t draws of
// `dof` degrees of freedom for `seed` in (height, width, channels) order,
// scaled by `stdev` and shifted by `mean`, channels moved to the front.
tensor::Result<tensor::Tensor> student_t_latent(uint64_t width, uint64_t height, uint64_t channels, double dof,
                                                uint64_t seed, double stdev, double mean);
// The same clamped to [-limit, limit], announced on the console as the
// latent image and "StudentT Noise Latent Tensor".
tensor::Result<tensor::Tensor> clamped_student_t_latent(uint64_t width, uint64_t height, uint64_t channels,
                                                        double dof, double limit, uint64_t seed, double stdev,
                                                        double mean);

// The first image of a decoded batch (1, 3, H, W) of values about [-1, 1]
// as 8-bit values (v + 1) · 127.5, clamped to [0, 255] (the fraction cut
// off): (3, H, W), u8.
tensor::Result<tensor::Tensor> signed_unit_image_bytes(const tensor::Tensor& decoded);
// Writes the 8-bit image (3, H, W) at `path` in the format its extension
// names, then embeds `metadata` when given.
tensor::Result<void> save_render_image(const tensor::Tensor& image, const std::string& path,
                                       const std::optional<core::RenderModelV3>& metadata);

// The files of one model as an error names them: "a, b, c".
std::string model_files_text(std::span<const std::string> files);
std::string model_files_text(std::span<const std::filesystem::path> files);

// Seconds of the steady clock since `start`, for a run's timing lines.
double seconds_since(std::chrono::steady_clock::time_point start);

}  // namespace qiro::models
