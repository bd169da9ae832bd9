#include "qiro/chat/sampler.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <random>

#include <gtest/gtest.h>

namespace qiro::chat {
namespace {

// The draw written out plainly: every probability e^((l - max)/t) in
// double, sorted highest first with ties by the lower id, the top-k and
// top-p cuts, then one uniform number over the total walked down the list.
struct PlainSampler {
  std::mt19937_64 rng;
  Sampling mode;

  uint32_t sample(const std::vector<float>& logits) {
    size_t best = 0;
    while (std::isnan(logits[best])) ++best;
    for (size_t i = best; i < logits.size(); ++i) {
      if (logits[i] > logits[best]) best = i;
    }
    if (mode.kind == Sampling::Kind::kArgMax) return uint32_t(best);
    std::vector<std::pair<float, uint32_t>> probs;
    for (size_t i = 0; i < logits.size(); ++i) {
      if (std::isnan(logits[i])) continue;
      probs.emplace_back(float(std::exp((double(logits[i]) - logits[best]) / mode.temperature)), uint32_t(i));
    }
    std::sort(probs.begin(), probs.end(), [](const auto& a, const auto& b) {
      return a.first > b.first || (a.first == b.first && a.second < b.second);
    });
    const bool cut_k = mode.kind == Sampling::Kind::kTopK || mode.kind == Sampling::Kind::kTopKThenTopP;
    const bool cut_p = mode.kind == Sampling::Kind::kTopP || mode.kind == Sampling::Kind::kTopKThenTopP;
    if (cut_k && mode.k > 0 && mode.k < probs.size()) probs.resize(mode.k);
    double total = 0;
    for (const auto& e : probs) total += e.first;
    if (cut_p && mode.p < 1) {
      double acc = 0;
      size_t keep = 0;
      while (keep < probs.size()) {
        acc += probs[keep].first / total;
        ++keep;
        if (acc >= mode.p) break;
      }
      probs.resize(keep);
      total = 0;
      for (const auto& e : probs) total += e.first;
    }
    std::uniform_real_distribution<double> u(0.0, total);
    double r = u(rng);
    for (const auto& [p, id] : probs) {
      if (r < p) return id;
      r -= p;
    }
    return probs.back().second;
  }
};

// Over a vocabulary past 16-bit ids whose logits repeat (equal probabilities,
// ordered by id), with far-off logits whose probability is 0 and a NaN,
// every mode draws what the plain sampler draws from the same seed.
TEST(LogitsSamplerTest, DrawsWhatThePlainSortedDrawGives) {
  std::mt19937 gen(5);
  std::normal_distribution<float> normal(0, 3);
  std::vector<float> logits(70000);
  // Steps of 1/16: many logits share a value.
  for (float& l : logits) l = std::round(normal(gen) * 16) / 16;
  logits[17] = std::numeric_limits<float>::quiet_NaN();
  for (size_t i = 100; i < 400; ++i) logits[i] = -1e30f;
  struct Case {
    double temperature;
    std::optional<uint64_t> k;
    std::optional<double> p;
  };
  const Case cases[] = {{0.8, {}, {}}, {1.5, {}, 0.9}, {0.7, 40, {}}, {1.0, 200, 0.95}, {0.05, {}, 0.5}, {0, {}, {}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "temperature " << c.temperature << " k " << c.k.value_or(0) << " p "
                                    << c.p.value_or(1));
    const Sampling mode = sampling_mode(c.temperature, c.k, c.p);
    LogitsSampler ours(42, mode);
    PlainSampler plain{std::mt19937_64(42), mode};
    for (int draw = 0; draw < 6; ++draw) {
      auto got = ours.sample(logits);
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(*got, plain.sample(logits)) << "draw " << draw;
    }
  }
}

}  // namespace
}  // namespace qiro::chat
