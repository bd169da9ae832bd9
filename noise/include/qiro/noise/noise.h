#pragma once
// Seeded Student-t noise for the native pipelines. The same arguments always
// give the same samples, bit for bit: the stream, the draw conversions, the
// ziggurat tables and the order of every draw are fixed. All functions are
// thread-safe (each call owns its generator).

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "qiro/noise/chacha.h"

namespace qiro::noise {

// Draw conversions of one 64-bit draw.
// open01: ((b >> 12) * 2 + 1) * 2^-53, in [2^-53, 1 - 2^-53].
double open01(uint64_t b);
// unit: (b >> 11) * 2^-53, in [0, 1).
double unit(uint64_t b);
// symmetric: ((b >> 12) - 2^51) * 2^-51, in [-1, 1).
double symmetric(uint64_t b);

// The 257-entry ziggurat tables (x, f) of the normal and exponential
// samplers, computed once from their defining recurrences.
struct ZigguratTables {
  double x[257];
  double f[257];
};
const ZigguratTables& normal_tables();
const ZigguratTables& exponential_tables();

// Standard normal and standard exponential draws (256-layer ziggurats).
double standard_normal(ChaChaStream& rng);
double standard_exponential(ChaChaStream& rng);

// Chi-square sampler for `dof` degrees of freedom (dof > 0): a squared normal
// for dof 1, an exponential of mean 2 for dof 2, and a gamma of shape dof / 2
// and scale 2 otherwise (Marsaglia and Tsang, with the shape-boosting draw
// first below shape 1).
class ChiSquare {
 public:
  static std::expected<ChiSquare, std::string> create(double dof);
  double sample(ChaChaStream& rng) const;

 private:
  enum class Form { kSquaredNormal, kExponential, kSmallShape, kLargeShape };
  Form form_ = Form::kSquaredNormal;
  double inv_shape_ = 0;
  double scale_ = 2.0;
  double c_ = 0;
  double d_ = 0;
};

// Student-t with `dof` degrees of freedom: z * sqrt(dof / chi), z drawn first.
class StudentT {
 public:
  static std::expected<StudentT, std::string> create(double dof);
  double sample(ChaChaStream& rng) const;

 private:
  double dof_ = 0;
  ChiSquare chi_;
};

// d1 * d2 * d3 Student-t samples from a generator seeded with `seed`, each
// clamped to [-5, 5]. Fails before drawing when dof is not above 0 (or NaN)
// or when the count overflows.
std::expected<std::vector<double>, std::string> student_t_noise(uint64_t d1, uint64_t d2,
                                                                 uint64_t d3, double dof,
                                                                 uint64_t seed);

// ((v - mean) / sd) * scale + offset for every value, with the population
// mean and standard deviation of `values`. When the values have no spread
// (sd exactly 0) they are returned unchanged rather than turned into
// NaN. An empty list gives an empty list.
std::vector<double> normalize_noise(std::span<const double> values, double scale, double offset);

}  // namespace qiro::noise
