#include "qiro/core/models/stable_diffusion/model_files.h"

#include <fmt/format.h>

#include "qiro/base/try.h"
#include "qiro/core/console.h"

namespace qiro::models {
namespace {

// The account that publishes this build's copies of community models.
constexpr std::string_view kModelsOwner = "qiro-models";

std::string owned(std::string_view name) { return fmt::format("{}/{}", kModelsOwner, name); }

}  // namespace

const SdRepositories& default_sd_repositories() {
  static const SdRepositories repos{
      .default_model = owned("RealVisXL_V4.0"),
      .text_encoder = owned("zavychromaxl_v90"),
      .fp16_fix_vae = owned("sdxl-vae-fp16-fix"),
      .fp16_unet =
          {
              "stabilityai/stable-diffusion-xl-base-1.0",
              "stabilityai/sdxl-turbo",
              "playgroundai/playground-v2-1024px-aesthetic",
              "mann-e/Mann-E_Dreams",
              owned("mobius"),
              owned("AAM_XL_AnimeMix"),
              owned("zavychromaxl_v90"),
              owned("RealVisXL_V5.0"),
              owned("bluePencilXL_v700"),
              owned("epicrealismXL_v8Kiss"),
              owned("dreamshaper-xl-v2-turbo"),
              owned("newrealityxlAllInOne_Newreality40"),
          },
  };
  return repos;
}

SdFileRef sd_model_file_ref(const SdRepositories& repos, SdModelFile kind, SdVersion version,
                            const std::optional<std::string>& reponame, bool use_f16,
                            const std::optional<std::vector<std::string>>& repofiles) {
  const std::string repo = reponame ? *reponame : repos.default_model;
  core::say("Repo " + repo);
  const bool xl = version == SdVersion::kXl;
  switch (kind) {
    case SdModelFile::kTokenizer:
      return {std::string(xl || version > SdVersion::kXl ? kClipTokenizerRepository : kClipTokenizerRepositoryV1),
              "tokenizer.json"};
    case SdModelFile::kTokenizer2: return {std::string(kClip2TokenizerRepository), "tokenizer.json"};
    case SdModelFile::kClip:
      return {repos.text_encoder, use_f16 ? "text_encoder/model.fp16.safetensors" : "text_encoder/model.safetensors"};
    case SdModelFile::kClip2:
      return {repos.text_encoder,
              use_f16 ? "text_encoder_2/model.fp16.safetensors" : "text_encoder_2/model.safetensors"};
    case SdModelFile::kUnet: {
      if (repofiles && !repofiles->empty()) return {repo, repofiles->front()};
      bool fp16_published = false;
      for (const auto& r : repos.fp16_unet) fp16_published = fp16_published || r == repo;
      if (fp16_published && use_f16) return {repo, "unet/diffusion_pytorch_model.fp16.safetensors"};
      return {repo, "unet/diffusion_pytorch_model.safetensors"};
    }
    case SdModelFile::kVae:
      if (version >= SdVersion::kXl) {
        if (use_f16) return {repos.fp16_fix_vae, "diffusion_pytorch_model.safetensors"};
        return {repos.text_encoder, "vae/diffusion_pytorch_model.safetensors"};
      }
      return {repos.text_encoder,
              use_f16 ? "vae/diffusion_pytorch_model.fp16.safetensors" : "vae/diffusion_pytorch_model.safetensors"};
  }
  return {repo, ""};
}

Result<std::string> sd_model_files(const SdModelSource& source, SdModelFile kind,
                                   const std::optional<std::string>& override_path, SdVersion version,
                                   const std::optional<std::string>& reponame, bool use_f16,
                                   const std::optional<std::vector<std::string>>& repofiles) {
  SdFileRef ref = sd_model_file_ref(source.repositories, kind, version, reponame, use_f16, repofiles);
  if (override_path) return *override_path;
  return hub_model_file(HubFileSource{source.cache_dir, source.fetch}, ref.repo_id, ref.file);
}

Result<SdModelSource> hub_model_source(bool allow_download) {
  QIRO_TRY(files, hub_file_source(allow_download));
  return SdModelSource{.cache_dir = std::move(files.cache_dir), .fetch = std::move(files.fetch)};
}

}  // namespace qiro::models
