#pragma once
// The Stable Diffusion XL render: one render record in, one PNG at the
// record's `filename` out. The run resolves its files through the hub cache
// (model_files.h), conditions the prompt with both CLIP text encoders,
// samples with the UNet under the record's scheduler, writes a preview over
// the output after most steps, decodes with the VAE and embeds the record.
// Progress and cancellation go through the render's stored record, each
// change in one transaction of the queue table.
//
// Everything runs on the calling thread (kernels spread over the tensor
// pool); models are built one after another and released before the next.
// Errors are values whose message becomes the render's note.

#include <atomic>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "qiro/core/models/stable_diffusion/sdxl_models.h"
#include "qiro/core/render_model.h"
#include "qiro/core/render_run/render_run.h"
#include "vask/database.h"

namespace qiro::models {

// Reports of a render done for another machine (render_run.h).
using NetworkRenderReporter = core::NetworkRenderReporter;

// What a host gives the run besides the record: its bookkeeping (RunHost;
// the record's id is the record's own), files and models.
struct SdxlRunContext : core::RunHost {
  SdModelSource source;
  // sdxl_model_configs() for real checkpoints.
  SdModelConfigs configs;
  std::shared_ptr<SdxlModels> models;
};

inline constexpr std::string_view kSdStoppedText = core::kRunStoppedText;

// Renders `record`. Its record writes go through the render-run module
// (render_run.h): LOADING, then RENDERING, and `step` before every timestep
// index. A cancel stops sampling and the latents reached are decoded and
// saved (success). A record deleted meanwhile is not stored again (the run
// ends with "Get Render Not Found {id}"). The run writes neither FINISHED
// nor ERROR: its caller does.
std::expected<void, std::string> sdxl_generate(const SdxlRunContext& context, core::RenderModelV3 record);

// The conditioning of one text encoder with the run's file source and models.
inline Result<SdTextConditioning> sd_text_embeddings(const SdxlRunContext& context, const std::string& prompt,
                                                     const std::string& negative_prompt,
                                                     const SdPipelineConfig& config, bool use_f16, tensor::DType dtype,
                                                     bool use_guidance, bool first,
                                                     const std::optional<std::string>& reponame) {
  return sd_text_embeddings(context.source, *context.models, prompt, negative_prompt, config, use_f16, dtype,
                            use_guidance, first, reponame);
}

}  // namespace qiro::models
