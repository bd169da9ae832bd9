#pragma once
// Summary statistics that tests compare sampled values against, and seeded
// values to sample from.

#include <cstddef>
#include <cstdint>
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

// `n` draws of the standard normal distribution from std::mt19937 seeded
// with `seed`: the same values on every run.
std::vector<float> normal_floats(std::size_t n, std::uint32_t seed);

}  // namespace qiro::test
