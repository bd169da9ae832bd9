#pragma once
// The native Flux back end of the generation router: the render of
// qiro/core/models/flux/generate.h with the user's hub cache and, for
// network renders, the web reports.

#include "generation/router.h"
#include "qiro/core/models/flux/generate.h"

namespace qiro::app {

// Model downloads are allowed unless HF_HUB_OFFLINE is set to 1. The models
// have the real Flux shapes.
BackendResult native_flux_render(const GenerationJob& job);
// The same render with other model shapes, for a host that is not the
// shipped program (a test's, with its tiny models).
BackendResult native_flux_render_with(const GenerationJob& job, const models::FluxModelShapes& shapes);

}  // namespace qiro::app
