// The folder listings and the render-file commands on a real data root in a
// temporary folder, called as the front end calls them.
#include <dirent.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "command_support.h"
#include "files/listing.h"
#include "qiro/json/writer.h"
#include "qiro/testing/temp_dir.h"

namespace qiro::app {
namespace {

namespace fs = std::filesystem;
using testing::CommandHost;
using testing::err;
using testing::ok;

// The parent folder must already exist, because an ofstream does not create folders. An existing
// file is truncated, so a second write replaces the content. The default leaves one byte, for
// tests where only the name matters.
void write_file(const std::string& path, std::string_view content = "x") {
  std::ofstream(path, std::ios::binary) << content;
}

// Sets the modification time `seconds_ago` seconds before now.
void age(const std::string& path, int seconds_ago) {
  // The clock is read on each call, so two files aged by the same number of seconds still differ
  // by a fraction of a second.
  const auto now = std::chrono::system_clock::now() - std::chrono::seconds(seconds_ago);
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
  // The nanosecond count is split into whole seconds and a remainder, so 1500000000 becomes 1 s
  // and 500000000 ns. utimensat takes the access time first and the modification time second; both
  // get the same value.
  struct timespec times[2] = {{ns / 1000000000, ns % 1000000000}, {ns / 1000000000, ns % 1000000000}};
  // With AT_SYMLINK_NOFOLLOW a link's own time is set, not its target's. A failed ASSERT returns
  // from this helper alone, and the calling test goes on.
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// Builds a compact JSON array in the given order, with no spaces, since the tests compare whole
// replies as text. An empty vector gives "[]".
std::string json_list(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += ',';
    json::append_string(out, items[i]);
  }
  return out + "]";
}

std::string json_quoted(std::string_view text) {
  std::string out;
  json::append_string(out, text);
  return out;
}

// Builds a flat JSON object whose values are all strings, as in {"path":"/a"}. Tests that pass
// null or a boolean write the JSON out by hand.
std::string args(std::initializer_list<std::pair<std::string, std::string>> kv) {
  std::string out = "{";
  for (auto& [k, v] : kv) {
    // The opening brace makes the length 1, so a greater length means a pair has already been
    // written and a comma is due.
    if (out.size() > 1) out += ',';
    json::append_string(out, k);
    out += ':';
    json::append_string(out, v);
  }
  return out + "}";
}

// Every path below `dir` with its type, size and modification time: what a
// refused command must leave as it was.
std::map<std::string, std::string> snapshot(const std::string& dir) {
  std::map<std::string, std::string> out;
  // By default the iterator lists a link to a folder but does not enter it, so a link leading out
  // of the tree adds one entry and not the contents behind it.
  for (auto& e : fs::recursive_directory_iterator(dir)) {
    // lstat describes a link itself, so replacing a link by a copy of its target would change the
    // entry.
    struct stat st;
    ::lstat(e.path().c_str(), &st);
    out[e.path().string()] = fmt::format("{} {} {}", st.st_mode, st.st_size, st.st_mtim.tv_sec);
  }
  return out;
}

// GoogleTest builds a new fixture for each test, so each one gets its own host_. renders_ has no
// trailing slash, and the tests append "/name" to it.
class Files : public ::testing::Test {
 protected:
  void SetUp() override {
    renders_ = host_.root() + "/renders";
    // Creates the renders folder and the project p1 in one step; the tests rely on p1 being there.
    fs::create_directories(renders_ + "/p1");
  }
  CommandHost host_;
  std::string renders_;
};

TEST_F(Files, ListingsAreNewestFirstWithoutDotNamesOrLinks) {
  write_file(renders_ + "/a.png");
  write_file(renders_ + "/b.png");
  write_file(renders_ + "/.hidden");
  write_file(renders_ + "/p1/in-project.png");
  fs::create_directory(renders_ + "/.venv-like");
  fs::create_symlink(renders_ + "/a.png", renders_ + "/link.png");
  fs::create_directory_symlink(renders_ + "/p1", renders_ + "/linked-project");
  // The times are set after the last write, since adding a file to p1 would renew that folder's
  // own time. b.png at 3 seconds is newer than a.png at 10, so it must come first.
  age(renders_ + "/a.png", 10);
  age(renders_ + "/b.png", 3);
  age(renders_ + "/p1", 20);

  // The file inside p1 is missing from this list because a listing covers one level, without
  // descending into subfolders.
  const auto files = ok(json_list({renders_ + "/b.png", renders_ + "/a.png"}));
  EXPECT_EQ(host_.call("list_dir", args({{"path", renders_}})), files);
  EXPECT_EQ(host_.call("list_render_dir", "{}"), files);
  // An explicit null must mean the same as leaving subDir out: the renders folder itself.
  EXPECT_EQ(host_.call("list_render_dir", R"({"subDir":null})"), files);
  EXPECT_EQ(host_.call("list_render_dir", R"({"subDir":"p1"})"), ok(json_list({renders_ + "/p1/in-project.png"})));
  EXPECT_EQ(host_.call("list_directories", args({{"path", renders_}})), ok(json_list({renders_ + "/p1"})));
  // With full false the reply holds bare folder names, with full true whole paths.
  EXPECT_EQ(host_.call("list_render_directories", R"({"full":false})"), ok(R"(["p1"])"));
  EXPECT_EQ(host_.call("list_render_directories", R"({"full":true})"), ok(json_list({renders_ + "/p1"})));
  EXPECT_EQ(host_.call("app_dir"), ok(json_quoted(host_.root())));
}

// The 20 files get times that differ by fractions of a second, so the listing has to treat such
// times as equal and then keep the order in which the folder yielded the names.
TEST_F(Files, EqualAgesKeepTheEnumerationOrder) {
  const std::string dir = renders_ + "/p1";
  for (int i = 0; i < 20; ++i) {
    write_file(fmt::format("{}/f{}.png", dir, i));
    age(fmt::format("{}/f{}.png", dir, i), 5);
  }
  // The reference order is read straight from readdir with no sorting. The folder must not change
  // between this loop and the listing, or the two orders could differ.
  std::vector<std::string> enumerated;
  DIR* d = ::opendir(dir.c_str());
  while (auto* e = ::readdir(d)) {
    if (e->d_name[0] != '.') enumerated.push_back(dir + "/" + e->d_name);
  }
  ::closedir(d);
  EXPECT_EQ(list_files(dir), enumerated);
}

TEST_F(Files, TenThousandFilesNewestFirst) {
  const std::string dir = renders_ + "/many";
  fs::create_directory(dir);
  std::vector<std::string> expected;
  const time_t base = ::time(nullptr);
  for (int i = 0; i < 10000; ++i) {
    // 7919 shares no factor with 10000, so each number from 0 to 9999 comes up exactly once, in
    // scrambled order: i = 1 gives 07919 and i = 2 gives 05838. Sorting by name therefore cannot
    // pass for sorting by age.
    const std::string path = fmt::format("{}/{:05}.png", dir, (i * 7919) % 10000);
    write_file(path);
    // One base for all, so whole-second ages differ exactly by the offsets.
    struct timespec times[2] = {{base - 10000 + i, 0}, {base - 10000 + i, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    // Later files are newer, from base - 10000 up to base - 1, so inserting at the front keeps the
    // newest first. The list ends up starting with 02081.png, from i = 9999.
    expected.insert(expected.begin(), path);
  }
  auto listed = list_files(dir);
  // The result must hold a value before it is dereferenced below, so this is an ASSERT that ends
  // the test.
  ASSERT_TRUE(listed) << listed.error();
  EXPECT_EQ(*listed, expected);
}

TEST_F(Files, MissingFoldersAreCreatedOneLevelDeep) {
  // The folder does not exist yet; asking for its listing creates it and returns an empty list.
  EXPECT_EQ(host_.call("list_app_sub_dir", R"({"dir":"img2img"})"), ok("[]"));
  EXPECT_TRUE(fs::is_directory(host_.root() + "/img2img"));
  EXPECT_EQ(host_.call("list_loras_dir"), ok("[]"));
  EXPECT_TRUE(fs::is_directory(host_.root() + "/loras"));
  auto deep = host_.call("list_app_sub_dir", R"({"dir":"no/such"})");
  EXPECT_FALSE(deep.ok);
  // The error is itself a JSON string, so the expected prefix begins with a quotation mark.
  EXPECT_TRUE(deep.json.starts_with("\"No render dir ")) << deep.json;
  // A refused request must not leave the missing parent behind either.
  EXPECT_FALSE(fs::exists(host_.root() + "/no"));
  EXPECT_EQ(host_.call("list_directories", "{}"),
            err("invalid args `path` for command `list_directories`: command list_directories missing required key "
                "path"));
}

TEST_F(Files, PathsFromThePageStayInsideTheirFolders) {
  qiro::test::TempDir outside_dir("qiro-outside");
  const std::string outside = outside_dir.path().string();
  write_file(outside + "/secret.png");
  fs::create_directory(outside + "/dir");
  write_file(renders_ + "/r.png");
  fs::create_symlink(outside, renders_ + "/out");
  fs::create_symlink(outside + "/secret.png", renders_ + "/out.png");

  // These cover climbing out with "..", absolute paths elsewhere, paths that pass through a link,
  // and the links themselves. From the renders folder, "p1/../../config" goes into p1, back out,
  // up to the root and then to config.
  const std::vector<std::string> bad = {"../config",
                                        "p1/../../config",
                                        outside + "/secret.png",
                                        outside + "/dir",
                                        "/etc/passwd",
                                        renders_ + "/out/secret.png",
                                        renders_ + "/out",
                                        renders_ + "/out.png",
                                        renders_ + "/../config"};
  // Taken after the setup and before the first command, so a later difference comes from the
  // commands.
  const auto before_root = snapshot(host_.root());
  const auto before_outside = snapshot(outside);
  for (const auto& p : bad) {
    // Each command is paired with the name of its path argument. A missing required key is also
    // answered with an error, so a misspelled key here could pass without testing the path at all.
    for (auto [command, key] : std::vector<std::pair<std::string, std::string>>{
             {"list_dir", "path"},
             {"list_directories", "path"},
             {"file_metadata", "path"},
             {"delete_file", "path"},
             {"delete_directory", "path"},
             {"delete_render_file", "file"},
             {"open_file_in_app", "path"},
             {"list_render_dir", "subDir"},
             {"list_loras_dir", "subDir"},
             {"create_render_project", "project"}}) {
      EXPECT_FALSE(host_.call(command, args({{key, p}})).ok) << command << " " << p;
    }
    EXPECT_FALSE(host_.call("list_app_sub_dir", args({{"dir", p}})).ok) << p;
    EXPECT_FALSE(host_.call("move_to_project", args({{"file", p}, {"project", "p1"}})).ok) << p;
    // The source is a valid render here, which leaves the project as the sole reason for the
    // refusal.
    EXPECT_FALSE(host_.call("move_to_project", args({{"file", renders_ + "/r.png"}, {"project", p}})).ok) << p;
  }
  // Names relative to the renders folder through the links.
  for (const std::string p : {"out", "out.png", "out/secret.png", "out/dir"}) {
    // "out/dir" is a real folder behind the link, so the refusal cannot be put down to a missing
    // target.
    EXPECT_FALSE(host_.call("list_render_dir", args({{"subDir", p}})).ok) << p;
    EXPECT_FALSE(host_.call("create_render_project", args({{"project", p}})).ok) << p;
    EXPECT_FALSE(host_.call("delete_render_file", args({{"file", p}})).ok) << p;
    EXPECT_FALSE(host_.call("move_to_project", args({{"file", renders_ + "/r.png"}, {"project", p}})).ok) << p;
  }
  // The fixed folders themselves are never deleted.
  for (const std::string& p : {host_.root(), renders_, renders_ + "/", std::string("."), std::string("")}) {
    EXPECT_FALSE(host_.call("delete_directory", args({{"path", p}})).ok) << p;
    EXPECT_FALSE(host_.call("delete_file", args({{"path", p}})).ok) << p;
  }
  // A command could report failure after doing part of its work; comparing the trees catches that.
  EXPECT_EQ(snapshot(host_.root()), before_root);
  EXPECT_EQ(snapshot(outside), before_outside);
  fs::remove_all(outside);
}

TEST_F(Files, MovingRendersBetweenProjects) {
  const std::string file = renders_ + "/cat.png";
  write_file(file, "cat");
  // An old time makes a move that stamps the file with the current time show up in the comparison
  // below.
  age(file, 100);
  const auto mtime = fs::last_write_time(file);

  EXPECT_EQ(host_.call("move_to_project", args({{"file", file}, {"project", "p1"}})),
            ok(json_quoted(renders_ + "/p1/cat.png")));
  EXPECT_FALSE(fs::exists(file));
  EXPECT_EQ(fs::last_write_time(renders_ + "/p1/cat.png"), mtime);

  // Onto itself: refused, the file unchanged.
  auto same = host_.call("move_to_project", args({{"file", renders_ + "/p1/cat.png"}, {"project", "p1"}}));
  EXPECT_FALSE(same.ok);
  // Three bytes are "cat". A move that emptied the target before reading the source would leave 0.
  EXPECT_EQ(fs::file_size(renders_ + "/p1/cat.png"), 3u);

  // Into a project that does not exist: refused, the source stays.
  EXPECT_FALSE(host_.call("move_to_project", args({{"file", renders_ + "/p1/cat.png"}, {"project", "nope"}})).ok);
  EXPECT_TRUE(fs::exists(renders_ + "/p1/cat.png"));

  // Back out with "/", replacing a file of the same name.
  write_file(file, "older");
  EXPECT_EQ(host_.call("move_to_project", args({{"file", renders_ + "/p1/cat.png"}, {"project", "/"}})),
            ok(json_quoted(file)));
  std::ifstream in(file);
  std::string content((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(content, "cat");
  EXPECT_FALSE(fs::exists(renders_ + "/p1/cat.png"));

  // Folders are not accepted as the source of a move, even when they lie inside the renders
  // folder.
  EXPECT_FALSE(host_.call("move_to_project", args({{"file", renders_ + "/p1"}, {"project", "/"}})).ok);
  EXPECT_TRUE(fs::is_directory(renders_ + "/p1"));
}

TEST_F(Files, ProjectsMetadataAndDeletes) {
  EXPECT_EQ(host_.call("create_render_project", args({{"project", "p2"}})),
            ok(json_quoted(renders_ + "/p2")));
  EXPECT_TRUE(fs::is_directory(renders_ + "/p2"));
  // Creating a project that already exists succeeds, so the command can be repeated.
  EXPECT_EQ(host_.call("create_render_project", args({{"project", "p2"}})).ok, true);
  for (std::string name : {"a/b", "..", ".", ""}) {
    EXPECT_FALSE(host_.call("create_render_project", args({{"project", name}})).ok) << name;
  }

  write_file(renders_ + "/p2/empty.png", "");
  write_file(renders_ + "/p2/four.png", "four");
  EXPECT_EQ(host_.call("file_metadata", args({{"path", renders_ + "/p2/empty.png"}})), ok(R"({"size":0})"));
  EXPECT_EQ(host_.call("file_metadata", args({{"path", renders_ + "/p2/four.png"}})), ok(R"({"size":4})"));
  EXPECT_FALSE(host_.call("file_metadata", args({{"path", renders_ + "/missing.png"}})).ok);

  // The two delete commands are not interchangeable: delete_file refuses a folder and
  // delete_directory refuses a file.
  EXPECT_FALSE(host_.call("delete_file", args({{"path", renders_ + "/p2"}})).ok);
  EXPECT_FALSE(host_.call("delete_directory", args({{"path", renders_ + "/p2/four.png"}})).ok);
  EXPECT_EQ(host_.call("delete_file", args({{"path", renders_ + "/p2/four.png"}})), ok("null"));
  EXPECT_FALSE(fs::exists(renders_ + "/p2/four.png"));
  EXPECT_EQ(host_.call("delete_render_file", args({{"file", "p2/empty.png"}})), ok("null"));
  // The file is already gone, yet the reply is the same as for the first delete.
  EXPECT_EQ(host_.call("delete_render_file", args({{"file", "p2/empty.png"}})), ok("null"));
  EXPECT_FALSE(fs::exists(renders_ + "/p2/empty.png"));
  EXPECT_EQ(host_.call("delete_directory", args({{"path", renders_ + "/p2"}})), ok("null"));
  EXPECT_FALSE(fs::exists(renders_ + "/p2"));

  // The nested bin folder means the reset has to remove a whole tree. The second reset finds
  // nothing and still succeeds.
  fs::create_directories(host_.root() + "/.venv/bin");
  EXPECT_EQ(host_.call("reset_venv"), ok("null"));
  EXPECT_FALSE(fs::exists(host_.root() + "/.venv"));
  EXPECT_EQ(host_.call("reset_venv"), ok("null"));
}

// The page reads a downloading model file's size and deletes model files
// through the same commands, by their full paths in the model cache.
TEST_F(Files, ModelCacheFilesBySizeAndDelete) {
  qiro::test::TempDir home;
  const std::string hf_home = home.path().string(), hub = hf_home + "/hub";
  const std::string repo = hub + "/models--owner--name";
  fs::create_directories(repo + "/blobs");
  fs::create_directories(repo + "/snapshots/abc");
  write_file(repo + "/blobs/etag1", "weights");
  // A relative link target is resolved from the link's own folder, so two steps up from
  // snapshots/abc lead to the repository folder and its blobs.
  fs::create_symlink("../../blobs/etag1", repo + "/snapshots/abc/model.safetensors");
  // The token lies next to hub, not under it, so it is outside the cache folder although it shares
  // the same home.
  write_file(hf_home + "/token", "secret");
  qiro::test::TempDir outside_dir("qiro-outside");
  const std::string outside = outside_dir.path().string();
  write_file(outside + "/other", "other");
  fs::create_symlink(outside + "/other", repo + "/snapshots/abc/escape.bin");
  const char* old = ::getenv("HF_HOME");
  // The value is copied because setenv may invalidate the pointer from getenv. Afterwards old
  // serves just to tell whether the variable was set.
  const std::string saved = old ? old : "";
  ::setenv("HF_HOME", hf_home.c_str(), 1);

  const std::string file = repo + "/snapshots/abc/model.safetensors";
  // 7 is the length of "weights", so the size is that of the file behind the link. The link itself
  // would report 17, the length of its target path.
  EXPECT_EQ(host_.call("file_metadata", args({{"path", file}})), ok(R"({"size":7})"));
  // Outside the cache folder, or led out of it by a link: refused.
  for (const std::string& p : {hf_home + "/token", repo + "/snapshots/abc/escape.bin", hub + "/../token"}) {
    EXPECT_FALSE(host_.call("file_metadata", args({{"path", p}})).ok) << p;
    EXPECT_FALSE(host_.call("delete_file", args({{"path", p}})).ok) << p;
  }
  // The cache folder itself is never deleted; a relative path is the
  // renders folder's, and a render-file delete stays there.
  EXPECT_FALSE(host_.call("delete_directory", args({{"path", hub}})).ok);
  EXPECT_FALSE(host_.call("delete_directory", args({{"path", hub + "/"}})).ok);
  // The path is valid for delete_file, but this command measures it against the renders folder,
  // which the message names.
  EXPECT_EQ(host_.call("delete_render_file", args({{"file", file}})), err(fmt::format(
      "The path {} is outside the data folder {}", file, renders_)));
  EXPECT_TRUE(fs::exists(hf_home + "/token"));
  EXPECT_TRUE(fs::exists(outside + "/other"));
  EXPECT_TRUE(fs::is_symlink(file));

  // The snapshot's link goes; the content it named stays.
  EXPECT_EQ(host_.call("delete_file", args({{"path", file}})), ok("null"));
  EXPECT_FALSE(fs::is_symlink(file));
  EXPECT_TRUE(fs::exists(repo + "/blobs/etag1"));
  EXPECT_EQ(host_.call("delete_directory", args({{"path", repo}})), ok("null"));
  EXPECT_FALSE(fs::exists(repo));
  EXPECT_TRUE(fs::is_directory(hub));

  // The environment is shared by the whole process, so later tests would see the change. The
  // checks above are EXPECTs, which let the test reach this point even when one fails.
  if (old) {
    ::setenv("HF_HOME", saved.c_str(), 1);
  } else {
    ::unsetenv("HF_HOME");
  }
  fs::remove_all(outside);
}

TEST_F(Files, OpeningRunsTheDesktopOpenerWithoutAShell) {
  // A stand-in opener first on PATH records its arguments.
  const std::string bin = host_.root() + "/bin";
  fs::create_directory(bin);
  const std::string log = host_.root() + "/opened";
  // The script appends the argument count and then each argument on its own line, so a launch with
  // one path adds two lines: "1" and the path.
  write_file(bin + "/xdg-open", fmt::format("#!/bin/sh\nprintf '%s\\n' \"$#\" \"$@\" >> '{}'\n", log));
  fs::permissions(bin + "/xdg-open", fs::perms::owner_all);
  const std::string old_path = ::getenv("PATH");
  ::setenv("PATH", (bin + ":" + old_path).c_str(), 1);

  // A shell would run the $(...) part, split the name at the space and end the command at the
  // semicolon. Passed directly as an argument, the name arrives whole.
  const std::string odd = renders_ + "/p1/$(touch pwned) -x;.png";
  write_file(odd);
  EXPECT_EQ(host_.call("open_file_in_app", args({{"path", odd}})), ok("null"));
  EXPECT_EQ(host_.call("open_finder", args({{"path", odd}})), ok("null"));
  std::string seen;
  // The opener may still be running when the calls return, so the log is read again every 20 ms
  // until it has four lines, two per launch. After 200 rounds, about 4 seconds, the loop gives up
  // and the checks below show what was seen.
  for (int i = 0; i < 200 && std::count(seen.begin(), seen.end(), '\n') < 4; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::ifstream in(log);
    seen.assign((std::istreambuf_iterator<char>(in)), {});
  }
  ::setenv("PATH", old_path.c_str(), 1);
  // Two calls, one argument each; the order of the two launches is free.
  EXPECT_NE(seen.find("1\n" + odd + "\n"), std::string::npos) << seen;
  // open_finder was given the file but must open the folder that contains it.
  EXPECT_NE(seen.find("1\n" + renders_ + "/p1\n"), std::string::npos) << seen;
  // If the name had been run as a command, the file could appear in the project folder or in the
  // working directory of the test, so both are checked.
  EXPECT_FALSE(fs::exists(renders_ + "/p1/pwned"));
  EXPECT_FALSE(fs::exists("pwned"));
}

}  // namespace
}  // namespace qiro::app
