#pragma once
// Comparing a tensor result with reference values (PyTorch's, read from a
// fixture file), element by element.

#include <gtest/gtest.h>

#include <cmath>

#include "qiro/tensor/tensor.h"

namespace qiro::models::testing_support {

// Every element within atol + rtol · |expected|; reports the worst one.
inline ::testing::AssertionResult close_to(const tensor::Result<tensor::Tensor>& got,
                                           const tensor::Tensor& want, double atol, double rtol) {
  if (!got) return ::testing::AssertionFailure() << got.error().message;
  if (got->shape() != want.shape()) {
    return ::testing::AssertionFailure() << "shape " << tensor::dims_text(got->shape()) << " against "
                                         << tensor::dims_text(want.shape());
  }
  const auto a = got->to_vector<double>();
  const auto b = want.to_vector<double>();
  double worst = 0;
  size_t at = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    const double excess = std::abs(a[i] - b[i]) - (atol + rtol * std::abs(b[i]));
    if (!(excess <= worst) || i == 0) {
      if (!(excess <= 0) && (i == 0 || !(excess <= worst))) {
        worst = std::isnan(excess) ? INFINITY : excess;
        at = i;
      }
    }
  }
  if (worst > 0) {
    return ::testing::AssertionFailure() << "element " << at << ": " << a[at] << " against " << b[at]
                                         << " (tolerance " << atol << " + " << rtol << "·|x|)";
  }
  return ::testing::AssertionSuccess();
}

}  // namespace qiro::models::testing_support
