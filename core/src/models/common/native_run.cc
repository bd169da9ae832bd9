/*
 * Collects the steps that surround a render: checking the requested size and step count, drawing
 * the starting noise, turning the decoded image into bytes and saving it. The checks return a
 * message on failure and nothing when the value is acceptable, so an empty optional means success.
 * The noise and image helpers pass tensor errors up to the caller.
 */
#include "qiro/core/models/common/native_run.h"

#include <span>
#include <vector>

#include <fmt/format.h>

#include "qiro/base/try.h"
#include "qiro/core/console.h"
#include "qiro/core/files/render_metadata.h"
#include "qiro/core/image/image_tensor.h"
#include "qiro/core/models/schedule.h"
#include "qiro/noise/noise.h"
#include "qiro/tensor/ops.h"

namespace qiro::models {

std::optional<std::string> render_side_error(std::string_view name, uint64_t side) {
  return render_side_error(name, side, side);
}

// The number tested and the number shown can differ, so a caller can check an adjusted size yet
// report the one that was asked for. Both limits are inclusive.
std::optional<std::string> render_side_error(std::string_view name, uint64_t side, uint64_t checked) {
  if (checked >= kRenderMinSide && checked <= kRenderMaxSide) return std::nullopt;
  return fmt::format("The render's {} of {} pixels is outside {} to {}", name, side, kRenderMinSide, kRenderMaxSide);
}

std::optional<std::string> render_steps_error(uint64_t steps) {
  if (steps >= 1 && steps <= kRenderMaxSteps) return std::nullopt;
  return fmt::format("The render's {} steps are outside 1 to {}", steps, kRenderMaxSteps);
}

std::string img2img_strength_error(double strength) {
  return "img2img-strength should be between 0 and 1, got " + plain_number(strength);
}

// The values arrive with channels last and are scaled to stdev and mean before they become a
// tensor. A width of 128, height of 96 and 16 channels go from (96, 128, 16) to (16, 96, 128),
// then get a batch axis: (1, 16, 96, 128).
tensor::Result<tensor::Tensor> student_t_latent(uint64_t width, uint64_t height, uint64_t channels, double dof,
                                                uint64_t seed, double stdev, double mean) {
  auto drawn = noise::student_t_noise(width, height, channels, dof, seed);
  if (!drawn) return tensor::make_error(drawn.error());
  const std::vector<double> scaled = noise::normalize_noise(*drawn, stdev, mean);
  QIRO_TRY(hwc, tensor::from_vector<double>(std::span<const double>(scaled),
                                            {int64_t(height), int64_t(width), int64_t(channels)}));
  QIRO_TRY(chw, tensor::permute(hwc, {2, 0, 1}));
  return tensor::unsqueeze(tensor::contiguous(chw), 0);
}

tensor::Result<tensor::Tensor> clamped_student_t_latent(uint64_t width, uint64_t height, uint64_t channels,
                                                        double dof, double limit, uint64_t seed, double stdev,
                                                        double mean) {
  QIRO_TRY(batched, student_t_latent(width, height, channels, dof, seed, stdev, mean));
  // Clamping after the scaling makes limit a bound on the final latent values, not on the raw
  // draw.
  QIRO_TRY(clamped, tensor::clamp(batched, -limit, limit));
  core::say("latent image " + clamped.debug_string());
  core::say("StudentT Noise Latent Tensor");
  return clamped;
}

tensor::Result<tensor::Tensor> signed_unit_image_bytes(const tensor::Tensor& decoded) {
  QIRO_TRY(wide, tensor::to_dtype(decoded, tensor::DType::kF32));
  // Maps -1 to 0 and 1 to 255. A decoder may overshoot: 1.2 becomes 280.5, so the clamp has to
  // come before the conversion to bytes, which cannot hold it.
  QIRO_TRY(scaled, tensor::affine(wide, 127.5, 127.5));
  QIRO_TRY(clamped, tensor::clamp(scaled, 0.0, 255.0));
  QIRO_TRY(bytes, tensor::to_dtype(clamped, tensor::DType::kU8));
  // Keeps the first image of the batch and drops the batch axis.
  QIRO_TRY(first, tensor::select(bytes, 0, 0));
  return tensor::contiguous(first);
}

tensor::Result<void> save_render_image(const tensor::Tensor& image, const std::string& path,
                                       const std::optional<core::RenderModelV3>& metadata) {
  // The metadata goes into the file at path, so the image must be written first. If the metadata
  // then fails, the caller gets an error although the image is already on disk.
  QIRO_TRY_VOID(core::save_image(image, path));
  if (metadata) {
    auto written = files::write_png_metadata(path, *metadata);
    if (!written) return tensor::make_error(written.error().message);
  }
  return {};
}

std::string model_files_text(std::span<const std::string> files) {
  std::string out;
  for (const std::string& f : files) out += (out.empty() ? "" : ", ") + f;
  return out;
}

std::string model_files_text(std::span<const std::filesystem::path> files) {
  std::string out;
  for (const std::filesystem::path& f : files) out += (out.empty() ? "" : ", ") + f.string();
  return out;
}

// start must come from the steady clock too; it does not jump when the system time is changed.
double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace qiro::models
