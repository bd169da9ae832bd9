#pragma once
// The text encoder of the Z-Image render: the Qwen3 decoder read from the
// repository's "text_encoder/" safetensors shards, whose second-to-last
// hidden state of every token is the caption features.

#include <memory>

#include "qiro/chat/llm.h"
#include "qiro/core/models/z_image/z_image.h"

namespace qiro::chat {

// The configuration when "text_encoder/config.json" is not on disk: the
// Qwen3-4B class (hidden 2560, 36 layers, 32 heads of 128, 8 KV heads,
// MLP 9728, vocabulary 151936, RMS eps 1e-6, RoPE base 1e6, 40960 positions).
LlmConfig z_image_text_encoder_defaults();

// Reads the configuration (the defaults for absent keys), then the
// weights in files.dtype. Errors are the configuration's or the loader's.
tensor::Result<std::unique_ptr<models::ZImageTextEncoder>> load_z_image_text_encoder(
    const models::ZImageTextEncoderFiles& files);

}  // namespace qiro::chat
