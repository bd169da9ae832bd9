// Rules for inputs, names and paths that cross the operations layer.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>

#include <cmath>
#include <fstream>
#include <limits>
#include <set>
#include <thread>
#include <vector>

#include "qiro/operations/boundary.h"
#include "qiro/testing/temp_dir.h"

namespace qiro::operations {
namespace {

namespace fs = std::filesystem;

// The smallest positive float and 0.5 mark the accepted side, and both zeros, both infinities and
// NaN the refused one.
TEST(Boundary, IdleTimeout) {
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    std::optional<float> seconds;
    bool ok;
  } cases[] = {
      {std::nullopt, true}, {0.5f, true}, {std::numeric_limits<float>::denorm_min(), true}, {3600.0f, true},
      {0.0f, false},        {-0.0f, false}, {-1.0f, false}, {inf, false}, {-inf, false}, {std::nanf(""), false},
  };
  for (const auto& c : cases) {
    auto r = validate_idle_timeout(c.seconds);
    // -42 merely stands for "no value" in the failure text, since an empty optional cannot be
    // printed this way.
    EXPECT_EQ(r.has_value(), c.ok) << (c.seconds ? *c.seconds : -42.0f);
    if (!r) {
      EXPECT_EQ(r.error(), ApiError::boundary(kIdleTimeoutMessage));
    }
  }
}

// The refused values are the neighbours of the valid range, 0 and 3, and the largest uint8_t.
TEST(Boundary, ReferenceSlot) {
  EXPECT_EQ(reference_slot(1).value(), 0u);
  EXPECT_EQ(reference_slot(2).value(), 1u);
  for (uint8_t slot : {0, 3, 255}) EXPECT_EQ(reference_slot(slot).error(), ApiError::boundary(kReferenceSlotMessage));
}

// The pairs around each limit matter: "..." is a name while ".." is a folder, and U+009F is a
// control character while U+00A0 is not. Names are std::string, not char pointers, so that the
// case with an embedded NUL keeps its five bytes.
TEST(Boundary, UploadFileName) {
  struct Case {
    std::string name;
    bool ok;
  } cases[] = {
      {"image.png", true},
      {"...", true},
      {" leading and trailing ", true},
      {"naïve.png", true},
      {"\xff\xfe.png", true},  // not text, but names no path
      {"", false},
      {"   ", false},
      {"\t \xc2\xa0\xe3\x80\x80", false},  // tab, no-break space, ideographic space
      {".", false},
      {"..", false},
      {"a/b.png", false},
      {"/abs", false},
      {"a\\b.png", false},
      {"..\\x", false},
      {"tab\there", false},
      {std::string("nul\0x", 5), false},
      {"del\x7f", false},
      {"nel\xc2\x85.png", false},    // U+0085
      {"c1\xc2\x9f.png", false},     // U+009F
      {"nbsp\xc2\xa0.png", true},    // U+00A0 is no control character
  };
  for (const auto& c : cases) {
    auto r = validate_upload_file_name(c.name);
    EXPECT_EQ(r.has_value(), c.ok) << c.name;
    if (!r) {
      EXPECT_EQ(r.error(), ApiError::boundary(kUploadFileNameMessage));
    }
  }
}

// Also shows that the bytes and the name come through unchanged, leading space included.
TEST(Boundary, UploadContentType) {
  auto png = upload_content_type({"a.png", "bytes", "image/png"});
  ASSERT_TRUE(png);
  EXPECT_EQ(png->file_name, "a.png");
  EXPECT_EQ(png->part.bytes, "bytes");
  EXPECT_EQ(png->part.media_type, "image/png");
  auto params = upload_content_type({" a.png", "", "image/png; charset=utf-8"});
  ASSERT_TRUE(params);
  EXPECT_EQ(params->file_name, " a.png");
  // An absent type and an empty one must give the same result, an unset media type.
  for (std::optional<std::string> none : {std::optional<std::string>{}, std::optional<std::string>{""}}) {
    auto r = upload_content_type({"a.png", "b", none});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->part.media_type, std::nullopt);
  }
  // Each of these misses a type, a subtype or a parameter, or has a space inside the type.
  for (const char* bad : {"png", "image/", "/png", "image/png;", "image png/x"}) {
    EXPECT_EQ(upload_content_type({"a.png", "b", bad}).error(), ApiError::boundary(kUploadContentTypeMessage)) << bad;
  }
  // The name is checked first.
  EXPECT_EQ(upload_content_type({"../a.png", "b", "nonsense"}).error(), ApiError::boundary(kUploadFileNameMessage));
}

