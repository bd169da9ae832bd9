/*
 * Checks which repository and file name are chosen for each model kind, and how that choice
 * becomes a local path. Options go into sd_file_table, which gives one repository and file per
 * kind; sd_model_file looks a single entry up in a cache folder, and sd_model_files does both
 * steps and prints the repository. Tests that touch the disk each work in their own temporary
 * folder, filled through put_cached. Downloads are stood in for by a fetch callback, so the tests
 * can see whether one was asked for.
 */
#include "qiro/core/models/stable_diffusion/model_files.h"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "qiro/testing/hub_cache.h"
#include "qiro/testing/output.h"
#include "qiro/testing/temp_dir.h"

namespace qiro::models {
namespace {

namespace fs = std::filesystem;

// Forty hex digits, the form of a git commit hash. It becomes the snapshot folder's name, so
// expected paths must use the same constant.
constexpr const char* kCommit = "0123456789abcdef0123456789abcdef01234567";

// Places `file` of `repo` in a hub cache the way the hub client leaves it.
void put_cached(const fs::path& cache, std::string_view repo, std::string_view file) {
  // The tests compare paths and never read the file back, so the text "weights" can be anything.
  test::put_hub_text(cache, repo, file, "weights", "main", kCommit);
}

// Builds the whole table for one set of options and picks the entry of `kind`, so each call also
// checks that building is silent.
SdFileRef ref(SdModelFile kind, std::optional<std::string> reponame, bool f16,
              std::optional<std::vector<std::string>> repofiles = std::nullopt,
              SdVersion version = SdVersion::kXl) {
  SdFileTable table;
  // The table is declared outside the capture because it is still needed after the lambda ends.
  const std::string out = test::printed([&] {
    table = sd_file_table(default_sd_repositories(),
                          {.reponame = reponame, .use_f16 = f16, .repofiles = repofiles, .version = version});
  });
  // EXPECT and not ASSERT: a fatal assertion returns without a value, which does not compile in a
  // function that returns one.
  EXPECT_EQ(out, "") << "the file table prints nothing";
  return sd_file_of(table, kind);
}

TEST(SdModelFiles, ChoosesRepositoryAndFileByKind) {
  const auto& repos = default_sd_repositories();
  struct Case {
    SdModelFile kind;
    std::optional<std::string> reponame;
    bool f16;
    // No list and an empty list are different inputs here, although both lead to the derived file
    // name.
    std::optional<std::vector<std::string>> repofiles;
    std::string repo, file;
  };
  const std::string base = "stabilityai/stable-diffusion-xl-base-1.0";
  // The UNet follows the given repository, and the first of the listed files is taken as it
  // stands: "x.safetensors" gets no fp16 suffix even with f16 on. The other kinds ignore "a/b".
  // With f16 the XL VAE comes from its own repository, without it from the text encoder's.
  const std::vector<Case> cases = {
      {SdModelFile::kUnet, std::nullopt, true, std::nullopt, repos.default_model,
       "unet/diffusion_pytorch_model.safetensors"},
      {SdModelFile::kUnet, std::nullopt, false, std::nullopt, repos.default_model,
       "unet/diffusion_pytorch_model.safetensors"},
      {SdModelFile::kUnet, base, true, std::nullopt, base, "unet/diffusion_pytorch_model.fp16.safetensors"},
      {SdModelFile::kUnet, base, false, std::nullopt, base, "unet/diffusion_pytorch_model.safetensors"},
      // Only an exact match counts as publishing a 16-bit file.
      {SdModelFile::kUnet, base + " ", true, std::nullopt, base + " ", "unet/diffusion_pytorch_model.safetensors"},
      {SdModelFile::kUnet, "StabilityAI/stable-diffusion-xl-base-1.0", true, std::nullopt,
       "StabilityAI/stable-diffusion-xl-base-1.0", "unet/diffusion_pytorch_model.safetensors"},
      {SdModelFile::kUnet, "a/b", true, std::vector<std::string>{"x.safetensors", "y.safetensors"}, "a/b",
       "x.safetensors"},
      {SdModelFile::kUnet, base, true, std::vector<std::string>{}, base,
       "unet/diffusion_pytorch_model.fp16.safetensors"},
      {SdModelFile::kVae, "a/b", true, std::nullopt, repos.fp16_fix_vae, "diffusion_pytorch_model.safetensors"},
      {SdModelFile::kVae, "a/b", false, std::nullopt, repos.text_encoder, "vae/diffusion_pytorch_model.safetensors"},
      {SdModelFile::kClip, "a/b", true, std::nullopt, repos.text_encoder, "text_encoder/model.fp16.safetensors"},
      {SdModelFile::kClip2, "a/b", false, std::nullopt, repos.text_encoder, "text_encoder_2/model.safetensors"},
      {SdModelFile::kTokenizer, "a/b", false, std::nullopt, "openai/clip-vit-large-patch14", "tokenizer.json"},
      {SdModelFile::kTokenizer2, "a/b", true, std::nullopt, "laion/CLIP-ViT-bigG-14-laion2B-39B-b160k",
       "tokenizer.json"},
  };
  for (const auto& c : cases) {
    SdFileRef r = ref(c.kind, c.reponame, c.f16, c.repofiles);
    EXPECT_EQ(r.repo_id, c.repo) << c.file;
    EXPECT_EQ(r.file, c.file) << c.repo;
  }
  // The tokenizer depends on the version: the XL row above expects the large-patch14 repository
  // for the same kind.
  EXPECT_EQ(ref(SdModelFile::kTokenizer, std::nullopt, false, std::nullopt, SdVersion::kV1_5).repo_id,
            "openai/clip-vit-base-patch32");
  // The separate f16 VAE repository belongs to XL. For 2.1 the f16 flag only changes the name
  // inside the vae folder.
  EXPECT_EQ(ref(SdModelFile::kVae, std::nullopt, true, std::nullopt, SdVersion::kV2_1).file,
            "vae/diffusion_pytorch_model.fp16.safetensors");
}

TEST(SdModelFiles, TheTableNamesEachFileOfTheRenderAndTheResolverPrintsNothing) {
  const auto& repos = default_sd_repositories();
  const SdFileTable t = sd_file_table(repos, {.reponame = "stabilityai/sdxl-turbo", .use_f16 = true});
  EXPECT_EQ(t.repository, "stabilityai/sdxl-turbo");
  EXPECT_EQ(t.unet.repo_id, "stabilityai/sdxl-turbo");
  EXPECT_EQ(t.unet.file, "unet/diffusion_pytorch_model.fp16.safetensors");
  EXPECT_EQ(t.text_encoder.file, "text_encoder/model.fp16.safetensors");
  EXPECT_EQ(t.text_encoder_2.repo_id, repos.text_encoder);
  EXPECT_EQ(t.text_encoder_2.file, "text_encoder_2/model.fp16.safetensors");
  EXPECT_EQ(t.vae.repo_id, repos.fp16_fix_vae);
  EXPECT_EQ(t.tokenizer_2.repo_id, "laion/CLIP-ViT-bigG-14-laion2B-39B-b160k");
  // Without a repository name the table falls back to the default model.
  EXPECT_EQ(sd_file_table(repos, {}).repository, repos.default_model);

  // A probe that finds no second encoder says nothing; one that finds it
  // gives the cached path.
  test::TempDir dir("sd-files");
  // No fetch callback is set, so a lookup can only succeed from the cache.
  SdModelSource source{.cache_dir = dir.path().string()};
  Result<std::string> got;
  // The miss has to come before put_cached. The same source then finds the file, which shows that
  // an earlier miss is not remembered.
  EXPECT_EQ(test::printed([&] { got = sd_model_file(source, t.text_encoder_2); }), "");
  EXPECT_FALSE(got);
  put_cached(dir.path(), repos.text_encoder, t.text_encoder_2.file);
  EXPECT_EQ(test::printed([&] { got = sd_model_file(source, t.text_encoder_2); }), "");
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_TRUE(got->ends_with(t.text_encoder_2.file)) << *got;
}

TEST(SdModelFiles, FindsCachedSnapshotAndPrintsTheRepository) {
  test::TempDir dir("sd-files");
  // The plain name is cached although f16 is requested below, because "me/model" is not a name
  // that gets the fp16 file.
  put_cached(dir.path(), "me/model", "unet/diffusion_pytorch_model.safetensors");
  SdModelSource source{.cache_dir = dir.path().string()};
  Result<std::string> got;
  const std::string out = test::printed([&] {
    got = sd_model_files(source, SdModelFile::kUnet, std::nullopt, SdVersion::kXl, "me/model", true, std::nullopt);
  });
  ASSERT_TRUE(got) << got.error().message;
  // The slash of the repository id turns into two dashes in the folder name: "me/model" is stored
  // under "models--me--model".
  EXPECT_EQ(*got, (dir.path() / "models--me--model" / "snapshots" / kCommit / "unet/diffusion_pytorch_model.safetensors")
                      .string());
  EXPECT_EQ(out, "Repo me/model\n");

  // An override path is returned as it is, with the repository still printed.
  const std::string out2 = test::printed([&] {
    got = sd_model_files(source, SdModelFile::kVae, "/x/vae.safetensors", SdVersion::kXl, std::nullopt, true,
                         std::nullopt);
  });
  // Nothing exists at this path, so an override is not checked against the disk.
  EXPECT_EQ(*got, "/x/vae.safetensors");
  EXPECT_EQ(out2, "Repo " + default_sd_repositories().default_model + "\n");
}

TEST(SdModelFiles, MissingFileIsFetchedOnlyWhenAllowed) {
  test::TempDir dir("sd-files");
  SdModelSource source{.cache_dir = dir.path().string()};
  Result<std::string> got;
  test::printed([&] {
    got = sd_model_files(source, SdModelFile::kUnet, std::nullopt, SdVersion::kXl, "me/model", false, std::nullopt);
  });
  ASSERT_FALSE(got);
  // The message must name both the file and the repository that were looked for.
  EXPECT_NE(got.error().message.find("unet/diffusion_pytorch_model.safetensors"), std::string::npos);
  EXPECT_NE(got.error().message.find("me/model"), std::string::npos);

  std::vector<std::string> asked;
  // The source is otherwise unchanged, so the callback alone turns the failure above into a
  // success.
  source.fetch = [&](const std::string& repo, const std::string& file) -> Result<std::string> {
    asked.push_back(repo + ":" + file);
    return std::string("/fetched");
  };
  test::printed([&] {
    got = sd_model_files(source, SdModelFile::kUnet, std::nullopt, SdVersion::kXl, "me/model", false, std::nullopt);
  });
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, "/fetched");
  // Comparing the whole list also proves that fetch ran exactly once.
  EXPECT_EQ(asked, std::vector<std::string>{"me/model:unet/diffusion_pytorch_model.safetensors"});
}

TEST(SdModelFiles, RecordNamesThatCouldLeaveTheCacheAreRefused) {
  test::TempDir dir("sd-files");
  // A file outside the cache that a crafted record would reach.
  std::ofstream(dir / "secret.safetensors") << "x";
  // The cache is a subfolder, so the file written above lies beside it and not inside.
  fs::create_directories(dir / "cache");
  bool fetched = false;
  SdModelSource source{.cache_dir = (dir / "cache").string(),
                       .fetch = [&](const std::string&, const std::string&) -> Result<std::string> {
                         // This fetch would succeed, so a refusal below can only come from the
                         // name check, not from a missing file.
                         fetched = true;
                         return std::string("/fetched");
                       }};
  struct Case {
    std::optional<std::string> reponame;
    std::vector<std::string> repofiles;
  };
  // The first five rows vary the repository name, the others keep a valid "a/b" and vary the file
  // name. The last one passes its length, 3, because a string built from the bare literal would
  // end at the zero byte after "x".
  const std::vector<Case> cases = {
      {"../x", {}},
      {"a/../../b", {}},
      {"/etc", {}},
      {"a\\b", {}},
      {"a/b/c", {}},
      {"a/b", {"../../secret.safetensors"}},
      {"a/b", {"/etc/passwd"}},
      {"a/b", {"unet\\..\\x.safetensors"}},
      {"a/b", {"unet/./x.safetensors"}},
      {"a/b", {std::string("x\0y", 3)}},
  };
  for (const auto& c : cases) {
    Result<std::string> got;
    test::printed([&] {
      // An empty list marks a row about the repository name and is passed as no list at all.
      got = sd_model_files(source, SdModelFile::kUnet, std::nullopt, SdVersion::kXl, c.reponame, true,
                           c.repofiles.empty() ? std::nullopt : std::optional(c.repofiles));
    });
    EXPECT_FALSE(got) << *c.reponame;
    // The error is read only after a failure, and the loop goes on to the remaining rows either
    // way.
    if (!got) {
      EXPECT_TRUE(got.error().message.starts_with("Invalid model")) << got.error().message;
    }
  }
  // Checked after the loop, so it covers every row: names are refused before any download starts.
  EXPECT_FALSE(fetched);
}

}  // namespace
}  // namespace qiro::models
