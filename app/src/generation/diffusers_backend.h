#pragma once
// The Python diffusers back end of the generation router: the run of
// qiro/core/integrations/diffusers/diffusers.h in the data folder, with the
// resources installed beside the program and, for network renders, the web
// reports.

#include <string>

#include "generation/router.h"
#include "qiro/core/integrations/diffusers/diffusers.h"

namespace qiro::app {

// The resources are looked up beside the running program.
BlockingBackend diffusers_backend(std::string data_root);
// The same with the resources looked up as `lookup` says (a test host's).
BlockingBackend diffusers_backend(std::string data_root, diffusers::ResourceLookup lookup);

}  // namespace qiro::app