// The rows come in groups: accepted spellings, then wrong charsets, broken escapes, missing quotes
// and a stray space. A plain filename is never used as a substitute. Of two filename* entries the
// first decides, so a broken one hides the good one after it, while a plain filename before it
// does no harm.
TEST(Boundary, DispositionFileName) {
  struct Case {
    const char* header;
    std::optional<std::string> name;
  } cases[] = {
      {"attachment; filename*=UTF-8''na%C3%AFve.png", "naïve.png"},
      {"attachment; FILENAME*=utf-8'en'a.png", "a.png"},
      {"filename*=UTF-8''a+b%20c%2fd.png", "a+b c/d.png"},  // the caller reduces it later
      {"attachment;filename*=  utf-8''it's.png  ", "it's.png"},
      {"attachment; filename=\"a.png\"", std::nullopt},
      {"attachment; filename*=ISO-8859-1''a.png", std::nullopt},
      {"attachment; filename*=UTF-8''a%2", std::nullopt},
      {"attachment; filename*=UTF-8''a%zz.png", std::nullopt},
      {"attachment; filename*=UTF-8''", std::nullopt},
      {"attachment; filename*=UTF-8'a.png", std::nullopt},
      {"attachment; filename*=\"UTF-8''a.png\"", std::nullopt},
      {"attachment; filename*=UTF-8''%ff.png", std::nullopt},
      {"attachment; filename *=UTF-8''a.png", std::nullopt},
      {"attachment; filename*=UTF-8''a%2; filename*=UTF-8''good.png", std::nullopt},
      {"attachment; filename=x.png; filename*=UTF-8''good.png", "good.png"},
      {"", std::nullopt},
      {"attachment", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(disposition_file_name(c.header), c.name) << c.header;
}

// Gives each test a fresh folder. TearDown runs before temp_ is destroyed, so the permissions are
// back in place when the folder is removed.
class OutputPath : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = temp_.path();
  }
  void TearDown() override {
    std::error_code ec;
    // A test may leave the folder read-only; the temporary folder's own
    // clean-up then removes it.
    fs::permissions(dir_, fs::perms::owner_all, ec);
  }
  // Writes a few bytes rather than an empty file, so a test can tell an existing file from a newly
  // claimed one.
  void touch(const std::string& name) { std::ofstream(dir_ / name) << "taken"; }
  // Claims a path for real, so a second call with the same name must yield the next number. A
  // failure is recorded by the EXPECT and returned as "", which lets the calling test go on.
  std::string claim(std::string_view name) {
    auto p = unique_output_path(dir_, name);
    EXPECT_TRUE(p) << name << ": " << (p ? "" : p.error().message);
    if (!p) return "";
    EXPECT_EQ(p->parent_path(), dir_);
    EXPECT_TRUE(fs::is_regular_file(*p));  // claimed, empty, for the caller
    EXPECT_EQ(fs::file_size(*p), 0u);
    return p->filename().string();
  }
  test::TempDir temp_{"qiro-output"};
  fs::path dir_;
};

