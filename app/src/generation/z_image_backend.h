#pragma once
// The native Z-Image back end of the generation router: the render of
// qiro/core/models/z_image/generate.h with the user's hub cache, the chat
// library's Qwen3 decoder as its text encoder and, for network renders, the
// web reports.

#include "generation/router.h"

namespace qiro::app {

// Model downloads are allowed unless HF_HUB_OFFLINE is set to 1 (the hub's
// own switch).
BackendResult native_z_image_render(const GenerationJob& job);

}  // namespace qiro::app
