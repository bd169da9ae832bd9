/*
 * Bundles the default transformer, CLIP and autoencoder configurations into one value.
 */
#include "qiro/core/models/flux/model_shapes.h"

namespace qiro::models {

FluxModelShapes flux_model_shapes() {
  return FluxModelShapes{.transformer = flux_config_schnell(), .clip = clip_l_config(), .autoencoder = {}};
}

}  // namespace qiro::models
