// The generate command: output names, ids, the counter and the stored
// record, alone and under many concurrent calls.
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "command_support.h"
#include "generation/generate.h"
#include "qiro/core/files/file_names.h"
#include "qiro/core/queue_db.h"
#include "qiro/json/reader.h"

namespace qiro::app {
namespace {

using testing::CommandHost;

// Each pair fixes one rule. Only the text after the last slash or backslash survives, so the
// passwd path loses its date prefix too. Dots inside the stem and spaces become underscores, while
// characters such as ? < | * are dropped. Reserved device names lose the stem but keep the
// extension: COM7.png gives .png, yet com10.png is untouched. A byte that is not UTF-8 costs the
// whole stem.
TEST(FileNames, SafeFileName) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"Old Town, final.b.png", "Old_Town__final_b.png"},
      {"report.pdf", "report.pdf"},
      {"con.txt", ".txt"},
      {"COM7.png", ".png"},
      {"com10.png", "com10.png"},
      {"...", ""},
      {"..", ""},
      {"a/b\\c.png", "c.png"},
      {"x.p:ng", "x.png"},
      {"  a cat\u202Fsat  .png", "a_cat_sat.png"},
      {"what? <a|b> \"c\" *.png", "what_ab_c_.png"},
      {"tab\there.png", "tabhere.png"},
      {".hidden", "_hidden"},
      {"trailing... .png", "trailing.png"},
      {"noext", "noext"},
      {"2026-01-01_10_00_00_../../etc/passwd.png", "passwd.png"},
      {std::string("bad\xff.png"), ".png"},
  };
  for (const auto& c : cases) EXPECT_EQ(files::safe_file_name(c.in), c.out) << c.in;
  const std::string long_stem(300, 'a');
  // The limit of 255 bytes applies to the stem alone; with .png the name has 259.
  EXPECT_EQ(files::safe_file_name(long_stem + ".png"), std::string(255, 'a') + ".png");
  // A cut never splits a character: 128 two-byte letters are 256 bytes.
  std::string wide;
  for (int i = 0; i < 128; ++i) wide += "\u00e9";
  // A cut at 255 would fall inside the 128th letter, so it backs up to 127 letters, 254 bytes,
  // plus the four of the extension.
  EXPECT_EQ(files::safe_file_name(wide + ".png").size(), 254u + 4u);
}

// The limit counts characters, not bytes: two characters of the accented word take three bytes,
// and one emoji takes four.
TEST(FileNames, TruncateChars) {
  EXPECT_EQ(files::truncate_chars("abc", 64), "abc");
  EXPECT_EQ(files::truncate_chars("h\u00e9llo", 2), "h\u00e9");
  EXPECT_EQ(files::truncate_chars("\U0001F600\U0001F600", 1), "\U0001F600");
  EXPECT_EQ(files::truncate_chars("", 3), "");
}

TEST(Generate, LabelsAndExtensions) {
  using O = std::optional<std::string>;
  // A pipeline starting with COMFY in capitals replaces the prompt by a fixed label; COMF and
  // lower-case comfyui leave the prompt alone. Without a pipeline, the tab and trailing space
  // stay.
  EXPECT_EQ(render_model_label(O("  a cat"), O("FLUX_DEV")), "a cat");
  EXPECT_EQ(render_model_label(O("a cat"), O("COMFYUI_FLUX")), "comfyui");
  EXPECT_EQ(render_model_label(O("a cat"), O("COMFY")), "comfyui");
  EXPECT_EQ(render_model_label(O("a cat"), O("COMF")), "a cat");
  EXPECT_EQ(render_model_label(O("a cat"), O("comfyui")), "a cat");
  EXPECT_EQ(render_model_label(O("\ta cat "), std::nullopt), "\ta cat ");
  EXPECT_EQ(render_model_label(std::nullopt, O("SDXL")), "");
  EXPECT_EQ(output_extension(O("DIFFUSERS_WAN21")), "mp4");
  EXPECT_EQ(output_extension(O("diffusers_LtX")), "mp4");
  EXPECT_EQ(output_extension(O("FLUX_DEV")), "png");
  EXPECT_EQ(output_extension(std::nullopt), "png");
  // The underscore stays even with an empty label.
  EXPECT_EQ(raw_output_name("D", "", "png"), "D_.png");
  std::string prompt;
  // One-byte and two-byte letters alternate, so the 64 characters kept are 96 bytes and a cut
  // counted in bytes would show.
  for (int i = 0; i < 100; ++i) prompt += (i % 2) ? "\u00e9" : "x";
  EXPECT_EQ(raw_output_name("D", prompt, "png"), "D_" + files::truncate_chars(prompt, 64) + ".png");
}

