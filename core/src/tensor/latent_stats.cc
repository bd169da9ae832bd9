/*
 * Computes per-channel and whole-tensor statistics on latents: rescaling a sum to an earlier peak,
 * removing one latent's direction from another, norms, dot products and a centred similarity. The
 * per-channel functions find the channel axis from the rank, cut both inputs into slices of width
 * one, work on each slice and join the results along the same axis. Scalars pass through read_f64,
 * which accepts f64 only, so the reductions must yield that type. Errors return at once, without a
 * partial result.
 */
#include "qiro/core/tensor/latent_stats.h"

#include <cmath>
#include <cstdio>
#include <vector>

#include <fmt/format.h>

#include "qiro/base/try.h"
#include "qiro/core/console.h"
#include "qiro/core/models/schedule.h"
#include "qiro/tensor/ops.h"

namespace qiro::core {
namespace {

using tensor::DType;

// The larger of max(x) and |min(x)|; a NaN side is ignored.
Result<double> peak(const Tensor& x) {
  QIRO_TRY(hi, tensor::max_all(x));
  QIRO_TRY(lo, tensor::min_all(x));
  auto h = read_f64(hi);
  if (!h) return h;
  auto l = read_f64(lo);
  if (!l) return l;
  return std::fmax(*h, std::fabs(*l));
}

// `want` is the shape of the tensor that was cut up; comparing with it confirms that the slices
// went back together along the right axis.
Result<Tensor> join_channels(std::vector<Tensor>& slices, int axis, const tensor::Dims& want) {
  auto joined = tensor::cat(std::span<const Tensor>(slices), axis);
  if (!joined) return joined;
  if (joined->shape() != want) return tensor::make_error("Shape mismatch in final tensor!");
  return joined;
}

}  // namespace

std::string tensor_text(const Tensor& t) {
  std::string summary;
  if (t.defined() && t.numel() > 0 && !tensor::is_quantized(t.dtype())) {
    std::vector<double> v = t.to_vector<double>();
    double lo = v[0], hi = v[0], sum = 0;
    for (double x : v) {
      // fmin and fmax pass over a NaN when the other side is a number, so the range stays
      // readable, while a single NaN still shows up in the mean through the sum.
      lo = std::fmin(lo, x);
      hi = std::fmax(hi, x);
      sum += x;
    }
    summary = fmt::format("[min {}, max {}, mean {}]", models::plain_number(lo), models::plain_number(hi),
                          models::plain_number(sum / static_cast<double>(v.size())));
  } else {
    summary = "[]";
  }
  return fmt::format("{}\n{}", summary, t.debug_string());
}

Result<double> read_f64(const Tensor& t) {
  // The type is checked rather than converted, so a tensor of lower precision is reported instead
  // of being quietly widened.
  if (t.dtype() != DType::kF64) {
    return tensor::make_error(fmt::format("unexpected dtype, expected: f64, got: {}",
                                          tensor::dtype_name(t.dtype())));
  }
  return t.item();
}

// A rank-0 tensor with the dtype and device of `t`, so that it can be combined with `t` without
// mixing types or devices.
Tensor scalar_like(const Tensor& t, double v) { return tensor::full({}, v, t.dtype(), t.device()); }

// Returns the channel count and the axis, in that order. A rank 3 tensor of shape (1, 4096, 64)
// keeps channels last and gives {64, 2}; a rank 4 tensor of shape (1, 16, 128, 128) gives {16, 1}.
// Each success also prints a line to the console.
Result<std::pair<int64_t, int>> latent_channel_axis(const Tensor& x) {
  if (x.rank() == 3) {
    say("rank 3 flux");
    return std::pair{x.dim(2), 2};
  }
  if (x.rank() == 4) {
    say("rank 4 sd");
    return std::pair{x.dim(1), 1};
  }
  return tensor::make_error("no channels found");
}

// Adds `term` to the latent, then scales each channel so that its peak magnitude equals the one
// the latent had before. With a peak of 4 before and 8 after the addition, a summed value of 6
// becomes 6 / 8 * 4 = 3.
Result<Tensor> normalize_latent(const Tensor& latent, const Tensor& term) {
  say(fmt::format("normalize latent image {} ", tensor_text(latent)));
  QIRO_TRY(axis, latent_channel_axis(latent));
  auto [channels, dim] = axis;
  std::vector<Tensor> slices;
  slices.reserve(static_cast<size_t>(channels));
  for (int64_t c = 0; c < channels; ++c) {
    // narrow keeps the axis at length 1, which is what lets join_channels rebuild the full shape.
    auto x = tensor::narrow(latent, dim, c, 1);
    if (!x) return x;
    QIRO_TRY(px, peak(*x));
    auto y = tensor::narrow(term, dim, c, 1);
    if (!y) return y;
    if (y->shape() != x->shape()) {
      return tensor::make_error(fmt::format("normalize_latent: term channel {} has shape {}, latent {}", c,
                                            tensor::dims_text(y->shape()), tensor::dims_text(x->shape())));
    }
    auto z = tensor::add(*y, *x);
    if (!z) return z;
    QIRO_TRY(pz, peak(*z));
    if (pz == 0.0) {
      // An all-zero channel has no scale to restore.
      slices.push_back(*z);
      continue;
    }
    auto scaled = tensor::div(*z, scalar_like(*z, pz));
    if (!scaled) return scaled;
    auto out = tensor::mul(*scaled, scalar_like(*scaled, px));
    if (!out) return out;
    slices.push_back(*out);
  }
  return join_channels(slices, dim, latent.shape());
}

// The square root of the sum of squares over all elements, whatever the rank: (3, 4) gives 5.
Result<double> tensor_l2_norm(const Tensor& t) {
  QIRO_TRY(sq, tensor::mul(t, t));
  QIRO_TRY(s, tensor::sum_all(sq));
  auto v = read_f64(s);
  if (!v) return v;
  return std::sqrt(*v);
}

Result<Tensor> unit_normalize(const Tensor& t) {
  QIRO_TRY(n, tensor_l2_norm(t));
  return tensor::div(t, scalar_like(t, n));
}

Result<double> tensor_dot(const Tensor& a, const Tensor& b) {
  QIRO_TRY(p, tensor::mul(a, b));
  QIRO_TRY(s, tensor::sum_all(p));
  return read_f64(s);
}

// Removes from each target channel its component along the matching reference channel, leaving the
// part orthogonal to it. For reference (3, 4) and target (5, 0), the unit vector is (0.6, 0.8),
// the dot product 3 and the projection (1.8, 2.4), so the result is (3.2, -2.4).
Result<Tensor> channel_statistics(const Tensor& reference, const Tensor& target) {
  QIRO_TRY(axis, latent_channel_axis(reference));
  int dim = axis.second;
  if (target.rank() != reference.rank()) {
    return tensor::make_error(fmt::format("channel_statistics: target of rank {} against a reference of rank {}",
                                          target.rank(), reference.rank()));
  }
  // The count comes from the target, whose shape the result must match; reference channels beyond
  // it are not read.
  int64_t channels = target.dim(dim);
  std::vector<Tensor> slices;
  slices.reserve(static_cast<size_t>(channels));
  for (int64_t k = 0; k < channels; ++k) {
    auto r = tensor::narrow(reference, dim, k, 1);
    if (!r) return r;
    auto t = tensor::narrow(target, dim, k, 1);
    if (!t) return t;
    if (t->shape() != r->shape()) {
      return tensor::make_error(fmt::format("channel_statistics: target channel {} has shape {}, reference {}", k,
                                            tensor::dims_text(t->shape()), tensor::dims_text(r->shape())));
    }
    QIRO_TRY(norm, tensor_l2_norm(*r));
    if (norm == 0.0) {
      // A zero reference channel has no direction to remove.
      slices.push_back(*t);
      continue;
    }
    auto u = tensor::div(*r, scalar_like(*r, norm));
    if (!u) return u;
    QIRO_TRY(d, tensor_dot(*u, *t));
    auto proj = tensor::mul(*u, scalar_like(*u, d));
    if (!proj) return proj;
    auto out = tensor::sub(*t, *proj);
    if (!out) return out;
    slices.push_back(*out);
  }
  return join_channels(slices, dim, target.shape());
}

// Subtracts each tensor's mean before comparing, so adding a constant to either side does not
// change the result. For (1, 2, 3) and (2, 4, 6) the centred values are (-1, 0, 1) and (-2, 0, 2),
// the dot product is 4 and the product of norms is 4, giving 1.
Result<Tensor> cosine_similarity(const Tensor& a, const Tensor& b) {
  if (a.shape() != b.shape()) {
    return tensor::make_error(fmt::format("cosine_similarity: shapes {} and {} differ",
                                          tensor::dims_text(a.shape()), tensor::dims_text(b.shape())));
  }
  auto mean_of = [](const Tensor& t) -> Result<double> {
    QIRO_TRY(s, tensor::sum_all(t));
    auto v = read_f64(s);
    if (!v) return v;
    return *v * (1.0 / static_cast<double>(t.numel()));
  };
  QIRO_TRY(ma, mean_of(a));
  QIRO_TRY(mb, mean_of(b));
  auto ca = tensor::sub(a, scalar_like(a, ma));
  if (!ca) return ca;
  auto cb = tensor::sub(b, scalar_like(b, mb));
  if (!cb) return cb;
  auto prod = tensor::mul(*ca, *cb);
  if (!prod) return prod;
  auto dot = tensor::sum_all(*prod);
  if (!dot) return dot;
  QIRO_TRY(na, tensor_l2_norm(*ca));
  // A constant tensor is all zero once centred and has no direction, so the answer is 0 instead of
  // a division by zero.
  if (na == 0.0) return scalar_like(a, 0.0);
  QIRO_TRY(nb, tensor_l2_norm(*cb));
  if (nb == 0.0) return scalar_like(a, 0.0);
  return tensor::div(*dot, scalar_like(*dot, na * nb));
}

}  // namespace qiro::core
