// Every model of the built-in catalogue against the back end its pipeline
// routes to: the table tests/data/catalogue_model_files.json says, for each
// row, which variant a native pipeline runs and which files it loads (or
// which script renders a Python row); here each row becomes the record the
// Generate screen makes of it and goes through the router's choice and the
// pipeline's own resolution of its model. That the table holds exactly the
// catalogue's rows is checked on the front end's side
// (frontend/src/catalog/modelFiles.test.ts).
#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "generation/router.h"
#include "qiro/core/integrations/diffusers/diffusers.h"
#include "qiro/core/models/flux/model_files.h"
#include "qiro/core/models/stable_diffusion/model_files.h"
#include "qiro/core/models/stable_diffusion_3/generate.h"
#include "qiro/core/models/z_image/z_image.h"
#include "qiro/json/reader.h"
#include "qiro/testing/bytes.h"

namespace qiro::app {
namespace {

namespace fs = std::filesystem;
using core::RenderModelV3;

std::string at(std::string_view repo, std::string_view file) { return fmt::format("{}:{}", repo, file); }
std::string at(std::string_view repo, std::string_view revision, std::string_view file) {
  return fmt::format("{}@{}:{}", repo, revision, file);
}

struct Resolution {
  std::string variant;
  std::vector<std::string> files;
};

// What the pipeline of `backend` makes of `record`: the variant it logs and
// every file it fetches.
Resolution resolve(Backend backend, const RenderModelV3& record) {
  Resolution r;
  switch (backend) {
    case Backend::kZImage: {
      const models::ZImageVariant v = models::z_image_variant(record.reponame);
      const std::string_view base = models::kZImageBaseRepository;
      const std::string_view transformer = models::z_image_transformer_repository(v);
      r.variant = models::z_image_variant_name(v);
      r.files = {at(base, models::kZImageTokenizerFile), at(base, models::kZImageTextEncoderConfigFile)};
      for (const auto& s : models::z_image_text_encoder_shard_names()) r.files.push_back(at(base, s));
      r.files.push_back(at(transformer, models::kZImageTransformerConfigFile));
      r.files.push_back(at(transformer, models::kZImageTransformerIndexFile));
      for (const auto& s : models::z_image_transformer_fallback_shard_names()) r.files.push_back(at(transformer, s));
      r.files.push_back(at(base, models::kZImageVaeConfigFile));
      r.files.push_back(at(base, models::kZImageVaeFile));
      break;
    }
    case Backend::kFlux: {
      const models::FluxModelKind kind = models::flux_model_kind(record.pipeline.value_or(""));
      const models::FluxModelChoice choice = models::flux_model_choice(record.reponame, record.repofiles);
      r.variant = models::flux_model_kind_variant(kind);
      r.files = {at(models::kFluxT5Repository, models::kFluxT5File),
                 at(models::kFluxT5ConfigRepository, models::kFluxT5ConfigRevision, models::kFluxT5ConfigFile),
                 at(models::kFluxT5TokenizerRepository, models::kFluxT5TokenizerFile),
                 at(models::kFluxClipRepository, models::kFluxClipFile),
                 at(models::kFluxClipRepository, models::kFluxClipTokenizerFile),
                 at(models::flux_base_repository(kind), models::kFluxAutoencoderFile)};
      for (const auto& f : choice.files) r.files.push_back(at(choice.repository, f));
      break;
    }
    case Backend::kSd3: {
      namespace sd3 = models::sd3;
      const sd3::Sd3RenderArgs args = sd3::sd3_render_args(record, true);
      const sd3::Sd3ModelChoice choice = sd3::sd3_model_choice(args);
      r.variant = sd3::sd3_model_kind_name(sd3::sd3_model_kind(args.pipeline));
      r.files = {at(sd3::kSd3TextEncoderRepository, sd3::kSd3ClipGFile),
                 at(sd3::kSd3TextEncoderRepository, sd3::kSd3ClipLFile),
                 at(sd3::kSd3TextEncoderRepository, sd3::kSd3T5File),
                 at(sd3::kClipLTokenizerRepository, "tokenizer.json"),
                 at(sd3::kClipGTokenizerRepository, "tokenizer.json"),
                 at(sd3::kT5TokenizerRepository, sd3::kT5TokenizerFile),
                 at(sd3::kT5ConfigRepository, sd3::kT5ConfigRevision, "config.json")};
      // The run loads the first file only.
      if (!choice.files.empty()) r.files.push_back(at(choice.repository, choice.files.front()));
      break;
    }
    case Backend::kStableDiffusion: {
      const bool f16 = models::sd_use_f16(record.bitdepth);
      const models::SdFileTable t = models::sd_file_table(
          models::default_sd_repositories(),
          {.reponame = record.reponame, .use_f16 = f16, .repofiles = record.repofiles, .version = models::SdVersion::kXl});
      r.variant = f16 ? "F16" : "F32";
      for (const models::SdFileRef* f : {&t.tokenizer, &t.tokenizer_2, &t.text_encoder, &t.text_encoder_2, &t.unet, &t.vae}) {
        r.files.push_back(at(f->repo_id, f->file));
      }
      break;
    }
    case Backend::kDiffusers:
    case Backend::kComfyUi: break;
  }
  std::sort(r.files.begin(), r.files.end());
  return r;
}

std::vector<std::string> texts(const json::Value* v) {
  std::vector<std::string> out;
  if (const json::Array* a = v ? v->as_array() : nullptr) {
    for (const json::Value& e : *a) out.emplace_back(e.as_string().value_or("(not a text)"));
  }
  return out;
}

TEST(CatalogueModelFiles, EveryCatalogueModelLoadsTheFilesOfItsRow) {
  auto table = json::parse(test::read_file(QIRO_CATALOGUE_MODEL_FILES));
  ASSERT_TRUE(table.has_value()) << QIRO_CATALOGUE_MODEL_FILES;
  const json::Value* shared = table->find("shared");
  const json::Array* rows = table->find("rows") ? table->find("rows")->as_array() : nullptr;
  ASSERT_TRUE(shared && rows && !rows->empty());
  size_t native = 0;
  for (const json::Value& row : *rows) {
    RenderModelV3 record;
    record.pipeline = std::string(row.find("pipeline")->as_string().value_or(""));
    record.reponame = std::string(row.find("reponame")->as_string().value_or(""));
    record.repofiles = texts(row.find("modelfiles"));
    if (auto depth = row.find("bitdepth")->as_u64()) record.bitdepth = static_cast<uint8_t>(*depth);
    const std::string name = *record.pipeline + " " + *record.reponame + " [" +
                             fmt::format("{}", fmt::join(*record.repofiles, ",")) + "]";
    SCOPED_TRACE(name);
    const Backend backend = choose_backend(record.pipeline);
    if (const json::Value* script = row.find("script")) {
      EXPECT_EQ(backend, Backend::kDiffusers);
      const std::string want(script->as_string().value_or(""));
      EXPECT_EQ(diffusers::diffusers_script_for_repo(record.reponame), want);
      EXPECT_TRUE(fs::is_regular_file(fs::path(QIRO_SOURCE_DIR) / "resources/diffusers" / want)) << want;
      continue;
    }
    ++native;
    ASSERT_NE(backend, Backend::kDiffusers);
    ASSERT_NE(backend, Backend::kComfyUi);
    std::vector<std::string> want = texts(shared->find(row.find("shared")->as_string().value_or("")));
    ASSERT_FALSE(want.empty()) << "no shared files named";
    for (auto& f : texts(row.find("loads"))) want.push_back(std::move(f));
    std::sort(want.begin(), want.end());
    const Resolution got = resolve(backend, record);
    EXPECT_EQ(got.variant, row.find("variant")->as_string().value_or(""));
    EXPECT_EQ(got.files, want);
  }
  EXPECT_GT(native, 0u);
}

}  // namespace
}  // namespace qiro::app
