#pragma once
// The ComfyUI branch of the generation router and the maintenance requests
// it sends before the native pipelines.

#include "generation/router.h"
#include "qiro/runtime/runtime.h"

namespace qiro::app {

// Runs a job's workflow on the ComfyUI server named in the settings; file
// writes go to the runtime's blocking pool. A network render reports its
// steps to the web service (network_report.h) and stops when its job is
// withdrawn there.
AsyncBackend comfy_backend(runtime::Runtime& rt);
// Clears the server's queue (outcome ignored) and frees its memory (outcome
// printed).
ComfyMaintenance comfy_maintenance();

}  // namespace qiro::app
