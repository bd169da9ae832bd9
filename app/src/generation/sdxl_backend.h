#pragma once
// The native Stable Diffusion XL back end of the generation router: the
// render run of qiro/core/models/stable_diffusion/generate.h with the user's
// hub cache, the native models and, for network renders, the web reports.

#include "generation/router.h"

namespace qiro::app {

// Model downloads are allowed unless HF_HUB_OFFLINE is set to 1 (the hub's
// own switch). QIRO_SDXL_TEST_SIZES=1 selects the tiny model shapes that
// tests write into a temporary cache.
BackendResult native_sdxl_render(const GenerationJob& job);

}  // namespace qiro::app
