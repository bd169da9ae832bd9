/*
 * Opens one safetensors file per object and looks tensors up in it, reporting read errors as
 * non-fatal gtest failures, so the running test carries on after one.
 */
#pragma once
// Reading the reference fixtures of tools/flux/make_fixtures.py: tensors by
// name from a safetensors file of core/tests/data/flux.

#include <gtest/gtest.h>

#include <string>

#include "qiro/tensor/safetensors.h"
#include "tensor_near.h"

namespace qiro::models::flux_testing {

inline std::string fixture_path(const std::string& name) { return std::string(QIRO_FLUX_TEST_DATA) + "/" + name; }

class Fixture {
 public:
  // ADD_FAILURE is used because a fatal ASSERT cannot return from a constructor; file_ then stays
  // default-constructed.
  explicit Fixture(const std::string& name) {
    auto file = tensor::SafetensorsFile::open(fixture_path(name));
    if (!file) ADD_FAILURE() << file.error().message;
    else file_ = std::move(*file);
  }
  bool has(const std::string& name) const { return file_.contains(name); }
  // A failed lookup is reported under the tensor's name and yields a default Tensor.
  tensor::Tensor get(const std::string& name) const {
    auto t = file_.tensor(name);
    EXPECT_TRUE(t) << name << ": " << (t ? "" : t.error().message);
    return t ? *t : tensor::Tensor();
  }

 private:
  tensor::SafetensorsFile file_;
};

using testing_support::close_to;

}  // namespace qiro::models::flux_testing
