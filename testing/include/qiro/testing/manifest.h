#pragma once
// Reading the manifest files of tools/*/make_fixtures.py and make_manifests.py
// (GoogleTest tests only): one tensor a line, its name and then its sizes.

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace qiro::test {

// Every tensor of the manifest at `path`, its name after `prefix`; a file
// that cannot be read is a test failure (and reads empty).
inline std::map<std::string, std::vector<int64_t>> read_manifest_file(const std::filesystem::path& path,
                                                                      const std::string& prefix = "") {
  std::ifstream in(path);
  EXPECT_TRUE(in) << path.string();
  std::map<std::string, std::vector<int64_t>> m;
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string key;
    fields >> key;
    std::vector<int64_t> dims;
    for (int64_t d; fields >> d;) dims.push_back(d);
    m[prefix + key] = dims;
  }
  return m;
}

}  // namespace qiro::test
