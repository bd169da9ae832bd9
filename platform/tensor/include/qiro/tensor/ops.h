// Operations on tensors. Every operation leaves its inputs unchanged and
// returns a new tensor (a view where the text says so) or an error naming the
// operation and the offending shapes or types. Axes may be negative (counted
// from the end). Thread-safe for distinct outputs; kernels run on the pool of
// parallel.h with a fixed partition, so results do not depend on the number
// of threads.
//
// Types: element-wise arithmetic, reductions and the neural-network
// operations take f16, bf16, f32 and f64 (f16 and bf16 are computed in f32
// and rounded once per result); arithmetic and comparisons-free reductions
// also take the integer types. Quantised tensors are taken by to_dtype,
// reshape, narrow (axis 0), embedding and linear.
#pragma once

#include <optional>
#include <span>
#include <vector>

#include "qiro/tensor/tensor.h"

namespace qiro::tensor {

// --- Conversion and layout ------------------------------------------------
// Converts to `dtype` (rounding to nearest even for f16/bf16, truncating
// toward zero and saturating for integer targets; quantises or dequantises
// for block types). Returns the input itself when the type already matches.
Result<Tensor> to_dtype(const Tensor& t, DType dtype);
// The input when it is already contiguous, else a contiguous copy.
Tensor contiguous(const Tensor& t);
// A contiguous copy, always new storage.
Tensor copy(const Tensor& t);
// Same data on `device` (only the CPU here).
Result<Tensor> to_device(const Tensor& t, Device device);

// --- Shape (views where possible) -----------------------------------------
// One length may be -1 (inferred). A view when the strides allow, else a copy.
Result<Tensor> reshape(const Tensor& t, Dims shape);
Result<Tensor> flatten(const Tensor& t, int start_dim = 0, int end_dim = -1);
Result<Tensor> unsqueeze(const Tensor& t, int dim);
// Removes axis `dim`, which must have length 1.
Result<Tensor> squeeze(const Tensor& t, int dim);
Result<Tensor> transpose(const Tensor& t, int d0, int d1);  // view
Result<Tensor> permute(const Tensor& t, std::span<const int> dims);  // view
Result<Tensor> permute(const Tensor& t, std::initializer_list<int> dims);
// Elements start … start+length-1 of axis `dim` (view).
Result<Tensor> narrow(const Tensor& t, int dim, int64_t start, int64_t length);
// Element `index` of axis `dim`, which is removed (view).
Result<Tensor> select(const Tensor& t, int dim, int64_t index);
// Rows of axis `dim` picked by an integer tensor of one axis (u8, u32, i64).
Result<Tensor> index_select(const Tensor& t, const Tensor& indices, int dim);
// `chunks` views of near-equal length along `dim` (the last may be shorter).
Result<std::vector<Tensor>> chunk(const Tensor& t, int64_t chunks, int dim);
Result<Tensor> cat(std::span<const Tensor> ts, int dim);
Result<Tensor> cat(std::initializer_list<Tensor> ts, int dim);
Result<Tensor> stack(std::span<const Tensor> ts, int dim);
Result<Tensor> stack(std::initializer_list<Tensor> ts, int dim);
// Tiles the tensor `repeats[i]` times along axis i (like torch's repeat);
// repeats may have more axes than t, which then gains leading axes.
Result<Tensor> repeat(const Tensor& t, std::span<const int64_t> repeats);
// View with `shape` (numpy broadcasting; no copy).
Result<Tensor> broadcast_to(const Tensor& t, std::span<const int64_t> shape);
Result<Dims> broadcast_shape(std::span<const int64_t> a, std::span<const int64_t> b);
// Pads axis `dim` with `before` and `after` elements of `value`.
Result<Tensor> pad(const Tensor& t, int dim, int64_t before, int64_t after, double value = 0);
// Pads axis `dim` by repeating its first and last element.
Result<Tensor> pad_replicate(const Tensor& t, int dim, int64_t before, int64_t after);
// (N, C, H, W) → (N, C, out_h, out_w), nearest neighbour (source index
// floor(i · H / out_h)). An empty image (H or W 0) or output size is an
// error.
Result<Tensor> upsample_nearest2d(const Tensor& t, int64_t out_h, int64_t out_w);

// --- Element-wise -----------------------------------------------------------
// Binary operations broadcast; both inputs must have the same type.
Result<Tensor> add(const Tensor& a, const Tensor& b);
Result<Tensor> sub(const Tensor& a, const Tensor& b);
Result<Tensor> mul(const Tensor& a, const Tensor& b);
Result<Tensor> div(const Tensor& a, const Tensor& b);
Result<Tensor> maximum(const Tensor& a, const Tensor& b);
Result<Tensor> minimum(const Tensor& a, const Tensor& b);
// x · mul + add, computed in f64 for f64 and integers, else f32.
Result<Tensor> affine(const Tensor& t, double mul, double add);
Result<Tensor> add_scalar(const Tensor& t, double v);
Result<Tensor> mul_scalar(const Tensor& t, double v);
Result<Tensor> pow_scalar(const Tensor& t, double exponent);
Result<Tensor> clamp(const Tensor& t, double lo, double hi);

// NaN in gives NaN out for every operation (relu included).
enum class UnaryOp : uint8_t {
  kNeg, kAbs, kSqr, kSqrt, kRecip, kExp, kLog, kSin, kCos, kTanh, kSigmoid, kSilu,
  kGeluErf, kGeluTanh, kQuickGelu, kRelu, kFloor, kCeil, kRound,
};
// The last operation of the enum (a new one goes before it or takes its
// place here), so code can walk every operation.
inline constexpr UnaryOp kLastUnaryOp = UnaryOp::kRound;
Result<Tensor> unary(const Tensor& t, UnaryOp op);
inline Result<Tensor> neg(const Tensor& t) { return unary(t, UnaryOp::kNeg); }
inline Result<Tensor> abs(const Tensor& t) { return unary(t, UnaryOp::kAbs); }
inline Result<Tensor> sqr(const Tensor& t) { return unary(t, UnaryOp::kSqr); }
inline Result<Tensor> sqrt(const Tensor& t) { return unary(t, UnaryOp::kSqrt); }
inline Result<Tensor> recip(const Tensor& t) { return unary(t, UnaryOp::kRecip); }
inline Result<Tensor> exp(const Tensor& t) { return unary(t, UnaryOp::kExp); }
inline Result<Tensor> log(const Tensor& t) { return unary(t, UnaryOp::kLog); }
inline Result<Tensor> sin(const Tensor& t) { return unary(t, UnaryOp::kSin); }
inline Result<Tensor> cos(const Tensor& t) { return unary(t, UnaryOp::kCos); }
inline Result<Tensor> tanh(const Tensor& t) { return unary(t, UnaryOp::kTanh); }
inline Result<Tensor> sigmoid(const Tensor& t) { return unary(t, UnaryOp::kSigmoid); }
inline Result<Tensor> silu(const Tensor& t) { return unary(t, UnaryOp::kSilu); }
inline Result<Tensor> gelu_erf(const Tensor& t) { return unary(t, UnaryOp::kGeluErf); }
inline Result<Tensor> gelu_tanh(const Tensor& t) { return unary(t, UnaryOp::kGeluTanh); }
inline Result<Tensor> quick_gelu(const Tensor& t) { return unary(t, UnaryOp::kQuickGelu); }
inline Result<Tensor> relu(const Tensor& t) { return unary(t, UnaryOp::kRelu); }

// --- Reductions ------------------------------------------------------------
// Over one axis (kept with length 1 when keepdim), keeping the input type.
// Float sums accumulate in f64, integer sums in int64 (wrapping to the type).
Result<Tensor> sum(const Tensor& t, int dim, bool keepdim = false);
Result<Tensor> mean(const Tensor& t, int dim, bool keepdim = false);
Result<Tensor> max(const Tensor& t, int dim, bool keepdim = false);
Result<Tensor> min(const Tensor& t, int dim, bool keepdim = false);
// Index of the first largest element, as u32.
Result<Tensor> argmax(const Tensor& t, int dim, bool keepdim = false);
// Over every element: a tensor of shape [].
Result<Tensor> sum_all(const Tensor& t);
Result<Tensor> mean_all(const Tensor& t);
Result<Tensor> max_all(const Tensor& t);
Result<Tensor> min_all(const Tensor& t);
Result<Tensor> argmax_all(const Tensor& t);
// Softmax over the last axis, computed in f32 (f64 for f64). A row holding
// NaN or +inf is NaN throughout, as is a row of -inf only; -inf elsewhere
// takes no weight.
Result<Tensor> softmax_last_dim(const Tensor& t);
Result<Tensor> log_softmax_last_dim(const Tensor& t);

// --- Linear algebra -----------------------------------------------------------
// (…, M, K) × (…, K, N) → (…, M, N); batch axes broadcast; a 1-axis operand
// is not promoted (use unsqueeze). f32 runs on OpenBLAS, f64 likewise;
// f16/bf16 are widened to f32 and the result rounded back.
Result<Tensor> matmul(const Tensor& a, const Tensor& b);
// x (…, in) · wᵀ with w (out, in), plus bias (out) when given. A quantised
// w runs the quantised kernel (x is then taken as f32 and the result is f32
// converted to x's type).
// An f16 or bf16 w under an f32 x stays 16-bit: it is packed for the call
// and widened block by block inside the kernel (the f32 result agrees with
// widening w first up to summation order; a PackedWeight saves the packing,
// see packed_weight.h). Otherwise x and w must share one type.
Result<Tensor> linear(const Tensor& x, const Tensor& w, const Tensor* bias = nullptr);
// GeGLU's first layer: h = linear(x, w, bias) with w of 2n rows, then
// h[…, :n] · gelu_tanh(h[…, n:]) → (…, n). The same values as those three
// steps (for f32 x under 16-bit w the same bits, without the (…, 2n)
// product in memory).
Result<Tensor> linear_geglu(const Tensor& x, const Tensor& w, const Tensor* bias = nullptr);

// --- Neural-network operations ------------------------------------------------
struct Conv2dParams {
  int64_t stride = 1;
  int64_t padding = 0;
  int64_t dilation = 1;
  int64_t groups = 1;
};
// x (N, C, H, W), w (O, C/groups, kh, kw), bias (O) optional → (N, O, H', W').
// An f16 or bf16 w under an f32 x is taken as it is (the 3×3 kernel widens
// filters as it transforms them; other shapes widen a copy); otherwise x
// and w share one type.
Result<Tensor> conv2d(const Tensor& x, const Tensor& w, const Tensor* bias,
                      Conv2dParams params = {});
// x (N, C, …): normalises each of `groups` channel groups over its channels
// and positions, then applies per-channel weight and bias (C).
Result<Tensor> group_norm(const Tensor& x, int64_t groups, const Tensor& weight,
                          const Tensor& bias, double eps);
// silu(group_norm(x, …)) in one pass; for f32 input the same bits as the
// two calls (other types are rounded once, after the activation).
Result<Tensor> group_norm_silu(const Tensor& x, int64_t groups, const Tensor& weight,
                               const Tensor& bias, double eps);
// Over the last axis: (x − mean) / √(var + eps) · weight + bias; bias may
// be null; weight may be null (no scale). A constant row gives exactly
// bias (its variance is 0, never negative).
Result<Tensor> layer_norm(const Tensor& x, const Tensor* weight, const Tensor* bias,
                          double eps);
// x / √(mean(x²) + eps) · weight, over the last axis.
Result<Tensor> rms_norm(const Tensor& x, const Tensor& weight, double eps);
// A row norm and what models apply after it, in one pass over x (…, D):
// y = layer_norm(x, weight, nullptr, eps) (with `remove_mean`) or the
// RMS norm (weight may be null: no scale), or x itself when `normalize` is
// false; then y · scale, y + shift (each D values for every row, any shape
// that broadcasts to x's) and residual + y (x's shape), each when given.
// For f32 tensors the same bits as those operations one by one (layer_norm
// or rms_norm, mul, add, add), without the tensors between them; other
// types run them one by one.
struct NormModulate {
  bool normalize = true;
  bool remove_mean = true;
  double eps = 1e-5;
  const Tensor* weight = nullptr;
  const Tensor* scale = nullptr;
  const Tensor* shift = nullptr;
  const Tensor* residual = nullptr;
};
Result<Tensor> norm_modulate(const Tensor& x, const NormModulate& p);
// Rows of `table` (V, D) picked by integer ids (any shape) → (ids…, D);
// a quantised table is dequantised row by row to f32. Ids out of range
// are an error.
Result<Tensor> embedding(const Tensor& ids, const Tensor& table);

// Rotary embeddings on x (B, H, T, D) with cos and sin of shape (T, D/2).
// Interleaved pairs (x[2i], x[2i+1]) or halves (x[i], x[i + D/2]).
Result<Tensor> rope_interleaved(const Tensor& x, const Tensor& cos, const Tensor& sin);
Result<Tensor> rope_halves(const Tensor& x, const Tensor& cos, const Tensor& sin);

struct AttentionParams {
  // Scale of q·kᵀ; when absent 1/√D.
  std::optional<double> scale;
  // Query i (of Lq) sees key j only when j ≤ i + (Lk − Lq).
  bool causal = false;
  // With causal: key j is also hidden when j ≤ i + (Lk − Lq) − window.
  int64_t sliding_window = 0;
};
// Fused attention: q (B, Hq, Lq, D), k and v (B, Hkv, Lk, D) with Hq a
// multiple of Hkv (query head h uses key head h / (Hq / Hkv)) → (B, Hq, Lq, D).
// Tiled with an online softmax: memory O(L·D), never the Lq × Lk scores.
// A query row the causal mask hides from every key gives zeros; NaN in a
// visible score, or visible scores that are all -inf, give NaN as the
// plain softmax does.
Result<Tensor> attention(const Tensor& q, const Tensor& k, const Tensor& v,
                         AttentionParams params = {});
// The same by the textbook route (scores, softmax, product), f32; the
// reference the fused kernel is tested against.
Result<Tensor> attention_reference(const Tensor& q, const Tensor& k, const Tensor& v,
                                   AttentionParams params = {});

}  // namespace qiro::tensor
