#pragma once
// Choosing the next token from a model's logits: the sampling modes of a
// chat run, a seeded sampler and the repeat penalty.

#include <cstdint>
#include <optional>
#include <random>
#include <span>
#include <vector>

namespace qiro::chat {

struct Sampling {
  enum class Kind : uint8_t { kArgMax, kAll, kTopK, kTopP, kTopKThenTopP };
  Kind kind = Kind::kArgMax;
  double temperature = 0;
  uint64_t k = 0;
  double p = 1;
};

// The mode for a run's temperature, top-k and top-p: arg-max at a
// temperature of 0 or below whatever the others say.
Sampling sampling_mode(double temperature, std::optional<uint64_t> top_k, std::optional<double> top_p);

// Draws token ids. The same seed and logits give the same ids; arg-max
// draws no random number. Not thread-safe.
class LogitsSampler {
 public:
  LogitsSampler(uint64_t seed, Sampling mode) : rng_(seed), mode_(mode) {}
  // An empty list, or logits that are all NaN, is an error.
  std::optional<uint32_t> sample(std::span<const float> logits);

 private:
  uint32_t draw(const std::vector<std::pair<float, uint32_t>>& probs_desc, double total);
  std::mt19937_64 rng_;
  Sampling mode_;
};

// For every distinct id of `window` inside the logits: a logit of 0 or
// more is divided by `penalty`, a negative one multiplied by it.
void apply_repeat_penalty(std::span<float> logits, float penalty, std::span<const uint32_t> window);

}  // namespace qiro::chat
