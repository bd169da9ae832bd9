/*
 * Computes the mean and deviation of values and draws repeatable normal samples.
 */
#include "qiro/testing/stats.h"

#include <cmath>
#include <random>

namespace qiro::test {

std::pair<double, double> moments(std::span<const double> values) {
  double sum = 0;
  for (double x : values) sum += x;
  // No values means 0.0 / 0, which is NaN, and the deviation follows.
  const double mean = sum / static_cast<double>(values.size());
  double squares = 0;
  for (double x : values) squares += (x - mean) * (x - mean);
  // Divides by n: 1 and 3 give deviation 1.
  return {mean, std::sqrt(squares / static_cast<double>(values.size()))};
}

std::vector<float> normal_floats(std::size_t n, std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> dist;
  std::vector<float> v(n);
  for (float& x : v) x = dist(rng);
  return v;
}

}  // namespace qiro::test
