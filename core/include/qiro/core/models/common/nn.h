#pragma once
// The layers the diffusion models are made of, each loaded from a
// weight builder at its own prefix: linear, 2-D convolution, group norm and
// layer norm. A layer owns shared handles of its weights, in the builder's
// element type; forward converts them to the input's type when the two
// differ (an f16 model run with f32 activations keeps f16 weights at rest;
// linear layers keep them packed for a kernel that widens them block by
// block).
// Layers are immutable; forward is thread-safe.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>

#include "qiro/tensor/ops.h"
#include "qiro/tensor/packed_weight.h"
#include "qiro/tensor/tensor.h"
#include "qiro/tensor/weights.h"

namespace qiro::models {

using tensor::Result;
using tensor::Tensor;
using tensor::WeightBuilder;

// x · Wᵀ + b with W (out, in). A 16-bit W is held packed for the product
// kernels (`packed`, `weight` then undefined); any other W as it was loaded.
// A quantised W (a GGUF matrix) is dotted by the quantised kernel as it is
// stored; it is never dequantised.
struct Linear {
  Tensor weight;
  std::optional<Tensor> bias;
  tensor::PackedWeight packed;
  Result<Tensor> forward(const Tensor& x) const;
  // forward(x) + residual (the output's shape), in one pass over the output
  // where the weight is packed; the same values as the two steps.
  Result<Tensor> forward_add(const Tensor& x, const Tensor& residual) const;
  // W as an (out, in) tensor: `weight`, or a copy rebuilt from the panels.
  Tensor plain_weight() const;
  // Where W is read in place from its mapped file, asks the system to start
  // reading the pages it does not hold yet, so that they come from disk
  // while other work runs instead of one fault at a time inside the
  // product. Nothing for a weight in memory of its own.
  void prefetch() const;
};
// A layer over `weight` (out, in) and `bias`: a 16-bit weight with storage
// of its own (not a broadcast stand-in of a recording builder) is packed
// and the tensor dropped, so only one copy stays in memory.
Result<Linear> make_linear(Tensor weight, std::optional<Tensor> bias);
// Whether make_linear packs `weight`.
bool packs(const Tensor& weight);
// Bytes of memory the system can still hand out without swapping
// (MemAvailable, which counts the page cache of weight files as free); 0
// where that cannot be read.
uint64_t available_memory_bytes();
// Whether a model whose 16-bit matrices take `matrix_bytes` in all should
// pack them (make_linear) rather than leave them in the weight file to be
// packed call by call: when they and `reserve` bytes for the run's
// activations fit in `available` (available_memory_bytes()). Packing a
// matrix from a mapped file lets the file's pages go, so a packed model
// costs its own size in anonymous memory and no page cache.
bool pack_fits(uint64_t matrix_bytes, uint64_t reserve, uint64_t available);
// The total size of `files` (those that cannot be read count 0).
uint64_t files_bytes(std::span<const std::filesystem::path> files);
// Lets the page cache of `done_with` go (the weight files of a model the
// render has dropped) when memory is short: when `available` (as
// available_memory_bytes() gives it) is less than those files, the
// `still_needed` bytes of files the rest of the render reads in place, and a
// reserve for its activations. Kept, those pages would push out the pages
// of the files still to be read, which then come from disk again at every
// step. Pages another process has mapped stay. Whether they were let go.
bool release_file_cache_if_short(std::span<const std::filesystem::path> done_with, uint64_t still_needed,
                                 uint64_t available);
// "weight" (out, in) and, with `bias`, "bias" (out).
Result<Linear> load_linear(const WeightBuilder& vs, int64_t in, int64_t out, bool bias);
// The same layer with the weight kept as the builder gives it: a 16-bit
// matrix of a mapped weight file stays a view into the mapping and is
// packed call by call inside the product kernel (the same bits as packed),
// so the layer costs page cache, which the system can take back, instead
// of memory of its own. For models that run once or twice a render.
Result<Linear> load_linear_in_place(const WeightBuilder& vs, int64_t in, int64_t out, bool bias);
// A layer over `weight` that reads it in place when it is still in its
// mapped weight file (the stored type is the one the kernels take) and
// packs it as make_linear does when it is in memory of its own (converted
// on loading, or built in memory).
Result<Linear> make_linear_in_place_if_mapped(Tensor weight, std::optional<Tensor> bias);
// Whether `weight` borrows its bytes from a mapped weight file.
bool in_mapped_file(const Tensor& weight);

struct Conv2d {
  Tensor weight;  // (out, in, k, k)
  std::optional<Tensor> bias;
  tensor::Conv2dParams params;
  Result<Tensor> forward(const Tensor& x) const;
};
// "weight" (out, in, k, k) and "bias" (out).
Result<Conv2d> load_conv2d(const WeightBuilder& vs, int64_t in, int64_t out, int64_t kernel,
                           tensor::Conv2dParams params);

struct GroupNorm {
  int64_t groups = 1;
  double eps = 1e-5;
  Tensor weight;
  Tensor bias;
  Result<Tensor> forward(const Tensor& x) const;
  // silu(forward(x)) in one pass over the map.
  Result<Tensor> forward_silu(const Tensor& x) const;
};
// Normalisation, SiLU and convolution, the normalised map released as soon
// as the convolution has read it (at 1024×1024 it is a gigabyte).
Result<Tensor> norm_silu_conv(const GroupNorm& norm, const Conv2d& conv, const Tensor& x);
// "weight" and "bias" (channels). A group count of 0, or one that does not
// divide the channels, is refused before any tensor is read.
Result<GroupNorm> load_group_norm(const WeightBuilder& vs, int64_t groups, int64_t channels,
                                  double eps);

// Over the last axis: (x − mean) / √(var + eps) · weight + bias.
struct LayerNorm {
  Tensor weight;
  Tensor bias;
  double eps = 1e-5;
  Result<Tensor> forward(const Tensor& x) const;
};
// The scale under "weight", else "gamma"; the shift under "bias", else
// "beta" (each pair looked up on its own). A name that is present but fails
// to load ends the call with that error; a pair with neither name present
// fails with "Failed to find weight tensor" followed by the two keys.
Result<LayerNorm> load_norm_weight(uint64_t size, double eps, const WeightBuilder& scope);

// `w` in the type of `like` (the same handle when they already agree).
Result<Tensor> match_type(const Tensor& w, const Tensor& like);

}  // namespace qiro::models
