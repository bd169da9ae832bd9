#pragma once
// Tiny Flux models with random weights under the real tensor names, for
// tests and benchmarks.

#include <cstdint>
#include <filesystem>
#include <string>

#include "qiro/core/models/flux/model_shapes.h"

namespace qiro::models {

// The tiny models write_tiny_flux_models writes: a 64-wide transformer of
// two double and two single blocks (text width 64, pooled width 32), the
// 32-wide test CLIP, and a four-level autoencoder 32 channels wide.
FluxModelShapes flux_test_model_shapes();

// Files written into `dir` (names relative to it).
inline constexpr const char* kTinyFluxTransformer = "flux1-dev.safetensors";
inline constexpr const char* kTinyFluxTransformerQ8 = "flux1-dev-Q8_0.gguf";
inline constexpr const char* kTinyFluxAutoencoder = "ae.safetensors";
inline constexpr const char* kTinyFluxT5 = "t5xxl_fp16.safetensors";
inline constexpr const char* kTinyFluxT5Config = "config.json";
inline constexpr const char* kTinyFluxClip = "model.safetensors";

// Writes the models of flux_test_model_shapes() with random weights (the
// same bytes for the same seed): the transformer as f32 safetensors and as
// a GGUF file of Q8_0 matrices, the autoencoder, a two-layer T5 encoder and
// its config.json (vocabulary 1024, enough for the test tokenizers), and
// the CLIP text model.
tensor::Result<void> write_tiny_flux_models(const std::filesystem::path& dir, uint64_t seed);

}  // namespace qiro::models
