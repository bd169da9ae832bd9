// The Python back end's pure parts: the script table, the sampler options,
// the request text, the progress lines, the resource lookup and the
// environment given to the child.
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "qiro/core/integrations/diffusers/diffusers.h"
#include "qiro/json/datetime.h"
#include "qiro/testing/temp_dir.h"

namespace qiro::diffusers {
namespace {

namespace fs = std::filesystem;
using core::NetworkRenderStatus;

// The lookup is an exact string match on the repository name. The expected pairs are a second copy
// of the table, so changing a script name in the code alone fails here until this list is changed
// too.
TEST(DiffusersScriptTable, EveryRowAndTheDefault) {
  // Written out here apart from the code's own table.
  const std::vector<std::pair<std::string, std::string>> rows = {
      {"Qwen/Qwen-Image", "qwen-image.py"},
      {"Qwen/Qwen-Image-2.1", "qwen-image-2.1.py"},
      {"Disty0/Qwen_Image_2_1_sdnq_dynamic_8bit", "qwen-image-2.1-sdnq8.py"},
      {"Qwen/Qwen-Image-2512", "qwen-image-2512.py"},
      {"tovanel/Qwen-Image-2512-Q4", "qwen-image-2512-q4.py"},
      {"tovanel/Qwen-Image-Q4", "qwen-image-q4.py"},
      {"tovanel/Qwen-Image-Q8", "qwen-image-q4.py"},
      {"tovanel/qwen-image-layered-q4", "qwen-image-layered-q4.py"},
      {"Qwen/Qwen-Image-Edit-2509", "qwen-image-edit-2509.py"},
      {"Qwen/Qwen-Image-Edit-2511", "qwen-image-edit-2511.py"},
      {"tovanel/Qwen-Image-Edit-2509-Q4", "qwen-image-edit-2509-q4.py"},
      {"tovanel/Qwen-Image-Edit-2511-Q4", "qwen-image-edit-2511-q4.py"},
      {"tovanel/Qwen-Image-Edit-2509-Q8", "qwen-image-edit-q4.py"},
      {"Baidu/ERNIE-Image", "ernie-image.py"},
      {"Baidu/ERNIE-Image-Turbo", "ernie-image-turbo.py"},
      {"Tongyi-MAI/Z-Image", "z-image.py"},
      {"Tongyi-MAI/Z-Image-Turbo", "z-image-turbo.py"},
      {"drbaph/Z-Image-Turbo-BF16", "z-image-turbo-bf16.py"},
      {"HiDream-ai/HiDream-I1-Full", "hidream-i1-full.py"},
      {"tovanel/HiDream-I1-Full-Q4", "hidream-i1-full-q4.py"},
      {"OpenMOSS-Team/MOSS-Image-Base", "moss-image-base.py"},
      {"OpenMOSS-Team/MOSS-Image-SFT", "moss-image-sft.py"},
      {"black-forest-labs/FLUX.2-dev", "flux2-dev.py"},
      {"diffusers/FLUX.2-dev-bnb-4bit", "flux2-dev-q4.py"},
      {"diffusers/FLUX.2-dev-bnb-4bit-low-vr", "flux2-dev-q4-low-vr.py"},
      {"tovanel/flux2-dev-fp8-aotorch", "flux2-dev-q8.py"},
      {"black-forest-labs/FLUX.2-klein-9b-kv", "flux2-klein-9b-kv.py"},
      {"Disty0/FLUX.2-klein-9B-SDNQ-4bit-dynamic-svd-r32", "flux2-klein-9b-sdnq-4bit.py"},
      {"Wan-AI/Wan2.2-I2V-A14B-Diffusers", "wan2.2-i2v-14b.py"},
      {"QuantStack/Wan2.2-I2V-A14B-GGUF", "wan2.2-i2v-14b-gguf-8.py"},
      {"QuantStack/Wan2.2-I2V-A14B-GGUF-Q8", "wan2.2-i2v-14b-gguf-8.py"},
      {"QuantStack/Wan2.2-I2V-A14B-GGUF-Q8-LOWVRAM", "wan2.2-i2v-14b-gguf-8-lowvram.py"},
      {"ltxfan/LTX-2-bnb-4bit-transformer", "ltx2-bnb-4bit.py"},
  };
  // The two size checks catch what the lookups cannot. "tovanel/Qwen-Image-Q4" maps to
  // qwen-image-q4.py, which is also the fallback, so losing that row would leave its lookup
  // passing and only the count of 33 would show it. A row added to the code's table alone fails
  // the second check.
  ASSERT_EQ(rows.size(), 33u);
  ASSERT_EQ(diffusers_script_table().size(), rows.size());
  for (const auto& [repo, script] : rows) EXPECT_EQ(diffusers_script_for_repo(repo), script) << repo;
  // These are near misses: other letter case, a trailing space, a mere prefix, an empty name and
  // no name. They get the fallback script rather than an error, so the lookup neither trims nor
  // folds case.
  for (std::optional<std::string> other : {std::optional<std::string>("qwen/qwen-image"),
                                           std::optional<std::string>("Qwen/Qwen-Image "),
                                           std::optional<std::string>("Qwen/Qwen"), std::optional<std::string>(""),
                                           std::optional<std::string>()}) {
    EXPECT_EQ(diffusers_script_for_repo(other), "qwen-image-q4.py") << other.value_or("(none)");
  }
}

// The four flags stand in the order stochastic, Karras, exponential, beta, as the debug text at
// the end of this test confirms. An "_A" part sets the first, "EXP" the third and "BETA" the
// fourth, and they combine: EULER_BETA_A_EXP gives {true, false, true, true}. No name in the table
// sets the Karras flag. Lower case "euler_a", plain "EULER" and a missing scheduler leave the four
// flags false.
TEST(DiffusersSamplerOptions, EveryScheduler) {
  struct Row {
    std::optional<std::string> scheduler;
    SamplerOptions want;
  };
  const std::vector<Row> rows = {
      {"EULER_A", {true, false, false, false}},         {"EULER_EXP", {false, false, true, false}},
      {"EULER_BETA", {false, false, false, true}},      {"EULER_A_EXP", {true, false, true, false}},
      {"EULER_BETA_A", {true, false, false, true}},     {"EULER_BETA_EXP", {false, false, true, true}},
      {"EULER_BETA_A_EXP", {true, false, true, true}},  {"euler_a", {}},
      {"EULER", {}},                                    {std::nullopt, {}},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(sampler_options_from_scheduler(r.scheduler), r.want) << r.scheduler.value_or("(none)");
  }
  // The debug text is compared character for character, spaces and braces included, so rewording
  // it needs a change here.
  EXPECT_EQ(sampler_options_debug({true, false, true, true}),
            "SamplerOptions { stochastic_sampling: true, use_karras_sigmas: false, use_exponential_sigmas: true, "
            "use_beta_sigmas: true }");
}

// The whole request is compared as one string, so key order, number format and escaping are part
// of the contract. The render's keys come out in the order in which the record is filled below.
TEST(DiffusersRequest, GoldenText) {
  RenderModelV3 r;
  r.id = "7";
  r.status = "QUEUED";
  // 10:00 at +02:00 is 08:00 UTC; the fraction of a second is dropped.
  r.created = *json::parse_rfc3339("2024-05-01T10:00:00.750+02:00");
  // The quotes inside the prompt must arrive escaped, as \" in the JSON text. A prompt without
  // quotes would not exercise that.
  r.pos = "a \"fox\"";
  r.seed = 42;
  r.width = 64;
  r.height = 48;
  r.steps = 3;
  r.img2imgstrength = 0.5;
  r.filename = "/root/QIRO/renders/a.png";
  r.reponame = "Qwen/Qwen-Image";
  // The repo name "LOCAL" is replaced by the loras folder under the root, while lower case "local"
  // passes through untouched, so the match is case-sensitive. The strengths 0.75 and 2.0 are exact
  // in float, so no stray digits appear when they are printed, and 2.0 keeps its decimal point.
  r.loras = std::vector<core::LoraRepo>{{"LOCAL", {"x.safetensors"}, 0.75f}, {"local", {"y"}, 2.0f}};
  r.pipeline = "DIFFUSERS_QWEN";
  r.scheduler = "EULER_BETA_A";
  // The root is given with a trailing slash, yet the golden has "/root/QIRO/loras" with a single
  // separator, so joining the folder must not double it.
  auto text = build_python_request(r, sampler_options_from_scheduler(r.scheduler), "/root/QIRO/");
  ASSERT_TRUE(text.has_value()) << text.error();
  // The created value is Unix time in whole seconds: 2024-05-01 08:00:00 UTC is 1714521600 for
  // midnight plus 28800 for eight hours, which makes 1714550400.
  const std::string golden = std::string("{\"render\":{") +
                             "\"id\":\"7\",\"status\":\"QUEUED\",\"created\":1714550400," +
                             "\"pos\":\"a \\\"fox\\\"\",\"seed\":42,\"width\":64,\"height\":48,\"steps\":3," +
                             "\"img2imgstrength\":0.5,\"filename\":\"/root/QIRO/renders/a.png\"," +
                             "\"reponame\":\"Qwen/Qwen-Image\"," +
                             "\"loras\":[{\"repo\":\"/root/QIRO/loras\",\"files\":[\"x.safetensors\"],\"strength\":0.75}," +
                             "{\"repo\":\"local\",\"files\":[\"y\"],\"strength\":2.0}]," +
                             "\"pipeline\":\"DIFFUSERS_QWEN\",\"scheduler\":\"EULER_BETA_A\"}," +
                             "\"sampler_options\":{\"stochastic_sampling\":true,\"use_karras_sigmas\":false," +
                             "\"use_exponential_sigmas\":false,\"use_beta_sigmas\":true}}";
  EXPECT_EQ(*text, golden);
}

// A status outside the known set makes the builder return an error instead of passing the text on
// to the child. The error has to quote the offending value so that the log shows which one it was.
TEST(DiffusersRequest, RecordThatIsNotARenderIsRefused) {
  RenderModelV3 r;
  r.status = "RENDERED?";
  r.filename = "/x.png";
  auto text = build_python_request(r, {}, "/root/QIRO");
  ASSERT_FALSE(text.has_value());
  EXPECT_NE(text.error().find("RENDERED?"), std::string::npos) << text.error();
}

TEST(DiffusersResponse, TableOfLines) {
  // The fields get values that differ from one another, so a parser that swapped two of them, such
  // as step and steps or the two paths, would not compare equal.
  PythonResponse full;
  full.step = 3;
  full.steps = 8;
  full.timestep = 0.25;
  full.status = NetworkRenderStatus::kRendering;
  full.preview_path = "p.png";
  full.final_path = "f.png";
  full.message = "m";
  PythonResponse step_only;
  step_only.step = 2;
  PythonResponse loading;
  loading.status = NetworkRenderStatus::kLoading;
  // An empty `want` means that the line is not a message. That differs from a default
  // PythonResponse, which is the right answer for "{}", a valid message that sets nothing.
  struct Row {
    std::string line;
    std::optional<PythonResponse> want;
  };
  // Accepted lines are an object with keys in any order or an array of exactly seven values in
  // field order. Null counts as absent, unknown keys are skipped whatever they hold, surrounding
  // white space is ignored, and an integer is good enough for timestep. Refused lines include
  // repeated keys, even unknown ones, negative, fractional or quoted steps, statuses in the wrong
  // case, arrays of three or eight values, and text after the closing brace. Ordinary log output
  // falls under the same refusal.
  const std::vector<Row> rows = {
      {"{}", PythonResponse{}},
      {R"({"step":3,"steps":8,"timestep":0.25,"status":"RENDERING","preview_path":"p.png","final_path":"f.png","message":"m"})",
       full},
      {R"({"message":"m","final_path":"f.png","preview_path":"p.png","status":"RENDERING","timestep":0.25,"steps":8,"step":3})",
       full},
      {R"({"step":2,"other":{"deep":[1,2]},"x":null})", step_only},
      {" \t{\"step\":2}\r\n ", step_only},
      {R"({"step":null,"status":"LOADING","message":null})", loading},
      {R"([3,8,0.25,"RENDERING","p.png","f.png","m"])", full},
      {R"([null,null,null,"LOADING",null,null,null])", loading},
      {R"({"timestep":1})", PythonResponse{.timestep = 1.0}},
      // Not messages.
      {R"({"step":1,"step":2})", std::nullopt},
      {R"({"x":1,"x":1})", std::nullopt},
      {R"({"step":-1})", std::nullopt},
      {R"({"step":1.5})", std::nullopt},
      {R"({"step":"1"})", std::nullopt},
      {R"({"timestep":"0.5"})", std::nullopt},
      {R"({"status":"DONE"})", std::nullopt},
      {R"({"status":"rendering"})", std::nullopt},
      {R"({"message":5})", std::nullopt},
      {R"({"step":1} x)", std::nullopt},
      {R"({"step":1}{})", std::nullopt},
      {R"([1,2,3])", std::nullopt},
      {R"([null,null,null,null,null,null,null,null])", std::nullopt},
      {"null", std::nullopt},
      {"42", std::nullopt},
      {"", std::nullopt},
      {"Loading pipeline components...", std::nullopt},
      {R"({"step":1)", std::nullopt},
  };
  // The comparison is between optionals, so a refused line and an accepted but empty message
  // cannot be confused. The line itself is printed on failure because the rows have no names.
  for (const auto& r : rows) EXPECT_EQ(parse_python_response(r.line), r.want) << r.line;
  EXPECT_EQ(python_response_debug(step_only),
            "PythonResponse { step: Some(2), steps: None, timestep: None, status: None, preview_path: None, "
            "final_path: None, message: None }");
}

// The search starts in the folder that holds the executable and climbs through its parents,
// nearest first. For /opt/app/bin/prog that is /opt/app/bin, /opt/app and /opt. The order matters
// because the finder takes the first candidate that exists.
TEST(DiffusersResources, CandidateOrder) {
  const std::string rel = "resources/diffusers";
  EXPECT_EQ(resource_candidates(rel, {.executable = "/opt/app/bin/prog"}),
            (std::vector<std::string>{"/opt/app/bin/resources/diffusers", "/opt/app/resources/diffusers",
                                      "/opt/resources/diffusers"}));
  // Never the root folder.
  EXPECT_EQ(resource_candidates(rel, {.executable = "/app/prog"}),
            (std::vector<std::string>{"/app/resources/diffusers"}));
  // The working folder only when asked for, then first.
  EXPECT_EQ(resource_candidates(rel, {.executable = "/opt/app/bin/prog", .working_dir = "/work"}),
            (std::vector<std::string>{"/work/resources/diffusers", "/opt/app/bin/resources/diffusers",
                                      "/opt/app/resources/diffusers", "/opt/resources/diffusers"}));
  // With neither an executable nor a working folder there is nothing to search from, and the
  // result is an empty list rather than a path relative to the current directory.
  EXPECT_TRUE(resource_candidates(rel, {}).empty());
}

// The tree holds several copies of the resource at once, so the test shows which one wins and not
// merely that one is found.
TEST(DiffusersResources, FindsTheFirstThatExistsWithLinksResolved) {
  test::TempDir dir("qiro-diffusers-res");
  // Only the path of the program is used. The folder around it is created below but the file
  // itself never is, so the lookup must not depend on the executable existing.
  const fs::path exe = dir / "opt/app/bin/prog";
  fs::create_directories(exe.parent_path());
  // This is a farther candidate that also exists. It must lose to the one under opt/app, which is
  // tried earlier.
  fs::create_directories(dir / "opt/resources/diffusers");
  fs::create_directories(dir / "real/diffusers");
  // The parent folder has to exist before the link is made in it, because creating a symlink does
  // not create missing parents.
  fs::create_directories(dir / "opt/app/resources");
  fs::create_directory_symlink(dir / "real/diffusers", dir / "opt/app/resources/diffusers");
  fs::create_directories(dir / "work/resources/diffusers");
  const ResourceLookup beside{.executable = exe.string()};
  // Nothing exists under bin, so the second candidate, the link in opt/app/resources, is chosen
  // and resolved to real/diffusers. The expected side goes through canonical as well, since the
  // temporary folder may itself lie behind a link.
  EXPECT_EQ(find_resource("resources/diffusers", beside), fs::canonical(dir / "real/diffusers").string());
  const ResourceLookup dev{.executable = exe.string(), .working_dir = (dir / "work").string()};
  // The executable is the same as before, so only the added working folder can account for the
  // different answer.
  EXPECT_EQ(find_resource("resources/diffusers", dev), fs::canonical(dir / "work/resources/diffusers").string());
  // The error carries the relative name that was asked for, not the list of places that were
  // tried.
  auto missing = find_resource("resources/none", beside);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), "Could not find resource: resources/none");
}

