/*
 * Computes the numeric tables a diffusion sampler needs and formats numbers as text. Betas come
 * from a schedule, turn into cumulative alphas, and these become noise levels that are
 * interpolated at the chosen inference timesteps. Timesteps are picked separately from the
 * training range and run from high to low. Unusable step counts are reported as errors, while
 * interpolation outside its range yields NaN.
 */
#include "qiro/core/models/schedule.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

#include <fmt/format.h>

namespace qiro::models {

std::string_view name(BetaSchedule v) {
  switch (v) {
    case BetaSchedule::kLinear: return "Linear";
    case BetaSchedule::kScaledLinear: return "ScaledLinear";
    case BetaSchedule::kSquaredcosCapV2: return "SquaredcosCapV2";
  }
  return "?";
}

std::string_view name(PredictionType v) {
  switch (v) {
    case PredictionType::kEpsilon: return "Epsilon";
    case PredictionType::kVPrediction: return "VPrediction";
    case PredictionType::kSample: return "Sample";
  }
  return "?";
}

std::string_view name(TimestepSpacing v) {
  switch (v) {
    case TimestepSpacing::kLeading: return "Leading";
    case TimestepSpacing::kLinspace: return "Linspace";
    case TimestepSpacing::kTrailing: return "Trailing";
  }
  return "?";
}

std::string_view name(VarianceType v) {
  switch (v) {
    case VarianceType::kFixedSmall: return "FixedSmall";
    case VarianceType::kFixedSmallLog: return "FixedSmallLog";
    case VarianceType::kFixedLarge: return "FixedLarge";
    case VarianceType::kFixedLargeLog: return "FixedLargeLog";
    case VarianceType::kLearned: return "Learned";
  }
  return "?";
}

// Includes both ends: 0 to 999 in 4 values gives 0, 333, 666, 999. Counts 0 and 1 are handled
// first because the step divides by count - 1.
std::vector<double> linspace_values(double start, double stop, uint64_t count) {
  if (count == 0) return {};
  if (count == 1) return {start};
  std::vector<double> out;
  out.reserve(count);
  double delta = (stop - start) / static_cast<double>(count - 1);
  for (uint64_t i = 0; i < count; ++i) out.push_back(static_cast<double>(i) * delta + start);
  return out;
}

std::vector<double> betas_for_alpha_bar_values(uint64_t count, double max_beta) {
  auto alpha_bar = [](double t) {
    double c = std::cos((t + 0.008) / 1.008 * 1.5707963267948966);
    return c * c;
  };
  std::vector<double> out;
  out.reserve(count);
  double n = static_cast<double>(count);
  for (uint64_t i = 0; i < count; ++i) {
    double t1 = static_cast<double>(i) / n;
    double t2 = static_cast<double>(i + 1) / n;
    // Each beta is the share of alpha_bar lost across one interval. At t = 1 the cosine is
    // practically 0, so the last ratio is near 1 and the cap keeps its alpha above 0.
    double ratio = 1.0 - alpha_bar(t2) / alpha_bar(t1);
    // std::min would pass a NaN in its first argument straight through, hence the separate test.
    out.push_back(std::isnan(ratio) ? max_beta : std::min(ratio, max_beta));
  }
  return out;
}

std::vector<double> make_betas(BetaSchedule schedule, double beta_start, double beta_end,
                               uint64_t train_timesteps) {
  switch (schedule) {
    case BetaSchedule::kLinear:
      return linspace_values(beta_start, beta_end, train_timesteps);
    case BetaSchedule::kScaledLinear: {
      auto v = linspace_values(std::sqrt(beta_start), std::sqrt(beta_end), train_timesteps);
      for (double& b : v) b = b * b;
      return v;
    }
    case BetaSchedule::kSquaredcosCapV2:
      return betas_for_alpha_bar_values(train_timesteps, 0.999);
  }
  return {};
}

std::vector<double> cumulative_alphas(std::span<const double> betas) {
  std::vector<double> out;
  out.reserve(betas.size());
  for (size_t i = 0; i < betas.size(); ++i) {
    double a = 1.0 - betas[i];
    // Betas 0.1 and 0.2 give 0.9 and 0.9 * 0.8 = 0.72.
    out.push_back(i == 0 ? a : a * out[i - 1]);
  }
  return out;
}

core::Outcome<std::vector<uint64_t>> make_timesteps(TimestepSpacing spacing, uint64_t train_timesteps,
                                                    uint64_t steps, uint64_t steps_offset) {
  if (steps == 0) return core::fail(core::ErrorKind::kInvalid, "inference steps must be at least 1");
  if (steps > train_timesteps) {
    return core::fail(core::ErrorKind::kInvalid,
                      fmt::format("{} inference steps exceed the {} training timesteps", steps, train_timesteps));
  }
  const uint64_t ratio = train_timesteps / steps;
  std::vector<uint64_t> out;
  switch (spacing) {
    case TimestepSpacing::kLeading:
      out.reserve(steps);
      // 1000 training steps, 4 inference steps and offset 1 give 751, 501, 251, 1.
      for (uint64_t k = 0; k < steps; ++k) out.push_back((steps - 1 - k) * ratio + steps_offset);
      break;
    case TimestepSpacing::kLinspace: {
      // With 1000 and 4 this spans 0 to 999 and is read backwards: 999, 666, 333, 0.
      auto v = linspace_values(0.0, static_cast<double>(train_timesteps - 1), steps);
      out.reserve(steps);
      for (auto it = v.rbegin(); it != v.rend(); ++it) {
        double x = *it;
        // Written as a negation so that NaN also lands on 0. Together with the upper test at 2 to
        // the 64th, it keeps the cast to uint64_t in range.
        if (!(x > 0)) {
          out.push_back(0);
        } else if (x >= 18446744073709551616.0) {
          out.push_back(std::numeric_limits<uint64_t>::max());
        } else {
          out.push_back(static_cast<uint64_t>(x));
        }
      }
      break;
    }
    case TimestepSpacing::kTrailing: {
      uint64_t v = train_timesteps;
      out.push_back(v - 1);
      // Counts down from the end, so 1000 over 4 gives 999, 749, 499, 249. Stopping once v is no
      // more than ratio keeps v at least 1, so v - 1 cannot wrap. An uneven division can add an
      // entry: 1000 over 3 gives 999, 666, 333, 0.
      while (ratio < v) {
        v -= ratio;
        out.push_back(v - 1);
      }
      break;
    }
  }
  return out;
}

Interpolator::Interpolator(std::vector<double> xp, std::vector<double> fp)
    : xp_(std::move(xp)), fp_(std::move(fp)) {}

// Interpolates linearly over ascending xp, remembering the last interval in index_ as the starting
// point of the next lookup. Fewer than two points, or x outside the range, returns NaN.
double Interpolator::operator()(double x) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const size_t n = std::min(xp_.size(), fp_.size());
  if (n < 2) return nan;
  if (x < xp_[0] || x > xp_[n - 1]) return nan;
  size_t b = std::min(index_, n - 2);
  if (x < xp_[b]) {
    // lower_bound finds the first point not below x, so the interval starts one before it. On
    // points 0, 1, 2 and so on, x = 5 picks b = 4 and yields fp_[5] at its right end.
    size_t p = static_cast<size_t>(std::lower_bound(xp_.begin(), xp_.begin() + b, x) - xp_.begin());
    b = p == 0 ? 0 : p - 1;
    index_ = b;
  } else if (x >= xp_[b + 1]) {
    size_t p = static_cast<size_t>(std::lower_bound(xp_.begin() + b, xp_.begin() + n, x) -
                                   (xp_.begin() + b));
    b = p == 0 ? b : b + p - 1;
    index_ = b;
  }
  double span = xp_[b + 1] - xp_[b];
  // Two equal xp values make a zero span, which falls through to NaN instead of being divided by.
  if (span > 0) return fp_[b] + (fp_[b + 1] - fp_[b]) * (x - xp_[b]) / span;
  return nan;
}

