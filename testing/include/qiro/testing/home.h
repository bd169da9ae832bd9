#pragma once
// Environment variables set for the length of one test, and a home folder of
// its own for tests that run the program (or its key file) under HOME.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "qiro/testing/temp_dir.h"

namespace qiro::test {

// Sets variables and, when destroyed, gives each back the value it had
// before (or removes it when it had none), last set first.
class ScopedEnv {
 public:
  ScopedEnv() = default;
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

  void set(const std::string& name, const std::string& value);

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// A temporary folder holding the program's QIRO/config and QIRO/renders
// folders, set as HOME while the object lives, so that records the test
// writes seal and read the same key file as a program started with it.
class FakeHome {
 public:
  explicit FakeHome(std::string_view prefix = "qiro-home");

  const std::filesystem::path& path() const { return dir_.path(); }
  std::string str() const { return dir_.path().string(); }
  std::filesystem::path operator/(std::string_view name) const { return dir_ / name; }
  std::string file(std::string_view name) const { return dir_.file(name); }
  std::filesystem::path config() const { return dir_.path() / "QIRO" / "config"; }
  std::filesystem::path renders() const { return dir_.path() / "QIRO" / "renders"; }
  // Further variables to restore with HOME (HF_HOME, the service address...).
  void set_env(const std::string& name, const std::string& value) { env_.set(name, value); }

 private:
  TempDir dir_;
  ScopedEnv env_;
};

}  // namespace qiro::test
