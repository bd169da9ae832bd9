#pragma once
// A fresh directory for one test or benchmark. The namespace is qiro::test,
// not testing, so that GoogleTest's `testing::` keeps its meaning inside
// namespace qiro.

#include <filesystem>
#include <string>
#include <string_view>

namespace qiro::test {

class TempDir {
 public:
  // Creates `<system temp dir>/<prefix>-XXXXXX`, readable only by this user.
  // A directory that cannot be made ends the process with a message: no test
  // could go on without it.
  explicit TempDir(std::string_view prefix = "qiro-test");
  // Removes the directory with everything in it.
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // The path of `name` inside the directory (nothing is created).
  std::filesystem::path operator/(std::string_view name) const { return path_ / name; }
  std::string file(std::string_view name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
  int owner_ = 0;  // the process that made it, the only one that removes it
};

}  // namespace qiro::test
