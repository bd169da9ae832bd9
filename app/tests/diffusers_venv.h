#pragma once
// The Python environment a diffusers back end finds under a test's home:
// the system python3 and the stand-in torch and diffusers packages.

#include <filesystem>

namespace qiro::app {

inline void make_diffusers_standin_venv(const std::filesystem::path& root) {
  namespace fs = std::filesystem;
  const fs::path venv = root / ".venv";
  fs::create_directories(venv / "bin");
  fs::create_symlink("/usr/bin/python3", venv / "bin/python3");
  const fs::path sp = venv / "lib/python3.11/site-packages";
  fs::create_directories(sp);
  for (const char* package : {"torch", "diffusers"}) {
    fs::copy(fs::path(QIRO_DIFFUSERS_STANDINS) / package, sp / package, fs::copy_options::recursive);
  }
}

}  // namespace qiro::app
