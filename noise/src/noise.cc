/*
 * Draws normal, exponential, chi-square and Student-t samples from a ChaCha stream, and fills or
 * normalizes lists of them. Raw 64-bit draws become floats through three bit-level conversions;
 * the ziggurat samplers use these, the gamma loop uses the normal sampler, and Student-t divides a
 * normal by a chi-square. Rejection makes the number of raw draws per sample vary, so adding,
 * removing or reordering one draw shifts everything after it. The tables are built on first use
 * and only read from then on.
 */
#include "qiro/noise/noise.h"

#include <bit>
#include <cmath>
#include <new>
#include <stdexcept>

#include <fmt/format.h>

#include "qiro/base/try.h"

namespace qiro::noise {
namespace {

// For each density, R is where the tail begins and V is the area shared by the layers; the two
// belong together, and the tables are derived from them.
constexpr double kNormalR = 3.654152885361009;
constexpr double kNormalV = 0.00492867323399;
constexpr double kExpR = 7.69711747013105;
constexpr double kExpV = 0.0039496598225815571993;
constexpr double kMinusThird = -0.3333333333333333;
constexpr double kTwoPow53Inv = 1.0 / 9007199254740992.0;

ZigguratTables make_normal_tables() {
  ZigguratTables t{};
  t.x[1] = kNormalR;
  // The base layer consists of a rectangle plus the tail. Its entry is the width of a rectangle of
  // height f(R) with the same area V, about 3.91, which is wider than R.
  t.x[0] = kNormalV / std::exp(-(kNormalR * kNormalR) / 2.0);
  for (int i = 1; i <= 254; ++i) {
    // Solves x[i] * (f(x[i+1]) - f(x[i])) = V for the next, narrower edge by inverting the
    // density.
    t.x[i + 1] = std::sqrt(-2.0 * std::log(kNormalV / t.x[i] + std::exp(-(t.x[i] * t.x[i]) / 2.0)));
  }
  // The loop ends by writing x[255]; the peak is set exactly rather than through the recurrence,
  // with f = 1 there.
  t.x[256] = 0.0;
  for (int i = 0; i < 256; ++i) t.f[i] = std::exp(-(t.x[i] * t.x[i]) / 2.0);
  t.f[256] = 1.0;
  return t;
}

ZigguratTables make_exponential_tables() {
  ZigguratTables t{};
  t.x[1] = kExpR;
  t.x[0] = kExpV / std::exp(-kExpR);
  for (int i = 1; i <= 254; ++i) {
    // The same equal-area step as for the normal, with the density exp(-x), whose inverse is -log.
    t.x[i + 1] = -std::log(kExpV / t.x[i] + std::exp(-t.x[i]));
  }
  t.x[256] = 0.0;
  for (int i = 0; i < 256; ++i) t.f[i] = std::exp(-t.x[i]);
  t.f[256] = 1.0;
  return t;
}

// Marsaglia and Tsang's gamma loop for shape d + 1/3, returning d * v * scale.
double gamma_large(ChaChaStream& rng, double c, double d, double scale) {
  for (;;) {
    double x = standard_normal(rng);
    double v = c * x + 1.0;
    // The cube would be negative or zero and its logarithm undefined, so the attempt ends before a
    // uniform is drawn.
    if (v <= 0) continue;
    v = (v * v) * v;
    double u = open01(rng.next_u64());
    double x2 = x * x;
    // A cheap bound that accepts most candidates without a logarithm: for x = 1, any u below
    // 0.9669 passes. The next line is the exact test, and v is already cubed in both.
    if ((x2 * -0.0331) * x2 + 1.0 > u) return (d * v) * scale;
    if (std::log(u) < (std::log(v) + (1.0 - v)) * d + x2 * 0.5) return (d * v) * scale;
  }
}

}  // namespace

double open01(uint64_t b) {
  // The top 52 bits become the mantissa of a number in [1, 2). Subtracting 1 - 2^-53 instead of 1
  // keeps the result off zero: b = 0 gives 2^-53, so the logarithm of a draw is finite.
  double one_based = std::bit_cast<double>((b >> 12) | 0x3FF0000000000000ULL);
  return one_based - 0.9999999999999999;
}

double unit(uint64_t b) { return static_cast<double>(b >> 11) * kTwoPow53Inv; }

double symmetric(uint64_t b) {
  // This exponent gives [2, 4) in steps of 2^-51, so b = 0 maps to -1 after the subtraction.
  double two_based = std::bit_cast<double>((b >> 12) | 0x4000000000000000ULL);
  return two_based - 3.0;
}

const ZigguratTables& normal_tables() {
  static const ZigguratTables tables = make_normal_tables();
  return tables;
}

const ZigguratTables& exponential_tables() {
  static const ZigguratTables tables = make_exponential_tables();
  return tables;
}

double standard_normal(ChaChaStream& rng) {
  const ZigguratTables& t = normal_tables();
  for (;;) {
    uint64_t b = rng.next_u64();
    // The layer comes from bits 0-7 and the position from bits 12-63, so one draw supplies both
    // without sharing bits.
    unsigned i = static_cast<unsigned>(b & 0xFF);
    double u = symmetric(b);
    double x = u * t.x[i];
    // Within the next layer's width the point lies under the curve whatever its height, so no
    // further draw is needed. For layer 0 that width is R.
    if (t.x[i + 1] > std::fabs(x)) return x;
    if (i == 0) {
      double a;
      for (;;) {
        a = std::log(open01(rng.next_u64())) / kNormalR;
        double c = std::log(open01(rng.next_u64()));
        // Tail beyond R: a is negative or zero, and the pair is kept when a * a <= -2 * c.
        // Subtracting a below therefore moves outward from R, and the sign comes from the first
        // draw.
        if (!(a * a > c * -2.0)) break;
      }
      return u < 0 ? a - kNormalR : kNormalR - a;
    }
    uint64_t b3 = rng.next_u64();
    // Wedge test: a random height between f[i] and f[i+1] is compared with the curve. A miss
    // starts over with a new layer.
    if (std::exp((x * x) * -0.5) > unit(b3) * (t.f[i] - t.f[i + 1]) + t.f[i + 1]) return x;
  }
}

double standard_exponential(ChaChaStream& rng) {
  const ZigguratTables& t = exponential_tables();
  for (;;) {
    uint64_t b = rng.next_u64();
    unsigned i = static_cast<unsigned>(b & 0xFF);
    double x = open01(b) * t.x[i];
    if (t.x[i + 1] > x) return x;
    if (i == 0) {
      // A uniform of exactly 0 would make the tail infinite; it is read as
      // the smallest step of the lattice instead.
      double u = unit(rng.next_u64());
      if (u == 0.0) u = kTwoPow53Inv;
      // Past R an exponential has the same shape as from 0, so the tail is R plus a fresh
      // exponential draw.
      return kExpR - std::log(u);
    }
    uint64_t b3 = rng.next_u64();
    if (std::exp(-x) > unit(b3) * (t.f[i] - t.f[i + 1]) + t.f[i + 1]) return x;
  }
}

std::expected<ChiSquare, std::string> ChiSquare::create(double dof) {
  // Written as a negation so that NaN is refused too.
  if (!(dof > 0)) return std::unexpected(fmt::format("degrees of freedom too small: {}", dof));
  if (!std::isfinite(dof)) return std::unexpected(fmt::format("degrees of freedom not finite: {}", dof));
  ChiSquare chi;
  double alpha = 0.5 * dof;
  // Tested before the shape comparisons, because dof 1 has shape 0.5 and would otherwise take the
  // small-shape form.
  if (dof == 1.0) {
    chi.form_ = Form::kSquaredNormal;
  } else if (alpha == 1.0) {
    chi.form_ = Form::kExponential;
  } else if (alpha < 1.0) {
    chi.form_ = Form::kSmallShape;
    chi.inv_shape_ = 1.0 / alpha;
    chi.scale_ = 2.0;
    // The gamma loop runs at shape alpha + 1. For dof 0.5, alpha is 0.25, d is about 0.9167 and
    // the boosting exponent inv_shape_ is 4.
    chi.d_ = (alpha + 1.0) + kMinusThird;
    chi.c_ = 1.0 / std::sqrt(9.0 * chi.d_);
  } else {
    chi.form_ = Form::kLargeShape;
    chi.scale_ = 2.0;
    chi.d_ = alpha + kMinusThird;
    chi.c_ = 1.0 / std::sqrt(9.0 * chi.d_);
  }
  return chi;
}

double ChiSquare::sample(ChaChaStream& rng) const {
  switch (form_) {
    case Form::kSquaredNormal: {
      double n = standard_normal(rng);
      return n * n;
    }
    case Form::kExponential:
      return standard_exponential(rng) * 2.0;
    case Form::kSmallShape: {
      // A gamma of shape alpha + 1 times u0^(1 / alpha) has shape alpha. u0 is drawn before the
      // gamma loop, and that order is part of the fixed stream.
      double u0 = open01(rng.next_u64());
      double g = gamma_large(rng, c_, d_, scale_);
      return std::pow(u0, inv_shape_) * g;
    }
    case Form::kLargeShape:
      return gamma_large(rng, c_, d_, scale_);
  }
  return 0.0;
}

std::expected<StudentT, std::string> StudentT::create(double dof) {
  QIRO_TRY(chi, ChiSquare::create(dof));
  StudentT t;
  t.dof_ = dof;
  t.chi_ = chi;
  return t;
}

double StudentT::sample(ChaChaStream& rng) const {
  double z = standard_normal(rng);
  double chi = chi_.sample(rng);
  return z * std::sqrt(dof_ / chi);
}

std::expected<std::vector<double>, std::string> student_t_noise(uint64_t d1, uint64_t d2,
                                                                 uint64_t d3, double dof,
                                                                 uint64_t seed) {
  QIRO_TRY(dist, StudentT::create(dof));
  uint64_t count = 0;
  // Both products are checked in turn, so 2^40 x 2^40 x 0 is refused although the full product is
  // zero. A zero count that does not overflow gives an empty list.
  if (__builtin_mul_overflow(d1, d2, &count) || __builtin_mul_overflow(count, d3, &count)) {
    return std::unexpected(fmt::format("noise size {}x{}x{} overflows", d1, d2, d3));
  }
  std::vector<double> out;
  try {
    // Reserving up front turns an oversized request into an error result: length_error when the
    // count exceeds what a vector can hold, bad_alloc when memory runs out.
    out.reserve(count);
  } catch (const std::bad_alloc&) {
    return std::unexpected(fmt::format("cannot allocate {} noise samples", count));
  } catch (const std::length_error&) {
    return std::unexpected(fmt::format("cannot allocate {} noise samples", count));
  }
  ChaChaStream rng(seed);
  for (uint64_t i = 0; i < count; ++i) out.push_back(dist.sample(rng));
  // Comparisons rather than std::min/max so that a NaN stays NaN.
  for (double& v : out) {
    if (v < -5.0) v = -5.0;
    if (v > 5.0) v = 5.0;
  }
  return out;
}

std::vector<double> normalize_noise(std::span<const double> values, double scale, double offset) {
  if (values.empty()) return {};
  double n = static_cast<double>(values.size());
  double sum = -0.0;
  for (double v : values) sum += v;
  double mean = sum / n;
  double sq = 0.0;
  for (double v : values) sq += (v - mean) * (v - mean);
  // Divides by n, not n - 1: the values 1 and 3 have mean 2 and sd 1, and become -1 and 1 before
  // scaling.
  double sd = std::sqrt(sq / n);
  // A single value ends here as well, so neither scale nor offset is applied to it.
  if (sd == 0.0) return {values.begin(), values.end()};
  std::vector<double> z;
  z.reserve(values.size());
  for (double v : values) z.push_back((v - mean) / sd);
  std::vector<double> out;
  out.reserve(values.size());
  for (double v : z) out.push_back(v * scale + offset);
  return out;
}

}  // namespace qiro::noise
