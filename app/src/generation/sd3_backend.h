#pragma once
// The native SD3.5 back end of the generation router: the render of
// qiro/core/models/stable_diffusion_3/generate.h with the user's hub cache
// and, for network renders, the web reports.

#include "generation/router.h"
#include "qiro/core/models/stable_diffusion_3/sd3_models.h"

namespace qiro::app {

// Model downloads are allowed unless HF_HUB_OFFLINE is set to 1. The
// networks have the real SD3.5 sizes.
BackendResult native_sd3_render(const GenerationJob& job);
// The same run with other sizes: a host that is not the shipped program (a
// test's) registers it through the router for its tiny models.
BackendResult native_sd3_render_with(const GenerationJob& job, const models::sd3::Sd3Sizes& sizes);

}  // namespace qiro::app
