/*
 * Translates pipeline and repository names into a model kind and a list of weight files.
 * flux_model_choice combines the parts: it takes the caller's repository and files where given,
 * and otherwise falls back on the default repository and the table lookup. The kind functions
 * convert between text and enum and derive the base repository. None of them reports an error, so
 * unknown input ends in a default instead.
 */
#include "qiro/core/models/flux/model_files.h"

#include <array>

namespace qiro::models {
namespace {

// The fields are views that own nothing, so entries must refer to text that outlives the table, as
// string literals do.
struct Row {
  std::string_view repository;
  std::array<std::string_view, 2> files;  // the second only for two shards
};

constexpr std::string_view kShard1 = "transformer/diffusion_pytorch_model-00001-of-00002.safetensors";
constexpr std::string_view kShard2 = "transformer/diffusion_pytorch_model-00002-of-00002.safetensors";

// Known repositories: the maker's mirror and the originals, GGUF
// conversions, a 4-bit conversion, two-shard fine-tunes, single-file
// community models, GGUF fine-tunes and the maker's mirrors of them.
constexpr std::array<Row, 22> kTable = {{
    {"tovanel/FLUX.1-dev", {"flux1-dev.safetensors"}},
    {"black-forest-labs/FLUX.1-dev", {"flux1-dev.safetensors"}},
    {"black-forest-labs/FLUX.1-schnell", {"flux1-schnell.safetensors"}},
    {"lmz/candle-flux", {"flux1-schnell.gguf"}},
    {"city96/FLUX.1-dev-gguf", {"flux1-dev-Q8_0.gguf"}},
    {"sayakpaul/flux.1-dev-nf4-pkg", {"transformer_blocks.safetensors"}},
    {"Freepik/flux.1-lite-8B-alpha", {kShard1, kShard2}},
    {"ostris/OpenFLUX.1", {kShard1, kShard2}},
    {"Kijai/flux-fp8", {"flux1-dev-fp8.safetensors"}},
    {"XLabs-AI/flux-dev-fp8", {"flux-dev-fp8.safetensors"}},
    {"Comfy-Org/flux1-dev", {"flux1-dev-fp8.safetensors"}},
    {"Comfy-Org/flux1-schnell", {"flux1-schnell-fp8.safetensors"}},
    {"city96/FLUX.1-schnell-gguf", {"flux1-schnell-Q8_0.gguf"}},
    {"nyanko7/flux-dev-de-distill-gguf", {"flux-dev-de-distill-Q8_0.gguf"}},
    {"InvokeAI/flux_dev-gguf", {"flux1-dev-Q5_K_M.gguf"}},
    {"Freepik/flux.1-lite-8B-alpha-gguf", {"flux.1-lite-8B-alpha-Q8_0.gguf"}},
    {"ostris/OpenFLUX.1-gguf", {"OpenFLUX.1-Q8_0.gguf"}},
    {"tovanel/flux-dev-de-distill-gguf", {"flux-dev-de-distill-Q8_0.gguf"}},
    {"tovanel/flux.1-lite-8B-alpha-gguf", {"flux.1-lite-8B-alpha-Q8_0.gguf"}},
    {"tovanel/OpenFLUX.1-gguf", {"OpenFLUX.1-Q8_0.gguf"}},
    {"tovanel/flux-dev-Q5_K_M-gguf", {"flux1-dev-Q5_K_M.gguf"}},
    {"tovanel/flux-schnell-Q8_0-gguf", {"flux1-schnell-Q8_0.gguf"}},
}};

}  // namespace

// The match is exact and case-sensitive. Any other text, an empty one included, selects the
// quantised dev model: "flux_dev" gives kQuantizedDev.
FluxModelKind flux_model_kind(std::string_view pipeline) {
  if (pipeline == "FLUX_SCHNELL") return FluxModelKind::kSchnell;
  if (pipeline == "FLUX_DEV") return FluxModelKind::kDev;
  if (pipeline == "FLUX_SCHNELL_Q") return FluxModelKind::kQuantizedSchnell;
  return FluxModelKind::kQuantizedDev;
}

std::string flux_model_kind_name(FluxModelKind kind) {
  switch (kind) {
    case FluxModelKind::kSchnell: return "FLUX_SCHNELL";
    case FluxModelKind::kDev: return "FLUX_DEV";
    case FluxModelKind::kQuantizedDev: return "FLUX_DEV_Q";
    case FluxModelKind::kQuantizedSchnell: return "FLUX_SCHNELL_Q";
  }
  // Reached only by a value outside the enumerators; it agrees with the fallback of
  // flux_model_kind.
  return "FLUX_DEV_Q";
}

// These spellings cannot be fed back into flux_model_kind: "Schnell" is none of the names it knows
// and would come back as kQuantizedDev.
std::string_view flux_model_kind_variant(FluxModelKind kind) {
  switch (kind) {
    case FluxModelKind::kSchnell: return "Schnell";
    case FluxModelKind::kDev: return "Dev";
    case FluxModelKind::kQuantizedDev: return "QuantizedDev";
    case FluxModelKind::kQuantizedSchnell: return "QuantizedSchnell";
  }
  return "QuantizedDev";
}

// The answer is read from the last letter of the name, so the strings in flux_model_kind_name
// carry meaning. A new kind whose name ends in Q counts as quantised.
bool flux_kind_is_quantized(FluxModelKind kind) { return flux_model_kind_name(kind).ends_with("Q"); }

bool flux_kind_is_dev(FluxModelKind kind) {
  return kind == FluxModelKind::kDev || kind == FluxModelKind::kQuantizedDev;
}

// A quantised kind shares the base repository of its unquantised counterpart.
std::string flux_base_repository(FluxModelKind kind) {
  return flux_kind_is_dev(kind) ? "tovanel/FLUX.1-dev" : "tovanel/FLUX.1-schnell";
}

// Compares the whole repository name and returns the files in row order, so the first shard
// precedes the second. An empty second entry is dropped, and an unlisted repository gets the
// single dev file name.
std::vector<std::string> flux_default_model_files(std::string_view repository) {
  for (const Row& row : kTable) {
    if (row.repository != repository) continue;
    std::vector<std::string> files;
    for (std::string_view f : row.files) {
      if (!f.empty()) files.emplace_back(f);
    }
    return files;
  }
  return {"flux1-dev.safetensors"};
}

size_t flux_model_table_rows() { return kTable.size(); }

FluxModelChoice flux_model_choice(const std::optional<std::string>& reponame,
                                  const std::optional<std::vector<std::string>>& repofiles) {
  FluxModelChoice c;
  c.repository = reponame ? *reponame : std::string(kFluxDefaultRepository);
  // An empty list counts as no list. The lookup uses the repository settled on the line before, so
  // the order matters.
  c.files = repofiles && !repofiles->empty() ? *repofiles : flux_default_model_files(c.repository);
  return c;
}

}  // namespace qiro::models
