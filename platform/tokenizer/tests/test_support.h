// Locations of the test data and a file reader shared by the tokenizer tests.
#pragma once

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace qiro::tokenizer::testing {

// Real tokenizer.json files installed by scripts/setup.d/tokenizer.sh.
inline std::filesystem::path real_model(const std::string& name) {
  return std::filesystem::path(QIRO_TOKENIZER_DEPS) / "models" / name / "tokenizer.json";
}

// Small files made by tools/tokenizer/make_fixtures.py.
inline std::filesystem::path fixture(const std::string& name) {
  return std::filesystem::path(QIRO_TOKENIZER_TEST_DATA) / "fixtures" / (name + ".json");
}

inline std::filesystem::path golden(const std::string& name) {
  return std::filesystem::path(QIRO_TOKENIZER_TEST_DATA) / "golden" / (name + ".json");
}

inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream buf;
  buf << in.rdbuf();
  return buf.str();
}

}  // namespace qiro::tokenizer::testing
