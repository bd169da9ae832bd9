#pragma once
// Reading the fixtures of tools/zimage/: the manifests of the public
// checkpoints ("name dim dim ..." lines) and the reference fixtures
// (sdxl_fixture.h, over the Z-Image folder).

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>

#define QIRO_MODEL_TEST_DATA QIRO_Z_IMAGE_TEST_DATA
#include "sdxl_fixture.h"

namespace qiro::models::z_image_testing {

using WeightManifest = std::map<std::string, tensor::Dims>;
using testing_support::close_to;
using testing_support::Fixture;
using testing_support::fixture_path;

inline std::string read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in) << path;
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline WeightManifest read_manifest(const std::string& name) {
  return testing_support::read_manifest_file(fixture_path(name));
}

}  // namespace qiro::models::z_image_testing
