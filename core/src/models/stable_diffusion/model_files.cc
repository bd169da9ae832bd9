/*
 * Decides which repository and file supply each part of a Stable Diffusion model, and gets a local
 * path for it. A request is first resolved into a table covering all the parts, then one entry is
 * picked by kind and handed to the hub lookup. An override path skips the lookup, but not the
 * building and reporting of the table.
 */
#include "qiro/core/models/stable_diffusion/model_files.h"

#include <fmt/format.h>

#include "qiro/base/try.h"
#include "qiro/core/console.h"

namespace qiro::models {
// The personal accounts are those of the repositories the model catalogue
// offers, so that a catalogue model is the repository named here.
const SdRepositories& default_sd_repositories() {
  // Built once on the first call, so the returned reference stays valid for the rest of the
  // program.
  static const SdRepositories repos{
      .default_model = "SG161222/RealVisXL_V4.0",
      .text_encoder = "imagepipeline/zavychromaxl_v90",
      .fp16_fix_vae = "madebyollin/sdxl-vae-fp16-fix",
      .fp16_unet =
          {
              "stabilityai/stable-diffusion-xl-base-1.0",
              "stabilityai/sdxl-turbo",
              "playgroundai/playground-v2-1024px-aesthetic",
              "mann-e/Mann-E_Dreams",
              "Corcelio/mobius",
              "Lykon/AAM_XL_AnimeMix",
              "imagepipeline/zavychromaxl_v90",
              "SG161222/RealVisXL_V5.0",
              "bluepen5805/bluePencilXL_v700",
              "imagepipeline/epicrealismXL_v8Kiss",
              "Lykon/dreamshaper-xl-v2-turbo",
              "stoiqo/newrealityxlAllInOne_Newreality40",
          },
  };
  return repos;
}

// Half precision is the default: a missing bit depth, 16 or 8 gives true, and only 32 and 64 give
// false.
bool sd_use_f16(std::optional<uint8_t> bitdepth) { return !(bitdepth && (*bitdepth == 32 || *bitdepth == 64)); }

SdFileTable sd_file_table(const SdRepositories& repos, const SdFileRequest& request) {
  const bool f16 = request.use_f16, xl = request.version == SdVersion::kXl;
  SdFileTable t;
  t.repository = request.reponame ? *request.reponame : repos.default_model;
  // This comparison and the VAE's below rely on the order of the SdVersion values: whatever sorts
  // at or after kXl is treated as XL.
  t.tokenizer = {std::string(xl || request.version > SdVersion::kXl ? kClipTokenizerRepository
                                                                       : kClipTokenizerRepositoryV1),
                 "tokenizer.json"};
  t.tokenizer_2 = {std::string(kClip2TokenizerRepository), "tokenizer.json"};
  // Both text encoders come from the fixed text_encoder repository, even when the request names
  // its own model repository.
  t.text_encoder = {repos.text_encoder, f16 ? "text_encoder/model.fp16.safetensors" : "text_encoder/model.safetensors"};
  t.text_encoder_2 = {repos.text_encoder,
                      f16 ? "text_encoder_2/model.fp16.safetensors" : "text_encoder_2/model.safetensors"};
  // An explicit file list wins over the naming rules, and only its first entry is used. An empty
  // list counts as none.
  if (request.repofiles && !request.repofiles->empty()) {
    t.unet = {t.repository, request.repofiles->front()};
  } else {
    bool fp16_published = false;
    // The fp16 file name is used only for repositories listed as publishing one. The default model
    // is not in that list, so it gets the plain name even when f16 is requested.
    for (const auto& r : repos.fp16_unet) fp16_published = fp16_published || r == t.repository;
    t.unet = {t.repository, fp16_published && f16 ? "unet/diffusion_pytorch_model.fp16.safetensors"
                                                  : "unet/diffusion_pytorch_model.safetensors"};
  }
  if (request.version >= SdVersion::kXl) {
    // XL in f16 takes its VAE from a separate repository, whose file has no fp16 in its name and
    // sits at the top level. XL in full precision uses the VAE beside the text encoders.
    t.vae = f16 ? SdFileRef{repos.fp16_fix_vae, "diffusion_pytorch_model.safetensors"}
                : SdFileRef{repos.text_encoder, "vae/diffusion_pytorch_model.safetensors"};
  } else {
    t.vae = {repos.text_encoder,
             f16 ? "vae/diffusion_pytorch_model.fp16.safetensors" : "vae/diffusion_pytorch_model.safetensors"};
  }
  return t;
}

// Returns a reference into the table, which has to outlive it.
const SdFileRef& sd_file_of(const SdFileTable& table, SdModelFile kind) {
  switch (kind) {
    case SdModelFile::kTokenizer: return table.tokenizer;
    case SdModelFile::kTokenizer2: return table.tokenizer_2;
    case SdModelFile::kClip: return table.text_encoder;
    case SdModelFile::kClip2: return table.text_encoder_2;
    case SdModelFile::kUnet: return table.unet;
    case SdModelFile::kVae: return table.vae;
  }
  // Reached only by a value outside the enumerators handled above, which falls back to the UNet.
  return table.unet;
}

Result<std::string> sd_model_file(const SdModelSource& source, const SdFileRef& ref) {
  return hub_model_file(HubFileSource{source.cache_dir, source.fetch}, ref.repo_id, ref.file);
}

Result<std::string> sd_model_files(const SdModelSource& source, SdModelFile kind,
                                   const std::optional<std::string>& override_path, SdVersion version,
                                   const std::optional<std::string>& reponame, bool use_f16,
                                   const std::optional<std::vector<std::string>>& repofiles) {
  const SdFileTable table = sd_file_table(
      source.repositories, {.reponame = reponame, .use_f16 = use_f16, .repofiles = repofiles, .version = version});
  core::say("Repo " + table.repository);
  // The override is returned as given, whatever the kind, without a hub lookup or a check that the
  // file exists.
  if (override_path) return *override_path;
  return sd_model_file(source, sd_file_of(table, kind));
}

Result<SdModelSource> hub_model_source(bool allow_download) {
  QIRO_TRY(files, hub_file_source(allow_download));
  // Only the cache directory and fetch function are taken from the hub source; the repositories
  // keep the default that SdModelSource gives them.
  return SdModelSource{.cache_dir = std::move(files.cache_dir), .fetch = std::move(files.fetch)};
}

}  // namespace qiro::models
