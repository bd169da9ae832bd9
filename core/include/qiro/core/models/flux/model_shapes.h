#pragma once
// The shapes of the models a Flux render builds.

#include "qiro/core/models/autoencoders/flux_autoencoder.h"
#include "qiro/core/models/encoders/clip.h"
#include "qiro/core/models/flux/model.h"

namespace qiro::models {

// The transformer, CLIP and autoencoder configurations a render builds (T5
// reads its own from its "config.json").
struct FluxModelShapes {
  FluxConfig transformer;
  ClipTextConfig clip;
  flux::FluxAutoencoderConfig autoencoder;
};
// The real models.
FluxModelShapes flux_model_shapes();

}  // namespace qiro::models