// The steps build on each other: the files made or claimed earlier are what push later claims to a
// higher number.
TEST_F(OutputPath, NumbersAfterTakenNames) {
  EXPECT_EQ(claim("x.png"), "x.png");
  // x.png is already claimed above, so with (1) taken as well the next free number is 2.
  touch("x (1).png");
  EXPECT_EQ(claim("x.png"), "x (2).png");
  EXPECT_EQ(claim(".hidden"), ".hidden");
  EXPECT_EQ(claim(".hidden"), ".hidden (1)");
  // The number goes before the last extension only, which gives "a.tar (1).gz".
  touch("a.tar.gz");
  EXPECT_EQ(claim("a.tar.gz"), "a.tar (1).gz");
  touch("README");
  EXPECT_EQ(claim("README"), "README (1)");
  // The extension is empty but the dot is kept, hence "trailing (1).".
  touch("trailing.");
  EXPECT_EQ(claim("trailing."), "trailing (1).");
  // The raw name is taken, so the numbered form is used, in which "output" replaces the stem that
  // is not UTF-8.
  touch("\xff.png");
  EXPECT_EQ(claim("\xff.png"), "output (1).png");
  // Folders and dangling links are taken too, and a link is never followed.
  fs::create_directory(dir_ / "d.png");
  EXPECT_EQ(claim("d.png"), "d (1).png");
  // Opening the link without the exclusive flag would create its target, which is what the check
  // after the claim looks for.
  fs::create_symlink(dir_ / "missing-target", dir_ / "l.png");
  EXPECT_EQ(claim("l.png"), "l (1).png");
  EXPECT_FALSE(fs::exists(dir_ / "missing-target"));
  // Existing files keep their bytes.
  std::ifstream in(dir_ / "a.tar.gz");
  std::string kept;
  in >> kept;
  EXPECT_EQ(kept, "taken");
}

// The names are refused before any file is opened, so nothing may appear in the parent folder
// either.
TEST_F(OutputPath, RefusesNamesThatLeaveTheFolder) {
  for (const char* name : {"../escape.png", "sub/x.png", "..", ".", ""}) {
    EXPECT_EQ(unique_output_path(dir_, name).error(), ApiError::boundary(kUploadFileNameMessage)) << name;
  }
  EXPECT_FALSE(fs::exists(dir_.parent_path() / "escape.png"));
}

TEST_F(OutputPath, AllNamesTaken) {
  touch("full.png");
  // Together with full.png this takes each candidate the function can try, kMaxOutputNameNumber +
  // 1 in all.
  for (int n = 1; n <= kMaxOutputNameNumber; ++n) touch("full (" + std::to_string(n) + ").png");
  EXPECT_EQ(unique_output_path(dir_, "full.png").error(), ApiError::boundary(kTooManyFilesMessage));
  // The name looks numbered but is treated like any other: its stem is "full (9999)". The file has
  // to exist from the loop above, so this line depends on a limit of at least 9999.
  EXPECT_EQ(claim("full (9999).png"), "full (9999) (1).png");
}

// A missing folder must end the search on the first try instead of running through the numbers and
// reporting too many files.
TEST_F(OutputPath, FailedCreateIsAnIoError) {
  auto missing = unique_output_path(dir_ / "no-such-folder", "x.png");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, ApiErrorKind::kIo);
  EXPECT_EQ(missing.error().message, "No such file or directory");
  EXPECT_EQ(missing.error().status, std::nullopt);
}

// Eight threads ask for the same name 25 times each, so 200 different paths must come back. A
// separate look for a free name followed by a create would let two threads get the same one.
TEST_F(OutputPath, ConcurrentWritersGetDistinctPaths) {
  constexpr int kWriters = 8, kEach = 25;
  // Sized before the threads start, so the outer vector never moves, and each thread appends to
  // its own entry; no lock is needed.
  std::vector<std::vector<std::string>> got(kWriters);
  std::vector<std::thread> threads;
  for (int t = 0; t < kWriters; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        auto p = unique_output_path(dir_, "same.png");
        if (p) got[t].push_back(p->filename().string());
      }
    });
  }
  for (auto& t : threads) t.join();
  std::set<std::string> all;
  size_t total = 0;
  for (const auto& names : got) {
    total += names.size();
    all.insert(names.begin(), names.end());
  }
  // Checked first: a failed call adds no name, so without this count the next check could pass
  // with claims missing.
  EXPECT_EQ(total, size_t{kWriters * kEach});
  EXPECT_EQ(all.size(), total);
}

}  // namespace
}  // namespace qiro::operations
