#pragma once
// Summary statistics that tests compare sampled values against.

#include <span>
#include <utility>
#include <vector>

namespace qiro::test {

// Mean and population standard deviation of `values` (both NaN when empty).
// Two passes in element order, so a result is the same from run to run.
std::pair<double, double> moments(std::span<const double> values);

// The same over every element of a tensor (anything with to_vector<double>()).
template <class Elements>
requires requires(const Elements& e) { e.template to_vector<double>(); }
std::pair<double, double> moments(const Elements& elements) {
  const std::vector<double> values = elements.template to_vector<double>();
  return moments(std::span<const double>(values));
}

}  // namespace qiro::test
