#include "qiro/chat/sampler.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <utility>
#include <unordered_set>

#include "qiro/tensor/row_kernels.h"

namespace qiro::chat {

Sampling sampling_mode(double temperature, std::optional<uint64_t> top_k, std::optional<double> top_p) {
  Sampling s;
  s.temperature = temperature;
  if (!(temperature > 0)) return s;
  if (top_k && top_p) {
    s.kind = Sampling::Kind::kTopKThenTopP;
  } else if (top_k) {
    s.kind = Sampling::Kind::kTopK;
  } else if (top_p) {
    s.kind = Sampling::Kind::kTopP;
  } else {
    s.kind = Sampling::Kind::kAll;
  }
  s.k = top_k.value_or(0);
  s.p = top_p.value_or(1);
  return s;
}

namespace {

// Orders the probabilities as by_prob below does: highest first, ties by
// the lower id. That order is total (ids differ), so any sort gives the
// same sequence; this one is a radix sort on (probability bits from the
// top, id), a few passes over the list where std::sort over a vocabulary of
// 150K-260K entries cost more than the rest of a decoding step. The
// probabilities are e^(l - max) over non-NaN logits, so non-negative (or
// NaN where an infinite logit meets itself, sorted after the rest).
void sort_by_probability(std::vector<std::pair<float, uint32_t>>& probs) {
  constexpr uint32_t kInfBits = 0x7f800000;
  const size_t n = probs.size();
  std::vector<uint64_t> keys(n), spare(n);
  for (size_t i = 0; i < n; ++i) {
    uint32_t bits;
    std::memcpy(&bits, &probs[i].first, 4);
    // Non-negative floats order as their bits, up to infinity's.
    const uint32_t order = std::isnan(probs[i].first) ? UINT32_MAX : kInfBits - bits;
    keys[i] = uint64_t(order) << 32 | probs[i].second;
  }
  std::vector<uint32_t> count(size_t(1) << 16);
  for (int shift = 0; shift < 64; shift += 16) {
    std::fill(count.begin(), count.end(), 0u);
    for (uint64_t k : keys) ++count[size_t(k >> shift & 0xffff)];
    if (count[size_t(keys[0] >> shift & 0xffff)] == n) continue;  // one digit throughout
    uint32_t at = 0;
    for (uint32_t& c : count) at += std::exchange(c, at);
    for (uint64_t k : keys) spare[count[size_t(k >> shift & 0xffff)]++] = k;
    keys.swap(spare);
  }
  for (size_t i = 0; i < n; ++i) {
    const uint32_t order = uint32_t(keys[i] >> 32);
    probs[i].second = uint32_t(keys[i]);
    if (order == UINT32_MAX) {
      probs[i].first = std::numeric_limits<float>::quiet_NaN();
    } else {
      const uint32_t bits = kInfBits - order;
      std::memcpy(&probs[i].first, &bits, 4);
    }
  }
}

}  // namespace

std::optional<uint32_t> LogitsSampler::sample(std::span<const float> logits) {
  // Arg-max: the first largest logit; NaN never wins.
  const std::optional<int64_t> first = tensor::argmax_f32(logits);
  if (!first) return std::nullopt;
  const std::optional<uint32_t> best = uint32_t(*first);
  if (mode_.kind == Sampling::Kind::kArgMax) return best;

  // Softmax at the temperature, in double, NaN logits taking no weight.
  const double t = mode_.temperature;
  const double top = logits[*best];
  std::vector<std::pair<float, uint32_t>> probs;
  probs.reserve(logits.size());
  for (size_t i = 0; i < logits.size(); ++i) {
    if (std::isnan(logits[i])) continue;
    probs.emplace_back(float(std::exp((double(logits[i]) - top) / t)), uint32_t(i));
  }
  // Highest probability first, ties by the lower id, so the order is fixed.
  auto by_prob = [](const auto& a, const auto& b) { return a.first > b.first || (a.first == b.first && a.second < b.second); };
  const bool cut_k = mode_.kind == Sampling::Kind::kTopK || mode_.kind == Sampling::Kind::kTopKThenTopP;
  const bool cut_p = mode_.kind == Sampling::Kind::kTopP || mode_.kind == Sampling::Kind::kTopKThenTopP;
  if (cut_k && mode_.k > 0 && mode_.k < probs.size()) {
    std::partial_sort(probs.begin(), probs.begin() + ptrdiff_t(mode_.k), probs.end(), by_prob);
    probs.resize(mode_.k);
  } else if (!probs.empty()) {
    sort_by_probability(probs);
  }
  double total = 0;
  for (const auto& [p, id] : probs) total += p;
  if (cut_p && mode_.p < 1) {
    // Keep the most probable tokens until their share reaches p (at least one).
    double acc = 0;
    size_t keep = 0;
    while (keep < probs.size()) {
      acc += probs[keep].first / total;
      ++keep;
      if (acc >= mode_.p) break;
    }
    probs.resize(keep);
    total = 0;
    for (const auto& [p, id] : probs) total += p;
  }
  return draw(probs, total);
}

uint32_t LogitsSampler::draw(const std::vector<std::pair<float, uint32_t>>& probs, double total) {
  std::uniform_real_distribution<double> u(0.0, total);
  double r = u(rng_);
  for (const auto& [p, id] : probs) {
    if (r < p) return id;
    r -= p;
  }
  return probs.back().second;
}

void apply_repeat_penalty(std::span<float> logits, float penalty, std::span<const uint32_t> window) {
  std::unordered_set<uint32_t> seen;
  for (uint32_t id : window) {
    if (id >= logits.size() || !seen.insert(id).second) continue;
    float& l = logits[id];
    l = l >= 0 ? l / penalty : l * penalty;
  }
}

}  // namespace qiro::chat
