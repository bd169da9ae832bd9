#pragma once
// The Z-Image render: one record whose pipeline begins with "Z-IMAGE"
// becomes a PNG with the render's metadata record embedded, from text or
// from one source image, through the chat-templated prompt, the text
// encoder's caption features, the transformer in the guidance loop with the
// flow-matching Euler schedule, and the autoencoder's decode.

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "qiro/core/models/z_image/z_image.h"
#include "qiro/core/render_model.h"
#include "qiro/core/render_run/render_run.h"
#include "vask/database.h"

namespace qiro::models {

// What a host gives the render besides the record: its bookkeeping
// (RunHost; the record's id is the record's own), files and text encoder.
struct ZImageRunContext : core::RunHost {
  // Every weight file comes from here (repositories of z_image.h).
  HubFileSource source;
  // Builds the text encoder (the chat library's Qwen3 decoder).
  ZImageTextEncoderLoader text_encoder;
};

// The record's metadata as the output file carries it: status RENDERING,
// the values used with the defaults applied, the prepared prompts, the
// repository named (or the BF16 conversion's), scheduler "EXPONENTIAL"
// when absent, img2img mode Classic; no id, file name or step.
core::RenderModelV3 z_image_metadata_record(const core::RenderModelV3& record);

// Renders `record`. Its writes go through the render-run module: LOADING,
// RENDERING with step 0, then the step before each one is sampled; a cancel
// found there stops sampling and the latent reached is decoded and saved
// (success). Steps of 0 or above 1000 and (with a source image) a strength
// outside [0, 1] are refused before anything loads; sides that are not
// multiples of 16 from 16 to 4096 once the models are loaded, so that a
// damaged model file is reported first. A record without a file name is
// refused: the run never writes into the working folder. The run writes
// neither FINISHED nor ERROR: its caller does.
std::expected<void, std::string> z_image_generate(const ZImageRunContext& context, core::RenderModelV3 record);

}  // namespace qiro::models
