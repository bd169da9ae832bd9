// Conversion, copies and the shape operations.
#include <immintrin.h>

#include <algorithm>
#include <numeric>

#include "internal.h"
#include "quant_internal.h"

namespace qiro::tensor {
namespace {

using detail::axis;

// Copies (and converts) the elements of `src` in row-major order into the
// contiguous tensor `dst` of the same shape.
template <class S, class D>
void convert_rows(const Tensor& src, Tensor& dst) {
  // Both stride lists are coalesced together, so axes merge where source and destination agree. A
  // contiguous (2, 3, 4) source becomes one row of 24; a (3, 2) source with strides (1, 3) keeps
  // rows of 2 with a step of 3.
  Dims shape = src.shape();
  Dims ss = src.strides();
  Dims ds = contiguous_strides(shape);
  detail::coalesce(shape, {&ss, &ds});
  int64_t inner = shape.back();
  int64_t is = ss.back();
  int64_t rows = detail::rows_of(shape);
  const S* sp = src.data<S>();
  D* dp = dst.data<D>();
  // A row longer than kPiece reaches this lambda in several pieces, so b is added on both sides:
  // scaled by the source step, but unscaled for the destination, whose last stride is 1. Pieces
  // cover disjoint destination ranges, so the tasks need no locking.
  detail::for_row_pieces(rows, inner, [&](int64_t r, int64_t b, int64_t e) {
    const S* s = sp + detail::row_offset(shape, ss, r) + b * is;
    D* d = dp + detail::row_offset(shape, ds, r) + b;
    int64_t n = e - b;
    if constexpr (std::is_same_v<S, D>) {
      if (is == 1) {
        std::memcpy(d, s, size_t(n) * sizeof(S));
        return;
      }
      for (int64_t i = 0; i < n; ++i) d[i] = s[i * is];
    } else if constexpr (std::is_same_v<S, float> && std::is_same_v<D, detail::F16>) {
      // The run converters read consecutive values, so they serve only a step of 1. They promise
      // the bits of the scalar conversion, so a strided and a contiguous source give equal
      // results.
      if (is == 1) {
        detail::f32_to_f16_run(s, d, n);
        return;
      }
      for (int64_t i = 0; i < n; ++i) d[i] = detail::from_value<D>(s[i * is]);
    } else if constexpr (std::is_same_v<S, detail::F16> && std::is_same_v<D, float>) {
      if (is == 1) {
        detail::f16_to_f32_run(s, d, n);
        return;
      }
      for (int64_t i = 0; i < n; ++i) d[i] = detail::to_f32(s[i * is]);
    } else if constexpr (std::is_same_v<D, detail::F16> || std::is_same_v<D, detail::BF16> ||
                         std::is_same_v<S, detail::F16> || std::is_same_v<S, detail::BF16>) {
      // The remaining pairs with a half type go through f32, since F16 and BF16 are bare bit
      // holders that cannot be cast. BF16 to F16, for instance, widens to float and is then
      // rounded to half.
      for (int64_t i = 0; i < n; ++i) d[i] = detail::from_value<D>(detail::to_f32(s[i * is]));
    } else {
      // Here from_value's rules apply to integer targets: f32 3.7 becomes u8 3, -2.5 becomes 0 and
      // 300 becomes 255.
      for (int64_t i = 0; i < n; ++i) d[i] = detail::from_value<D>(s[i * is]);
    }
  });
}

// Turns two run-time dtypes into one compiled convert_rows: the nested visitors pass a dummy value
// whose type alone matters. With equal types this is a plain copy into fresh row-major storage,
// which is how copy() uses it.
Tensor convert_plain(const Tensor& t, DType to) {
  Tensor out = empty(t.shape(), to, t.device());
  if (t.numel() == 0) return out;
  detail::visit_plain(t.dtype(), [&](auto s) {
    detail::visit_plain(to, [&](auto d) { convert_rows<decltype(s), decltype(d)>(t, out); });
  });
  return out;
}

// A strided tensor must be put in row-major order first, because a contiguous view numbers
// elements by their place in storage. The result then has its own storage, so writes to it do not
// reach t.
Result<Tensor> view_or_copy(const Tensor& t, Dims shape) {
  if (t.is_contiguous()) return detail::make_contiguous_view(t, std::move(shape));
  Tensor c = copy(t);
  return detail::make_contiguous_view(c, std::move(shape));
}

}  // namespace

// Returns t itself when the type already matches, so the result may share storage with the input.
// Quantised sources are expanded to f32 first, and that tensor is the answer when f32 was asked
// for.
Result<Tensor> to_dtype(const Tensor& t, DType dtype) {
  if (!t.defined()) return make_error("to_dtype: undefined tensor");
  if (t.dtype() == dtype) return t;
  detail::OpTimer timer("to_dtype");
  if (is_quantized(t.dtype())) {
    auto f = detail::dequantize_to_f32(t);
    if (!f || dtype == DType::kF32) return f;
    return convert_plain(*f, dtype);
  }
  if (is_quantized(dtype)) {
    auto f = to_dtype(t, DType::kF32);
    if (!f) return f;
    // The f32 step hands back t unchanged if it already was f32, possibly with strides from a
    // transpose or narrow, so it is made contiguous before the quantiser reads it.
    return detail::quantize_from_f32(contiguous(*f), dtype);
  }
  return convert_plain(t, dtype);
}

// An undefined or already contiguous tensor comes back as it is, without a copy or a timer entry.
// Callers that need separate storage must use copy().
Tensor contiguous(const Tensor& t) {
  if (!t.defined() || t.is_contiguous()) return t;
  detail::OpTimer timer("copy");
  return copy(t);
}

// Blocks of a quantised tensor are copied as raw bytes, with no strides consulted. This relies on
// such tensors staying dense: transpose, permute and broadcast_to refuse them, and narrow cuts
// them on axis 0 only.
Tensor copy(const Tensor& t) {
  if (is_quantized(t.dtype())) {
    Tensor out = empty(t.shape(), t.dtype(), t.device());
    std::memcpy(out.raw(), t.raw(), size_t(t.nbytes()));
    return out;
  }
  return convert_plain(t, t.dtype());
}

// The CPU is the one device accepted, so success means handing back t itself, with no copy made.
Result<Tensor> to_device(const Tensor& t, Device device) {
  if (!is_cpu(device)) {
    return make_error(fmt::format("to_device: {} is not available", device_name(device)));
  }
  return t;
}

Result<Tensor> reshape(const Tensor& t, Dims shape) {
  int64_t known = 1;
  int infer = -1;
  for (size_t i = 0; i < shape.size(); ++i) {
    // The first -1 marks the axis to infer; a second one falls into the next branch and is refused
    // like other negative lengths.
    if (shape[i] == -1 && infer < 0) {
      infer = int(i);
    } else if (shape[i] < 0) {
      return make_error(fmt::format("reshape: bad shape {}", dims_text(shape)));
    } else {
      known *= shape[i];
    }
  }
  if (infer >= 0) {
    // For 24 elements and shape (4, -1), known is 4 and the free axis becomes 6. A zero among the
    // other axes makes known 0, which would divide by zero and leaves the free length
    // undetermined.
    if (known == 0 || t.numel() % known != 0) {
      return make_error(fmt::format("reshape: cannot infer {} from {} elements",
                                    dims_text(shape), t.numel()));
    }
    shape[size_t(infer)] = t.numel() / known;
    known = t.numel();
  }
  if (known != t.numel()) {
    return make_error(fmt::format("reshape: shape {} does not hold the {} elements of {}",
                                  dims_text(shape), t.numel(), dims_text(t.shape())));
  }
  // Quantised blocks run along the last axis, so its new length must be a whole number of blocks.
  // An empty shape has no last axis to hold them.
  if (is_quantized(t.dtype()) &&
      (shape.empty() || shape.back() % block_elements(t.dtype()) != 0)) {
    return make_error(fmt::format("reshape: last axis of {} is not whole {} blocks",
                                  dims_text(shape), dtype_name(t.dtype())));
  }
  return view_or_copy(t, std::move(shape));
}

// Builds the merged shape and leaves the view-or-copy choice to reshape. Both ends are inclusive:
// (2, 3, 4, 5) with axes 1 to 2 gives (2, 12, 5). A rank 0 tensor has no axes to name, so it
// becomes one axis of length 1.
Result<Tensor> flatten(const Tensor& t, int start_dim, int end_dim) {
  if (t.rank() == 0) return reshape(t, {1});
  auto s = axis("flatten", start_dim, t.rank());
  auto e = axis("flatten", end_dim, t.rank());
  if (!s) return std::unexpected(s.error());
  if (!e) return std::unexpected(e.error());
  if (*s > *e) return make_error("flatten: start axis after end axis");
  Dims shape;
  for (int i = 0; i < *s; ++i) shape.push_back(t.shape()[i]);
  int64_t n = 1;
  for (int i = *s; i <= *e; ++i) n *= t.shape()[i];
  shape.push_back(n);
  for (int i = *e + 1; i < t.rank(); ++i) shape.push_back(t.shape()[i]);
  return reshape(t, std::move(shape));
}

Result<Tensor> unsqueeze(const Tensor& t, int dim) {
  // The rank passed is one higher because a new axis may also go after the last: for rank 2, -1
  // means position 2.
  auto d = axis("unsqueeze", dim, t.rank() + 1);
  if (!d) return std::unexpected(d.error());
  Dims shape = t.shape();
  Dims strides = t.strides();
  // An axis of length 1 is not stepped along, so its stride does not affect addressing; it is set
  // to what a contiguous layout would have. Shape (2, 3) with strides (3, 1) and dim 1 becomes (2,
  // 1, 3) with strides (3, 3, 1).
  int64_t st = *d < t.rank() ? t.strides()[*d] * t.shape()[*d] : 1;
  shape.insert(shape.begin() + *d, 1);
  strides.insert(strides.begin() + *d, st);
  return Tensor(t.storage(), t.dtype(), std::move(shape), std::move(strides), t.offset());
}

Result<Tensor> squeeze(const Tensor& t, int dim) {
  auto d = axis("squeeze", dim, t.rank());
  if (!d) return std::unexpected(d.error());
  // Dropping an axis is sound only at length 1: its index is then 0 and its stride adds nothing to
  // an offset.
  if (t.shape()[*d] != 1) {
    return make_error(fmt::format("squeeze: axis {} of {} is not of length 1", dim,
                                  dims_text(t.shape())));
  }
  Dims shape = t.shape();
  Dims strides = t.strides();
  shape.erase(shape.begin() + *d);
  strides.erase(strides.begin() + *d);
  return Tensor(t.storage(), t.dtype(), std::move(shape), std::move(strides), t.offset());
}

// Swaps lengths and strides but moves no data, so the result shares t's storage and is usually no
// longer contiguous. Quantised types are refused because a block packs neighbours along the last
// axis and cannot be addressed by element strides.
Result<Tensor> transpose(const Tensor& t, int d0, int d1) {
  if (is_quantized(t.dtype())) return detail::type_error("transpose", t.dtype());
  auto a = axis("transpose", d0, t.rank());
  auto b = axis("transpose", d1, t.rank());
  if (!a) return std::unexpected(a.error());
  if (!b) return std::unexpected(b.error());
  Dims shape = t.shape();
  Dims strides = t.strides();
  std::swap(shape[*a], shape[*b]);
  std::swap(strides[*a], strides[*b]);
  return Tensor(t.storage(), t.dtype(), std::move(shape), std::move(strides), t.offset());
}

Result<Tensor> permute(const Tensor& t, std::span<const int> dims) {
  if (is_quantized(t.dtype())) return detail::type_error("permute", t.dtype());
  if (int(dims.size()) != t.rank()) {
    return make_error(fmt::format("permute: {} axes given for rank {}", dims.size(), t.rank()));
  }
  // With as many entries as axes, in range and without repeats, dims must name each axis once.
  // Output axis i is input axis dims[i]: (2, 3, 4) with {2, 0, 1} gives (4, 2, 3), and strides
  // (12, 4, 1) become (1, 12, 4).
  std::vector<bool> seen(dims.size());
  Dims shape(dims.size()), strides(dims.size());
  for (size_t i = 0; i < dims.size(); ++i) {
    auto d = axis("permute", dims[i], t.rank());
    if (!d) return std::unexpected(d.error());
    if (seen[*d]) return make_error("permute: axis repeated");
    seen[*d] = true;
    shape[i] = t.shape()[*d];
    strides[i] = t.strides()[*d];
  }
  return Tensor(t.storage(), t.dtype(), std::move(shape), std::move(strides), t.offset());
}

Result<Tensor> permute(const Tensor& t, std::initializer_list<int> dims) {
  return permute(t, std::span<const int>(dims.begin(), dims.size()));
}

Result<Tensor> narrow(const Tensor& t, int dim, int64_t start, int64_t length) {
  auto d = axis("narrow", dim, t.rank());
  if (!d) return std::unexpected(d.error());
  int64_t n = t.shape()[*d];
  // The end is tested as length > n - start, since start + length could overflow. start equal to n
  // is allowed with length 0 and gives an empty view.
  if (start < 0 || length < 0 || start > n || length > n - start) {
    return make_error(fmt::format("narrow: {}..{} out of range for axis {} of {}", start,
                                  start + length, dim, dims_text(t.shape())));
  }
  if (is_quantized(t.dtype()) && *d != 0) {
    return make_error("narrow: quantised tensors narrow on axis 0 only");
  }
  Dims shape = t.shape();
  shape[*d] = length;
  // Strides count elements while the offset of a quantised tensor counts blocks, hence the
  // division. For a plain (4, 5) tensor with strides (5, 1), start 2 on axis 0 moves the offset by
  // 10.
  int64_t off = t.offset() + start * t.strides()[*d] / block_elements(t.dtype());
  return Tensor(t.storage(), t.dtype(), std::move(shape), t.strides(), off);
}

// The bounds check is narrow's: an index equal to the length fails, and so does a negative one,
// although dim may be negative. narrow keeps the rank, so the same dim still names the right axis
// for squeeze.
Result<Tensor> select(const Tensor& t, int dim, int64_t index) {
  auto n = narrow(t, dim, index, 1);
  if (!n) return n;
  return squeeze(*n, dim);
}

Result<Tensor> index_select(const Tensor& t, const Tensor& indices, int dim) {
  if (is_quantized(t.dtype())) return detail::type_error("index_select", t.dtype());
  auto d = axis("index_select", dim, t.rank());
  if (!d) return std::unexpected(d.error());
  if (indices.rank() != 1 || !is_integer(indices.dtype())) {
    return make_error("index_select: indices must be one axis of u8, u32 or i64");
  }
  auto idx = indices.to_vector<int64_t>();
  int64_t n = t.shape()[*d];
  // All indices are checked before any slice is taken, which is what lets the narrow results below
  // be dereferenced unchecked. Order is free and repeats are allowed: {2, 0, 2} yields slices 2, 0
  // and 2.
  for (int64_t i : idx) {
    if (i < 0 || i >= n) {
      return make_error(fmt::format("index_select: index {} out of range for axis of length {}",
                                    i, n));
    }
  }
  Dims shape = t.shape();
  shape[*d] = int64_t(idx.size());
  std::vector<Tensor> parts;
  parts.reserve(idx.size());
  for (int64_t i : idx) parts.push_back(*narrow(t, *d, i, 1));
  // cat refuses an empty list, so no indices gives an empty tensor here, with length 0 on the
  // chosen axis.
  if (parts.empty()) return empty(shape, t.dtype(), t.device());
  return cat(parts, *d);
}

Result<std::vector<Tensor>> chunk(const Tensor& t, int64_t chunks, int dim) {
  auto d = axis("chunk", dim, t.rank());
  if (!d) return std::unexpected(d.error());
  if (chunks < 1) return make_error("chunk: chunk count must be positive");
  int64_t n = t.shape()[*d];
  // Rounding up may give fewer pieces than asked for: length 10 in 4 chunks gives 3, 3, 3, 1, but
  // length 5 in 4 gives 2, 2, 1. The pieces are views of t.
  int64_t size = (n + chunks - 1) / chunks;
  std::vector<Tensor> out;
  for (int64_t s = 0; s < n; s += size) out.push_back(*narrow(t, *d, s, std::min(size, n - s)));
  // An axis of length 0 skips the loop, since size is 0 too; t itself is then the single piece, so
  // the list is not empty.
  if (out.empty()) out.push_back(t);
  return out;
}

// Checks all inputs and sums their lengths on the joined axis before allocating, then copies each
// input into its own window of the output. The result has new storage even for a single input,
// which index_select, pad and others build on.
Result<Tensor> cat(std::span<const Tensor> ts, int dim) {
  if (ts.empty()) return make_error("cat: no tensors");
  detail::OpTimer timer("cat");
  const Tensor& first = ts[0];
  if (is_quantized(first.dtype())) return detail::type_error("cat", first.dtype());
  auto d = axis("cat", dim, first.rank());
  if (!d) return std::unexpected(d.error());
  Dims shape = first.shape();
  int64_t total = 0;
  for (const Tensor& t : ts) {
    if (t.dtype() != first.dtype() || t.rank() != first.rank()) {
      return make_error("cat: tensors differ in type or rank");
    }
    for (int i = 0; i < t.rank(); ++i) {
      if (i != *d && t.shape()[i] != shape[i]) {
        return make_error(fmt::format("cat: shapes {} and {} differ outside axis {}",
                                      dims_text(first.shape()), dims_text(t.shape()), dim));
      }
    }
    total += t.shape()[*d];
  }
  shape[*d] = total;
  Tensor out = empty(shape, first.dtype(), first.device());
  int64_t at = 0;
  for (const Tensor& t : ts) {
    int64_t len = t.shape()[*d];
    if (len == 0) continue;
    Dims strides = out.strides();
    // The window has t's shape but out's strides, and starts where the previous input ended.
    // Joining (2, 3) and (2, 5) on axis 1 gives out strides (8, 1), and the second window starts
    // at element 3.
    Tensor dst(out.storage(), out.dtype(), t.shape(), strides, at * strides[*d]);
    // Copy t into the strided window of out, row by row.
    Dims sh = t.shape();
    Dims ss = t.strides();
    Dims ds = dst.strides();
    // On axis 0, contiguous inputs collapse to one row and a single memcpy. In the (2, 5) window
    // above, the stride of 8 does not meet the row length of 5, so two rows remain.
    detail::coalesce(sh, {&ss, &ds});
    int64_t inner = sh.back();
    size_t esz = size_t(block_bytes(t.dtype()));
    const std::byte* sp = t.raw();
    std::byte* dp = dst.raw();
    int64_t sis = ss.back(), dis = ds.back();
    // Rows of the window do not overlap in out, so tasks can write them independently.
    parallel_for(detail::rows_of(sh), detail::row_grain(inner), [&](int64_t r0, int64_t r1) {
      for (int64_t r = r0; r < r1; ++r) {
        const std::byte* s = sp + detail::row_offset(sh, ss, r) * int64_t(esz);
        std::byte* o = dp + detail::row_offset(sh, ds, r) * int64_t(esz);
        if (sis == 1 && dis == 1) {
          std::memcpy(o, s, size_t(inner) * esz);
        } else {
          // Copying by element size keeps the bits unchanged and spares a dispatch on the type.
          for (int64_t i = 0; i < inner; ++i) std::memcpy(o + i * dis * int64_t(esz), s + i * sis * int64_t(esz), esz);
        }
      }
    });
    at += len;
  }
  return out;
}

Result<Tensor> cat(std::initializer_list<Tensor> ts, int dim) {
  return cat(std::span<const Tensor>(ts.begin(), ts.size()), dim);
}

// Gives each input a new axis of length 1 and joins along it: two (3, 4) tensors give (2, 3, 4)
// for dim 0 and (3, 4, 2) for dim -1. Equal shapes make d valid for every input, so unsqueeze can
// be dereferenced; differing types are left for cat to report.
Result<Tensor> stack(std::span<const Tensor> ts, int dim) {
  if (ts.empty()) return make_error("stack: no tensors");
  auto d = axis("stack", dim, ts[0].rank() + 1);
  if (!d) return std::unexpected(d.error());
  std::vector<Tensor> parts;
  for (const Tensor& t : ts) {
    if (t.shape() != ts[0].shape()) return make_error("stack: shapes differ");
    parts.push_back(*unsqueeze(t, *d));
  }
  return cat(parts, *d);
}

Result<Tensor> stack(std::initializer_list<Tensor> ts, int dim) {
  return stack(std::span<const Tensor>(ts.begin(), ts.size()), dim);
}

Result<Dims> broadcast_shape(std::span<const int64_t> a, std::span<const int64_t> b) {
  size_t r = std::max(a.size(), b.size());
  Dims out(r);
  for (size_t i = 0; i < r; ++i) {
    // Shapes are aligned at their last axes and the shorter one is padded with 1 in front: (3, 1)
    // and (2, 1, 4) give (2, 3, 4).
    int64_t x = i < r - a.size() ? 1 : a[i - (r - a.size())];
    int64_t y = i < r - b.size() ? 1 : b[i - (r - b.size())];
    if (x != y && x != 1 && y != 1) {
      return make_error(fmt::format("shapes {} and {} do not broadcast", dims_text(a), dims_text(b)));
    }
    // Taking the other length when x is 1 also handles empty axes: 1 against 0 gives 0, not 1.
    out[i] = x == 1 ? y : x;
  }
  return out;
}

Result<Tensor> broadcast_to(const Tensor& t, std::span<const int64_t> shape) {
  if (is_quantized(t.dtype())) return detail::type_error("broadcast_to", t.dtype());
  if (shape.size() < size_t(t.rank())) {
    return make_error(fmt::format("broadcast_to: {} has more axes than {}", dims_text(t.shape()),
                                  dims_text(shape)));
  }
  size_t lead = shape.size() - size_t(t.rank());
  // Strides start at 0, and new or stretched axes keep that, so every position along them reads
  // the same element. (3, 1) with strides (1, 1) broadcast to (2, 3, 4) gets strides (0, 1, 0).
  // Writing through such a view would hit one element many times.
  Dims strides(shape.size(), 0);
  for (size_t i = 0; i < size_t(t.rank()); ++i) {
    int64_t have = t.shape()[i];
    int64_t want = shape[lead + i];
    if (have == want) {
      strides[lead + i] = t.strides()[i];
    } else if (have != 1) {
      return make_error(fmt::format("broadcast_to: cannot broadcast {} to {}",
                                    dims_text(t.shape()), dims_text(shape)));
    }
  }
  return Tensor(t.storage(), t.dtype(), Dims(shape.begin(), shape.end()), std::move(strides),
                t.offset());
}

Result<Tensor> repeat(const Tensor& t, std::span<const int64_t> repeats) {
  if (repeats.size() < size_t(t.rank())) {
    return make_error("repeat: fewer repeat counts than axes");
  }
  Tensor x = t;
  while (x.rank() < int(repeats.size())) x = *unsqueeze(x, 0);
  // Broadcast each axis to (repeat, len) and fold the pair.
  Dims bshape, final_shape;
  std::vector<int> order;
  Tensor y = x;
  for (int i = 0; i < x.rank(); ++i) {
    if (repeats[i] < 0) return make_error("repeat: negative count");
    // Earlier insertions have shifted axis i to position 2 * i, so the new axis lands just before
    // it. For x of shape (2, 3), y ends as (1, 2, 1, 3).
    y = *unsqueeze(y, 2 * i);
  }
  for (int i = 0; i < x.rank(); ++i) {
    bshape.push_back(repeats[i]);
    bshape.push_back(x.shape()[i]);
    final_shape.push_back(repeats[i] * x.shape()[i]);
  }
  auto b = broadcast_to(y, bshape);
  if (!b) return b;
  // With counts (2, 4), the view is (2, 2, 4, 3) and folds to (4, 12). The copy lays the repeated
  // values out in row-major order, so each count can merge with its axis, and gives the result its
  // own storage even when all counts are 1.
  return reshape(copy(*b), final_shape);
}

// Builds filler tensors that differ from t only in the padded axis and joins them around it.
// Length 5 with 2 before and 1 after gives 8, with the old values at 2 to 6. With no padding the
// result is still a copy, as cat makes one.
Result<Tensor> pad(const Tensor& t, int dim, int64_t before, int64_t after, double value) {
  auto d = axis("pad", dim, t.rank());
  if (!d) return std::unexpected(d.error());
  if (before < 0 || after < 0) return make_error("pad: negative padding");
  std::vector<Tensor> parts;
  Dims s = t.shape();
  if (before > 0) {
    s[*d] = before;
    parts.push_back(full(s, value, t.dtype(), t.device()));
  }
  parts.push_back(t);
  if (after > 0) {
    s[*d] = after;
    parts.push_back(full(s, value, t.dtype(), t.device()));
  }
  return cat(parts, *d);
}

Result<Tensor> pad_replicate(const Tensor& t, int dim, int64_t before, int64_t after) {
  auto d = axis("pad_replicate", dim, t.rank());
  if (!d) return std::unexpected(d.error());
  int64_t n = t.shape()[*d];
  if (before < 0 || after < 0) return make_error("pad_replicate: negative padding");
  // Must come before the slices below: an empty axis has no edge value, and n - 1 would be -1.
  if (n == 0) return make_error("pad_replicate: empty axis");
  std::vector<Tensor> parts;
  Tensor first = *narrow(t, *d, 0, 1);
  Tensor last = *narrow(t, *d, n - 1, 1);
  // The same one-wide view is listed once per padded position; data is copied when cat runs.
  // Values 7, 8, 9 with 2 before and 1 after give 7, 7, 7, 8, 9, 9.
  for (int64_t i = 0; i < before; ++i) parts.push_back(first);
  parts.push_back(t);
  for (int64_t i = 0; i < after; ++i) parts.push_back(last);
  return cat(parts, *d);
}

Result<Tensor> upsample_nearest2d(const Tensor& t, int64_t out_h, int64_t out_w) {
  detail::OpTimer timer("upsample");
  if (t.rank() != 4) return make_error("upsample_nearest2d: input must be (N, C, H, W)");
  if (out_h < 1 || out_w < 1) return make_error("upsample_nearest2d: bad output size");
  if (is_quantized(t.dtype())) return detail::type_error("upsample_nearest2d", t.dtype());
  // An empty image has no pixel to repeat (the source index would be -1).
  if (t.dim(2) < 1 || t.dim(3) < 1) {
    return make_error(fmt::format("upsample_nearest2d: input {} has an empty image",
                                  dims_text(t.shape())));
  }
  // The row arithmetic below uses plane * h * w and si * w, which hold only for a row-major layout
  // without gaps.
  Tensor x = contiguous(t);
  int64_t nc = x.dim(0) * x.dim(1), h = x.dim(2), w = x.dim(3);
  Tensor out = empty({x.dim(0), x.dim(1), out_h, out_w}, x.dtype(), x.device());
  size_t esz = size_t(block_bytes(x.dtype()));
  std::vector<int64_t> src_col(static_cast<size_t>(out_w));
  // Each output column takes the source column floor(j * w / out_w): w 2 and out_w 5 give 0, 0, 0,
  // 1, 1. The table is filled once, before the parallel part, and is then only read. Smaller
  // outputs work too, by skipping columns.
  for (int64_t j = 0; j < out_w; ++j) src_col[size_t(j)] = std::min(w - 1, j * w / out_w);
  const std::byte* sp = x.raw();
  std::byte* dp = out.raw();
  // Elements are copied as integers of their size: a copy call per
  // element would cost more than the copy (a decoder's last upsampling
  // writes a quarter of a billion of them).
  auto rows = [&]<class E>(E) {
    parallel_for(nc * out_h, detail::row_grain(out_w), [&](int64_t r0, int64_t r1) {
      for (int64_t r = r0; r < r1; ++r) {
        // Rows of all planes are numbered in one sequence so that they can be shared out together:
        // with out_h 4, row 6 is row 2 of plane 1.
        int64_t plane = r / out_h, i = r % out_h;
        int64_t si = std::min(h - 1, i * h / out_h);
        const E* srow = reinterpret_cast<const E*>(sp) + plane * h * w + si * w;
        E* drow = reinterpret_cast<E*>(dp) + r * out_w;
        // At exactly double width, j * w / out_w is j / 2, so writing each source value twice
        // gives what the table would, without the lookups.
        if (out_w == 2 * w) {
          for (int64_t j = 0; j < w; ++j) drow[2 * j] = drow[2 * j + 1] = srow[j];
        } else {
          for (int64_t j = 0; j < out_w; ++j) drow[j] = srow[src_col[size_t(j)]];
        }
      }
    });
  };
  // Only the element size matters, since bits are moved unchanged; the 2-byte case serves both F16
  // and BF16. Other sizes take the byte copy with the same index arithmetic.
  switch (esz) {
    case 1: rows(uint8_t{}); break;
    case 2: rows(uint16_t{}); break;
    case 4: rows(uint32_t{}); break;
    case 8: rows(uint64_t{}); break;
    default:
      parallel_for(nc * out_h, detail::row_grain(out_w), [&](int64_t r0, int64_t r1) {
        for (int64_t r = r0; r < r1; ++r) {
          int64_t plane = r / out_h, i = r % out_h;
          int64_t si = std::min(h - 1, i * h / out_h);
          const std::byte* srow = sp + int64_t(esz) * (plane * h * w + si * w);
          std::byte* drow = dp + int64_t(esz) * r * out_w;
          for (int64_t j = 0; j < out_w; ++j) {
            std::memcpy(drow + int64_t(esz) * j, srow + int64_t(esz) * src_col[size_t(j)], esz);
          }
        }
      });
  }
  return out;
}

namespace detail {

// F16C converts eight at a time, rounding to nearest even as f32_to_f16
// does and widening exactly; only NaN payloads may come out otherwise, so
// a group of eight holding a NaN (or, widening, an infinity) goes through
// the scalar conversion.
void f32_to_f16_run(const float* s, F16* d, int64_t n) {
  int64_t i = 0;
  if (vector_kernels_enabled()) {
    for (; i + 8 <= n; i += 8) {
      const __m256 v = _mm256_loadu_ps(s + i);
      // A value compares unordered with itself only if it is NaN, so a nonzero mask means at least
      // one of the eight lanes holds one.
      if (_mm256_movemask_ps(_mm256_cmp_ps(v, v, _CMP_UNORD_Q)) != 0) {
        for (int k = 0; k < 8; ++k) d[i + k] = from_value<F16>(s[i + k]);
        continue;
      }
      _mm_storeu_si128(reinterpret_cast<__m128i*>(d + i), _mm256_cvtps_ph(v, _MM_FROUND_TO_NEAREST_INT));
    }
  }
  // Finishes what the vector loop left, or does the whole run when vector kernels are off. For n
  // 19, elements 0 to 15 go in two groups and 16 to 18 are converted here.
  for (; i < n; ++i) d[i] = from_value<F16>(s[i]);
}

void f16_to_f32_run(const F16* s, float* d, int64_t n) {
  int64_t i = 0;
  if (vector_kernels_enabled()) {
    for (; i + 8 <= n; i += 8) {
      const __m128i h = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i));
      // Exponent all ones: infinity or NaN.
      const __m128i special = _mm_cmpeq_epi16(_mm_and_si128(h, _mm_set1_epi16(0x7c00)), _mm_set1_epi16(0x7c00));
      // The byte mask has two bits per 16-bit lane, but the test needs only to know whether any
      // lane matched.
      if (_mm_movemask_epi8(special) != 0) {
        for (int k = 0; k < 8; ++k) d[i + k] = to_f32(s[i + k]);
        continue;
      }
      _mm256_storeu_ps(d + i, _mm256_cvtph_ps(h));
    }
  }
  for (; i < n; ++i) d[i] = to_f32(s[i]);
}

}  // namespace detail
}  // namespace qiro::tensor
