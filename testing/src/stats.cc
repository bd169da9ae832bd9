#include "qiro/testing/stats.h"

#include <cmath>

namespace qiro::test {

std::pair<double, double> moments(std::span<const double> values) {
  double sum = 0;
  for (double x : values) sum += x;
  const double mean = sum / static_cast<double>(values.size());
  double squares = 0;
  for (double x : values) squares += (x - mean) * (x - mean);
  return {mean, std::sqrt(squares / static_cast<double>(values.size()))};
}

}  // namespace qiro::test