// Builds a throwaway root folder with a .venv inside. GoogleTest makes a new fixture object for
// each test, so a test starts without even the root folder and adds just the entries it needs
// through lib().
class DiffusersVenv : public ::testing::Test {
 protected:
  // Passing false creates the version folder without site-packages inside, which stands for an
  // incomplete install.
  void lib(const std::string& name, bool site_packages) {
    fs::create_directories(root_ / ".venv/lib" / name);
    if (site_packages) fs::create_directories(root_ / ".venv/lib" / name / "site-packages");
  }
  std::string root() const { return root_.string(); }
  std::string venv(const std::string& rest) const { return (root_ / ".venv" / rest).string(); }

  // This member must stay declared before root_, which is initialised from it; members are
  // constructed in declaration order.
  test::TempDir dir_{"qiro-diffusers-venv"};
  fs::path root_ = dir_ / "QIRO";
};

// The two functions pick different versions from the same tree. PYTHONPATH takes the last entry by
// name, 3.12, while check_venv_site_packages reports the first, 3.11. The newer folder is created
// first so that plain creation order would give the wrong answers.
TEST_F(DiffusersVenv, TwoPythonVersionsSideBySide) {
  lib("python3.12", true);
  lib("python3.11", true);
  auto env = venv_child_environment(root(), {{"PATH", "/usr/bin:/bin"}, {"HOME", "/h"}});
  ASSERT_TRUE(env.has_value()) << env.error();
  EXPECT_EQ(env->at("VIRTUAL_ENV"), (root_ / ".venv").string());
  // The virtual environment's own folders go in front of the inherited PATH, so its programs are
  // found before the system's. Both bin and Scripts are listed, whether or not they exist; here
  // neither was created.
  EXPECT_EQ(env->at("PATH"), venv("bin") + ":" + venv("Scripts") + ":/usr/bin:/bin");
  EXPECT_EQ(env->at("PYTHONPATH"), venv("lib/python3.12/site-packages"));
  // Variables the function has no business with, such as HOME, are handed on unchanged.
  EXPECT_EQ(env->at("HOME"), "/h");
  EXPECT_EQ(check_venv_site_packages(root()), venv("lib/python3.11/site-packages"));
  // The child's PATH never grows from run to run.
  auto again = venv_child_environment(root(), *env);
  // The first result served as the parent environment of the second call, so its PATH already
  // began with the two folders. Equal values show that the prefix was not put in again.
  EXPECT_EQ(again->at("PATH"), env->at("PATH"));
}

