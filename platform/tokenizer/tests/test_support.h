// Locations of the test data shared by the tokenizer tests.
#pragma once

#include <filesystem>
#include <string>

#include "qiro/testing/bytes.h"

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

using qiro::test::read_file;

}  // namespace qiro::tokenizer::testing
