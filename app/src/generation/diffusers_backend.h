#pragma once
// The Python diffusers back end of the generation router: the run of
// qiro/core/integrations/diffusers/diffusers.h in the data folder, with the
// resources installed beside the program and, for network renders, the web
// reports.

#include <string>

#include "generation/router.h"

namespace qiro::app {

BlockingBackend diffusers_backend(std::string data_root);

}  // namespace qiro::app