TEST_F(DiffusersVenv, PathUnsetAndAllocatorSettings) {
  lib("python3.11", true);
  auto env = venv_child_environment(root(), {{"PYTORCH_ALLOC_CONF", "expandable_segments:True"}});
  ASSERT_TRUE(env.has_value());
  // With no PATH to inherit, the separator is still written, and the value ends in a colon with
  // nothing after it.
  EXPECT_EQ(env->at("PATH"), venv("bin") + ":" + venv("Scripts") + ":");
  // The setting is mirrored under the other allocator variable, so a child that reads either name
  // sees the same value.
  EXPECT_EQ(env->at("PYTORCH_CUDA_ALLOC_CONF"), "expandable_segments:True");
  // When the two names disagree, PYTORCH_CUDA_ALLOC_CONF wins and overwrites the other: "a" and
  // "b" become "b" and "b".
  auto both = venv_child_environment(root(), {{"PYTORCH_ALLOC_CONF", "a"}, {"PYTORCH_CUDA_ALLOC_CONF", "b"}});
  EXPECT_EQ(both->at("PYTORCH_ALLOC_CONF"), "b");
  EXPECT_EQ(both->at("PYTORCH_CUDA_ALLOC_CONF"), "b");
  // If neither is set, neither key is added. An empty value would be a setting of its own, so
  // absence is checked rather than emptiness.
  auto neither = venv_child_environment(root(), {});
  EXPECT_FALSE(neither->contains("PYTORCH_ALLOC_CONF"));
  EXPECT_FALSE(neither->contains("PYTORCH_CUDA_ALLOC_CONF"));
}

