#pragma once
// The Flux model kinds and the files a render fetches: the transformer's
// weight files (the built-in table of known repositories), the autoencoder
// of the kind's base repository, and the text encoders'. Repository ids and
// file names are compared byte for byte.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qiro::models {

enum class FluxModelKind { kSchnell, kDev, kQuantizedDev, kQuantizedSchnell };

// "FLUX_SCHNELL", "FLUX_DEV", "FLUX_SCHNELL_Q" select their kinds; every
// other pipeline text that reaches the Flux pipeline (among them
// "FLUX_DEV_Q") selects kQuantizedDev.
FluxModelKind flux_model_kind(std::string_view pipeline);
// "FLUX_SCHNELL", "FLUX_DEV", "FLUX_DEV_Q", "FLUX_SCHNELL_Q".
std::string flux_model_kind_name(FluxModelKind kind);
// "Schnell", "Dev", "QuantizedDev", "QuantizedSchnell" (the log form).
std::string_view flux_model_kind_variant(FluxModelKind kind);
// The name ends with "Q": the transformer comes from one GGUF file.
bool flux_kind_is_quantized(FluxModelKind kind);
// The dev kinds sample along the shifted schedule.
bool flux_kind_is_dev(FluxModelKind kind);
// The repository of the kind's autoencoder ("ae.safetensors").
std::string flux_base_repository(FluxModelKind kind);

inline constexpr std::string_view kFluxDefaultRepository = "tovanel/FLUX.1-dev";
inline constexpr std::string_view kFluxAutoencoderFile = "ae.safetensors";
inline constexpr std::string_view kFluxT5Repository = "comfyanonymous/flux_text_encoders";
inline constexpr std::string_view kFluxT5File = "t5xxl_fp16.safetensors";
inline constexpr std::string_view kFluxT5ConfigRepository = "google/t5-v1_1-xxl";
inline constexpr std::string_view kFluxT5ConfigFile = "config.json";
inline constexpr std::string_view kFluxT5ConfigRevision = "refs/pr/2";
inline constexpr std::string_view kFluxT5TokenizerRepository = "lmz/mt5-tokenizers";
inline constexpr std::string_view kFluxT5TokenizerFile = "t5-v1_1-xxl.tokenizer.json";
inline constexpr std::string_view kFluxClipRepository = "openai/clip-vit-large-patch14";
inline constexpr std::string_view kFluxClipFile = "model.safetensors";
inline constexpr std::string_view kFluxClipTokenizerFile = "tokenizer.json";

// The transformer's files of a known repository (exact id), else
// "flux1-dev.safetensors". Never empty.
std::vector<std::string> flux_default_model_files(std::string_view repository);
// The number of rows of the built-in table (the default row not counted).
size_t flux_model_table_rows();

// The model repository and its weight files for a render: `reponame` or
// kFluxDefaultRepository; `repofiles` when it has an entry, else the table's.
struct FluxModelChoice {
  std::string repository;
  std::vector<std::string> files;
};
FluxModelChoice flux_model_choice(const std::optional<std::string>& reponame,
                                  const std::optional<std::vector<std::string>>& repofiles);

}  // namespace qiro::models