SigmaTable euler_sigma_table(std::span<const double> alphas_cumprod,
                             std::span<const uint64_t> timesteps) {
  std::vector<double> xp, fp;
  xp.reserve(alphas_cumprod.size());
  fp.reserve(alphas_cumprod.size());
  for (size_t k = 0; k < alphas_cumprod.size(); ++k) {
    xp.push_back(static_cast<double>(k));
    // An alpha of 0.5 gives sigma 1, and 0.2 gives 2.
    fp.push_back(std::sqrt((1.0 - alphas_cumprod[k]) / alphas_cumprod[k]));
  }
  Interpolator interp(std::move(xp), std::move(fp));
  SigmaTable table;
  table.sigmas.reserve(timesteps.size() + 1);
  for (uint64_t t : timesteps) table.sigmas.push_back(interp(static_cast<double>(t)));
  // The closing 0 gives the last timestep a sigma to step to, so the table is one longer than the
  // timesteps.
  table.sigmas.push_back(0.0);
  for (double s : table.sigmas) {
    if (s > table.max_sigma) table.max_sigma = s;
  }
  return table;
}

double euler_init_noise_sigma(double max_sigma, TimestepSpacing spacing) {
  // A max_sigma of 2.4 gives sqrt(5.76 + 1) = 2.6 here and stays 2.4 for the other spacings.
  if (spacing == TimestepSpacing::kLeading) return std::sqrt(max_sigma * max_sigma + 1.0);
  return max_sigma;
}

std::vector<double> sd3_sigma_schedule(uint64_t steps, double shift) {
  std::vector<double> out;
  out.reserve(steps + 1);
  out.push_back(1.0);
  const double n = static_cast<double>(steps);
  for (uint64_t i = 1; i <= steps; ++i) {
    // Each value derives from the one before it. At i = steps the last factor is 0, so the
    // schedule ends on 0: 2 steps with shift 3 give 1, about 0.66, and 0.
    double d = std::sqrt(0.6180339887498949 * out.back()) * (1.0 - static_cast<double>(i) / n);
    out.push_back(shift * d / (d * (shift - 1.0) + 1.0));
  }
  return out;
}

namespace {

std::string special_number(double v) {
  if (std::isnan(v)) return "NaN";
  return v < 0 ? "-inf" : "inf";
}

}  // namespace

std::string plain_number(double v) {
  if (!std::isfinite(v)) return special_number(v);
  // Fixed notation of the largest doubles needs over 300 characters.
  char buf[400];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}

std::string debug_number(double v) {
  if (!std::isfinite(v)) return special_number(v);
  double a = std::fabs(v);
  // Zero needs its own test because it lies below 1e-4. 0.00085 prints plainly, 0.00005 as 5e-5.
  if (a == 0.0 || (a >= 1e-4 && a < 1e16)) {
    std::string s = plain_number(v);
    if (s.find('.') == std::string::npos) s += ".0";
    return s;
  }
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string s(buf, r.ptr);
  // "4.1e-05" -> "4.1e-5", "1e+16" -> "1e16".
  size_t e = s.find('e');
  std::string mantissa = s.substr(0, e);
  std::string exponent = s.substr(e + 1);
  bool negative = exponent[0] == '-';
  size_t first = exponent.find_first_not_of("+-0");
  std::string digits = first == std::string::npos ? "0" : exponent.substr(first);
  return mantissa + "e" + (negative ? "-" : "") + digits;
}

}  // namespace qiro::models
