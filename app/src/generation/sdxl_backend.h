#pragma once
// The native Stable Diffusion XL back end of the generation router: the
// render run of qiro/core/models/stable_diffusion/generate.h with the user's
// hub cache, the native models and, for network renders, the web reports.

#include "generation/native_job.h"
#include "generation/router.h"
#include "qiro/core/models/stable_diffusion/generate.h"

namespace qiro::app {

// Model downloads are allowed unless HF_HUB_OFFLINE is set to 1 (the hub's
// own switch). The models have the real XL shapes.
BackendResult native_sdxl_render(const GenerationJob& job);
// The same run with other model shapes: a host that is not the shipped
// program (a test's) registers it through the router for its tiny models.
BackendResult native_sdxl_render_with(const GenerationJob& job, const models::SdModelConfigs& configs);

}  // namespace qiro::app
