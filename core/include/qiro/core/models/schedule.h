#pragma once
// Schedule arithmetic shared by the diffusion schedulers: beta schedules,
// cumulative alpha products, timestep spacing, the sigma table of the Euler
// family and the SD3 sigma list. Everything is computed in 64-bit floats on
// the CPU and is a pure function of its arguments.

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "qiro/core/error.h"

namespace qiro::models {

enum class BetaSchedule : uint8_t { kLinear, kScaledLinear, kSquaredcosCapV2 };
enum class PredictionType : uint8_t { kEpsilon, kVPrediction, kSample };
enum class TimestepSpacing : uint8_t { kLeading, kLinspace, kTrailing };
enum class VarianceType : uint8_t { kFixedSmall, kFixedSmallLog, kFixedLarge, kFixedLargeLog, kLearned };

std::string_view name(BetaSchedule v);
std::string_view name(PredictionType v);
std::string_view name(TimestepSpacing v);
std::string_view name(VarianceType v);

// count evenly spaced values from start to stop (both included); count 1
// gives {start}, count 0 nothing.
std::vector<double> linspace_values(double start, double stop, uint64_t count);

// The squared-cosine beta schedule: count betas, each capped at max_beta (a
// NaN ratio also gives max_beta).
std::vector<double> betas_for_alpha_bar_values(uint64_t count, double max_beta);

// train_timesteps betas of the given schedule.
std::vector<double> make_betas(BetaSchedule schedule, double beta_start, double beta_end,
                               uint64_t train_timesteps);

// Running products of (1 - beta).
std::vector<double> cumulative_alphas(std::span<const double> betas);

// The descending timesteps of `steps` inference steps over train_timesteps
// training steps. Fails when steps is 0 or exceeds train_timesteps (the step
// ratio would be 0), with kInvalid. Trailing spacing may give one entry more
// than steps.
core::Outcome<std::vector<uint64_t>> make_timesteps(TimestepSpacing spacing, uint64_t train_timesteps,
                                                    uint64_t steps, uint64_t steps_offset);

// Piecewise-linear interpolation over ascending sample points. Keeps the
// segment of the last lookup, so ascending or descending runs of lookups
// stay cheap. Outside [xp.front(), xp.back()] (and with fewer than two
// points) the result is NaN.
class Interpolator {
 public:
  Interpolator(std::vector<double> xp, std::vector<double> fp);
  double operator()(double x);
  size_t cached_index() const { return index_; }

 private:
  std::vector<double> xp_;
  std::vector<double> fp_;
  size_t index_ = 0;
};

// The Euler family's sigmas (one per timestep, then 0.0) and the largest of
// them (0.0 when none is positive).
struct SigmaTable {
  std::vector<double> sigmas;
  double max_sigma = 0.0;
};
SigmaTable euler_sigma_table(std::span<const double> alphas_cumprod,
                             std::span<const uint64_t> timesteps);

// The Euler family's starting-noise scale: sqrt(m^2 + 1) for Leading
// spacing, m itself otherwise.
double euler_init_noise_sigma(double max_sigma, TimestepSpacing spacing);

// steps + 1 sigmas from 1.0 down to exactly 0.0, bent by `shift`.
std::vector<double> sd3_sigma_schedule(uint64_t steps, double shift);

// Number texts of the diagnostic lines. plain_number: the shortest decimal
// that reads back to the same double, never in exponent form ("1", "0.05").
// debug_number: the same digits, but whole numbers keep ".0" and magnitudes
// below 1e-4 (other than 0) or from 1e16 up use an exponent ("4.1e-5").
std::string plain_number(double v);
std::string debug_number(double v);

}  // namespace qiro::models