// Reports a failed lookup without ending the test, since ASSERT needs a void function; the caller
// then compares against an empty record.
core::RenderModelV3 stored(CommandHost& host, const std::string& id) {
  auto r = core::queue_table_get(host.queue_db(), id);
  EXPECT_TRUE(r.has_value()) << r.error().message;
  return r ? *r : core::RenderModelV3{};
}

// The path inside a successful answer, which is a JSON string. Any other JSON gives an empty
// string, so the path checks fail.
std::string answer_text(const CommandAnswer& a) {
  auto v = json::parse(a.json);
  return v && v->as_string() ? std::string(*v->as_string()) : std::string();
}

TEST(Generate, StoresTheRecordWithItsNumberAndName) {
  CommandHost host;
  // The record arrives with leftovers of an earlier run (notes, both times, step 9); they must be
  // cleared, while steps is kept.
  auto a = host.call("generate", R"({"render":{"status":"QUEUED","pos":"  a red fox","pipeline":"FLUX_DEV",
      "img2imgstrength":0.5,"notes":"old","started":"2020-01-01T00:00:00Z","finished":"2020-01-01T00:00:00Z",
      "step":9,"steps":20}})");
  ASSERT_TRUE(a.ok) << a.json;
  const std::string path = answer_text(a);
  EXPECT_TRUE(path.starts_with(host.root() + "/renders/")) << path;
  EXPECT_TRUE(path.ends_with("_a_red_fox.png")) << path;
  auto r = stored(host, "1");
  EXPECT_EQ(r.status, "QUEUED");
  EXPECT_EQ(r.filename, path);
  EXPECT_EQ(r.pos, "a red fox");
  EXPECT_EQ(r.notes, std::nullopt);
  EXPECT_EQ(r.started, std::nullopt);
  EXPECT_EQ(r.finished, std::nullopt);
  EXPECT_EQ(r.step, 0u);
  EXPECT_EQ(r.steps, 20u);
  ASSERT_TRUE(r.created.has_value());
  EXPECT_LE(std::abs(r.created->seconds - now_utc().seconds), 60);

  // An id of its own is kept, and the counter still advances.
  a = host.call("generate", R"({"render":{"id":"abc","status":"NETWORK","img2imgstrength":0.5}})");
  ASSERT_TRUE(a.ok) << a.json;
  EXPECT_TRUE(answer_text(a).ends_with("_.png")) << a.json;
  EXPECT_EQ(stored(host, "abc").pos, "");
  a = host.call("generate", R"({"render":{"status":"QUEUED","pos":"x","pipeline":"COMFYUI","img2imgstrength":0}})");
  ASSERT_TRUE(a.ok);
  EXPECT_TRUE(answer_text(a).ends_with("_comfyui.png")) << a.json;
  // The call with id abc used up number 2, so this one is 3. The label also replaces the prompt x
  // in the stored record.
  EXPECT_EQ(stored(host, "3").pos, "comfyui");
  a = host.call("generate", R"({"render":{"status":"QUEUED","pos":"a/b\\c","pipeline":"wan2","img2imgstrength":0}})");
  ASSERT_TRUE(a.ok);
  // The prompt holds a slash and a backslash, so the cut to the last path part removes the name's
  // prefix as well.
  EXPECT_TRUE(answer_text(a).ends_with("/renders/c.mp4")) << a.json;
}

// Eight threads make 25 calls each with the same prompt, so the prompt cannot tell the names
// apart.
TEST(Generate, ConcurrentCallsGetDistinctIdsAndNames) {
  CommandHost host(16);
  constexpr int kCalls = 200;
  std::mutex mutex;
  std::vector<CommandAnswer> answers;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kCalls / 8; ++i) {
        auto a = host.call("generate", R"({"render":{"status":"QUEUED","pos":"same","img2imgstrength":0.5}})");
        // Taken after the call returns, so the lock guards the answers without putting the calls
        // in line.
        std::lock_guard lock(mutex);
        answers.push_back(std::move(a));
      }
    });
  }
  for (auto& t : threads) t.join();
  std::set<std::string> paths;
  for (const auto& a : answers) {
    ASSERT_TRUE(a.ok) << a.json;
    paths.insert(answer_text(a));
  }
  // The set drops repeats, so 200 entries mean no path was given twice.
  EXPECT_EQ(paths.size(), size_t{kCalls});
  auto all = core::queue_table_load(host.queue_db());
  ASSERT_TRUE(all.has_value());
  std::set<std::string> ids, names;
  for (const auto& r : *all) {
    ids.insert(*r.id);
    names.insert(*r.filename);
  }
  EXPECT_EQ(ids.size(), size_t{kCalls});
  EXPECT_EQ(names, paths);
  // With exactly 200 distinct ids, finding 1 to 200 shows that no number was skipped or reused.
  for (int i = 1; i <= kCalls; ++i) EXPECT_TRUE(ids.contains(std::to_string(i))) << i;
}

}  // namespace
}  // namespace qiro::app
