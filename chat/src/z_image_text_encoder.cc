/*
 * Lets a Qwen3 language model serve as the image pipeline's text encoder. The loader settles the
 * configuration first, from the defaults or a config file, then loads the weights with it and
 * moves the model into the encoder, which owns it from then on. A failure at any step is returned
 * as an error.
 */
#include "qiro/chat/z_image_text_encoder.h"

#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "qiro/base/try.h"
#include "qiro/tensor/ops.h"

namespace qiro::chat {
namespace {

class Qwen3CaptionEncoder final : public models::ZImageTextEncoder {
 public:
  explicit Qwen3CaptionEncoder(LlmModel model) : model_(std::move(model)) {}
  tensor::Result<tensor::Tensor> caption_features(std::span<const uint32_t> ids) override {
    // Passes layers - 1, which is 35 with the default 36 layers. The result gains a leading
    // dimension of size 1.
    QIRO_TRY(h, model_.hidden_state(ids, model_.config().layers - 1));
    return tensor::unsqueeze(h, 0);
  }

 private:
  LlmModel model_;
};

}  // namespace

// head_dim has to be set on its own: hidden / heads would give 2560 / 32 = 80, not 128.
LlmConfig z_image_text_encoder_defaults() {
  LlmConfig c;
  c.arch = LlmArch::kQwen3;
  c.vocab = 151936;
  c.hidden = 2560;
  c.ffn = 9728;
  c.layers = 36;
  c.heads = 32;
  c.kv_heads = 8;
  c.head_dim = 128;
  c.rms_eps = 1e-6;
  c.rope_base = 1000000.0;
  c.context_length = 40960;
  return c;
}

tensor::Result<std::unique_ptr<models::ZImageTextEncoder>> load_z_image_text_encoder(
    const models::ZImageTextEncoderFiles& files) {
  LlmConfig config = z_image_text_encoder_defaults();
  if (files.config) {
    std::ifstream in(*files.config, std::ios::binary);
    if (!in) return tensor::make_error(fmt::format("cannot open {}", files.config->string()));
    std::ostringstream text;
    text << in.rdbuf();
    QIRO_TRY(c, read_hf_llm_config(text.str(), config));
    config = c;
  }
  QIRO_TRY(model, LlmModel::load_safetensors(files.shards, config, files.dtype));
  return std::make_unique<Qwen3CaptionEncoder>(std::move(model));
}

}  // namespace qiro::chat
