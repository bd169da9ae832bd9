#pragma once
// Reading the reference fixtures of tools/sdxl/make_fixtures.py: weights
// under their real names, inputs under "in.", PyTorch's float64 results
// (stored as f32) under "out.". The folder is QIRO_MODEL_TEST_DATA when a
// test names its own (the SD3 tests), else the SDXL fixtures'.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "qiro/tensor/ops.h"
#include "qiro/tensor/safetensors.h"
#include "qiro/tensor/weights.h"
#include "qiro/testing/manifest.h"
#include "tensor_near.h"

#ifndef QIRO_MODEL_TEST_DATA
#define QIRO_MODEL_TEST_DATA QIRO_SDXL_TEST_DATA
#endif

namespace qiro::models::testing_support {

inline std::string fixture_path(const std::string& name) {
  return std::string(QIRO_MODEL_TEST_DATA) + "/" + name;
}

// A manifest file of tools/*/make_fixtures.py: one tensor a line, its name
// and then its sizes.
using qiro::test::read_manifest_file;

class Fixture {
 public:
  explicit Fixture(const std::string& name, tensor::DType weights = tensor::DType::kF32) {
    auto file = tensor::SafetensorsFile::open(fixture_path(name));
    if (!file) ADD_FAILURE() << file.error().message;
    file_ = std::move(*file);
    const std::filesystem::path paths[] = {fixture_path(name)};
    auto vs = tensor::WeightBuilder::from_safetensors(paths, weights);
    if (!vs) ADD_FAILURE() << vs.error().message;
    vs_ = std::move(*vs);
  }
  const tensor::WeightBuilder& vs() const { return vs_; }
  tensor::Tensor get(const std::string& name) const {
    auto t = file_.tensor(name);
    EXPECT_TRUE(t) << name << ": " << (t ? "" : t.error().message);
    return t ? *t : tensor::Tensor();
  }
  tensor::Tensor in(const std::string& name) const { return get("in." + name); }
  tensor::Tensor out(const std::string& name) const { return get("out." + name); }

 private:
  tensor::SafetensorsFile file_;
  tensor::WeightBuilder vs_;
};

}  // namespace qiro::models::testing_support