// The steps share one tree and build on each other, so their order matters: what lib() adds in one
// step is still there in the next.
TEST_F(DiffusersVenv, BrokenEnvironments) {
  // An empty folder: no python3 entry.
  fs::create_directories(root_ / ".venv");
  EXPECT_EQ(venv_child_environment(root(), {}).error(), "Python lib not found in venv");
  EXPECT_EQ(check_venv_site_packages(root()).error(), "Could not locate site-packages in venv");
  // This entry has site-packages but is not a Python 3 folder, so it does not satisfy the search
  // for an interpreter.
  lib("python2.7", true);
  EXPECT_EQ(venv_child_environment(root(), {}).error(), "Python lib not found in venv");
  lib("python", true);  // not a python3 entry
  EXPECT_EQ(venv_child_environment(root(), {}).error(), "Python lib not found in venv");
  // Now a python3 entry exists, which is enough for the environment to be built even though it
  // lacks site-packages. By name the entries are python, python2.7 and python3.12, and the last
  // one with site-packages is python2.7.
  lib("python3.12", false);
  auto env = venv_child_environment(root(), {});
  ASSERT_TRUE(env.has_value());
  // PYTHONPATH follows the last python* entry that has site-packages.
  EXPECT_EQ(env->at("PYTHONPATH"), venv("lib/python2.7/site-packages"));
  // The stricter check still fails, as it considers only python3 entries: python3.12 has no
  // site-packages, and those of the other two do not count.
  EXPECT_EQ(check_venv_site_packages(root()).error(), "Could not locate site-packages in venv");
}

// Not even the root folder exists here. Both functions must return their usual error texts instead
// of letting a filesystem exception escape.
TEST_F(DiffusersVenv, NoEnvironmentAtAll) {
  EXPECT_EQ(venv_child_environment(root(), {}).error(), "Python lib not found in venv");
  EXPECT_EQ(check_venv_site_packages(root()).error(), "Could not locate site-packages in venv");
}

}  // namespace
}  // namespace qiro::diffusers
