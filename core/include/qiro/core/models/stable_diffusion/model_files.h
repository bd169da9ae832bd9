#pragma once
// Which tokenizer and weight files a Stable Diffusion XL render loads, and
// where they come from: a snapshot of a model-hub repository in the hub
// cache ("models--owner--name/snapshots/<commit>/<file>"), downloaded there
// first when the caller allows it. Repository ids and file names that come
// from a render record are checked before they become paths.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "qiro/core/models/common/hub_files.h"
#include "qiro/tensor/tensor.h"

namespace qiro::models {

using tensor::Result;

// The kind of file a render asks for.
enum class SdModelFile : uint8_t {
  kTokenizer = 0,   // tokenizer of the first text encoder
  kTokenizer2 = 1,  // tokenizer of the second text encoder
  kClip = 2,        // weights of the first text encoder
  kClip2 = 3,       // weights of the second text encoder
  kUnet = 4,
  kVae = 5,
};

// The model generation; XL is the only one configured. Lower values select
// the older first tokenizer and the older VAE file rule.
enum class SdVersion : uint8_t { kV1_5 = 0, kV2_1 = 1, kXl = 2 };

// The repositories a render's files come from. The defaults are this
// build's settings; a host may replace any of them.
struct SdRepositories {
  // The UNet of a render without `reponame`.
  std::string default_model;
  // Both text encoders, and the plain VAE, for every model.
  std::string text_encoder;
  // An XL VAE that stays finite in 16-bit floats.
  std::string fp16_fix_vae;
  // Repositories known to publish "unet/diffusion_pytorch_model.fp16.safetensors";
  // a `reponame` matches only when it equals an entry byte for byte.
  std::vector<std::string> fp16_unet;
};
const SdRepositories& default_sd_repositories();

// Whether a render with the record's `bitdepth` asks for the 16-bit files:
// every bit depth but 32 and 64, and none.
bool sd_use_f16(std::optional<uint8_t> bitdepth);

inline constexpr std::string_view kClipTokenizerRepository = "openai/clip-vit-large-patch14";
inline constexpr std::string_view kClipTokenizerRepositoryV1 = "openai/clip-vit-base-patch32";
inline constexpr std::string_view kClip2TokenizerRepository = "laion/CLIP-ViT-bigG-14-laion2B-39B-b160k";

// Where model files are looked up.
struct SdModelSource {
  // The hub cache folder.
  std::string cache_dir;
  // Downloads a missing file; without it a file missing from the cache is
  // an error naming the repository and the file.
  HubFetch fetch;
  SdRepositories repositories = default_sd_repositories();
};

struct SdFileRef {
  std::string repo_id;
  std::string file;
};

// What a render's record and its run decide about the files.
struct SdFileRequest {
  // The UNet's repository; the default model when absent.
  std::optional<std::string> reponame;
  // Ask for the 16-bit files where they are published.
  bool use_f16 = false;
  // When not empty, the first entry is the UNet's file in `reponame`.
  std::optional<std::vector<std::string>> repofiles;
  SdVersion version = SdVersion::kXl;
};

// Every file a Stable Diffusion render may load, by name. Made without
// printing and without touching the cache; a pipeline takes the entries it
// needs to sd_model_file.
struct SdFileTable {
  // The render's repository: `reponame`, or the default model.
  std::string repository;
  SdFileRef tokenizer;
  SdFileRef tokenizer_2;
  SdFileRef text_encoder;
  SdFileRef text_encoder_2;
  SdFileRef unet;
  SdFileRef vae;
};
SdFileTable sd_file_table(const SdRepositories& repos, const SdFileRequest& request);
// The entry of a kind.
const SdFileRef& sd_file_of(const SdFileTable& table, SdModelFile kind);

// The local path of one entry, through hub_model_file (which refuses names
// that could leave the cache). Prints nothing.
Result<std::string> sd_model_file(const SdModelSource& source, const SdFileRef& ref);

// The SDXL run's form: prints "Repo {}" with the render's repository (on
// every call, whatever the kind), then gives `override_path` unchanged when
// given, else the kind's entry of sd_file_table through sd_model_file.
Result<std::string> sd_model_files(const SdModelSource& source, SdModelFile kind,
                                   const std::optional<std::string>& override_path, SdVersion version,
                                   const std::optional<std::string>& reponame, bool use_f16,
                                   const std::optional<std::vector<std::string>>& repofiles);

// hub_file_source's cache folder and download, for the SDXL files.
Result<SdModelSource> hub_model_source(bool allow_download);

}  // namespace qiro::models
